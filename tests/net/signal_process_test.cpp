// Two instances in separate processes meet through each signalling channel
// alone and through all three at once.
#include <gtest/gtest.h>

#include "child_process.h"
#include "fakes/firebase_fake.h"
#include "fakes/nostr_relay_fake.h"
#include "net/invite/invite.h"
#include "relay/relay.h"
#include "testutil.h"

namespace kivora::signal {
namespace {

using namespace std::chrono_literals;
using kivora::testing::ChildProcess;
using kivora::testing::TempDir;

// Runs a relay server in this process, on a loopback port the kernel picks, for the agent
// processes to reach.
class Relay {
 public:
  Relay() {
    relay::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.TURNAddr = "127.0.0.1:0";
    cfg.DataDir = dir_.path();
    cfg.Log = Logger([](std::string_view) {}, LogLevel::kInfo);
    server_ = std::move(*relay::Server::New(cfg));
    // The listening socket is opened separately from the config, and its actual port is read back
    // from it.
    int fd = *relay::ListenTCP(cfg.Listen);
    port_ = relay::LocalPort(fd);
    // Serve runs on a task until the token is cancelled. The destructor cancels before waiting, so
    // the loop ends before the server is destroyed.
    tasks_.Go([this, fd] { (void)server_->Serve(ctx_.Token(), fd); });
  }
  ~Relay() {
    ctx_.Cancel();
    tasks_.Wait();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::unique_ptr<relay::Server> server_;
  uint16_t port_ = 0;
  CancelSource ctx_;
  TaskGroup tasks_;
};

// One signal_agent child process with its own data directory, and so its own identity file and ID.
struct Agent {
  TempDir dir;
  std::unique_ptr<ChildProcess> proc;
  std::string id;
  // Line index passed to WaitLine as the start of the search and updated through the pointer, so a
  // reply to an earlier send is not matched again.
  size_t seen = 0;

  Agent(const std::string& room, const std::vector<std::string>& channels) {
    std::vector<std::string> args = {dir.path().string(), room};
    args.insert(args.end(), channels.begin(), channels.end());
    proc = std::make_unique<ChildProcess>(SIGNAL_AGENT, args);
    // Waits up to 20 s for the first "id" or "error" line. On error, id stays empty, which the
    // test asserts against.
    auto line = proc->WaitLine([](const std::string& l) { return l.rfind("id ", 0) == 0 || l.rfind("error", 0) == 0; },
                               20s);
    if (line && line->rfind("id ", 0) == 0) id = line->substr(3);
  }
  bool SendTo(const Agent& other, const std::string& type, const std::string& body) {
    proc->Send("send " + type + " " + other.id + " " + body);
    auto r = proc->WaitLine([](const std::string& l) { return l == "sent" || l.rfind("error", 0) == 0; }, 30s, seen,
                            &seen);
    return r && *r == "sent";
  }
  // Sleeps, then collects every "got" line in Lines(), old ones included.
  std::vector<std::string> Got(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::vector<std::string> out;
    for (const auto& l : proc->Lines()) {
      if (l.rfind("got ", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

TEST(SignalProcesses, OfferAndAnswerThroughEachChannelAndAllAtOnce) {
  Relay relay;
  fakes::NostrRelayFake nostr;
  fakes::FirebaseFake firebase;
  struct Case {
    std::string name;
    std::vector<std::string> channels;
  };
  const Case cases[] = {
      {"relay", {"--relay", relay.Url()}},
      {"nostr", {"--nostr", nostr.Url()}},
      {"firebase", {"--firebase", firebase.BaseUrl()}},
      {"all", {"--relay", relay.Url(), "--nostr", nostr.Url(), "--firebase", firebase.BaseUrl()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each case, with new agents and identities.
    std::string room = invite::NewRoomID();
    Agent host(room, c.channels), joiner(room, c.channels);
    ASSERT_FALSE(host.id.empty());
    ASSERT_FALSE(joiner.id.empty());
    std::this_thread::sleep_for(300ms);  // subscriptions and streams settle
    // The joiner offers first, and the host must print it with the joiner's ID as sender and the
    // body unchanged.
    ASSERT_TRUE(joiner.SendTo(host, "offer", R"({"token":"t1"})"));
    auto at_host = host.proc->WaitLine([](const std::string& l) { return l.rfind("got offer", 0) == 0; }, 10s);
    ASSERT_TRUE(at_host);
    EXPECT_EQ(*at_host, "got offer " + joiner.id + R"( {"token":"t1"})");
    ASSERT_TRUE(host.SendTo(joiner, "answer", R"({"type":"answer"})"));
    ASSERT_TRUE(joiner.proc->WaitLine([](const std::string& l) { return l.rfind("got answer", 0) == 0; }, 10s));
    // Each message once, even with three channels carrying it.
    EXPECT_EQ(host.Got(500ms).size(), 1u);
    // The joiner's answer was already waited for above, so no extra wait is needed.
    EXPECT_EQ(joiner.Got(0ms).size(), 1u);
  }
}

}  // namespace
}  // namespace kivora::signal
