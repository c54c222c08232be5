/*
 * Runs a Nostr relay on loopback, over plain WebSocket or over TLS with a freshly made self-signed
 * certificate that is also written out as a CA file for clients. One thread runs the io_context;
 * an accept coroutine spawns a Serve coroutine per connection, which reads one HTTP request,
 * answers 503 when refusing or when it is not an upgrade, and otherwise upgrades it to a Session
 * and passes each text frame to Handle. Sessions queue outgoing frames and drain them with one
 * writer coroutine at a time. Stored events and the session set are touched only on the io thread,
 * while test settings and records sit behind a mutex. Test methods that reach sessions post to the
 * io thread and wait on a promise.
 */
#include "fakes/nostr_relay_fake.h"

#include <utility>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>

#include "base/task.h"
#include "net/nostr/nostr.h"

namespace kivora::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Only kinds, since and single-letter tag keys filter; other keys are ignored and an empty filter
// matches everything. {"kinds":[1],"#p":["x"]} matches a kind 1 event with a tag ["p","x",...].
bool Matches(const json& filter, const nostr::Event& ev) {
  if (!filter.is_object()) return false;
  for (auto& [k, v] : filter.items()) {
    if (k == "kinds") {
      bool any = false;
      for (auto& kind : v) any = any || (kind.is_number_integer() && kind.get<int64_t>() == ev.Kind);
      if (!any) return false;
    } else if (k == "since") {
      // since is inclusive: events created at that second still match.
      if (ev.CreatedAt < v.get<int64_t>()) return false;
    } else if (k.size() == 2 && k[0] == '#') {
      bool any = false;
      for (auto& tag : ev.Tags) {
        if (tag.size() >= 2 && tag[0] == k.substr(1)) {
          for (auto& want : v) any = any || (want.is_string() && want.get<std::string>() == tag[1]);
        }
      }
      if (!any) return false;
    }
  }
  return true;
}

// Msg({"EOSE","s1"}) gives the text ["EOSE","s1"].
std::string Msg(std::initializer_list<json> items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a.dump();
}

// A fresh self-signed certificate for 127.0.0.1.
struct Cert {
  std::string certPem, keyPem;
};

Cert MakeCert() {
  // A P-256 key, self-issued: issuer and subject are the same name and the certificate is signed
  // with its own key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version field 2 means an X.509 v3 certificate, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to a day ahead, so small clock differences still pass.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  // Writes PEM into a memory BIO and copies the bytes out before freeing it.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  Cert c;
  c.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Lets one set hold sessions of either stream type, so DropAll and SendToAll can use Send and
// Close without knowing which.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void Send(std::string msg) = 0;
  virtual void Close() = 0;
};

}  // namespace

struct NostrRelayFake::Impl {
  Options opt;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::string url, caFile;
  TaskGroup tasks;

  mutable std::mutex mu;  // everything below, shared with the test thread
  bool refuse = false;
  // When set, overrides the OK answer to every EVENT; when unset, events are accepted with an
  // empty message.
  std::optional<std::pair<bool, std::string>> okReply;
  int accepted = 0;
  // One entry per HTTP request read, refused ones included.
  std::vector<std::chrono::steady_clock::time_point> attempts;
  std::vector<std::string> received;
  // In order of success; a repeated AUTH adds another entry.
  std::vector<std::string> authed;

  // io thread only
  std::set<SessionBase*> sessions;
  // Events kept in arrival order for replay to later REQs.
  std::vector<nostr::Event> stored;

  // Serve holds a shared_ptr for the connection's life and a running Writer holds another; the
  // sessions set keeps only a raw pointer, removed when the read loop ends.
  template <typename Stream>
  struct Session final : SessionBase, std::enable_shared_from_this<Session<Stream>> {
    Session(Impl& i, Stream s) : impl(i), ws(std::move(s)) {}
    Impl& impl;
    websocket::stream<Stream> ws;
    std::deque<std::string> out;
    // True while a Writer is draining out; Send spawns a new one only when false, so only one
    // async_write is in flight at a time, as a Beast websocket stream requires.
    bool writing = false;
    std::string challenge;
    std::string pubkey;  // after AUTH
    std::map<std::string, std::vector<json>> subs;

    void Send(std::string msg) override {
      out.push_back(std::move(msg));
      if (writing) return;
      writing = true;
      asio::co_spawn(impl.ioc, Writer(this->shared_from_this()), asio::detached);
    }
    // `self` keeps the session alive while its writes are in flight.
    asio::awaitable<void> Writer([[maybe_unused]] std::shared_ptr<Session> self) {
      // Frames queued during a write are picked up by this loop; on an error it stops, leaving the
      // rest queued until the next Send starts a new Writer.
      while (!out.empty()) {
        std::string m = std::move(out.front());
        out.pop_front();
        beast::error_code ec;
        ws.text(true);
        co_await ws.async_write(asio::buffer(m), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      writing = false;
    }
    void Close() override {
      beast::error_code ec;
      // Closes the TCP socket under any TLS layer, which fails the pending read in Serve and ends
      // the session.
      beast::get_lowest_layer(ws).socket().close(ec);
    }

    void Handle(const std::string& text) {
      // Parses without exceptions; invalid text becomes a discarded value, fails the check below
      // and gets a NOTICE.
      json m = json::parse(text, nullptr, false);
      if (!m.is_array() || m.empty() || !m[0].is_string()) {
        Send(Msg({"NOTICE", "invalid: not a relay message"}));
        return;
      }
      std::string type = m[0];
      // Auth is needed only when the option is set and this session has no successful AUTH yet.
      bool mustAuth = impl.opt.require_auth && pubkey.empty();
      if (type == "EVENT" && m.size() >= 2) {
        auto ev = nostr::ParseEvent(m[1].dump());
        std::string id = ev.ok() ? ev->ID : "";
        if (!ev.ok() || !ev->Verify()) {
          Send(Msg({"OK", id, false, "invalid: bad event"}));
          return;
        }
        if (mustAuth) {
          Send(Msg({"OK", id, false, "auth-required: authenticate first"}));
          return;
        }
        std::optional<std::pair<bool, std::string>> reply;
        {
          std::lock_guard lk(impl.mu);
          reply = impl.okReply;
        }
        if (reply) {
          Send(Msg({"OK", id, reply->first, reply->second}));
          // A forced rejection stores and broadcasts nothing; a forced acceptance behaves like a
          // normal one but with the custom text.
          if (!reply->first) return;
        } else {
          Send(Msg({"OK", id, true, ""}));
        }
        // Kinds 20000 to 29999 are broadcast but not stored, so later REQs never replay them.
        if (ev->Kind < 20000 || ev->Kind >= 30000) impl.stored.push_back(*ev);
        impl.Broadcast(*ev);
      } else if (type == "REQ" && m.size() >= 2 && m[1].is_string()) {
        std::string sub = m[1];
        if (mustAuth) {
          Send(Msg({"CLOSED", sub, "auth-required: authenticate first"}));
          return;
        }
        std::vector<json> filters(m.begin() + 2, m.end());
        // A REQ reusing a subscription id replaces its filters.
        subs[sub] = filters;
        // Each stored event is sent once even if several filters match, then EOSE ends the replay.
        for (const auto& ev : impl.stored) {
          for (const auto& f : filters) {
            if (Matches(f, ev)) {
              Send("[\"EVENT\"," + json(sub).dump() + "," + ev.Json() + "]");
              break;
            }
          }
        }
        Send(Msg({"EOSE", sub}));
      } else if (type == "CLOSE" && m.size() >= 2 && m[1].is_string()) {
        // Removed without any reply.
        subs.erase(m[1].get<std::string>());
      } else if (type == "AUTH" && m.size() >= 2) {
        auto ev = nostr::ParseEvent(m[1].dump());
        // Success also needs a relay tag equal to this relay's URL, a challenge tag equal to the
        // session's challenge, and created_at less than 600 s from now in either direction: 599 s
        // passes, 600 fails.
        bool ok = ev.ok() && ev->Verify() && ev->Kind == 22242;
        bool relayOk = false, challengeOk = false;
        if (ok) {
          for (auto& t : ev->Tags) {
            if (t.size() >= 2 && t[0] == "relay" && t[1] == impl.url) relayOk = true;
            if (t.size() >= 2 && t[0] == "challenge" && t[1] == challenge) challengeOk = true;
          }
          auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
          ok = relayOk && challengeOk && std::llabs(now - ev->CreatedAt) < 600;
        }
        if (ok) {
          // Clears mustAuth for this session's later messages; another valid AUTH overwrites the
          // pubkey.
          pubkey = ev->PubKey;
          std::lock_guard lk(impl.mu);
          impl.authed.push_back(pubkey);
        }
        Send(Msg({"OK", ev.ok() ? ev->ID : "", ok, ok ? "" : "auth-required: bad auth event"}));
      } else {
        Send(Msg({"NOTICE", "invalid: unknown message"}));
      }
    }
  };

  // Runs on the io thread from Handle; each session receives the event at most once per
  // subscription.
  void Broadcast(const nostr::Event& ev) {
    for (SessionBase* s : sessions) {
      auto* any = s;
      // Sessions are of one stream type per relay.
      auto visit = [&](auto* sess) {
        for (auto& [sub, filters] : sess->subs) {
          for (auto& f : filters) {
            if (Matches(f, ev)) {
              sess->Send("[\"EVENT\"," + json(sub).dump() + "," + ev.Json() + "]");
              break;
            }
          }
        }
      };
      // AcceptLoop builds only TLS sessions when opt.tls is set and only plain ones otherwise,
      // which is what makes this cast match.
      if (opt.tls) {
        visit(static_cast<Session<beast::ssl_stream<beast::tcp_stream>>*>(any));
      } else {
        visit(static_cast<Session<beast::tcp_stream>*>(any));
      }
    }
  }

  template <typename Stream>
  asio::awaitable<void> Serve(Stream stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    bool refusing;
    {
      std::lock_guard lk(mu);
      // Recorded before the refuse check, so refused handshakes show up in Attempts.
      attempts.push_back(std::chrono::steady_clock::now());
      refusing = refuse;
    }
    if (refusing || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::service_unavailable, req.version()};
      res.body() = "busy";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    auto s = std::make_shared<Session<Stream>>(*this, std::move(stream));
    co_await s->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Registered only after the WebSocket handshake succeeds.
    sessions.insert(s.get());
    {
      std::lock_guard lk(mu);
      ++accepted;
    }
    if (opt.require_auth) {
      // The challenge is "ch-" plus a random number, sent as the first frame.
      s->challenge = "ch-" + std::to_string(std::random_device{}());
      s->Send(Msg({"AUTH", s->challenge}));
    }
    for (;;) {
      beast::flat_buffer in;
      co_await s->ws.async_read(in, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      std::string text = beast::buffers_to_string(in.data());
      {
        std::lock_guard lk(mu);
        // Recorded before handling, so Received includes frames that Handle rejects.
        received.push_back(text);
      }
      s->Handle(text);
    }
    // s stays alive after removal until this coroutine ends and any running Writer finishes.
    sessions.erase(s.get());
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      if (opt.tls) {
        // The TLS handshake runs in its own coroutine so a slow client does not hold up accepting.
        asio::co_spawn(
            ioc,
            [this, sock = std::move(sock)]() mutable -> asio::awaitable<void> {
              beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls);
              beast::error_code hec;
              co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::redirect_error(use_awaitable, hec));
              if (hec) co_return;
              co_await Serve(std::move(stream));
            },
            asio::detached);
      } else {
        asio::co_spawn(ioc, Serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }
};

NostrRelayFake::NostrRelayFake(Options opt) : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  p.opt = opt;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  // Binding to port 0 lets the OS choose; the URL and CA file name are built from that port.
  p.acceptor.open(ep.protocol());
  p.acceptor.set_option(asio::socket_base::reuse_address(true));
  p.acceptor.bind(ep);
  p.acceptor.listen();
  std::string port = std::to_string(p.acceptor.local_endpoint().port());
  p.url = (opt.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + port;
  if (opt.tls) {
    Cert c = MakeCert();
    p.tls.use_certificate_chain(asio::buffer(c.certPem));
    p.tls.use_private_key(asio::buffer(c.keyPem), asio::ssl::context::pem);
    // The port in the name keeps relays running at the same time from sharing a file.
    p.caFile = (std::filesystem::temp_directory_path() / ("kivora-relay-ca-" + port + ".pem")).string();
    FILE* f = std::fopen(p.caFile.c_str(), "w");
    std::fwrite(c.certPem.data(), 1, c.certPem.size(), f);
    std::fclose(f);
  }
  // Spawned before run starts, so run always has pending work and keeps going until stop.
  asio::co_spawn(p.ioc, p.AcceptLoop(), asio::detached);
  p.tasks.Go([&p] {
    p.ioc.run();
    // OpenSSL frees this thread's random generators from a thread-exit hook that
    // sometimes misses them when several threads end together; free them here.
    OPENSSL_thread_stop();
  });
}

NostrRelayFake::~NostrRelayFake() {
  // Stops the io thread first, then waits for it, then deletes the CA file.
  impl_->ioc.stop();
  impl_->tasks.Wait();
  if (!impl_->caFile.empty()) std::filesystem::remove(impl_->caFile);
}

std::string NostrRelayFake::Url() const { return impl_->url; }
std::string NostrRelayFake::CaFile() const { return impl_->caFile; }

void NostrRelayFake::RefuseHandshakes(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse = refuse;
}

void NostrRelayFake::SetOkReply(bool accepted, const std::string& text) {
  std::lock_guard lk(impl_->mu);
  impl_->okReply = std::pair{accepted, text};
}

void NostrRelayFake::ClearOkReply() {
  std::lock_guard lk(impl_->mu);
  impl_->okReply.reset();
}

void NostrRelayFake::DropAll() {
  std::promise<void> done;
  // Posted so sessions are touched only on the io thread; closed sessions stay counted until their
  // read loops end.
  asio::post(impl_->ioc, [&] {
    for (SessionBase* s : impl_->sessions) s->Close();
    done.set_value();
  });
  done.get_future().wait();
}

void NostrRelayFake::SendToAll(const std::string& raw) {
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    // The raw text is sent as is, without checking it.
    for (SessionBase* s : impl_->sessions) s->Send(raw);
    done.set_value();
  });
  done.get_future().wait();
}

int NostrRelayFake::Connections() const {
  std::promise<int> n;
  // Read on the io thread, where the session set lives; blocks until that thread runs the handler.
  asio::post(impl_->ioc, [&] { n.set_value(static_cast<int>(impl_->sessions.size())); });
  return n.get_future().get();
}

int NostrRelayFake::Accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

std::vector<std::chrono::steady_clock::time_point> NostrRelayFake::Attempts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attempts;
}

std::vector<std::string> NostrRelayFake::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

int NostrRelayFake::Count(const std::string& type) const {
  int n = 0;
  // Counts frames whose text starts with [ and the quoted type, so ["REQ","s",{}] counts for
  // "REQ", but a frame with a space after [ does not.
  for (const auto& m : Received()) n += m.rfind("[\"" + type + "\"", 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> NostrRelayFake::AuthedPubkeys() const {
  std::lock_guard lk(impl_->mu);
  return impl_->authed;
}

}  // namespace kivora::fakes
