// Standards check: Debian's Chromium, headless, connects to our Peer on
// loopback through a tiny HTTP signalling exchange served by this test. In one
// case our Peer offers (Chromium takes our four channels), in the other
// Chromium offers (and also opens a fifth, unknown channel that we close).
// Either way every channel answers and Chromium decodes our VP8 on "kamera".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/queue.h"
#include "base/task.h"
#include "net/peer/endpoint.h"
#include "net/peer/peer.h"
#include "testutil.h"

// Passed to posix_spawn so the browser inherits this process's environment.
extern char** environ;

namespace kivora::peertest {
namespace {

using json = nlohmann::json;
constexpr const char* kChromium = "/usr/bin/chromium";

// One request at a time, "Connection: close": enough for one page.
class TinyHttp {
 public:
  using Handler = std::function<std::string(const std::string& method, const std::string& path, const std::string& body)>;
  // Binds the loopback address with port 0 so the system assigns a free port, which getsockname
  // reads back for the page URL.
  explicit TinyHttp(Handler h) : h_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serving runs on its own task until the destructor cancels stop_ and waits for it; only then
    // is the listening socket closed.
    tasks_.Go([this] { Serve(); });
  }
  ~TinyHttp() {
    stop_.Cancel();
    tasks_.Wait();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    auto tok = stop_.Token();
    while (!tok.Cancelled()) {
      pollfd p{fd_, POLLIN, 0};
      // A 100 ms poll keeps the loop checking the cancel token while no request is pending.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[65536];
      // need stays unknown until the end of the header is seen, then becomes the header length
      // plus Content-Length. For example, a header ending at offset 300 with Content-Length 50
      // gives 300 + 4 + 50 = 354.
      size_t need = std::string::npos;
      while (true) {
        pollfd q{c, POLLIN, 0};
        // A client that stays silent for five seconds, or closes, ends the read with whatever has
        // arrived.
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          size_t cl = 0;
          auto pos = req.find("Content-Length: ");
          // The header is matched in two spellings only, and only when it lies before the blank
          // line.
          if (pos == std::string::npos) pos = req.find("content-length: ");
          if (pos != std::string::npos && pos < end) cl = std::stoul(req.substr(pos + 16));
          need = end + 4 + cl;
        }
        if (req.size() >= need) break;
      }
      std::istringstream first(req);
      std::string method, path;
      first >> method >> path;
      auto hdr_end = req.find("\r\n\r\n");
      std::string body = hdr_end == std::string::npos ? "" : req.substr(hdr_end + 4);
      std::string out = h_(method, path, body);
      // The page itself, at / or /?..., is served as HTML; every other path is served as JSON.
      std::string type = path.rfind("/?", 0) == 0 || path == "/" ? "text/html" : "application/json";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                         std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
      size_t off = 0;
      while (off < resp.size()) {
        ssize_t n = write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += n;
      }
      // One request per connection: the response says Connection: close, and the socket is closed
      // after writing.
      close(c);
    }
  }

  Handler h_;
  int fd_ = -1;
  int port_ = 0;
  CancelSource stop_;
  TaskGroup tasks_;
};

// The browser, in a fresh profile, ended by its process ID.
class Chromium {
 public:
  // A temporary profile directory keeps the browser away from any user profile and holds its
  // stderr log.
  explicit Chromium(const std::string& url) {
    std::string profile = "--user-data-dir=" + dir_.path().string();
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     profile,
                                     // host candidates on loopback, with plain addresses
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout goes to /dev/null and stderr to a log file, which is printed when the page never
    // reports.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() / "stderr.log").c_str(), O_WRONLY | O_CREAT, 0600);
    // A pid_ of -1 marks a failed spawn, which ok() reports and the destructor skips.
    if (posix_spawn(&pid_, kChromium, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 100 checks 50 ms apart give the browser five seconds to exit on SIGTERM before it gets
    // SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  std::string Log() const { return testing::ReadFile(dir_.path() / "stderr.log"); }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
};

// Serialises a description as the {type, sdp} object that the page exchanges.
std::string SdpJson(const peer::SDP& d) { return json{{"type", d.type}, {"sdp", d.sdp}}.dump(); }

struct Case {
  const char* name;
  bool we_offer;
};
// Lets gtest print a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ChromiumPeer : public ::testing::TestWithParam<Case> {};

TEST_P(ChromiumPeer, ChannelsAnswerAndKameraDecodes) {
  // A missing browser fails the test instead of skipping it.
  if (access(kChromium, X_OK) != 0) GTEST_FAIL() << "chromium is not installed (scripts/deps.sh installs it)";
  const bool we_offer = GetParam().we_offer;

  auto cert = peer::NewCertificate();
  ASSERT_TRUE(cert);
  peer::Options o;
  o.certificate = *cert;
  o.offerer = we_offer;
  o.loopback_only = true;
  auto made = peer::Peer::New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<peer::Peer> p = std::move(*made);

  // Every channel answers what it hears; the media task serves keyframe wishes.
  std::atomic<bool> want_key{false};
  // Atomics, because the callbacks and the media task run on threads other than the test's.
  std::atomic<int> opened{0};
  std::atomic<int> key_requests{0};
  p->SetOnOpen([&](std::string_view) { ++opened; });
  // Each channel replies with "echo " plus what it received; the page expects "echo hello <label>"
  // on each one.
  p->SetOnCtl([&](ByteView b) { p->SendCtl("echo " + std::string(AsChars(b))); });
  p->SetOnAware([&](ByteView b) { p->SendAware("echo " + std::string(AsChars(b))); });
  p->SetOnBoard([&](ByteView b) { p->SendBoard(AsBytes("echo " + std::string(AsChars(b)))); });
  p->SetOnFile([&](ByteView b) { p->SendFile(AsBytes("echo " + std::string(AsChars(b)))); });
  // Only keyframe requests for kamera set want_key; the media task clears it when it encodes the
  // keyframe.
  p->SetOnKeyframeRequest([&](std::string_view track) {
    if (track == "kamera") {
      ++key_requests;
      want_key = true;
    }
  });

  std::string page = testing::ReadFile(std::filesystem::path(KIVORA_SOURCE_DIR) / "tests/net/peer/chromium_page.html");
  ASSERT_FALSE(page.empty());
  std::string offer_json;
  // When we offer, the offer is ready before the browser loads, so GET /offer can return it;
  // otherwise offer_json stays empty.
  if (we_offer) {
    auto offer = p->Offer();
    ASSERT_TRUE(offer) << offer.error().Text();
    offer_json = SdpJson(*offer);
  }
  // Room for one result; TryPush keeps the HTTP thread from blocking if the page posts again.
  BoundedQueue<std::string> results(1);
  std::mutex err_mu;
  std::string sdp_err;
  TinyHttp http([&](const std::string& method, const std::string& path, const std::string& body) -> std::string {
    if (method == "GET" && path.rfind("/?", 0) == 0) return page;
    if (method == "GET" && path == "/offer") return offer_json;
    // POST /sdp carries the browser's answer when we offer, which goes to Accept, or else its
    // offer, which is answered in the response; any error is kept for the check after the run.
    if (method == "POST" && path == "/sdp") {
      auto j = json::parse(body, nullptr, false);
      if (j.is_discarded()) return "{}";
      peer::SDP remote{j.value("type", ""), j.value("sdp", "")};
      if (we_offer) {
        Error e = p->Accept(remote);
        std::lock_guard lk(err_mu);
        if (e) sdp_err = e.Text();
        return "{}";
      }
      auto answer = p->Answer(remote);
      if (!answer) {
        std::lock_guard lk(err_mu);
        sdp_err = answer.error().Text();
        return "{}";
      }
      return SdpJson(*answer);
    }
    if (method == "POST" && path == "/result") results.TryPush(body);
    return "{}";
  });
  // The page's mode is the opposite of ours: it answers when we offer.
  Chromium browser("http://127.0.0.1:" + std::to_string(http.port()) + "/?mode=" + (we_offer ? "answer" : "offer"));
  ASSERT_TRUE(browser.ok());

  // VP8 on "kamera" at 25 frames/s until the page reports.
  CancelSource stop;
  TaskGroup media;
  media.Go([&] {
    // The first keyframe is held back: the stream starts with inter frames,
    // which nobody can decode, so a keyframe has to be asked for.
    Vp8Encoder enc(320, 240);
    // This frame is encoded and thrown away, so the frames actually sent start with inter frames.
    enc.Encode(true);
    auto tok = stop.Token();
    // WaitFor returns false after each 40 ms, giving 25 frames per second until stop is cancelled.
    while (!tok.WaitFor(std::chrono::milliseconds(40))) {
      // No frames are sent until all four known channels have opened.
      if (opened.load() < 4) continue;
      // exchange clears the wish as it reads it, so each request produces one keyframe.
      Bytes f = enc.Encode(want_key.exchange(false));
      p->WriteVideo("kamera", f, std::chrono::milliseconds(40));
    }
  });
  auto body = results.Pop(CancelToken(), std::chrono::seconds(60));
  // The media task is stopped before Close so WriteVideo is not called during or after it.
  stop.Cancel();
  media.Wait();
  // Close returns an Error that is false on success.
  EXPECT_FALSE(p->Close());
  ASSERT_TRUE(body) << "no result from the page\n" << browser.Log().substr(0, 4000);
  {
    std::lock_guard lk(err_mu);
    EXPECT_EQ(sdp_err, "");
  }

  auto r = json::parse(*body, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << *body;
  SCOPED_TRACE(r.dump(1));
  EXPECT_TRUE(r["error"].is_null());
  for (const char* label : {"control", "board", "aware", "file"}) {
    SCOPED_TRACE(label);
    const auto& c = r["channels"][label];
    ASSERT_TRUE(c.is_object());
    EXPECT_TRUE(c["opened"].get<bool>());
    // aware is unordered with zero retransmits; the other three are ordered with no retransmit
    // limit.
    EXPECT_EQ(c["ordered"].get<bool>(), std::string(label) != "aware");
    if (std::string(label) == "aware") {
      EXPECT_EQ(c["maxRetransmits"], 0);
    } else {
      EXPECT_TRUE(c["maxRetransmits"].is_null());
    }
    EXPECT_EQ(r["replies"][label], std::string("echo hello ") + label);
  }
  if (!we_offer) {
    // The unknown channel was closed at once.
    EXPECT_TRUE(r["channels"]["stray"]["closed"].get<bool>());
    EXPECT_FALSE(r["replies"].contains("stray"));
  }
  // Four channels when we offer, five when the browser adds its stray one.
  EXPECT_EQ(r["channels"].size(), we_offer ? 4u : 5u);
  const auto& kamera = r["video"]["kamera"];
  ASSERT_TRUE(kamera.is_object());
  // At least ten decoded frames and at least one keyframe, which can only come after a keyframe
  // request.
  EXPECT_GE(kamera["framesDecoded"].get<int>(), 10);
  EXPECT_GE(kamera["keyFramesDecoded"].get<int>(), 1);
  EXPECT_EQ(kamera["codec"], "video/VP8/96");
  // Tracks the browser did not make itself carry our names.
  if (we_offer) {
    EXPECT_EQ(kamera["trackId"], "kamera");
  }
  // Keyframes were asked for and the request reached us.
  EXPECT_GE(key_requests.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChromiumPeer,
                         ::testing::Values(Case{"WeOffer", true}, Case{"ChromiumOffers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivora::peertest
