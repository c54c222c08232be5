// Load tool for the relay server: forks a relay on loopback, then opens many
// WebSocket clients against it. Measures
//   1. memory per idle logged-in connection (the relay's resident set size
//      before and after N logins, from /proc), and
//   2. forwarded envelopes per second between sender/receiver pairs, each
//      sender keeping a bounded window of envelopes in flight, every envelope
//      distinct and signed, so the relay verifies each one for real; and the
//      CPU time the relay and this tool spent per envelope, which stays
//      meaningful when other work shares the machine and skews the rate.
// Usage: relay_load [--idle N] [--pairs P] [--seconds S] [--window W]
#include <utility>  // before asio: its awaitable needs std::exchange

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/id.h"
#include "base/log.h"
#include "base/task.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "relay/relay.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace kivora;

namespace {

// User plus system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  // Reads the whole /proc stat line; fields 14 and 15 are user and system time in clock ticks.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks but ends with ')'.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  // Skipping ") " puts the stream at field 3, which is why the loop counter starts at 3.
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks divided by _SC_CLK_TCK give seconds; with 100 ticks per second, 250 ticks read as 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident set size from the VmRSS line of /proc status, in KiB; stol skips the blanks after the
// colon and stops at the unit. Returns -1 if the line is absent.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs the relay in a child process (before any thread exists in this one).
pid_t StartRelay(const std::filesystem::path& dir, uint16_t& port) {
  // The pipe carries the relay's ephemeral listening port from child to parent.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Every thread of the relay inherits the mask, so SIGTERM reaches only sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Blocked before the relay starts any thread, so SIGTERM stays pending until sigwait in the
    // waiter picks it up and cancels Serve.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    relay::Config cfg;
    cfg.DataDir = dir;
    cfg.TURNAddr = "127.0.0.1:0";
    // The logger discards its output, so the relay prints nothing over this tool's report.
    cfg.Log = Logger([](std::string_view) {}, LogLevel::kError);
    auto srv = relay::Server::New(cfg);
    if (!srv) ::_exit(1);
    auto fd = relay::ListenTCP("127.0.0.1:0");
    if (!fd) ::_exit(1);
    uint16_t p = relay::LocalPort(*fd);
    // The port is written only after the socket is listening, so the parent can connect as soon as
    // it reads it.
    if (::write(fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
    ::close(fds[1]);
    CancelSource stop;
    TaskGroup waiter;
    waiter.Go([&] {
      int sig = 0;
      sigwait(&set, &sig);
      stop.Cancel();
    });
    // Serve returns once stop is cancelled; _exit leaves the child without running the inherited
    // process's exit handlers, and the exit code is 1 if Serve returned an error.
    Error e = (*srv)->Serve(stop.Token(), *fd);
    ::_exit(e ? 1 : 0);
  }
  ::close(fds[1]);
  // If the child exits before writing, the read sees end of file, since both write ends are
  // closed, and StartRelay returns -1.
  if (::read(fds[0], &port, sizeof port) != sizeof port) return -1;
  ::close(fds[0]);
  return pid;
}

std::string Sdp(size_t n) {
  // Grows by whole candidate lines until it reaches at least n bytes, so the result may exceed n
  // by up to one line.
  std::string s = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (s.size() < n) s += "a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host generation 0\r\n";
  return s;
}

struct Client {
  identity::Person me;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
};

// Connects, upgrades to WebSocket on /ws, reads the relay's challenge and answers with a signed
// join envelope carrying its nonce. true means only that the join was written, not that the relay
// accepted it.
net::awaitable<bool> Login(Client& c, tcp::endpoint ep) {
  auto ex = co_await net::this_coro::executor;
  c.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
  beast::error_code ec;
  co_await beast::get_lowest_layer(*c.ws).async_connect(ep, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;
  // The connection then stays open with no timeout, as an idle logged-in client.
  beast::get_lowest_layer(*c.ws).expires_never();
  // Messages above 128 KiB are refused on read.
  c.ws->read_message_max(1 << 17);
  co_await c.ws->async_handshake("127.0.0.1", "/ws", net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;
  beast::flat_buffer b;
  co_await c.ws->async_read(b, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;
  auto ch = identity::Challenge::Parse(beast::buffers_to_string(b.data()));
  if (!ch) co_return false;
  identity::Hello h;
  h.Nonce = ch->Nonce;
  auto env = identity::NewEnvelope(c.me, identity::kTypeJoin, "", "load", h.Json());
  if (!env) co_return false;
  std::string text = env->Json();
  c.ws->text(true);
  co_await c.ws->async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
  co_return !ec;
}

// One blocking GET /status per call on its own io_context, separate from the clients' loop.
// Returns -1 if the connection fails or the key is not in the body.
int64_t StatusValue(tcp::endpoint ep, const std::string& key) {
  net::io_context io;
  beast::tcp_stream s(io);
  beast::error_code ec;
  s.connect(ep, ec);
  if (ec) return -1;
  http::request<http::empty_body> req{http::verb::get, "/status", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  std::string body = res.body();
  size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  // Skips the quoted key and colon, key length plus 3; for forwarded that is 12 characters, and
  // stoll then reads the number.
  return std::stoll(body.substr(at + key.size() + 3));
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 10000, pairs = 50, seconds = 10, window = 32, pool = 400;
  size_t sdp_size = 600;
  // Flags come in name-value pairs; unknown names are ignored, a trailing flag without a value is
  // dropped, and a non-numeric value reads as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--idle") idle = v;
    if (k == "--pairs") pairs = v;
    if (k == "--seconds") seconds = v;
    if (k == "--window") window = v;
    if (k == "--pool") pool = v;
    if (k == "--sdp") sdp_size = static_cast<size_t>(v);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the open-file limit to the hard maximum so thousands of client sockets can exist in
  // this process.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  auto dir = std::filesystem::temp_directory_path() / ("kivora-load-" + std::to_string(::getpid()));
  uint16_t port = 0;
  // Called before any thread or io_context exists here, as the fork in StartRelay requires.
  pid_t relay = StartRelay(dir, port);
  if (relay <= 0) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  std::this_thread::sleep_for(300ms);
  std::printf("relay pid %d on port %u\n", relay, port);

  net::io_context io(1);
  // --- 1. idle connections
  std::vector<Client> idlers(static_cast<size_t>(idle));
  auto t0 = std::chrono::steady_clock::now();
  // Keys are generated before rss0 and the logins, so key generation does not delay the
  // connections.
  for (auto& c : idlers) c.me = *identity::NewPerson("load");
  long rss0 = RssKiB(relay);
  std::atomic<int> logged{0};
  for (auto& c : idlers) {
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      if (co_await Login(c, ep)) logged++;
    }, net::detached);
  }
  // Run the logins in slices so the listen backlog is never overrun.
  while (io.run_one_for(1s) > 0) {
    // Stops after 120 s even if some logins are still pending.
    if (std::chrono::steady_clock::now() - t0 > 120s) break;
  }
  // run_one_for stops the context when it runs out of work, so restart is needed before the next
  // run.
  io.restart();
  // Polls for up to 10 s (100 × 100 ms) until the relay counts at least as many connections as
  // succeeded here.
  for (int i = 0; i < 100 && StatusValue(ep, "ws_connections") < logged.load(); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  long rss1 = RssKiB(relay);
  int64_t connected = StatusValue(ep, "ws_connections");
  // RSS growth in bytes over connections: 20,000 KiB growth across 10,000 connections gives 2,048
  // bytes each.
  double per_conn = connected > 0 ? (static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(connected)) : 0;
  std::printf("idle: %d logged in (%lld on the relay) in %.1f s; relay RSS %ld KiB -> %ld KiB; %.0f bytes per "
              "connection; %.1f MiB for all\n",
              logged.load(), static_cast<long long>(connected),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), rss0, rss1, per_conn,
              static_cast<double>(rss1) / 1024.0);

  // --- 2. throughput between pairs
  struct Pair {
    // sent and got make a per-pair window; wake is the timer a blocked sender sleeps on and the
    // receiver cancels.
    Client tx, rx;
    std::vector<std::string> envs;
    uint64_t sent = 0, got = 0;
    std::unique_ptr<net::steady_timer> wake;
  };
  std::vector<Pair> ps(static_cast<size_t>(pairs));
  std::string sdp = Sdp(sdp_size);
  size_t env_size = 0;
  for (auto& p : ps) {
    p.tx.me = *identity::NewPerson("load");
    p.rx.me = *identity::NewPerson("load");
    for (int i = 0; i < pool; ++i) {
      identity::JoinOffer o;
      o.SDP.Type = "offer";
      o.SDP.Sdp = sdp;
      o.Token = id::New();  // every envelope distinct
      o.Name = "load";
      auto e = identity::NewEnvelope(p.tx.me, identity::kTypeOffer, p.rx.me.ID(), "load", o.Json());
      p.envs.push_back(e->Json());
      env_size = p.envs.back().size();
    }
    // All timers share io, which runs on this thread alone, so running, sent, got and total_got
    // are read and written without locks.
    p.wake = std::make_unique<net::steady_timer>(io);
  }
  std::atomic<int> ready{0};
  for (auto& p : ps) {
    for (Client* c : {&p.tx, &p.rx}) {
      net::co_spawn(io, [&, c]() -> net::awaitable<void> {
        if (co_await Login(*c, ep)) ready++;
      }, net::detached);
    }
  }
  // Ends when every client has logged in or nothing happened for 5 s.
  while (ready.load() < 2 * pairs && io.run_one_for(5s) > 0) {
  }
  // Waits until the relay also counts the idle connections plus the 2 × pairs new ones.
  for (int i = 0; i < 100 && StatusValue(ep, "ws_connections") < connected + 2 * pairs; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::printf("pairs: %d of %d clients logged in\n", ready.load(), 2 * pairs);
  io.restart();
  bool running = true;
  uint64_t total_got = 0;
  for (auto& p : ps) {
    Pair* pp = &p;
    net::co_spawn(io, [&, pp]() -> net::awaitable<void> {
      beast::flat_buffer b;
      beast::error_code ec;
      while (running) {
        co_await pp->rx.ws->async_read(b, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        b.consume(b.size());
        pp->got++;
        total_got++;
        pp->wake->cancel();
      }
    }, net::detached);
    net::co_spawn(io, [&, pp]() -> net::awaitable<void> {
      beast::error_code ec;
      pp->tx.ws->text(true);
      while (running) {
        // With window 32, after 32 unanswered envelopes the sender sleeps until an arrival cancels
        // the timer or 1 s passes, then checks again.
        if (pp->sent - pp->got >= static_cast<uint64_t>(window)) {
          pp->wake->expires_after(1s);
          co_await pp->wake->async_wait(net::redirect_error(net::use_awaitable, ec));
          continue;
        }
        // Cycles through the pool; with 400 envelopes the 401st send repeats the first.
        const std::string& e = pp->envs[pp->sent % pp->envs.size()];
        pp->sent++;
        co_await pp->tx.ws->async_write(net::buffer(e), net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
      }
    }, net::detached);
  }
  // One second to warm up, then the measured interval.
  io.run_for(1s);
  // Counters are sampled after the warm-up second, so rates and CPU time cover only the measured
  // interval.
  int64_t fwd0 = StatusValue(ep, "forwarded");
  uint64_t got0 = total_got;
  double relay_cpu0 = CpuSeconds(relay), own_cpu0 = CpuSeconds(::getpid());
  auto m0 = std::chrono::steady_clock::now();
  io.run_for(std::chrono::seconds(seconds));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
  double relay_cpu = CpuSeconds(relay) - relay_cpu0, own_cpu = CpuSeconds(::getpid()) - own_cpu0;
  uint64_t got1 = total_got;
  int64_t fwd1 = StatusValue(ep, "forwarded");
  // Left-over coroutines are never resumed after this, because io is not run again.
  running = false;
  long rss2 = RssKiB(relay);
  double forwarded = static_cast<double>(fwd1 - fwd0);
  std::printf("throughput: %d pairs, window %d, envelopes of %zu bytes: %.0f received/s by the clients, %.0f "
              "forwarded/s by the relay's count, %lld dropped; relay RSS %ld KiB\n",
              pairs, window, env_size, static_cast<double>(got1 - got0) / secs, forwarded / secs,
              static_cast<long long>(StatusValue(ep, "dropped")), rss2);
  if (forwarded > 0) {
    // CPU per forwarded envelope: 5 s of relay CPU over 100,000 envelopes is 50 µs, and 2e6 / 50
    // gives 40,000 envelopes per second for two cores.
    double relay_us = relay_cpu * 1e6 / forwarded;
    std::printf("cpu: relay %.2f cores, %.1f us per envelope (%.0f envelopes/s if it had 2 cores to itself); "
                "this tool %.2f cores, %.1f us per envelope\n",
                relay_cpu / secs, relay_us, 2e6 / relay_us, own_cpu / secs, own_cpu * 1e6 / forwarded);
  }

  ::kill(relay, SIGTERM);
  int st = 0;
  ::waitpid(relay, &st, 0);
  // -1 when the relay did not exit normally, for example killed by a signal.
  std::printf("relay stopped on SIGTERM with exit code %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Flushed by hand because _exit skips the stdio flush.
  std::fflush(stdout);
  ::_exit(0);  // the clients' sockets and the io context go with the process
}
