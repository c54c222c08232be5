// The relay transport: signed (not sealed) envelopes over a WebSocket to our
// own relay server, which forwards them by recipient. The connection is kept
// by one reader on the transport's own event loop; when it drops, the reader
// logs in again with back-off while the room session notices nothing.
#include <utility>  // before asio: its awaitable header misses it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <optional>

#include "net/signal/incoming.h"
#include "net/signal/transport.h"
#include "net/ws/ws.h"

namespace kivora::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Error kErrChallenge = Error::New("netsync: relay meydan okuması alınamadı");
const Error kErrNoConnection = Error::New("netsync: relay bağlantısı yok");
constexpr size_t kMaxMessage = 65537;
constexpr auto kDialLimit = 10s;
constexpr auto kWriteLimit = 10s;

// Runs a coroutine on `ioc` and waits for its result, or for `ctx` or
// `closed` to end.
template <typename T>
std::optional<T> RunOn(asio::io_context& ioc, asio::awaitable<T> coro, const CancelToken& ctx,
                       const CancelToken& closed) {
  auto box = std::make_shared<BoundedQueue<T>>(1);
  asio::co_spawn(ioc, std::move(coro), [box](std::exception_ptr ep, T v) {
    if (!ep) box->TryPush(std::move(v));
    box->Close();
  });
  CancelSource either(ctx);
  auto reg = closed.OnCancel([either] { either.Cancel(); });
  return box->Pop(either.Token());
}

class WsTransport : public Transport {
 public:
  WsTransport(std::string base, identity::Person me, std::string room, Logger log)
      : url_(WsURL(base)), me_(std::move(me)), id_(me_.ID()), room_(std::move(room)), log_(std::move(log)) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tasks_.Go([this] { ioc_.run(); });
  }

  ~WsTransport() override { Close(); }

  // Dials and logs in once; the reader starts only after a first success.
  Error Start(const CancelToken& ctx) {
    auto r = RunOn<ws::DialResult>(ioc_, Login(), ctx, closed_src_.Token());
    if (!r) return ctx.Cancelled() ? kErrContext : kErrClosed;
    if (r->err) return r->err;
    asio::post(ioc_, [this, conn = r->conn] {
      conn_ = conn;
      asio::co_spawn(ioc_, ReadLoop(), asio::detached);
    });
    return {};
  }

  Error Send(const CancelToken& ctx, std::string_view type, const std::string& to, const std::string& room,
             std::string_view body) override {
    if (closing_) return kErrClosed;
    auto env = identity::NewEnvelope(me_, type, to, room, body);
    if (!env) return env.error();
    std::string json = env->Json();
    auto r = RunOn<Error>(ioc_, Write(std::move(json)), ctx, closed_src_.Token());
    if (!r) return ctx.Cancelled() ? kErrContext : kErrClosed;
    return *r;
  }

  Result<identity::Envelope> Read(const CancelToken& ctx) override {
    return PopIncoming(incoming_, ctx);
  }

  void Close() override {
    std::call_once(close_once_, [this] {
      closing_ = true;
      closed_src_.Cancel();
      // The socket goes at once; whatever still waits on the loop (a ping
      // timer, a write) is abandoned with it.
      asio::post(ioc_, [this] {
        closed_ = true;
        if (conn_) conn_->Close();
        if (timer_) timer_->cancel();
        ioc_.stop();
      });
      incoming_.Close();
      tasks_.Wait();
    });
  }

 private:
  asio::awaitable<ws::DialResult> Login() {
    auto url = ws::ParseWsUrl(url_);
    if (!url) co_return ws::DialResult{url.error(), nullptr};
    auto d = co_await ws::Dial(*url, kDialLimit, kMaxMessage, tls_);
    if (d.err) co_return d;
    std::string first;
    if (Error e = co_await d.conn->Read(first)) {
      d.conn->Close();
      co_return ws::DialResult{kErrChallenge, nullptr};
    }
    auto ch = identity::Challenge::Parse(first);
    if (!ch || ch->T != "challenge" || ch->Nonce.empty()) {
      d.conn->Close();
      co_return ws::DialResult{kErrChallenge, nullptr};
    }
    auto join = identity::NewEnvelope(me_, identity::kTypeJoin, "", room_, identity::Hello{ch->Nonce}.Json());
    if (!join) {
      d.conn->Close();
      co_return ws::DialResult{join.error(), nullptr};
    }
    if (Error e = co_await d.conn->Write(join->Json(), kWriteLimit)) {
      d.conn->Close();
      co_return ws::DialResult{e, nullptr};
    }
    co_return d;
  }

  asio::awaitable<Error> Write(std::string json) {
    if (!conn_) co_return kErrNoConnection;
    auto conn = conn_;
    co_return co_await conn->Write(std::move(json), kWriteLimit);
  }

  asio::awaitable<void> ReadLoop() {
    while (!closed_) {
      auto conn = conn_;
      std::string msg;
      // Not a conditional expression: GCC 12 mishandles temporaries of a
      // co_await inside one.
      Error err = kErrNoConnection;
      if (conn) err = co_await conn->Read(msg);
      if (!err) {
        auto env = identity::ParseEnvelope(msg);
        if (env && env->Verify() && env->To == id_) incoming_.TryPush(std::move(*env));
        continue;
      }
      if (closed_) co_return;
      log_.Warn("relay bağlantısı koptu", {{"err", err}});
      if (conn_) conn_->Close();
      conn_.reset();
      auto delay = std::chrono::milliseconds(1000);
      while (!closed_) {
        timer_ = std::make_unique<asio::steady_timer>(ioc_, delay);
        boost::system::error_code ec;
        co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) co_return;
        auto d = co_await Login();
        if (closed_) {
          if (d.conn) d.conn->Close();
          co_return;
        }
        if (!d.err) {
          conn_ = d.conn;
          break;
        }
        delay = std::min<std::chrono::milliseconds>(delay * 2, 30000ms);
      }
    }
  }

  const std::string url_;
  const identity::Person me_;
  const std::string id_;
  const std::string room_;
  Logger log_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(ioc_)};
  std::atomic<bool> closing_{false};
  CancelSource closed_src_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  // Touched only on the event loop's thread.
  std::shared_ptr<ws::WsConn> conn_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool closed_ = false;
  Incoming incoming_{16};
  std::once_flag close_once_;
  TaskGroup tasks_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewWSTransport(const CancelToken& ctx, const std::string& base,
                                                  const identity::Person& me, const std::string& room,
                                                  const Logger& log) {
  auto t = std::make_unique<WsTransport>(base, me, room, log);
  if (Error e = t->Start(ctx)) return e;
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace kivora::signal
