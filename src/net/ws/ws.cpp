#include "net/ws/ws.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <list>

namespace kivora::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error kErrUrl = Error::New("nostr: geçersiz röle adresi");
const Error kErrClosed = Error::New("nostr: bağlantı kapalı");
const Error kErrWriteTimeout = Error::New("nostr: yazma zaman aşımı");
const Error kErrDialTimeout = Error::New("nostr: bağlantı zaman aşımı");

// Silence with pings: a relay that answers nothing for this long is gone.
constexpr auto kIdle = std::chrono::seconds(90);

// Every network error carries the step's name followed by Boost's message for the error code.
Error NetError(std::string_view what, const beast::error_code& ec) {
  return Error::New("nostr: " + std::string(what) + ": " + ec.message());
}

// Stream is either beast::tcp_stream or an ssl_stream over it. The object is always held by
// shared_ptr, so its coroutines can keep it alive through shared_from_this.
template <typename Stream>
class Conn final : public WsConn, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  // The arguments go straight to the websocket stream: an executor for plain TCP, or an executor
  // plus the TLS context for wss.
  template <typename... Args>
  explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  asio::awaitable<Error> Read(std::string& out) override {
    // Holding self keeps the connection alive while the read is suspended, even if every other
    // owner lets go of it.
    auto self = this->shared_from_this();
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return NetError("okuma", ec);
    // The whole message, joined from its frames, is copied out whether it was text or binary.
    out = beast::buffers_to_string(buf.data());
    co_return Error();
  }

  asio::awaitable<Error> Write(std::string msg, Clock::duration limit) override {
    auto self = this->shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    // One deadline covers both the wait for a turn and the write itself.
    const auto deadline = Clock::now() + limit;
    // One write at a time: later writers wait for their turn until the deadline.
    while (writing_) {
      if (closed_) co_return kErrClosed;
      // Each waiter sleeps on its own timer set to its deadline. A finishing writer or Close
      // cancels the timer early to wake it.
      asio::steady_timer turn(ex);
      turn.expires_at(deadline);
      auto it = waiters_.insert(waiters_.end(), &turn);
      // Unlist erases this waiter's entry on every exit from the loop body, including co_return.
      // This keeps a timer pointer from staying in waiters_ after the timer is destroyed.
      struct Unlist {
        std::list<asio::steady_timer*>& l;
        std::list<asio::steady_timer*>::iterator it;
        ~Unlist() { l.erase(it); }
      } unlist{waiters_, it};
      beast::error_code ec;
      co_await turn.async_wait(asio::redirect_error(use_awaitable, ec));
      // When several waiters are woken together, the first to resume takes the turn. The others
      // find writing_ set again and wait once more, unless their deadline has passed.
      if (!writing_) break;
      if (Clock::now() >= deadline) co_return kErrWriteTimeout;
    }
    if (closed_) co_return kErrClosed;
    writing_ = true;
    // The timer handler may run after this write has finished. These shared flags let it tell
    // whether the write is still active and report back that it fired.
    auto active = std::make_shared<bool>(true);
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer limitTimer(ex);
    limitTimer.expires_at(deadline);
    // If the deadline passes mid-write, the handler closes the connection, which aborts
    // async_write. timedOut then makes the result a timeout instead of the network error the abort
    // causes.
    limitTimer.async_wait([self, active, timedOut](const beast::error_code& ec) {
      if (ec || !*active) return;
      *timedOut = true;
      self->Close();
    });
    beast::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(msg), asio::redirect_error(use_awaitable, ec));
    *active = false;
    limitTimer.cancel();
    writing_ = false;
    // Wakes every queued writer, because the turn is now free.
    for (auto* w : waiters_) w->cancel();
    if (*timedOut) co_return kErrWriteTimeout;
    if (ec) co_return NetError("yazma", ec);
    co_return Error();
  }

  // Woken waiters see closed_ either at the top of their loop or after it. They return kErrClosed
  // rather than writing.
  void Close() override {
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close();  // the socket and its timer
    for (auto* w : waiters_) w->cancel();
  }

 private:
  websocket::stream<Stream> ws_;
  bool writing_ = false;
  bool closed_ = false;
  std::list<asio::steady_timer*> waiters_;
};

template <typename Stream, typename... Args>
asio::awaitable<DialResult> DialAs(const WsUrl& u, Clock::duration limit, size_t maxMessage, Args&&... args) {
  auto ex = co_await asio::this_coro::executor;
  // The connection exists before resolution begins, so the watchdog can close it at any step.
  auto conn = std::make_shared<Conn<Stream>>(ex, std::forward<Args>(args)...);
  auto& ws = conn->ws();
  tcp::resolver resolver(ex);

  // One limit for the whole dial: when it passes, the socket is closed and the
  // resolver cancelled, which ends whichever step is running.
  auto alive = std::make_shared<bool>(true);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer watchdog(ex);
  watchdog.expires_after(limit);
  // The handler holds the resolver by reference. Disarm clears alive when this frame ends, so a
  // late firing never touches the destroyed resolver.
  watchdog.async_wait([alive, fired, conn, &resolver](const beast::error_code& ec) {
    if (ec || !*alive) return;
    *fired = true;
    resolver.cancel();
    conn->Close();
  });
  struct Disarm {
    std::shared_ptr<bool> alive;
    asio::steady_timer& t;
    ~Disarm() {
      *alive = false;
      t.cancel();
    }
  } disarm{alive, watchdog};

  // Once the watchdog has fired, any failing step reports kErrDialTimeout, not the cancellation
  // error it actually got.
  auto fail = [&](std::string_view step, const beast::error_code& ec) -> DialResult {
    if (*fired) return {kErrDialTimeout, nullptr};
    return {NetError(step, ec), nullptr};
  };
  beast::error_code ec;
  auto results = co_await resolver.async_resolve(u.host, u.port, asio::redirect_error(use_awaitable, ec));
  if (ec || *fired) co_return fail("çözümleme", ec);
  co_await beast::get_lowest_layer(ws).socket().async_connect(*results.begin(),
                                                              asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // Try the remaining addresses in turn.
    for (auto it = std::next(results.begin()); ec && !*fired && it != results.end(); ++it) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_await beast::get_lowest_layer(ws).socket().async_connect(*it, asio::redirect_error(use_awaitable, ec));
    }
  }
  if (ec || *fired) co_return fail("bağlantı", ec);

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto& tlsStream = ws.next_layer();
    beast::error_code ipec;
    // An IPv4 or IPv6 literal parses as an address, so no server name is sent for it. Only host
    // names go into SNI.
    asio::ip::make_address(u.host, ipec);
    if (ipec && !SSL_set_tlsext_host_name(tlsStream.native_handle(), u.host.c_str())) {
      co_return DialResult{Error::New("nostr: TLS sunucu adı ayarlanamadı"), nullptr};
    }
    tlsStream.set_verify_mode(asio::ssl::verify_peer);
    // The peer certificate must verify and must match the host, including for address literals.
    tlsStream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    co_await tlsStream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec || *fired) co_return fail("TLS", ec);
  }

  // After the handshake, Beast's own timers take over: the upgrade is bounded by limit, and a
  // silent peer is dropped after 90 s while pings keep a live one busy.
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = limit;
  opt.idle_timeout = kIdle;
  opt.keep_alive_pings = true;
  ws.set_option(opt);
  ws.read_message_max(maxMessage);
  // The Host header repeats the authority as it was written, port included; the target is the path
  // plus the query.
  co_await ws.async_handshake(u.hostHeader, u.target, asio::redirect_error(use_awaitable, ec));
  if (ec || *fired) co_return fail("el sıkışma", ec);
  co_return DialResult{Error(), conn};
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view url) {
  WsUrl u;
  std::string_view rest;
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return kErrUrl;
  // Only the scheme is compared case-insensitively.
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss") {
    u.tls = true;
  } else if (scheme != "ws") {
    return kErrUrl;
  }
  rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'. Whatever follows, minus any fragment, becomes
  // the target.
  size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view tail = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  tail = tail.substr(0, tail.find('#'));
  // Addresses carrying user information are refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return kErrUrl;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return kErrUrl;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kErrUrl;
      port = after.substr(1);
    }
  } else {
    // Without brackets, the last colon separates the port: "h:80" gives host "h" and port "80".
    // With no colon at all, the whole authority is the host. A trailing colon leaves the port
    // empty, so the default is used.
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return kErrUrl;
  for (char c : port) {
    if (c < '0' || c > '9') return kErrUrl;
  }
  // The port must be digits only and at most five of them.
  if (port.size() > 5) return kErrUrl;
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  // An empty tail becomes "/", and a query-only tail such as "?q" becomes "/?q".
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  u.hostHeader = std::string(authority);
  return u;
}

asio::awaitable<DialResult> Dial(const WsUrl& url, Clock::duration limit, size_t maxMessage,
                                 asio::ssl::context& tls) {
  if (url.tls) co_return co_await DialAs<beast::ssl_stream<beast::tcp_stream>>(url, limit, maxMessage, tls);
  co_return co_await DialAs<beast::tcp_stream>(url, limit, maxMessage);
}

}  // namespace kivora::ws
