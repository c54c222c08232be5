/*
 * Tests the application Core through its bus and its data directory: settings files read at start
 * and written by ui commands, the identity file, authorization events, control messages from
 * peers, learners' board pages and erasures, file offers and transfers, and document moves.
 * CoreTest builds each Core on a temporary directory with a logger that keeps every record, so
 * tests can search the log text. CoreTestAccess reaches private steps and state (ticker, control
 * and file handlers, host role, clock, policy) so a test can act as a remote peer without a
 * network. Seen<T> records what the Core publishes of one type on a topic.
 */
#include "app/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "i18n/i18n.h"
#include "authz/bodies.h"
#include "filexfer/filexfer.h"
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include "testutil.h"

namespace kivora::app {
namespace {

using kivora::testing::ReadFile;
using kivora::testing::TempDir;
using kivora::testing::WriteFile;

class CoreTest : public ::testing::Test {
 protected:
  // The language is process-wide and several tests switch it to "en", so each test ends by setting
  // it back to "tr".
  void TearDown() override { i18n::SetLang("tr"); }

  // The logger appends every record, down to debug level, to log_ under mu_, the same lock Log()
  // takes. On failure the EXPECT reports the error and nullptr is returned, so the callers'
  // ASSERT_TRUE(c) stops the test.
  std::unique_ptr<Core> Make(const std::filesystem::path& dir) {
    Logger log([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    }, LogLevel::kDebug);
    auto c = NewCore(ctx_.Token(), dir, log);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Tests that read files or state right after this call rely on the command being handled before
  // Publish returns. Results that arrive later, such as the file picker answer and the end of a
  // room, are polled for instead.
  void Command(Core& c, std::string kind, std::string arg = "", std::string opt = "") {
    c.bus->Publish(kTopicUI, msg::Command{std::move(kind), std::move(arg), std::move(opt)});
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  TempDir tmp_;
  // Every Core in these tests is made with this source's token.
  CancelSource ctx_;
  std::mutex mu_;
  std::string log_;
};

// Both missing parents are created, and the final directory gets mode 0700 only.
TEST_F(CoreTest, CreatesPrivateDataDirectory) {
  auto dir = tmp_.path() / "cfg" / "kivora";
  auto c = Make(dir);
  ASSERT_TRUE(c);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A regular file stands where a parent directory belongs, so the data directory cannot be made.
TEST_F(CoreTest, FailsWhenTheDirectoryCannotBeMade) {
  WriteFile(tmp_.path() / "file", "x");
  auto c = NewCore(ctx_.Token(), tmp_.path() / "file" / "kivora", Logger());
  EXPECT_FALSE(c.ok());
}

TEST_F(CoreTest, OpensTheDatabaseAndFailsWhenItCannot) {
  {
    auto c = Make(tmp_.path() / "ok");
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "ok" / "kivora.db"));
  }
  // A directory named kivora.db takes the database file's place, so opening it fails and the whole
  // start fails.
  std::filesystem::create_directories(tmp_.path() / "bad" / "kivora.db");
  EXPECT_FALSE(NewCore(ctx_.Token(), tmp_.path() / "bad", Logger()).ok());
}

TEST_F(CoreTest, ReadsSettingsAtStart) {
  auto dir = tmp_.path();
  // 513 bytes is one over the relay cap, so the file is ignored and Relay stays empty.
  WriteFile(dir / "relay", std::string(513, 'r'));
  // The zero-width space is removed, the run of spaces collapses to one, and the ends are trimmed:
  // "Ayşe Hoca".
  WriteFile(dir / "name", "  Ayşe\u200b   Hoca \n");
  // Blank lines are dropped, entries are trimmed, the repeated "a" is kept once, and a 129-byte
  // entry is dropped while a 128-byte one is kept.
  WriteFile(dir / "favorites", "a\n\n  b  \na\n" + std::string(129, 'x') + "\n" + std::string(128, 'y'));
  WriteFile(dir / "memo", "  plan  ");
  WriteFile(dir / "lang", "en");
  auto c = Make(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Relay, "");
  EXPECT_EQ(c->Name(), "Ayşe Hoca");
  EXPECT_EQ(c->Start.Favorites, (std::set<std::string>{"a", "b", std::string(128, 'y')}));
  EXPECT_EQ(c->Start.Memo, "plan");
  EXPECT_EQ(i18n::Lang(), "en");
}

// 512 bytes is exactly the cap, so the relay file is used as written.
TEST_F(CoreTest, RelayFileAtExactlyTheCapIsUsed) {
  WriteFile(tmp_.path() / "relay", std::string(512, 'r'));
  auto c = Make(tmp_.path());
  EXPECT_EQ(c->Relay, std::string(512, 'r'));
}

TEST_F(CoreTest, LangFileIsNotTrimmed) {
  struct Case {
    std::string file, want;
  };
  // The lang file is compared as read. "en\n" is not a known code and the nine digits are not
  // either, so both leave the default "tr", while plain "en" switches.
  for (const Case& cs : {Case{"en\n", "tr"}, Case{"en", "en"}, Case{"123456789", "tr"}}) {
    WriteFile(tmp_.path() / "lang", cs.file);
    auto c = Make(tmp_.path());
    EXPECT_EQ(i18n::Lang(), cs.want) << cs.file;
  }
}

TEST_F(CoreTest, SettingsCommandsWriteFiles) {
  auto c = Make(tmp_.path());
  ASSERT_TRUE(c);
  Command(*c, "ui.memo", "plan A");
  Command(*c, "ui.memo", std::string(16385, 'm'));  // over the cap: ignored
  Command(*c, "ui.favorites", "x\ny");
  Command(*c, "ui.terms.accept", "1");
  // An upper-case "EN" is not taken as "en", so the language stays "tr" and the lang file holds
  // "tr".
  Command(*c, "ui.lang", "EN");
  EXPECT_EQ(ReadFile(tmp_.path() / "memo"), "plan A");
  EXPECT_EQ(ReadFile(tmp_.path() / "favorites"), "x\ny");
  EXPECT_EQ(ReadFile(tmp_.path() / "terms"), "1");
  EXPECT_EQ(ReadFile(tmp_.path() / "lang"), "tr");
  Command(*c, "ui.lang", "en");
  EXPECT_EQ(i18n::Lang(), "en");
  EXPECT_EQ(ReadFile(tmp_.path() / "lang"), "en");
  // Exactly 16384 bytes is at the memo cap and is written, while 16385 bytes was ignored above.
  Command(*c, "ui.memo", std::string(16384, 'm'));
  EXPECT_EQ(ReadFile(tmp_.path() / "memo").size(), 16384u);
}

TEST_F(CoreTest, NameIsSanitisedAndEmptyNamesAreNotWritten) {
  auto c = Make(tmp_.path());
  // A name made only of zero-width characters is empty once cleaned, so no name file is created at
  // all.
  Command(*c, "ui.name", "\u200b\u200c");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "name"));
  // Tabs and spaces inside the name collapse to one space, and the ends are trimmed.
  Command(*c, "ui.name", "  Mehmet \t Bey ");
  EXPECT_EQ(c->Name(), "Mehmet Bey");
  EXPECT_EQ(ReadFile(tmp_.path() / "name"), "Mehmet Bey");
}

TEST_F(CoreTest, FailedWritesWarnAndKeepTheValue) {
  auto c = Make(tmp_.path());
  // A directory where the file belongs makes the final rename fail, even for root.
  std::filesystem::create_directories(tmp_.path() / "name" / "inside");
  std::filesystem::create_directories(tmp_.path() / "memo" / "inside");
  Command(*c, "ui.name", "Zeynep");
  Command(*c, "ui.memo", "plan");
  // The in-memory name takes the new value even though its file could not be written. Each failed
  // write leaves its own warning text in the log.
  EXPECT_EQ(c->Name(), "Zeynep");
  EXPECT_NE(Log().find("ad yazılamadı"), std::string::npos);
  EXPECT_NE(Log().find("plan defteri yazılamadı"), std::string::npos);
}

TEST_F(CoreTest, UnknownAndOtherValuesAreIgnored) {
  auto c = Make(tmp_.path());
  // An unknown kind is logged with the "ui komutu" message and its kind. A published value that is
  // not a Command (the int 42) is dropped without a record being needed.
  Command(*c, "ui.quickcheck", "page1");
  c->bus->Publish(kTopicUI, 42);
  EXPECT_NE(Log().find("msg=\"ui komutu\" kind=ui.quickcheck"), std::string::npos);
}

TEST_F(CoreTest, EveryCatalogueCommandReachesAHandler) {
  auto c = Make(tmp_.path());
  for (const char* kind :
       {"ui.mic", "ui.camera", "ui.screen", "ui.undo", "ui.redo", "ui.hand", "ui.request", "ui.floor.give",
        "ui.floor.take", "ui.lesson.start", "ui.lesson.end", "ui.policy", "ui.invite", "ui.room.lock",
        "ui.board.invite", "ui.board.kick", "ui.board.leave", "ui.board.eraseown", "ui.doc.move",
        "ui.media.want", "ui.file.accept", "ui.file.reject", "ui.file.show", "ui.stage.add", "ui.stage.remove",
        "ui.setup.skip", "ui.uninstall"}) {
    Command(*c, kind);
    // The trailing newline makes the search match this kind only as a whole, so a log line for a
    // longer kind that starts with it would not count.
    EXPECT_EQ(Log().find(std::string("msg=\"ui komutu\" kind=") + kind + "\n"), std::string::npos) << kind;
  }
  // ui.setup.skip leaves a setup-skip marker in the data directory.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "setup-skip"));
}

}  // namespace
}  // namespace kivora::app

namespace kivora::app {

// Reaches the ticker step directly so expiry can be driven by a chosen time.
class CoreTestAccess {
 public:
  // Runs one ticker step with a chosen time instead of waiting for the real ticker.
  static void Tick(Core& c, TimePoint now) { c.tick(now); }
  // Writes the role under net_.mu, the lock the Core's own network state uses. An empty hostID
  // suits a host, while a participant names its host.
  static void SetHost(Core& c, bool host, const std::string& hostID = "") {
    std::lock_guard lock(c.net_.mu);
    c.net_.isHost = host;
    c.net_.host = hostID;
  }
  // Replaces the Core's clock, so time-based checks such as the learner page grace can be driven
  // step by step.
  static void SetClock(Core& c, std::function<TimePoint()> now) { c.now_ = std::move(now); }
  // Builds a control message as if it had arrived over the network from `from`, with From set to
  // the same peer, and hands it straight to the control handler.
  static void Ctl(Core& c, const std::string& from, std::string_view type, std::string payload) {
    identity::Ctl ctl;
    ctl.T = std::string(type);
    ctl.From = from;
    ctl.Payload = std::move(payload);
    c.onNetCtl(from, ctl);
  }
  static void File(Core& c, const std::string& from, ByteView m) { c.onFile(from, m); }
  static void SetPolicy(Core& c, const authz::Policy& p) {
    std::lock_guard lock(c.net_.mu);
    c.net_.policy = p;
  }
  // Asks whether learner "L" may write on the page at the Core's current clock.
  static bool Accept(Core& c, const std::string& page) { return c.acceptLearnerPage("L", page); }
  static void StartBoard(Core& c, const std::string& room) { c.startBoard(room); }
  static std::shared_ptr<boardsync::Engine> Engine(Core& c) { return c.engine(); }
  static authz::Policy Policy(Core& c) {
    std::lock_guard lock(c.net_.mu);
    return c.net_.policy;
  }
};

namespace {

// Both requests are pending with zero duration. A tick 61 seconds after now expires both,
// publishes one timeout event for each, and leaves each in state timedout.
TEST_F(CoreTest, TickerPublishesExpiryEventsInOrder) {
  auto c = Make(tmp_.path());
  std::vector<authz::Event> seen;
  c->bus->Subscribe(kTopicAuthz, [&](const std::any& v) {
    if (auto* ev = std::any_cast<authz::Event>(&v)) seen.push_back(*ev);
  });
  auto r1 = c->Authz->NewRequest("mic", "P", "H", "P", std::chrono::nanoseconds(0), "");
  auto r2 = c->Authz->NewRequest("cam", "P", "H", "P", std::chrono::nanoseconds(0), "");
  CoreTestAccess::Tick(*c, authz::Manager::SystemClock() + std::chrono::seconds(61));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& ev : seen) EXPECT_EQ(ev.Kind, "timeout");
  EXPECT_EQ(c->Authz->Get(r1.ID)->State, "timedout");
  EXPECT_EQ(c->Authz->Get(r2.ID)->State, "timedout");
}

// SetHost is never called, so this Core is not the host. Taking or giving the floor must then
// leave the active mic grant unchanged.
TEST_F(CoreTest, HostOnlyFloorCommandsDoNothingOnALearner) {
  auto c = Make(tmp_.path());
  auto r = c->Authz->NewRequest("mic", "P", "H", "P", std::chrono::nanoseconds(0), "");
  ASSERT_TRUE(c->Authz->Approve(r.ID, std::chrono::nanoseconds(0)).ok());
  Command(*c, "ui.floor.take", "P");
  Command(*c, "ui.floor.give", "P");
  EXPECT_EQ(c->Authz->Get(r.ID)->State, "active");
}

}  // namespace
}  // namespace kivora::app

namespace kivora::app {
namespace {

// The first start creates identity.json with mode 0600, and a second Core on the same directory
// reads back the same person ID.
TEST_F(CoreTest, IdentityIsCreatedOnceAndKept) {
  std::string id;
  {
    auto c = Make(tmp_.path());
    ASSERT_TRUE(c);
    id = c->MeID;
    EXPECT_TRUE(identity::IsPersonID(id));
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = Make(tmp_.path());
  EXPECT_EQ(again->MeID, id);
}

// Unreadable identity JSON stops the start, and the file is left as it was instead of being
// replaced by a new identity.
TEST_F(CoreTest, CorruptIdentityFailsStartAndIsKept) {
  WriteFile(tmp_.path() / "identity.json", "{broken");
  EXPECT_FALSE(NewCore(ctx_.Token(), tmp_.path(), Logger()).ok());
  EXPECT_EQ(ReadFile(tmp_.path() / "identity.json"), "{broken");
}

TEST_F(CoreTest, HostAnswersRaisedHandAndGivesTheFloor) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, true);
  std::vector<authz::Event> seen;
  c->bus->Subscribe(kTopicAuthz, [&](const std::any& v) {
    if (auto* ev = std::any_cast<authz::Event>(&v)) seen.push_back(*ev);
  });
  auto hand = c->Authz->NewRequest("hand.raise", "P", c->MeID, "P", std::chrono::nanoseconds(0), "");
  c->bus->Publish(kTopicUI, authz::Event{"ui.approve", hand});
  // Approving a raised hand publishes two approve events: the hand request itself, then a mic
  // request noted "söz verildi".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Kind, "approve");
  EXPECT_EQ(seen[0].Req.ID, hand.ID);
  EXPECT_EQ(seen[1].Kind, "approve");
  EXPECT_EQ(seen[1].Req.Cap, "mic");
  EXPECT_EQ(seen[1].Req.Note, "söz verildi");
  // Answering again fails the transition: logged, nothing published.
  c->bus->Publish(kTopicUI, authz::Event{"ui.reject", hand});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(Log().find("msg=\"authz geçişi\" kind=ui.reject"), std::string::npos);
}

// What the Core publishes on a topic, in order.
template <typename T>
class Seen {
 public:
  // Subscribes when constructed and keeps only values of type T, so several Seen objects can share
  // one topic. The lock guards against publishes from the Core's other threads while a test reads
  // items().
  Seen(Bus& bus, std::string_view topic) {
    bus.Subscribe(topic, [this](const std::any& v) {
      if (auto* x = std::any_cast<T>(&v)) {
        std::lock_guard lk(mu_);
        items_.push_back(*x);
      }
    });
  }
  std::vector<T> items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// Builds over-long multi-byte text for the name and note caps checked below.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(CoreTest, ParticipantTakesRoomMessagesOnlyFromItsHost) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, false, "H");
  Seen<msg::PeerInfo> peers(*c->bus, kTopicRoom);
  Seen<msg::Roster> rosters(*c->bus, kTopicRoom);
  Seen<msg::Welcome> welcomes(*c->bus, kTopicRoom);
  Seen<authz::Event> events(*c->bus, kTopicAuthz);

  auto roster = [](int n) {
    identity::RosterBody b;
    for (int i = 0; i < n; ++i) b.People.push_back({"P" + std::to_string(i), "  Ad\t" + std::to_string(i) + " "});
    return b.Json();
  };
  // On a participant whose host is H, a roster from X is ignored. One of 65 people is refused
  // whole, while one of 64 is taken.
  CoreTestAccess::Ctl(*c, "X", identity::kCtlRoster, roster(3));   // not the host
  CoreTestAccess::Ctl(*c, "H", identity::kCtlRoster, roster(65));  // too many people
  CoreTestAccess::Ctl(*c, "H", identity::kCtlRoster, roster(64));
  ASSERT_EQ(rosters.items().size(), 1u);
  ASSERT_EQ(rosters.items()[0].People.size(), 64u);
  // Names are cleaned (tab to space, ends trimmed), and every listed person is published as up.
  EXPECT_EQ(rosters.items()[0].People[5].Name, "Ad 5");
  EXPECT_TRUE(rosters.items()[0].People[5].Up);

  authz::WelcomeBody w;
  w.Policy = authz::FreeLesson();
  w.HostName = Repeat("ç", 70);
  CoreTestAccess::Ctl(*c, "H", identity::kCtlWelcome, w.Json());
  ASSERT_EQ(welcomes.items().size(), 1u);
  // The host name is cut from 70 to 64 copies of "ç". HostID comes from the sender, and the
  // welcome's policy replaces the Core's policy.
  EXPECT_EQ(welcomes.items()[0].HostName, Repeat("ç", 64));
  EXPECT_EQ(welcomes.items()[0].HostID, "H");
  EXPECT_EQ(CoreTestAccess::Policy(*c).Name, authz::FreeLesson().Name);

  authz::AuthzBody ab;
  ab.Kind = "approve";
  ab.Req = c->Authz->NewRequest("mic", "H", "P", "P", std::chrono::nanoseconds(0), "");
  // An authz message from the host is republished locally as the same event.
  CoreTestAccess::Ctl(*c, "H", identity::kCtlAuthz, ab.Json());
  ASSERT_EQ(events.items().size(), 1u);
  EXPECT_EQ(events.items()[0].Kind, "approve");
  EXPECT_EQ(events.items()[0].Req.ID, ab.Req.ID);

  // A goodbye from anyone but the host is ignored; the host's ends the room.
  CoreTestAccess::Ctl(*c, "X", identity::kCtlBye, R"({"reason":"end"})");
  EXPECT_TRUE(peers.items().empty());
  // This recorder is made only after X's goodbye, so it can hold only what the host's goodbye
  // causes.
  Seen<msg::NetStatus> net(*c->bus, kTopicNet);
  CoreTestAccess::Ctl(*c, "H", identity::kCtlBye, R"({"reason":"end"})");
  ASSERT_EQ(peers.items().size(), 1u);
  EXPECT_EQ(peers.items()[0].Gone, "ended");
  // The net status after the host's goodbye arrives later than Ctl returns, so the test polls for
  // up to two seconds.
  for (int i = 0; i < 200 && net.items().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(net.items().size(), 1u);
  EXPECT_EQ(net.items()[0].State, "ended");
}

TEST_F(CoreTest, HostTrimsRequestsAndChecksWhoAnswers) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, true);
  Seen<authz::Event> events(*c->bus, kTopicAuthz);
  auto request = [](std::string cap, std::chrono::nanoseconds d, std::string note) {
    identity::RequestBody b;
    b.Cap = std::move(cap);
    b.D = d;
    b.Note = std::move(note);
    return b.Json();
  };
  // The host fills in the request itself: From is the sender, To is the host's own ID and Subject
  // is the sender. The note is cut from 250 to 200 copies of "ş".
  CoreTestAccess::Ctl(*c, "P", identity::kCtlRequest, request("mic", std::chrono::hours(9), Repeat("ş", 250)));
  CoreTestAccess::Ctl(*c, "P", identity::kCtlRequest, request("cam", std::chrono::hours(8), ""));
  CoreTestAccess::Ctl(*c, "P", identity::kCtlRequest, request("fly", std::chrono::hours(1), ""));  // no such capability
  CoreTestAccess::Ctl(*c, "P", identity::kCtlRequest, "{broken");                                   // no capability at all
  // The unknown capability "fly" and the unreadable body publish nothing, which leaves two events.
  ASSERT_EQ(events.items().size(), 2u);
  authz::Request mic = events.items()[0].Req;
  EXPECT_EQ(mic.Cap, "mic");
  // Nine hours comes back as zero, while the eight hours of the next request is kept.
  EXPECT_EQ(mic.Duration.count(), 0);
  EXPECT_EQ(mic.Note, Repeat("ş", 200));
  EXPECT_EQ(mic.From, "P");
  EXPECT_EQ(mic.To, c->MeID);
  EXPECT_EQ(mic.Subject, "P");
  EXPECT_EQ(events.items()[1].Req.Duration, std::chrono::hours(8));

  // A board call answered by someone else than the called person changes nothing.
  auto call = c->Authz->NewRequest("board.draw", c->MeID, "P", "P", std::chrono::nanoseconds(0), "board.call");
  identity::RequestBody ans;
  ans.ID = call.ID;
  // The call is addressed to P, so an approval from Q is refused, logged, and leaves the request
  // pending.
  CoreTestAccess::Ctl(*c, "Q", identity::kCtlApprove, ans.Json());
  EXPECT_EQ(events.items().size(), 2u);
  EXPECT_NE(Log().find("katılımcı onayı reddedildi"), std::string::npos);
  EXPECT_EQ(c->Authz->Get(call.ID)->State, "pending");
  // Its own request cannot be ended by the asker with "cancel": the host is its addressee.
  identity::RequestBody cancel;
  cancel.ID = mic.ID;
  CoreTestAccess::Ctl(*c, "P", identity::kCtlCancel, cancel.Json());
  EXPECT_EQ(c->Authz->Get(mic.ID)->State, "pending");
  // P is the call's addressee, so its approval goes through and publishes an approve event.
  CoreTestAccess::Ctl(*c, "P", identity::kCtlApprove, ans.Json());
  ASSERT_EQ(events.items().size(), 3u);
  EXPECT_EQ(events.items()[2].Kind, "approve");
  // The addressee may also cancel the call it approved, which moves it to cancelled.
  CoreTestAccess::Ctl(*c, "P", identity::kCtlCancel, ans.Json());
  ASSERT_EQ(events.items().size(), 4u);
  EXPECT_EQ(events.items()[3].Kind, "cancel");
  EXPECT_EQ(c->Authz->Get(call.ID)->State, "cancelled");

  // The hand: raised by a message, lowered by another.
  CoreTestAccess::Ctl(*c, "P", identity::kCtlHandRaise, "");
  ASSERT_EQ(events.items().size(), 5u);
  EXPECT_EQ(events.items()[4].Req.Cap, "hand.raise");
  // The raised hand is tracked per peer, and a hand-lower message clears it with no event counted
  // above.
  EXPECT_EQ(c->Authz->Hands(), std::vector<std::string>{"P"});
  CoreTestAccess::Ctl(*c, "P", identity::kCtlHandLower, "");
  EXPECT_TRUE(c->Authz->Hands().empty());
}

TEST_F(CoreTest, LearnersWriteOnTheHostsPageAndTheOneItJustLeft) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, true);
  TimePoint now = authz::Manager::SystemClock();
  // Every Accept below reads this fake clock, so the grace period for a left page is timed
  // exactly.
  CoreTestAccess::SetClock(*c, [&now] { return now; });
  auto aware = [&](const std::string& page) {
    board::Awareness a;
    a.Peer = c->MeID;
    a.PageID = page;
    c->bus->Publish(kTopicBoard, a);
  };
  // Before the host shows any page, every page is open.
  EXPECT_TRUE(CoreTestAccess::Accept(*c, "A"));
  EXPECT_TRUE(CoreTestAccess::Accept(*c, "C"));
  aware("A");
  board::Awareness other;
  other.Peer = "P";  // someone else's presence does not move the host
  other.PageID = "C";
  c->bus->Publish(kTopicBoard, other);
  EXPECT_TRUE(CoreTestAccess::Accept(*c, "A"));
  // Once the host shows A, only A is open. P's presence on C moved nothing, because only the
  // host's own awareness counts.
  EXPECT_FALSE(CoreTestAccess::Accept(*c, "C"));
  aware("B");
  struct Case {
    int afterMs;
    std::string page;
    bool want;
  };
  for (const Case& k : std::vector<Case>{{1500, "A", true}, {1500, "B", true}, {1500, "C", false},
                                         {2500, "A", false}, {2500, "B", true}}) {
    // Each case moves the clock forward from the moment the host moved to B, then puts it back, so
    // the cases do not add up. The page just left stays open at 1.5 s but not at 2.5 s.
    TimePoint at = now;
    now += std::chrono::milliseconds(k.afterMs);
    EXPECT_EQ(CoreTestAccess::Accept(*c, k.page), k.want) << k.page << " after " << k.afterMs << " ms";
    now = at;
  }
}

TEST_F(CoreTest, HostErasesOnlyTheRequestersOwnObjects) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, true);
  CoreTestAccess::StartBoard(*c, "room1");
  auto host = CoreTestAccess::Engine(*c);
  ASSERT_TRUE(host);
  // Two learners' objects reach the host as their engines' frames.
  for (std::string who : {"L", "M"}) {
    std::vector<Bytes> frames;
    boardsync::Config lc;
    lc.Me = who;
    lc.Host = c->MeID;
    // Each learner engine's outgoing frames are collected, so the host engine can receive them as
    // if they came over the network.
    lc.Send = [&frames](const Bytes& f, const std::string&) { frames.push_back(f); };
    boardsync::Engine learner(std::move(lc));
    for (std::string id : {who + "1", who + "2"}) {
      board::Op op;
      op.Kind = "add";
      op.From = who;
      op.PageID = "p0";
      op.LayerKind = "learner";
      op.Obj.ID = id;
      op.Obj.Kind = "stroke";
      op.Obj.Owner = who;
      op.Obj.Transform = {0, 0, 1, 1, 0};
      // Local and Remote return a failure value that is empty on success, hence ASSERT_FALSE.
      ASSERT_FALSE(learner.Local(op));
    }
    for (const auto& f : frames) ASSERT_FALSE(host->Remote(who, f));
  }
  Seen<board::Op> ops(*c->bus, kTopicBoard);
  auto erase = [&](std::vector<std::string> ids) {
    nlohmann::json j{{"page", "p0"}, {"ids", ids}};
    CoreTestAccess::Ctl(*c, "L", identity::kCtlBoardErase, j.dump());
  };
  auto deleted = [&] {
    std::set<std::string> out;
    for (const auto& op : ops.items())
      if (op.Kind == "delete") out.insert(op.Obj.Owner + "/" + op.Obj.ID);
    return out;
  };
  std::vector<std::string> many(501, "L1");
  // 501 IDs is over the limit, so the whole erase is refused even though every entry names L's own
  // object.
  erase(many);  // over the limit: nothing at all
  EXPECT_TRUE(deleted().empty());
  // Naming another learner's object reaches nothing of theirs.
  erase({"M1", "L1"});
  EXPECT_EQ(deleted(), (std::set<std::string>{"L/L1"}));
  // 500 IDs (all the same) is within the limit and deletes L2. M's objects are never touched by
  // L's request.
  many.assign(500, "L2");
  erase(many);
  EXPECT_TRUE(deleted().count("L/L2"));
  EXPECT_FALSE(deleted().count("M/M1"));
}

TEST_F(CoreTest, BoardTakesOnlyTheUsersOwnNewOperations) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, true);
  CoreTestAccess::StartBoard(*c, "room1");
  auto eng = CoreTestAccess::Engine(*c);
  ASSERT_TRUE(eng);
  CoreTestAccess::StartBoard(*c, "");  // no room: the board stays as it was
  EXPECT_EQ(CoreTestAccess::Engine(*c), eng);
  board::Op op;
  op.Kind = "add";
  op.PageID = "p0";
  op.Obj.ID = "o1";
  op.Obj.Kind = "stroke";
  op.Obj.Transform = {0, 0, 1, 1, 0};
  op.From = c->MeID;
  op.Obj.Owner = c->MeID;
  op.Local = true;  // shown for display (loaded, undone): already in the board
  c->bus->Publish(kTopicBoard, op);
  op.Local = false;
  op.From = op.Obj.Owner = "someone else";
  c->bus->Publish(kTopicBoard, op);
  // The display-only op and the op from someone else both leave the engine's own state empty.
  EXPECT_TRUE(eng->OwnState().empty());
  op.From = op.Obj.Owner = c->MeID;
  // Only a non-local op whose sender and owner are this user reaches the engine.
  c->bus->Publish(kTopicBoard, op);
  EXPECT_FALSE(eng->OwnState().empty());
}

TEST_F(CoreTest, ReceivedFilesAreCheckedBeforeTheyAppear) {
  auto c = Make(tmp_.path());
  c->Downloads = tmp_.path() / "dl";
  CoreTestAccess::SetHost(*c, false, "H");
  Seen<msg::FileOffer> offers(*c->bus, kTopicRoom);
  Seen<msg::FileStatus> status(*c->bus, kTopicRoom);
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  auto offerFor = [&](const std::string& id, const std::string& name) {
    auto o = filexfer::NewOffer(id, name, data);
    EXPECT_TRUE(o.ok());
    return *o;
  };
  auto send = [&](const std::string& from, const filexfer::Offer& o) {
    CoreTestAccess::Ctl(*c, from, identity::kCtlFileOffer, filexfer::OfferToJson(o));
  };

  // Only the host's offers count on a participant; a repeated ID is shown once.
  send("X", offerFor("aaa", "a.txt"));
  // The path parts are stripped from "../../b.exe", the cleaned name is flagged risky, and the
  // second offer reusing ID bbb is not shown again.
  send("H", offerFor("bbb", "../../b.exe"));
  send("H", offerFor("bbb", "again.txt"));
  ASSERT_EQ(offers.items().size(), 1u);
  EXPECT_EQ(offers.items()[0].Name, "b.exe");
  EXPECT_TRUE(offers.items()[0].Risky);

  // A chunk changed on the way: the digest catches it and nothing is left behind.
  c->bus->Publish(kTopicUI, msg::Command{"ui.file.accept", "bbb", ""});
  auto frames = filexfer::Frames("bbb", data);
  ASSERT_TRUE(frames.ok());
  (*frames)[1][100] ^= 0x40;
  CoreTestAccess::File(*c, "X", (*frames)[0]);  // not from the sender: ignored
  for (const auto& f : *frames) CoreTestAccess::File(*c, "H", f);
  auto st = status.items();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front().State, "receiving");
  // The transfer starts as receiving and ends failed with files.corrupt. No partial file is left
  // in Downloads, and the failure is logged.
  EXPECT_EQ(st.back().State, "failed");
  EXPECT_EQ(st.back().Err, "files.corrupt");
  EXPECT_TRUE(std::filesystem::is_empty(c->Downloads));
  EXPECT_NE(Log().find("dosya alınamadı"), std::string::npos);

  // The same file unchanged is saved under its cleaned name.
  send("H", offerFor("ccc", "../../b.exe"));
  c->bus->Publish(kTopicUI, msg::Command{"ui.file.accept", "ccc", ""});
  frames = filexfer::Frames("ccc", data);
  for (const auto& f : *frames) CoreTestAccess::File(*c, "H", f);
  st = status.items();
  EXPECT_EQ(st.back().State, "saved");
  EXPECT_EQ(std::filesystem::path(st.back().Path), c->Downloads / "b.exe");
  EXPECT_EQ(st.back().Done, 40000);

  // At most sixteen offers wait for an answer.
  for (int i = 0; i < 20; ++i) send("H", offerFor("n" + std::to_string(i), "n.txt"));
  // bbb and ccc were shown earlier. Of the twenty new offers, only sixteen are shown.
  EXPECT_EQ(offers.items().size(), 2u + 16u);
}

TEST_F(CoreTest, FileCommandsWithoutAPlatformOrARoom) {
  auto c = Make(tmp_.path());
  Seen<msg::FilePicked> picked(*c->bus, kTopicRoom);
  Seen<msg::FileStatus> status(*c->bus, kTopicRoom);
  Command(*c, "ui.file.pick");
  // The picker answer is published later, and without a platform picker it carries
  // files.pick_unsupported. The test polls for it for up to two seconds.
  for (int i = 0; i < 200 && picked.items().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(picked.items().size(), 1u);
  EXPECT_EQ(picked.items()[0].Err, "files.pick_unsupported");
  // Sending outside a room does nothing at all.
  c->onUICommand(msg::FileSend{"a.txt", Bytes(10, 1), {}});
  // Nothing is expected here, so there is nothing to poll for, and a fixed wait gives any stray
  // status time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(status.items().empty());
}

TEST_F(CoreTest, DocumentMovesNeedTheRightToDraw) {
  auto c = Make(tmp_.path());
  CoreTestAccess::SetHost(*c, true);
  Seen<msg::DocMove> moves(*c->bus, kTopicBoard);
  const std::string body = R"({"page":"p0","id":"d1","x":10,"y":20.5,"w":300,"h":200})";
  CoreTestAccess::Ctl(*c, "L", identity::kCtlBoardDocMove, body);  // lecture, no grant
  EXPECT_TRUE(moves.items().empty());
  // A board.draw grant for L, approved by the host, is what lets L's move through under the
  // lecture policy.
  auto r = c->Authz->NewRequest("board.draw", "L", c->MeID, "L", std::chrono::nanoseconds(0), "");
  ASSERT_TRUE(c->Authz->Approve(r.ID, std::chrono::nanoseconds(0)).ok());
  // A body that is not JSON is dropped without publishing.
  CoreTestAccess::Ctl(*c, "L", identity::kCtlBoardDocMove, "{not json");
  CoreTestAccess::Ctl(*c, "L", identity::kCtlBoardDocMove, body);
  CoreTestAccess::Ctl(*c, "M", identity::kCtlBoardDocMove, body);  // M holds no grant
  CoreTestAccess::SetPolicy(*c, authz::FreeLesson());
  CoreTestAccess::Ctl(*c, "M", identity::kCtlBoardDocMove, body);  // everyone draws in a free lesson
  auto got = moves.items();
  // Exactly two moves get through: L with its grant, and M once the policy is a free lesson. Their
  // fields are carried over as sent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].From, "L");
  EXPECT_EQ(got[0].ID, "d1");
  EXPECT_EQ(got[0].Y, 20.5);
  EXPECT_EQ(got[0].W, 300);
  EXPECT_EQ(got[1].From, "M");
}

}  // namespace
}  // namespace kivora::app
