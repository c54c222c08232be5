/*
 * Runs a loopback HTTP server on a port the OS picks and keeps every item in one JSON object
 * behind a mutex, answering POST pushes and key deletes, and GET requests on the item list that
 * return either a filtered query result or an event stream. An accept loop on a background task
 * gives each connection its own task, which reads one request, dispatches on method and path,
 * replies and shuts the socket. A stream request instead sends an initial put event, registers a
 * Stream and blocks reading until the client, CancelStreams or the destructor closes it. Every
 * change to the store calls Notify after the lock is released, which sends put events to the
 * streams whose tag matches. The destructor sets stopping, shuts the acceptor and every tracked
 * socket so blocked calls return, then waits for all tasks.
 */
#include "fakes/firebase_fake.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/task.h"
#include "net/http/http.h"

namespace kivora::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// 64 characters in ascending ASCII order, so comparing two keys character by character gives the
// same order as comparing the base-64 digits they encode; a character's index is its digit value.
constexpr char kPushChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// Query parameters with the JSON-quoted values decoded.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  // Decodes %XX as a hex byte and '+' as a space, so "a%20b+c" becomes "a b c".
  auto unescape = [](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else if (s[i] == '+') {
        r.push_back(' ');
      } else {
        r.push_back(s[i]);
      }
    }
    return r;
  };
  // Splits on '&', drops pieces without '=', and lets a later duplicate name overwrite an earlier
  // one; "orderBy=%22g%22&limitToFirst=2" yields orderBy -> "\"g\"" and limitToFirst -> "2". The
  // values stay JSON text for Select to parse.
  size_t start = 0;
  while (start < q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view kv = q.substr(start, amp - start);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) out[unescape(kv.substr(0, eq))] = unescape(kv.substr(eq + 1));
    start = amp + 1;
  }
  return out;
}

}  // namespace

struct FirebaseFake::Impl {
  asio::io_context ioc;
  // Port 0 lets the OS choose a free port, which BaseUrl reads back.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TaskGroup tasks;
  // Read by the accept and stream loops without taking mu.
  std::atomic<bool> stopping{false};

  // Guards the store, clock offset, failure status, counters, push-key state and the stream and
  // socket lists, but not socket writes.
  mutable std::mutex mu;
  json items = json::object();
  std::chrono::milliseconds offset{0};
  int fail_status = 0;
  std::map<std::string, int> requests;
  // Time and 12 random digits of the previous key, kept so a second push in the same millisecond
  // can add one to the digits instead of drawing new ones.
  int64_t last_push_ms = 0;
  std::vector<int> last_rand = std::vector<int>(12, 0);
  // Fixed seed, so the random part of push keys is the same on every run.
  std::mt19937 rng{12345};

  struct Stream {
    std::shared_ptr<tcp::socket> sock;
    std::string tag;
    // Serializes SendEvent calls from Notify and CancelStreams on one socket; after the first
    // failed write, open stays false and later events are dropped.
    std::mutex write_mu;
    bool open = true;
  };
  std::vector<std::shared_ptr<Stream>> streams;
  // Tracked only so the destructor can shut every live connection down.
  std::set<std::shared_ptr<tcp::socket>> sockets;

  // Caller must hold mu because offset is read; returns system time plus offset in Unix
  // milliseconds.
  int64_t NowLocked() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch() + offset)
        .count();
  }

  // Push keys sort by creation time, like the real ones: 8 characters of time
  // and 12 random characters, incremented within the same millisecond.
  std::string PushKeyLocked(int64_t now) {
    // Same millisecond: treats the 12 digits as one base-64 number and adds one, turning trailing
    // 63s into 0 and incrementing the next digit, so [...,5,63] becomes [...,6,0].
    if (now == last_push_ms) {
      int i = 11;
      for (; i >= 0 && last_rand[static_cast<size_t>(i)] == 63; --i) last_rand[static_cast<size_t>(i)] = 0;
      if (i >= 0) ++last_rand[static_cast<size_t>(i)];
    } else {
      // A new millisecond draws all 12 digits afresh.
      for (auto& r : last_rand) r = static_cast<int>(rng() % 64);
    }
    last_push_ms = now;
    std::string key(20, ' ');
    int64_t t = now;
    // Writes the time as 8 base-64 digits, most significant first; now = 64 gives "------0-".
    for (int i = 7; i >= 0; --i) {
      key[static_cast<size_t>(i)] = kPushChars[t % 64];
      t /= 64;
    }
    for (size_t i = 0; i < 12; ++i) key[8 + i] = kPushChars[last_rand[i]];
    return key;
  }

  // Walks objects recursively and replaces any object that is exactly {".sv":"timestamp"} with
  // now; arrays and scalars are left unchanged.
  static void Replace(json& v, int64_t now) {
    if (v.is_object()) {
      if (v.size() == 1 && v.contains(".sv") && v[".sv"] == "timestamp") {
        v = now;
        return;
      }
      for (auto& [k, child] : v.items()) Replace(child, now);
    }
  }

  void SendEvent(const std::shared_ptr<Stream>& s, const std::string& event, const json& data) {
    // One server-sent event: an event line, a data line, then a blank line ending the event.
    std::string text = "event: " + event + "\ndata: " + data.dump() + "\n\n";
    std::lock_guard lock(s->write_mu);
    if (!s->open) return;
    boost::system::error_code ec;
    asio::write(*s->sock, asio::buffer(text), ec);
    if (ec) s->open = false;
  }

  void Notify(const std::string& key, const json& item) {
    // Copies the stream list under mu and writes without it, so a slow socket never blocks the
    // store.
    std::vector<std::shared_ptr<Stream>> copy;
    {
      std::lock_guard lock(mu);
      copy = streams;
    }
    std::string tag = item.is_object() && item.contains("g") && item["g"].is_string() ? item["g"].get<std::string>() : "";
    for (auto& s : copy) {
      // A null item (a delete) goes to every stream; otherwise only streams whose tag equals the
      // item's "g" string, so a stream with no tag sees only items without one.
      if (item.is_null() || s->tag == tag) SendEvent(s, "put", json{{"path", "/" + key}, {"data", item}});
    }
  }

  std::string Date() const {
    // Takes mu itself, so callers must not hold it.
    std::lock_guard lock(mu);
    return http::FormatHttpDate(TimePoint(std::chrono::milliseconds(NowLocked())));
  }

  void Reply(tcp::socket& sock, int status, const std::string& body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.set(bhttp::field::date, Date());
    // One request per connection; the task closes the socket once Serve returns.
    res.keep_alive(false);
    res.body() = body;
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(sock, res, ec);
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(*sock, buf, req, ec);
    if (ec) return;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    auto query = ParseQuery(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
    std::string method(req.method_string());
    {
      std::lock_guard lock(mu);
      // Counts every parsed request by method, including ones that are later rejected or answered
      // 404.
      ++requests[method];
    }
    if (method == "POST" && path == "/m.json") return HandlePush(*sock, req.body());
    // "/m/" and ".json" take 8 characters, so size > 8 keeps the key non-empty; "/m/abc.json" (11)
    // gives substr(3, 3) = "abc".
    if (method == "DELETE" && path.rfind("/m/", 0) == 0 && path.size() > 8 &&
        path.substr(path.size() - 5) == ".json") {
      std::string key = path.substr(3, path.size() - 8);
      {
        std::lock_guard lock(mu);
        items.erase(key);
      }
      Reply(*sock, 200, "null");
      Notify(key, nullptr);
      return;
    }
    if (method == "GET" && path == "/m.json") {
      // Only an exact text/event-stream Accept header opens a stream; any other GET is a one-shot
      // query.
      if (req[bhttp::field::accept] == "text/event-stream") return HandleStream(sock, query);
      return HandleQuery(*sock, query);
    }
    Reply(*sock, 404, R"({"error":"not found"})");
  }

  void HandlePush(tcp::socket& sock, const std::string& body) {
    json item;
    try {
      // Parsed before the failure check, so malformed JSON gets 400 even while FailPushesWith is
      // set.
      item = json::parse(body);
    } catch (const json::exception&) {
      return Reply(sock, 400, R"({"error":"Invalid data; couldn't parse JSON object"})");
    }
    int fail;
    {
      std::lock_guard lock(mu);
      fail = fail_status;
    }
    if (fail != 0) return Reply(sock, fail, R"({"error":"Permission denied"})");
    std::string key;
    {
      // One lock covers the timestamp, the key and the store, so the stored timestamps and the key
      // share the same now.
      std::lock_guard lock(mu);
      int64_t now = NowLocked();
      Replace(item, now);
      key = PushKeyLocked(now);
      items[key] = item;
    }
    Reply(sock, 200, json{{"name", key}}.dump());
    Notify(key, item);
  }

  // orderBy is required for filters, as on the real service.
  bool Select(const std::map<std::string, std::string>& q, json& out, std::string& err) {
    // Without orderBy, equalTo, endAt and limitToFirst are rejected and any other parameter is
    // ignored.
    auto order = q.find("orderBy");
    json filtered = json::object();
    std::lock_guard lock(mu);
    if (order == q.end()) {
      if (q.count("equalTo") || q.count("endAt") || q.count("limitToFirst")) {
        err = R"({"error":"orderBy must be defined when other query parameters are defined"})";
        return false;
      }
      out = items;
      return true;
    }
    json field;
    try {
      // The value is JSON text, such as "\"t\"", and must decode to a string naming a field.
      field = json::parse(order->second);
    } catch (const json::exception&) {
      err = R"({"error":"orderBy must be a valid JSON encoded path"})";
      return false;
    }
    if (!field.is_string()) {
      err = R"({"error":"orderBy must be a valid JSON encoded path"})";
      return false;
    }
    std::string f = field.get<std::string>();
    std::vector<std::pair<json, std::string>> rows;
    for (auto& [k, v] : items.items()) {
      // Items that are not objects, or lack the field, sort and compare as null.
      json val = v.is_object() && v.contains(f) ? v[f] : json();
      if (auto eq = q.find("equalTo"); eq != q.end() && val != json::parse(eq->second, nullptr, false)) continue;
      if (auto end = q.find("endAt"); end != q.end()) {
        json limit = json::parse(end->second, nullptr, false);
        // endAt keeps only items whose field is a number not above the limit.
        if (!val.is_number() || !limit.is_number() || val.get<double>() > limit.get<double>()) continue;
      }
      rows.emplace_back(val, k);
    }
    // The stable sort keeps ties in the store's iteration order, which for an nlohmann object is
    // key order. With fields 5, 3, 9 and limitToFirst=2, the items with 3 and 5 are kept.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t limit = rows.size();
    if (auto lim = q.find("limitToFirst"); lim != q.end()) limit = std::min(limit, std::stoul(lim->second));
    for (size_t i = 0; i < limit; ++i) filtered[rows[i].second] = items[rows[i].second];
    out = filtered;
    return true;
  }

  void HandleQuery(tcp::socket& sock, const std::map<std::string, std::string>& q) {
    json out;
    std::string err;
    if (!Select(q, out, err)) return Reply(sock, 400, err);
    // An empty result is sent as null.
    Reply(sock, 200, out.empty() ? "null" : out.dump());
  }

  void HandleStream(const std::shared_ptr<tcp::socket>& sock, const std::map<std::string, std::string>& q) {
    json initial;
    std::string err;
    if (!Select(q, initial, err)) return Reply(*sock, 400, err);
    auto s = std::make_shared<Stream>();
    s->sock = sock;
    auto eq = q.find("equalTo");
    // Tag comes from equalTo when it decodes to a string, else stays empty.
    json tag = eq == q.end() ? json() : json::parse(eq->second, nullptr, false);
    s->tag = tag.is_string() ? tag.get<std::string>() : "";
    // Written by hand because the body has no length and stays open until the connection ends.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nDate: " +
                       Date() + "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(*sock, asio::buffer(head), ec);
    if (ec) return;
    // The initial put carries the whole selection at "/" and is sent before registration, so no
    // Notify can write to this stream yet.
    SendEvent(s, "put", json{{"path", "/"}, {"data", initial.empty() ? json() : initial}});
    {
      std::lock_guard lock(mu);
      streams.push_back(s);
    }
    // Keep the connection until the client goes or the stream is cancelled;
    // a read returns when the peer closes.
    char b[256];
    // read_some returns an error when the client closes or the socket is shut down by
    // CancelStreams or the destructor.
    while (!stopping) {
      sock->read_some(asio::buffer(b), ec);
      if (ec) break;
    }
    std::lock_guard lock(mu);
    streams.erase(std::remove(streams.begin(), streams.end(), s), streams.end());
  }

  void Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      // A connection accepted while stopping is dropped without being tracked.
      if (ec || stopping) return;
      {
        std::lock_guard lock(mu);
        sockets.insert(sock);
      }
      // The task shuts the socket and untracks it after Serve, whichever path Serve took.
      tasks.Go([this, sock] {
        Serve(sock);
        boost::system::error_code ignore;
        sock->shutdown(tcp::socket::shutdown_both, ignore);
        std::lock_guard lock(mu);
        sockets.erase(sock);
      });
    }
  }
};

FirebaseFake::FirebaseFake() : impl_(std::make_unique<Impl>()) {
  // impl stays valid until the destructor's Wait returns.
  impl_->tasks.Go([impl = impl_.get()] { impl->Accept(); });
}

FirebaseFake::~FirebaseFake() {
  // Set before the shutdowns so the loops that wake up see it and exit.
  impl_->stopping = true;
  boost::system::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  {
    std::lock_guard lock(impl_->mu);
    // Makes blocked reads in Serve and in stream loops return, so Wait can finish.
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  impl_->tasks.Wait();
  impl_->acceptor.close(ec);
}

std::string FirebaseFake::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FirebaseFake::SetClockOffset(std::chrono::milliseconds offset) {
  std::lock_guard lock(impl_->mu);
  impl_->offset = offset;
}

void FirebaseFake::FailPushesWith(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_status = status;
}

void FirebaseFake::CancelStreams() {
  std::vector<std::shared_ptr<Impl::Stream>> copy;
  {
    std::lock_guard lock(impl_->mu);
    copy = impl_->streams;
  }
  for (auto& s : copy) {
    // The shutdown fails the stream's read, so HandleStream removes it; OpenStreams drops only
    // after that.
    impl_->SendEvent(s, "cancel", nullptr);
    ::shutdown(s->sock->native_handle(), SHUT_RDWR);
  }
}

void FirebaseFake::Put(const std::string& key, const nlohmann::json& item) {
  {
    std::lock_guard lock(impl_->mu);
    // Stored as given, without timestamp replacement or a push key.
    impl_->items[key] = item;
  }
  impl_->Notify(key, item);
}

nlohmann::json FirebaseFake::Items() const {
  std::lock_guard lock(impl_->mu);
  return impl_->items;
}

int FirebaseFake::OpenStreams() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->streams.size());
}

int FirebaseFake::Requests(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->requests.find(method);
  // A method never seen counts 0.
  return it == impl_->requests.end() ? 0 : it->second;
}

int64_t FirebaseFake::Now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->NowLocked();
}

}  // namespace kivora::fakes
