/*
 * Keeps one WebSocket connection per Nostr relay, with every relay's coroutine running on a single
 * io_context thread. Run dials and installs the connection, sends the current REQ and reads until
 * the connection ends, then reconnects with doubling backoff. Verified events are de-duplicated by
 * ID and pushed into a bounded queue that the caller drains through Events. Subscribe and Publish
 * run on other threads, so WriteFromOutside hands their writes to the io thread and polls for the
 * result. Rate-limit refusals pause a relay's writes, and other refusals drop the relay for good.
 * Close stops the thread before tearing down connections.
 */
#include "net/nostr/pool.h"

#include <utility>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "net/ws/ws.h"

namespace kivora::nostr {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// The seen map is pruned only once it holds more than 4096 IDs, and then IDs older than ten
// minutes are dropped.
constexpr size_t kSeenPruneAbove = 4096;
constexpr auto kSeenKeep = std::chrono::seconds(600);
// However a relay floods us, the seen map stays bounded.
constexpr size_t kSeenHardCap = 65536;
constexpr auto kWaitPoll = std::chrono::milliseconds(50);
constexpr int64_t kAuthKind = 22242;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Shared between the io thread and outside callers, so conn and pauseUntil are read and written
// only under mu.
struct Relay {
  std::string url;
  std::mutex mu;
  std::shared_ptr<ws::WsConn> conn;  // absent while disconnected
  Clock::time_point pauseUntil{};        // writes refused before this
  std::atomic<bool> dropped{false};      // abandoned for good
};

struct Pool::Impl {
  Impl(Key k, Logger l, PoolOptions o) : key(std::move(k)), log(std::move(l)), opt(std::move(o)) {}

  const Key key;
  const Logger log;
  const PoolOptions opt;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Reset by Close (under runMu), after its thread has stopped.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  // Readers hold it shared while spawning onto ioc; Close holds it exclusively while resetting
  // ioc, so no write is spawned onto a destroyed context.
  std::shared_mutex runMu;
  std::atomic<bool> closed{false};
  TaskGroup tasks;

  std::vector<std::shared_ptr<Relay>> relays;
  BoundedQueue<Event> events{kQueueSize};

  std::mutex mu;  // filter and seen map
  std::shared_ptr<const Filter> filter;
  std::unordered_map<std::string, Clock::time_point> seen;
  // Mirrors seen in insertion order. Every ID is added to both containers and removed from both,
  // so the front of the deque is always the oldest entry.
  std::deque<std::pair<Clock::time_point, std::string>> seenOrder;

  bool Ready(Relay& r) {
    std::lock_guard lk(r.mu);
    return r.conn && !r.dropped && Clock::now() >= r.pauseUntil;
  }

  std::shared_ptr<ws::WsConn> ReadyConn(Relay& r) {
    std::lock_guard lk(r.mu);
    if (!r.conn || r.dropped || Clock::now() < r.pauseUntil) return nullptr;
    return r.conn;
  }

  std::shared_ptr<const Filter> CurrentFilter() {
    std::lock_guard lk(mu);
    return filter;
  }

  // On the io thread.
  asio::awaitable<Error> Write(Relay& r, std::string msg) {
    // A paused, dropped or disconnected relay refuses the write without touching the socket.
    auto conn = ReadyConn(r);
    if (!conn) co_return kErrUnavailable;
    co_return co_await conn->Write(std::move(msg), opt.write_timeout);
  }

  asio::awaitable<void> SendReq(Relay& r) {
    if (auto f = CurrentFilter()) (void)co_await Write(r, ReqMessage(*f));
  }

  // From any other thread: runs the write on the io thread and waits for it.
  Error WriteFromOutside(const std::shared_ptr<Relay>& r, std::string msg) {
    // Checked before spawning so an unready relay costs no io-thread round trip.
    if (!ReadyConn(*r)) return kErrUnavailable;
    auto done = std::make_shared<std::promise<Error>>();
    std::future<Error> result = done->get_future();
    {
      std::shared_lock lk(runMu);
      if (closed || !ioc) return kErrUnavailable;
      asio::co_spawn(
          *ioc,
          [this, r, msg = std::move(msg), done]() mutable -> asio::awaitable<void> {
            done->set_value(co_await Write(*r, std::move(msg)));
          },
          asio::detached);
    }
    // A closing pool abandons the write; do not wait for it then.
    while (result.wait_for(kWaitPoll) != std::future_status::ready) {
      if (closed) return kErrUnavailable;
    }
    return result.get();
  }

  void Deliver(Event ev) {
    {
      std::lock_guard lk(mu);
      // A repeated ID returns before the timestamp is refreshed, so an ID's age counts from its
      // first arrival.
      if (seen.count(ev.ID)) return;
      auto now = Clock::now();
      seen.emplace(ev.ID, now);
      seenOrder.emplace_back(now, ev.ID);
      if (seen.size() > kSeenPruneAbove) {
        // The front is the oldest entry, so the loop stops at the first recent one, unless the map
        // is still above 65536 entries. In that case it keeps popping the oldest entries whatever
        // their age.
        while (!seenOrder.empty() && (now - seenOrder.front().first > kSeenKeep || seen.size() > kSeenHardCap)) {
          seen.erase(seenOrder.front().second);
          seenOrder.pop_front();
        }
      }
    }
    if (!events.TryPush(std::move(ev))) log.Warn("nostr: olay kuyruğu dolu, olay atıldı");
  }

  // Sends the REQ again once a pause is over: the relay may have closed the
  // subscription when it asked us to slow down, and a REQ refused during the
  // pause would otherwise never be sent on this connection.
  asio::awaitable<void> ResumeAfterPause(std::shared_ptr<Relay> r, std::shared_ptr<ws::WsConn> conn) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // The loop re-reads pauseUntil after each wait, because another rate-limited refusal may have
    // pushed it later in the meantime.
    for (;;) {
      Clock::time_point until;
      {
        std::lock_guard lk(r->mu);
        // A replaced connection or a dropped relay ends this resumer; the new connection sends its
        // own REQ from Run.
        if (r->conn != conn || r->dropped) co_return;
        until = r->pauseUntil;
      }
      if (Clock::now() >= until) break;
      t.expires_at(until);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_await SendReq(*r);
  }

  // The refusal rules for a rejected OK or a CLOSED; false ends the reader.
  bool OnRefusal(const std::shared_ptr<Relay>& r, const std::shared_ptr<ws::WsConn>& conn,
                 const std::string& text) {
    if (StartsWith(text, "rate-limited")) {
      bool wasPaused;
      {
        std::lock_guard lk(r->mu);
        wasPaused = Clock::now() < r->pauseUntil;
        r->pauseUntil = Clock::now() + opt.rate_limit_pause;
      }
      // A resumer is spawned only when no pause was already running, so repeated refusals share
      // the one that is already waiting.
      if (!wasPaused) asio::co_spawn(*ioc, ResumeAfterPause(r, conn), asio::detached);
      return true;
    }
    for (std::string_view p : {"blocked", "pow", "restricted", "payment"}) {
      if (StartsWith(text, p)) {
        log.Info("nostr: röle bırakıldı", {{"röle", r->url}, {"neden", text}});
        // Setting dropped also makes Run's loop exit after the reader returns, so the relay is
        // never dialled again.
        r->dropped = true;
        return false;
      }
    }
    return true;
  }

  asio::awaitable<void> OnAuth(Relay& r, const std::string& challenge) {
    Event ev;
    ev.Kind = kAuthKind;
    ev.Tags = {{"relay", r.url}, {"challenge", challenge}};
    // Sign returns a set Error on failure; then no AUTH is sent and the challenge is ignored.
    if (key.Sign(ev)) co_return;
    (void)co_await Write(r, AuthMessage(ev));
    // The REQ is sent again after authenticating, so the subscription is also made on the
    // authenticated connection.
    co_await SendReq(r);
  }

  asio::awaitable<void> ReadLoop(std::shared_ptr<Relay> r, std::shared_ptr<ws::WsConn> conn) {
    for (;;) {
      std::string text;
      // Any read error ends the loop, and Run then decides whether to reconnect.
      if (co_await conn->Read(text)) co_return;
      auto m = ParseRelayMessage(text);
      if (!m) continue;
      switch (m->type) {
        case RelayMessage::Type::kEvent:
          // Events are verified here, because DecodeEvent checks only field types.
          if (m->event.Verify()) Deliver(std::move(m->event));
          break;
        case RelayMessage::Type::kOk:
          // An accepted OK needs no action; only a refusal goes through the refusal rules.
          if (!m->accepted && !OnRefusal(r, conn, m->text)) co_return;
          break;
        case RelayMessage::Type::kClosed:
          if (!OnRefusal(r, conn, m->text)) co_return;
          break;
        case RelayMessage::Type::kAuth:
          co_await OnAuth(*r, m->text);
          break;
        case RelayMessage::Type::kNotice:
          log.Debug("nostr: röle notu", {{"röle", r->url}, {"not", m->text}});
          break;
      }
    }
  }

  asio::awaitable<void> Run(std::shared_ptr<Relay> r) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer wait(ex);
    auto backoff = opt.backoff_min;
    // A malformed URL is handled like a failed dial, so the loop keeps retrying it with backoff
    // until the pool closes.
    auto url = ws::ParseWsUrl(r->url);
    while (!closed && !r->dropped) {
      Error err;
      std::shared_ptr<ws::WsConn> conn;
      if (url.ok()) {
        auto d = co_await ws::Dial(*url, opt.dial_timeout, kMaxMessage, tls);
        err = d.err;
        conn = d.conn;
      } else {
        err = url.error();
      }
      if (!err) {
        auto start = Clock::now();
        {
          // The connection is installed before SendReq, because Write finds it only through
          // ReadyConn.
          std::lock_guard lk(r->mu);
          r->conn = conn;
        }
        co_await SendReq(*r);
        co_await ReadLoop(r, conn);
        {
          std::lock_guard lk(r->mu);
          r->conn.reset();
        }
        conn->Close();
        // A connection that lasted at least stable_after resets the backoff and redials at once. A
        // shorter one counts as a failure and waits.
        if (Clock::now() - start >= opt.stable_after) {
          backoff = opt.backoff_min;
          continue;
        }
        err = Error::New("nostr: bağlantı hemen koptu");
      }
      if (closed || r->dropped) break;
      log.Debug("nostr: bağlanılamadı", {{"röle", r->url}, {"err", err}});
      wait.expires_after(backoff);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
      // Doubles the wait up to the cap: with backoff_min 1 s and backoff_max 30 s, the waits run
      // 1, 2, 4, 8, 16, 30, 30 s.
      backoff = std::min(backoff * 2, opt.backoff_max);
    }
  }
};

Pool::Pool(std::vector<std::string> urls, Key key, Logger log, PoolOptions opt)
    : impl_(std::make_shared<Impl>(std::move(key), std::move(log), std::move(opt))) {
  Impl& p = *impl_;
  boost::system::error_code ec;
  // Verification errors go into ec and are not checked. Peer verification is required either way.
  p.tls.set_default_verify_paths(ec);
  if (!p.opt.ca_file.empty()) p.tls.load_verify_file(p.opt.ca_file, ec);
  p.tls.set_verify_mode(asio::ssl::verify_peer);
  for (auto& u : urls) {
    auto r = std::make_shared<Relay>();
    r->url = std::move(u);
    p.relays.push_back(r);
    // Each relay's loop is queued before the thread starts, and runs once ioc->run begins.
    asio::co_spawn(*p.ioc, p.Run(r), asio::detached);
  }
  // The work guard keeps run() from returning when no coroutine is pending, for example with no
  // relays or while every relay is dropped, until Close stops it.
  p.tasks.Go([&p, guard = asio::make_work_guard(*p.ioc)]() mutable {
    p.ioc->run();
    guard.reset();
  });
}

Pool::~Pool() { Close(); }

void Pool::Subscribe(std::vector<int64_t> kinds, std::string tag, std::vector<std::string> vals, int64_t since) {
  // The filter is stored before sending, so a relay that is offline now gets it from SendReq when
  // it next connects.
  auto f = std::make_shared<const Filter>(Filter{std::move(kinds), std::move(tag), std::move(vals), since});
  {
    std::lock_guard lk(impl_->mu);
    impl_->filter = f;
  }
  std::string msg = ReqMessage(*f);
  // Per-relay failures are ignored; the stored filter covers later connections.
  for (auto& r : impl_->relays) (void)impl_->WriteFromOutside(r, msg);
}

// Returns how many relays accepted the write onto their socket, not how many relays stored the
// event.
int Pool::Publish(const Event& ev) {
  std::string msg = EventMessage(ev);
  int n = 0;
  for (auto& r : impl_->relays) n += impl_->WriteFromOutside(r, msg).ok() ? 1 : 0;
  return n;
}

int Pool::Connected() const {
  int n = 0;
  for (auto& r : impl_->relays) n += impl_->Ready(*r) ? 1 : 0;
  return n;
}

bool Pool::WaitConnected(const CancelToken& ctx, std::chrono::nanoseconds limit) {
  // nanoseconds::max means no deadline, which avoids overflowing now() + limit.
  auto deadline = limit == std::chrono::nanoseconds::max() ? Clock::time_point::max() : Clock::now() + limit;
  for (;;) {
    if (impl_->closed) return false;
    if (Connected() > 0) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto step = std::min<Clock::duration>(kWaitPoll, deadline - now);
    // A true result from ctx.WaitFor ends the wait with false, the same result as a timeout.
    if (ctx.WaitFor(step)) return false;
  }
}

BoundedQueue<Event>& Pool::Events() { return impl_->events; }

void Pool::Close() {
  Impl& p = *impl_;
  // A second Close only waits for the io thread to finish. The teardown below runs once.
  if (p.closed.exchange(true)) {
    p.tasks.Wait();
    return;
  }
  // Closing the queue first wakes consumers blocked on Events before the io thread is stopped.
  p.events.Close();
  p.ioc->stop();
  p.tasks.Wait();
  // With the thread gone, drop the connections and every suspended task; their
  // sockets close here.
  std::unique_lock lk(p.runMu);
  for (auto& r : p.relays) {
    std::lock_guard rl(r->mu);
    r->conn.reset();
  }
  // Destroying the io_context destroys every suspended coroutine, which releases the last
  // references to their connections.
  p.ioc.reset();
}

}  // namespace kivora::nostr
