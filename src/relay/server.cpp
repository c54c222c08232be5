/*
 * Runs the relay server: it accepts TCP connections, optionally through TLS from PEM files or from
 * an ACME manager, reads HTTP requests under header, body and time limits, and routes them to the
 * mailbox, TURN-credential and status handlers or upgrades "/ws" to a WebSocket. A WebSocket
 * connection logs in by signing a join envelope that echoes a fresh nonce. It is then registered
 * in the client table under its person, and each later verified envelope is handed to the
 * recipient's WsPeer, which queues it and writes it on that connection's strand. Server::New opens
 * the store and TURN; Serve spawns the accept loops on an io_context run by two threads and cleans
 * the mailbox hourly. On cancellation, Serve closes the listeners, sends close frames, stops after
 * 500 ms, clears the table and calls Close, which runs once.
 */
#include <netinet/in.h>

#include <utility>  // before asio: its awaitable needs std::exchange
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/fileio.h"
#include "base/id.h"
#include "base/json_writer.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "net/reqauth/reqauth.h"
#include "relay/acme/acme.h"
#include "relay/envcheck.h"
#include "relay/mailbox.h"
#include "relay/relay.h"
#include "relay/turn/turn.h"
#include "store/store.h"

namespace kivora::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using namespace std::chrono_literals;

namespace {

// Time allowed for the first request header, for the TLS handshake, for reading a WebSocket
// upgrade body and for writing a 431 answer.
constexpr auto kReadHeaderLimit = 10s;
// Time allowed between kept-alive requests and for body reads and response writes; it is also the
// WebSocket idle timeout.
constexpr auto kIdleLimit = 120s;
// Header bytes per request; a longer header is answered with 431 and the connection is closed.
constexpr size_t kHeaderLimit = 16384;
// Body limit for every request except a PUT under "/mb/", which gets kMaxPutBody.
constexpr size_t kOtherBodyLimit = 65536;
constexpr auto kLoginLimit = 10s;
// How long a single write to a recipient may take before WsPeer::Watch closes that recipient's
// socket.
constexpr auto kForwardWriteLimit = 5s;
constexpr size_t kMaxMessage = 65537;
constexpr size_t kOutboxLimit = 1024;          // queued messages per recipient before new ones are dropped
// 4 << 20 is 4194304 bytes, counted over the texts still waiting in one outbox.
constexpr size_t kOutboxBytes = 4 << 20;         // and queued bytes
constexpr const char* kHSTS = "max-age=63072000";

// A view over beast's string_view without copying; it is valid only while the source is.
std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Whole seconds since the epoch, used for mailbox times and TURN credentials.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Nanosecond precision, as reqauth::Verify takes it.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Decodes "%XX" only when both characters are hex digits; a malformed '%' and '+' are kept as they
// are. For example, "a%2Fb" gives "a/b" and "%zz" stays "%zz".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Always returns at least one piece: "" gives one empty piece and "a//b" gives "a", "", "b". The
// pieces view `s`, so `s` must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The value of `key` in a query string, or nothing.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  // The first part whose decoded key matches wins, so "since=5&since=7" gives "5". A part without
  // '=' gives "".
  for (auto part : Split(query, '&')) {
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    if (PercentDecode(k) == key) return eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
  }
  return std::nullopt;
}

// Takes an optional sign and then decimal digits; a missing, empty or malformed value gives 0, so
// "+42" is 42, "-7" is -7, and "4a" or "-" is 0. At most 18 characters keeps n below 10^18, inside
// int64_t.
int64_t ParseSince(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 18) return 0;
  int64_t n = 0;
  size_t i = 0;
  bool neg = (*v)[0] == '-';
  if (neg || (*v)[0] == '+') i = 1;
  if (i == v->size()) return 0;
  for (; i < v->size(); ++i) {
    char c = (*v)[i];
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// One logged-in WebSocket connection as the client table sees it.
class Peer {
 public:
  // Lets the client table and Serve's shutdown reach a connection without knowing its stream type.
  virtual ~Peer() = default;
  // Queues a text message; forwarded counts it once written.
  virtual void Forward(std::shared_ptr<const std::string> msg) = 0;
  // Queues a close frame after what is already queued.
  virtual void CloseWith(uint16_t code, std::string reason) = 0;
};

// The generation is set at registration, so that Unregister from a superseded connection leaves
// the newer entry alone.
struct Entry {
  std::shared_ptr<Peer> peer;
  uint64_t gen = 0;
};

}  // namespace

// Every coroutine here takes shared_from_this, so the Impl outlives the connections it serves.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Config cfg;
  Logger log;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<turn::TURN> turn;
  std::unique_ptr<acme::Manager> acme;
  // The body of Close runs once; close_err keeps what the store's Close returned.
  std::once_flag closed;
  Error close_err;

  // A shared lock for lookups, the status count and the shutdown walk; a unique lock for Register,
  // Unregister and the final clear.
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> clients;
  // Pre-incremented in Register, so the first generation handed out is 1.
  std::atomic<uint64_t> generation{0};
  // Counters for "/status": ws counts accepted upgrades, forwarded counts completed text writes,
  // and dropped counts envelopes rejected after login.
  std::atomic<uint64_t> ws{0}, forwarded{0}, dropped{0}, mb_put{0}, mb_get{0};

  std::shared_ptr<ssl::context> tls;  // null without TLS

  // --- routes other than "/ws"
  Reply Route(const http::request<http::string_body>& req) {
    // Only the path is percent-decoded before matching; the raw query goes to QueryValue, which
    // decodes each part. For example, "/mb/%41?since=3" gives the path "/mb/A".
    std::string_view target = SV(req.target());
    size_t q = target.find('?');
    std::string path = PercentDecode(target.substr(0, q));
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // rfind with position 0 works as a prefix test.
    if (path.rfind("/mb/", 0) == 0) return Mailbox(req, path.substr(4), query);
    if (path == "/turn-cred") return TurnCred(req);
    if (path == "/status") return Reply::Json(StatusJson());
    return Reply::Text(404, "404 page not found");
  }

  // `rest` is "<recipient>" or "<recipient>/<id>". Split always yields parts[0], so three or more
  // pieces, or a recipient that is no person ID, give 400. GET and DELETE need the recipient's own
  // signature, while PUT takes a deposit from anyone.
  Reply Mailbox(const http::request<http::string_body>& req, std::string_view rest, std::string_view query) {
    auto parts = Split(rest, '/');
    if (parts.size() > 2 || !identity::IsPersonID(parts[0])) return Reply::Text(400, "alıcı");
    std::string_view recipient = parts[0];
    // nullopt means allowed: 401 when the signature does not verify, 403 when it was signed by
    // someone other than the recipient.
    auto signer = [&]() -> std::optional<Reply> {
      auto who = reqauth::Verify(req, Now());
      if (!who.ok()) return Reply::Text(401, "imza");
      if (*who != recipient) return Reply::Text(403, "yalnızca kendi kutunuz");
      return std::nullopt;
    };
    switch (req.method()) {
      case http::verb::get: {
        if (auto refused = signer()) return *refused;
        Reply r = MailboxGet(*store, recipient, ParseSince(QueryValue(query, "since")));
        // Only successful answers are counted: 200 for a read here and 204 for a deposit below.
        if (r.status == 200) mb_get++;
        return r;
      }
      case http::verb::put: {
        Reply r = MailboxPut(*store, recipient, req.body(), UnixNow());
        if (r.status == 204) mb_put++;
        return r;
      }
      case http::verb::delete_: {
        // The id is checked before the signature, so a bad id gets 400 even when the request is
        // unsigned.
        if (parts.size() != 2 || !mailbox::IsID(parts[1])) return Reply::Text(400, "kimlik");
        if (auto refused = signer()) return *refused;
        return MailboxDelete(*store, recipient, parts[1]);
      }
      default:
        return Reply::Text(405, "yöntem");
    }
  }

  // Any signed requester gets a credential for its own verified identity. The keys are written in
  // alphabetical order.
  Reply TurnCred(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get) return Reply::Text(405, "yöntem");
    auto who = reqauth::Verify(req, Now());
    if (!who.ok()) return Reply::Text(401, "imza");
    if (!turn) return Reply::Text(500, "kimlik bilgisi");
    auto c = turn->MakeCredential(*who, UnixNow());
    JsonWriter w;
    w.BeginObject().Key("password").String(c.password).Key("realm").String(turn->Realm());
    w.Key("ttl").Int(c.ttl).Key("urls").BeginArray();
    for (const auto& u : turn->URLs()) w.String(u);
    w.EndArray().Key("username").String(c.username).EndObject();
    return Reply::Json(w.Take());
  }

  // Only the client count needs the lock; each atomic counter is read on its own, so the document
  // is not one snapshot. Without TURN it reports 0 allocations and the configured realm.
  std::string StatusJson() const {
    size_t connected = 0;
    {
      std::shared_lock lk(mu);
      connected = clients.size();
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("dropped").Uint(dropped.load()).Key("forwarded").Uint(forwarded.load());
    w.Key("mailbox_get").Uint(mb_get.load()).Key("mailbox_put").Uint(mb_put.load());
    w.Key("turn").BeginObject().Key("allocations").Int(turn ? turn->Allocations() : 0);
    w.Key("realm").String(turn ? turn->Realm() : cfg.Realm).EndObject();
    w.Key("ws_connections").Uint(connected).Key("ws_total").Uint(ws.load());
    return w.EndObject().Take();
  }

  // --- the client table
  uint64_t Register(const std::string& person, std::shared_ptr<Peer> p) {
    uint64_t gen = ++generation;
    std::shared_ptr<Peer> old;
    {
      std::unique_lock lk(mu);
      auto& e = clients[person];
      old = std::move(e.peer);
      e.peer = std::move(p);
      e.gen = gen;
    }
    if (old) old->CloseWith(1001, "yeni bağlantı");
    return gen;
  }

  // Erases only the entry with a matching generation, so a connection that ends after being
  // replaced does not unregister its successor.
  void Unregister(const std::string& person, uint64_t gen) {
    std::unique_lock lk(mu);
    auto it = clients.find(person);
    if (it != clients.end() && it->second.gen == gen) clients.erase(it);
  }

  // Returns a shared_ptr copy, so the peer stays alive for Forward even if it is unregistered at
  // the same moment.
  std::shared_ptr<Peer> Lookup(const std::string& person) const {
    std::shared_lock lk(mu);
    auto it = clients.find(person);
    return it == clients.end() ? nullptr : it->second.peer;
  }

  // --- serving
  template <class Stream>
  awaitable<void> ServeHTTP(Stream stream, bool secure);
  template <class Stream>
  awaitable<void> ServeWS(Stream stream, http::request<http::string_body> req, bool secure);
  awaitable<void> ServeRedirect(beast::tcp_stream stream);
  awaitable<void> Accept(tcp::acceptor& acc, bool redirect);

  // Set while serving.
  net::io_context* io = nullptr;
};

namespace {

// The tcp_stream under any TLS or WebSocket layers, used for timeouts and closing.
template <class Stream>
beast::tcp_stream& Lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// The sending half of one logged-in connection. Senders on other strands queue
// under a small lock and post to this connection's strand only when its writer
// is idle, so a busy recipient costs its senders no strand hop per message.
template <class Stream>
class WsPeer : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  // The watchdog uses the WebSocket's executor, which is the connection's strand, so its handler
  // shares the strand-only fields.
  WsPeer(Stream s, Server::Impl& srv) : ws(std::move(s)), srv_(srv), watchdog_(ws.get_executor()) {}

  // Drops the message without counting it when the peer is closing, when 1024 items are queued, or
  // when the bytes would pass 4 MiB. For example, a 500-byte text with 4194000 bytes already
  // queued is dropped.
  void Forward(std::shared_ptr<const std::string> msg) override {
    std::unique_lock lk(mu_);
    if (closing_ || outbox_.size() >= kOutboxLimit || queued_ + msg->size() > kOutboxBytes) return;
    queued_ += msg->size();
    Enqueue(Item{std::move(msg), 0, {}}, lk);
  }

  // Only the first call queues a close frame, after what is already queued; later CloseWith and
  // Forward calls are ignored.
  void CloseWith(uint16_t code, std::string reason) override {
    std::unique_lock lk(mu_);
    if (closing_) return;
    closing_ = true;
    Enqueue(Item{nullptr, code, std::move(reason)}, lk);
  }

  websocket::stream<Stream> ws;

 private:
  struct Item {
    std::shared_ptr<const std::string> text;  // null for a close frame
    uint16_t code;
    std::string reason;
  };
  using Clock = std::chrono::steady_clock;

  // With mu_ held: queues the item and starts the writer when it is idle.
  void Enqueue(Item it, std::unique_lock<std::mutex>& lk) {
    outbox_.push_back(std::move(it));
    // A writer chain is already running or posted and will reach this item; writing_ stays true
    // until WriteNext finds the queue empty, so there is at most one chain.
    if (writing_) return;
    writing_ = true;
    // The lock is released before posting, so mu_ is never held while work is handed to the
    // strand.
    lk.unlock();
    net::post(ws.get_executor(), [self = this->shared_from_this()] { self->WriteNext(); });
  }

  // On the strand: one message at a time until the queue is empty.
  void WriteNext() {
    // Dequeues one item under the lock and frees its bytes as soon as it leaves the queue. The
    // completion calls WriteNext again, and the chain ends by clearing writing_ under the lock,
    // after which the next Enqueue posts a new writer.
    Item it;
    {
      std::lock_guard lk(mu_);
      if (outbox_.empty()) {
        writing_ = false;
        return;
      }
      it = std::move(outbox_.front());
      outbox_.pop_front();
      if (it.text) queued_ -= it.text->size();
    }
    // in_flight_ and started_ tell the watchdog that a write is running and since when.
    in_flight_ = true;
    started_ = Clock::now();
    Watch();
    // One handler serves both writes and the close frame; the defaulted size_t lets it take
    // async_close's single-argument completion. Only text items count as forwarded.
    auto done = [self = this->shared_from_this(), text = it.text](const beast::error_code& ec, size_t = 0) {
      self->in_flight_ = false;
      if (ec) {
        self->Fail();
        return;
      }
      if (text) self->srv_.forwarded++;
      self->WriteNext();
    };
    if (it.text) {
      // Sets the frame type for this write; each text goes out as a text frame.
      ws.text(true);
      ws.async_write(net::buffer(*it.text), std::move(done));
    } else {
      ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(it.code), it.reason), std::move(done));
    }
  }

  // A failed write ends the connection; nothing more is queued for it.
  void Fail() {
    {
      std::lock_guard lk(mu_);
      outbox_.clear();
      queued_ = 0;
      closing_ = true;
      writing_ = false;
    }
    Lowest(ws).close();
  }

  // A recipient that does not take a message within the limit is cut off. One
  // timer per connection, armed for the write in flight and moved on lazily
  // when it fires, instead of a timer set and cancelled for every message.
  void Watch() {
    // Keeps at most one wait pending. When it fires with no write in flight it stops; otherwise it
    // re-arms at the current write's start plus the limit. For example, armed for 5 s, a write
    // starting at 4 s is found 1 s old at 5 s, so the timer is re-armed for 9 s. A weak_ptr keeps
    // the timer from holding the peer alive.
    if (watching_) return;
    watching_ = true;
    watchdog_.expires_at(started_ + kForwardWriteLimit);
    watchdog_.async_wait([w = std::weak_ptr<WsPeer>(this->shared_from_this())](const beast::error_code& e) {
      if (e) return;
      auto self = w.lock();
      if (!self) return;
      self->watching_ = false;
      if (!self->in_flight_) return;
      if (Clock::now() - self->started_ >= kForwardWriteLimit) {
        Lowest(self->ws).close();
        return;
      }
      self->Watch();
    });
  }

  Server::Impl& srv_;
  std::mutex mu_;  // guards outbox_, queued_, writing_, closing_
  std::deque<Item> outbox_;
  size_t queued_ = 0;
  bool writing_ = false;  // a writer runs or is posted
  bool closing_ = false;
  // Strand only.
  net::steady_timer watchdog_;
  // When the write in flight began.
  Clock::time_point started_;
  bool in_flight_ = false;
  bool watching_ = false;
};

// The status code is cast straight from the Reply. nosniff is added only for text/plain types and
// HSTS only on TLS connections; keep-alive follows the request.
template <class Body>
http::response<http::string_body> MakeResponse(const http::request<Body>& req, const Reply& r, bool secure) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
  if (!r.type.empty()) res.set(http::field::content_type, r.type);
  if (r.type.rfind("text/plain", 0) == 0) res.set("X-Content-Type-Options", "nosniff");
  if (secure) res.set(http::field::strict_transport_security, kHSTS);
  res.body() = r.body;
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace

template <class Stream>
awaitable<void> Server::Impl::ServeWS(Stream stream, http::request<http::string_body> req, bool secure) {
  auto self = shared_from_this();
  // The tcp_stream's own timer would cut this long-lived connection; the WebSocket timeout option
  // set below takes over for the handshake and idle time, with keep-alive pings turned on.
  Lowest(stream).expires_never();
  auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream), *this);
  auto& w = peer->ws;
  // A larger incoming message fails the read and ends the connection.
  w.read_message_max(kMaxMessage);
  w.set_option(websocket::stream_base::timeout{kLoginLimit, kIdleLimit, true});
  w.set_option(websocket::stream_base::decorator([secure](websocket::response_type& res) {
    if (secure) res.set(http::field::strict_transport_security, kHSTS);
  }));
  beast::error_code ec;
  co_await w.async_accept(req, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  ws++;

  // Login: a fresh challenge, then one "join" envelope that echoes it, within the limit.
  net::steady_timer login(w.get_executor());
  login.expires_after(kLoginLimit);
  // Closing the socket when the time is up fails whichever login write or read is pending. The
  // weak_ptr lets a connection that has already ended go away.
  login.async_wait([wp = std::weak_ptr<WsPeer<Stream>>(peer)](const beast::error_code& e) {
    if (e) return;
    if (auto p = wp.lock()) Lowest(p->ws).close();
  });
  identity::Challenge ch;
  ch.Nonce = id::New();
  std::string challenge = ch.Json();
  w.text(true);
  co_await w.async_write(net::buffer(challenge), net::redirect_error(use_awaitable, ec));
  beast::flat_buffer buf;
  std::string person;
  // One checker for this connection's join envelope and every envelope after it.
  EnvelopeChecker checker;
  if (!ec) co_await w.async_read(buf, net::redirect_error(use_awaitable, ec));
  if (!ec) {
    auto env = identity::ParseEnvelope(beast::buffers_to_string(buf.data()));
    if (env.ok() && env->T == identity::kTypeJoin && checker.Verify(*env)) {
      auto hello = identity::Hello::Parse(env->Body);
      // person stays empty unless the type is join, the checker accepts the envelope, the Hello
      // parses and its nonce matches this challenge.
      if (hello.ok() && hello->Nonce == ch.Nonce) person = env->From;
    }
  }
  if (person.empty()) {
    // A policy close is attempted only when the connection has not already failed.
    if (!ec) co_await w.async_close(websocket::close_reason(websocket::close_code::policy_error, "hello"), net::redirect_error(use_awaitable, ec));
    login.cancel();
    co_return;
  }
  login.cancel();
  // Empties the buffer of the join message so the forwarding loop starts clean.
  buf.consume(buf.size());

  // Registration comes only after login, so an unverified connection never receives forwarded
  // envelopes.
  uint64_t gen = Register(person, peer);
  for (;;) {
    co_await w.async_read(buf, net::redirect_error(use_awaitable, ec));
    if (ec) break;
    auto text = std::make_shared<std::string>(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    auto env = identity::ParseEnvelope(*text);
    // From must equal the logged-in person, so no connection can send as someone else. A rejected
    // envelope is counted and the connection stays open.
    if (!env.ok() || env->From != person || !checker.Verify(*env)) {
      dropped++;
      continue;
    }
    // The original text is passed on in the shared string, without copying, when the recipient is
    // connected; otherwise it is discarded.
    if (auto to = Lookup(env->To)) to->Forward(std::move(text));
  }
  // Reached on any read error; this connection unregisters only its own generation.
  Unregister(person, gen);
  beast::error_code ignored;
  Lowest(w).socket().shutdown(tcp::socket::shutdown_both, ignored);
  Lowest(w).close();
}

// Serves requests one after another on a kept-alive connection. The buffer persists across
// iterations because it may already hold bytes of the next request. The header is read first, and
// then the body limit is chosen by route.
template <class Stream>
awaitable<void> Server::Impl::ServeHTTP(Stream stream, bool secure) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The largest body any route takes; a declared length above it fails at the header.
    parser.body_limit(kMaxPutBody);
    beast::error_code ec;
    // A kept-alive connection may idle before its next request; the first
    // request's header must come within the read-header limit.
    Lowest(stream).expires_after(first ? std::chrono::seconds(kReadHeaderLimit) : std::chrono::seconds(kIdleLimit));
    first = false;
    co_await http::async_read_header(stream, buf, parser, net::redirect_error(use_awaitable, ec));
    // Header overflow ends the connection after a fixed HTTP/1.1 431 answer.
    if (ec == http::error::header_limit) {
      http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = "431 Request Header Fields Too Large";
      res.prepare_payload();
      Lowest(stream).expires_after(kReadHeaderLimit);
      co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
      break;
    }
    // At header time this means the declared length exceeds kMaxPutBody.
    bool too_big = ec == http::error::body_limit;
    if (ec && !too_big) break;
    const auto& head = parser.get();
    std::string_view target = SV(head.target());
    bool is_put_mailbox = head.method() == http::verb::put && target.rfind("/mb/", 0) == 0;
    // Lowering the limit after the header stops other routes at 65536 bytes. For example, a POST
    // to "/status" declaring 100000 bytes passes the header check but fails the body read, and
    // gets 413.
    if (!is_put_mailbox) parser.body_limit(kOtherBodyLimit);
    // Only "/ws" with upgrade headers is handed on; the rest of the request is read, the stream
    // moves into ServeWS, and this coroutine ends.
    if (target == "/ws" && websocket::is_upgrade(head) && !too_big) {
      Lowest(stream).expires_after(kReadHeaderLimit);
      co_await http::async_read(stream, buf, parser, net::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await ServeWS(std::move(stream), parser.release(), secure);
      co_return;
    }
    Lowest(stream).expires_after(kIdleLimit);
    if (!too_big) {
      co_await http::async_read(stream, buf, parser, net::redirect_error(use_awaitable, ec));
      too_big = ec == http::error::body_limit;
      if (ec && !too_big) break;
    }
    auto req = parser.release();
    Reply r;
    if (too_big) {
      // The body is cut at the limit, and a cut envelope is no envelope.
      r = is_put_mailbox ? Reply::Text(400, "zarf") : Reply::Text(413, "Request Entity Too Large");
      // Unread body bytes are left on the connection, so it cannot carry another request.
      req.keep_alive(false);
    } else if (req.target() == "/ws") {
      r = Reply::Text(426, "websocket");
    } else {
      r = Route(req);
    }
    auto res = MakeResponse(req, r, secure);
    Lowest(stream).expires_after(kIdleLimit);
    co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
    // Ends on a write error or when either side asked to close.
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // Shutting down only the sending side lets the client see the end of the last response.
  Lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> Server::Impl::ServeRedirect(beast::tcp_stream stream) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kOtherBodyLimit);
  beast::error_code ec;
  stream.expires_after(kReadHeaderLimit);
  co_await http::async_read(stream, buf, parser, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  auto req = parser.release();
  std::string_view target = SV(req.target());
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
  http::response<http::string_body> res;
  res.version(req.version());
  if (target.rfind(kPrefix, 0) == 0 && acme) {
    auto answer = acme->HTTPChallenge(std::string(target.substr(kPrefix.size())));
    if (answer) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain");
      res.body() = *answer;
    } else {
      res.result(http::status::not_found);
      res.body() = "404 page not found\n";
    }
  } else {
    std::string host(req[http::field::host]);
    if (auto c = host.rfind(':'); c != std::string::npos && host.find(']') == std::string::npos) host.resize(c);
    if (host.empty() && !cfg.TLS.Domains.empty()) host = cfg.TLS.Domains.front();
    res.result(http::status::found);
    res.set(http::field::location, "https://" + host + std::string(target));
  }
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Each connection gets its own strand, on which all its handlers run. Accept errors other than an
// aborted or closed acceptor pause the loop for 100 ms before retrying.
awaitable<void> Server::Impl::Accept(tcp::acceptor& acc, bool redirect) {
  auto self = shared_from_this();
  for (;;) {
    auto strand = net::make_strand(*io);
    beast::error_code ec;
    tcp::socket sock = co_await acc.async_accept(strand, net::redirect_error(use_awaitable, ec));
    if (ec) {
      // Closing the acceptor at shutdown ends this loop.
      if (ec == net::error::operation_aborted || !acc.is_open()) co_return;
      // Out of descriptors, say: pause instead of spinning on the same error.
      net::steady_timer pause(co_await net::this_coro::executor, 100ms);
      co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    // A failure to set no_delay is ignored; the connection is served anyway.
    sock.set_option(tcp::no_delay(true), ec);
    if (redirect) {
      net::co_spawn(strand, ServeRedirect(beast::tcp_stream(std::move(sock))), net::detached);
    } else if (!tls) {
      net::co_spawn(strand, ServeHTTP(beast::tcp_stream(std::move(sock)), false), net::detached);
    } else {
      net::co_spawn(
          strand,
          [this, self, s = std::move(sock)]() mutable -> awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls);
            beast::error_code ec;
            Lowest(stream).expires_after(kReadHeaderLimit);
            co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            // With no ALPN selected, proto is null and len is 0, which compares as an empty view.
            const unsigned char* proto = nullptr;
            unsigned int len = 0;
            SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
            if (std::string_view(reinterpret_cast<const char*>(proto), len) == acme::kALPNProto) {
              co_return;  // the authority only looks at the certificate
            }
            co_await ServeHTTP(std::move(stream), true);
          },
          net::detached);
    }
  }
}

// An empty host means every address: an IPv6 socket with v6_only off, which also takes IPv4.
// Otherwise the first resolved endpoint is used. release hands the descriptor to the caller, so
// the temporary io_context does not close it.
Result<int> ListenTCP(const std::string& addr) {
  auto hp = turn::SplitHostPort(addr);
  if (!hp) return hp.error();
  net::io_context io;
  beast::error_code ec;
  tcp::endpoint ep;
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), hp->port);
  } else {
    tcp::resolver r(io);
    auto res = r.resolve(hp->host, std::to_string(hp->port), ec);
    if (ec || res.empty()) return Error::New("relay: adres çözülemedi: " + addr);
    ep = *res.begin();
  }
  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (!ec && hp->host.empty()) acc.set_option(net::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(4096, ec);
  if (ec) return Error::New("relay: dinlenemiyor " + addr + ": " + ec.message());
  return acc.release();
}

// Returns 0 when getsockname fails; any family other than AF_INET is read as IPv6.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Runs in this order: libsodium, the descriptor limit, the data directory, the store, then TURN.
// If TURN fails, the store is closed before returning. cfg is moved into the Impl only after its
// last use.
Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  if (sodium_init() < 0) return Error::New("relay: libsodium başlatılamadı");
  // Every connection holds a descriptor; the usual soft limit of 1024 would
  // cap the server far below what it can carry, so take what the system allows.
  rlimit rl{};
  // Raises the soft limit to the hard limit; a failure is ignored and the server runs with the old
  // limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto impl = std::make_shared<Impl>();
  impl->log = cfg.Log;
  if (Error e = MakeDirPrivate(cfg.DataDir)) return e;
  auto st = store::Store::Open((cfg.DataDir / "relay.db").string());
  if (!st) return st.error();
  impl->store = std::move(*st);
  auto t = turn::TURN::New(cfg.TURNAddr, cfg.PublicIP, cfg.Realm, cfg.DataDir, cfg.Log);
  if (!t) {
    (void)impl->store->Close();
    return t.error();
  }
  impl->turn = std::move(*t);
  impl->cfg = std::move(cfg);
  // new rather than make_unique, because the constructor is private.
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::move(impl);
  return s;
}

// Close runs its body at most once, so the destructor is harmless after an explicit Close.
Server::~Server() { (void)Close(); }

// Stops ACME, then TURN, then the store; the store's result is kept in close_err.
Error Server::Close() {
  std::call_once(impl_->closed, [this] {
    if (impl_->acme) impl_->acme->Stop();
    if (impl_->turn) impl_->turn->Close();
    if (impl_->store) impl_->close_err = impl_->store->Close();
  });
  return {};
}

std::string Server::StatusJson() const { return impl_->StatusJson(); }
// 0 when no TURN server is running.
uint16_t Server::TURNPort() const { return impl_->turn ? impl_->turn->Port() : 0; }

// Closes the server itself when listening fails, because Serve never runs in that case.
Error Server::Run(const CancelToken& ctx) {
  auto fd = ListenTCP(impl_->cfg.Listen);
  if (!fd) {
    (void)Close();
    return fd.error();
  }
  return Serve(ctx, *fd);
}

namespace {
// Requires TLS 1.2 or later and loads the chain and key from PEM files. The ACME ALPN selector is
// installed for file certificates too.
Result<std::shared_ptr<ssl::context>> FileTLS(const TLSConfig& t) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  beast::error_code ec;
  ctx->use_certificate_chain_file(t.CertFile, ec);
  if (!ec) ctx->use_private_key_file(t.KeyFile, ssl::context::pem, ec);
  if (ec) return Error::New("relay: TLS sertifikası yüklenemedi: " + ec.message());
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), acme::SelectALPN, nullptr);
  return ctx;
}
}  // namespace

// The concurrency hint of 2 matches the two threads that run io below. Every early exit goes
// through fail, which clears io and closes the server.
Error Server::Serve(const CancelToken& ctx, int listen_fd) {
  Impl& s = *impl_;
  const TLSConfig& t = s.cfg.TLS;
  net::io_context io(2);
  s.io = &io;
  tcp::acceptor acc(io);
  auto fail = [&](Error e) {
    s.io = nullptr;
    (void)Close();
    return e;
  };
  {
    beast::error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    acc.assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), listen_fd, ec);
    if (ec) return fail(Error::New("relay: dinleyici: " + ec.message()));
  }
  std::unique_ptr<tcp::acceptor> redirect;
  // ACME domains and a certificate file cannot be given together.
  if (!t.Domains.empty() && !t.CertFile.empty()) return fail(kErrDomainAndCert);
  if (!t.Domains.empty()) {
    acme::Options o;
    o.Domains = t.Domains;
    o.Email = t.Email;
    o.Directory = t.ACMEDirectory;
    o.Roots = t.ACMERoots;
    o.CacheDir = s.cfg.DataDir / "autocert";
    // With the HTTP listener the authority reaches us over HTTP-01; without it
    // only the TLS listener can answer (TLS-ALPN-01).
    o.Challenges = t.HTTPAddr == "-" ? std::vector<std::string>{"tls-alpn-01"}
                                     : std::vector<std::string>{"http-01", "tls-alpn-01"};
    o.Log = s.log;
    auto m = acme::Manager::New(std::move(o));
    if (!m) return fail(m.error());
    s.acme = std::move(*m);
    s.tls = s.acme->TLSContext();
    if (t.HTTPAddr != "-") {
      // A failing HTTP listener only logs a warning; serving continues without the redirect and
      // challenge listener.
      auto rfd = ListenTCP(t.HTTPAddr.empty() ? ":80" : t.HTTPAddr);
      if (!rfd) {
        s.log.Warn("HTTP (ACME/yönlendirme) dinleyicisi", {{"addr", t.HTTPAddr}, {"err", rfd.error()}});
      } else {
        redirect = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(*rfd, reinterpret_cast<sockaddr*>(&ss), &len);
        redirect->assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), *rfd, ec);
      }
    }
  } else if (!t.CertFile.empty()) {
    auto c = FileTLS(t);
    if (!c) return fail(c.error());
    s.tls = *c;
  } else {
    s.log.Warn(
        "TLS kapalı: relay düz HTTP; yalnızca yerel deneme ya da TLS sonlandıran ters vekil arkasında kullanın");
  }

  net::co_spawn(io, s.Accept(acc, false), net::detached);
  if (redirect) net::co_spawn(io, s.Accept(*redirect, true), net::detached);
  // The manager starts after the accept loops exist, so its challenges can be answered.
  if (s.acme) s.acme->Start();

  TaskGroup tasks;
  CancelSource stop(ctx);
  // The mailbox clean-up: hourly, until the end.
  tasks.Go([&s, tok = stop.Token()] {
    RunEvery(tok, std::chrono::hours(1), [&s] {
      auto n = MailboxCleanup(*s.store, UnixNow());
      // A failed clean-up is only logged; the next hour tries again.
      if (!n.ok()) s.log.Warn("posta kutusu temizlenemedi", {{"err", n.error()}});
    });
  });
  // The bound addresses, not the configured ones: with port 0 (tests, several
  // relays on one machine) only these say where the server can be reached.
  auto bound = [](const tcp::acceptor& a) {
    beast::error_code ec;
    auto ep = a.local_endpoint(ec);
    if (ec) return std::string();
    std::string host = ep.address().to_string();
    // IPv6 hosts are bracketed so the port can be appended.
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
  };
  std::string turn_addr = s.turn ? s.turn->LocalAddress() : s.cfg.TURNAddr;
  if (redirect) {
    s.log.Info("relay dinliyor", {{"addr", bound(acc)}, {"tls", s.tls != nullptr}, {"turn", turn_addr},
                                  {"http", bound(*redirect)}});
  } else {
    s.log.Info("relay dinliyor", {{"addr", bound(acc)}, {"tls", s.tls != nullptr}, {"turn", turn_addr}});
  }

  // Keeps io.run from returning while there is no work, until shutdown resets the guard.
  auto guard = net::make_work_guard(io);
  auto reg = stop.Token().OnCancel([&] {
    // The shutdown work is posted into io, so the acceptors are closed and the peers told on the
    // io threads.
    net::post(io, [&] {
      beast::error_code ec;
      acc.close(ec);
      if (redirect) redirect->close(ec);
      // WebSocket peers are told the server is going away.
      std::vector<std::shared_ptr<Peer>> peers;
      {
        std::shared_lock lk(s.mu);
        for (auto& [k, e] : s.clients) peers.push_back(e.peer);
      }
      for (auto& p : peers) p->CloseWith(1001, "");
      // Dropping the guard lets io finish once its work ends; the timer then stops it after 500 ms
      // regardless.
      guard.reset();
      // Give the close frames and answers in flight a moment, then stop.
      auto timer = std::make_shared<net::steady_timer>(io, 500ms);
      // The handler holds its own shared_ptr, which keeps the timer alive until it fires.
      timer->async_wait([&io, timer](const beast::error_code&) { io.stop(); });
    });
  });
  for (int i = 0; i < 2; ++i) tasks.Go([&io] { io.run(); });
  // Blocks until ctx ends; stop.Cancel then runs the shutdown above, and tasks.Wait joins both io
  // threads and the clean-up task.
  ctx.Wait();
  stop.Cancel();
  tasks.Wait();
  // Destroying the remaining handlers ends every connection before the store closes.
  {
    std::unique_lock lk(s.mu);
    s.clients.clear();
  }
  // The acceptor is closed and the redirect listener destroyed before io goes away.
  acc.close();
  redirect.reset();
  s.io = nullptr;
  (void)Close();
  return {};
}

}  // namespace kivora::relay
