// Room sessions as real processes on loopback: every member is its own
// netsync_agent process with real WebRTC connections; our relay server runs as
// another one (TURN credentials, TURN, rendezvous), and the signalling
// stand-ins run in this process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "fakes/firebase_fake.h"
#include "fakes/nostr_relay_fake.h"
#include "net/invite/invite.h"
#include "net/netsync/harness.h"
#include "net/netsync/session.h"
#include "net/netsync/turncred.h"
#include "testutil.h"

namespace kivora::netsync {
namespace {

using namespace std::chrono_literals;
using netsynctest::Proc;

// Generous: up to ten sanitised processes share two cores.
constexpr auto kJoinWait = 90s;
constexpr auto kWait = 30s;

TEST(Rejoin, DelaysDoubleUpToThirtySeconds) {
  std::vector<int64_t> got;
  auto d = kRejoinFirst;
  for (int i = 0; i < 8; ++i) {
    got.push_back(d.count());
    d = NextRejoinDelay(d);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(TurnCred, OneServerPerURLWithCredentialsForTurn) {
  auto got = ParseTurnCred(
      R"({"password":"pw","realm":"kivora","ttl":43200,"urls":["stun:10.0.0.1:3478","turn:10.0.0.1:3478?transport=udp"],"username":"17:me"})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].urls, std::vector<std::string>{"stun:10.0.0.1:3478"});
  EXPECT_EQ(got[0].username, "");
  EXPECT_EQ(got[0].credential, "");
  EXPECT_EQ(got[1].urls, std::vector<std::string>{"turn:10.0.0.1:3478?transport=udp"});
  EXPECT_EQ(got[1].username, "17:me");
  EXPECT_EQ(got[1].credential, "pw");
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"username":"u","password":"pw"})",                      // no URLs
      R"({"username":"u","password":"pw","urls":"turn:x"})",      // URLs not a list
      R"({"username":"u","password":"pw","urls":["turn:x",5]})",  // a URL that is not text
      R"({"username":7,"password":"pw","urls":["turn:x"]})",      // username not text
  };
  for (const char* b : bad) EXPECT_TRUE(ParseTurnCred(b).empty()) << b;
}

TEST(Session, FailsBeforeTouchingTheNetwork) {
  identity::Person me = *identity::NewPerson("test");
  const std::string link = "kivora://join/" + invite::NewRoomID() + "/" + invite::NewRoomID() + "/" + me.ID();
  struct Case {
    const char* name;
    bool signalling;
    std::string code;
    Error want;
  };
  const Case cases[] = {
      {"no signalling", false, link, signal::kErrNotConfigured},
      {"not an invite", true, "kivora://join/abc", invite::kErrInvalid},
      {"host ID missing", true, invite::NewRoomID() + "/" + invite::NewRoomID(), invite::kErrInvalid},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Me = me;
    if (c.signalling) cfg.Firebase = "http://127.0.0.1:1";
    auto s = Session::Join(CancelToken(), c.code, cfg);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.error().Is(c.want)) << c.name << ": " << s.error().Text();
  }
  Config none;
  none.Me = me;
  auto h = Session::Host(CancelToken(), invite::NewRoomID(), none);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(signal::kErrNotConfigured));
}

struct Member {
  std::unique_ptr<Proc> p;
  std::string id;
  std::filesystem::path idFile;
  Proc* operator->() const { return p.get(); }
};

std::string Joined(const std::vector<std::string>& w) {
  if (w.empty()) return "no answer from the agent";
  if (w[0] == "joined") return "ok";
  std::string text;
  for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
  return text;
}

// The video and audio counters of an agent: "<sender>/<track>" -> frames, decoded, keyframes.
std::map<std::string, std::array<int, 3>> Stats(Member& m) {
  std::map<std::string, std::array<int, 3>> out;
  auto w = m->Ask("stats", "stats");
  for (size_t i = 1; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    std::array<int, 3> v{};
    if (std::sscanf(w[i].c_str() + eq + 1, "%d/%d/%d", &v[0], &v[1], &v[2]) == 3) out[w[i].substr(0, eq)] = v;
  }
  return out;
}

class Room : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRelay("127.0.0.1", "127.0.0.1");
    signalling_ = {"--relay", relayURL_};
  }

  void TearDown() override {
    relay_.reset();
    // Every member ended cleanly when its input closed: no sanitizer report,
    // no hang, no crash at exit.
    for (const auto& u : Proc::TakeUnclean()) ADD_FAILURE() << "an agent did not end cleanly:\n" << u;
  }

  // Our relay server: rendezvous, TURN credentials and TURN for the room, on
  // ports of `ip` chosen by the system.
  void StartRelay(const std::string& ip, const std::string& publicIP) {
    relay_ = std::make_unique<Proc>(
        std::vector<std::string>{"relay", ip + ":0", ip + ":0", publicIP, (dir_.path() / "relay").string()},
        std::vector<std::string>{}, dir_.path() / "relay.err");
    auto w = relay_->Words("relay ", kWait);
    ASSERT_EQ(w.size(), 3u) << relay_->Dump();
    relayURL_ = "http://" + publicIP + ":" + w[1];
  }

  // `prefix` runs the member inside a network namespace.
  Member Start(const std::string& name, std::vector<std::string> extra = {}, std::filesystem::path idFile = {},
               const std::string& mode = "session", std::vector<std::string> prefix = {}) {
    if (idFile.empty()) idFile = dir_.path() / (name + ".json");
    std::vector<std::string> args{mode, "--id", idFile.string(), "--name", name};
    for (auto& a : signalling_) args.push_back(a);
    for (auto& a : extra) args.push_back(a);
    auto err = dir_.path() / (name + "-" + std::to_string(++started_) + ".err");
    Member m{std::make_unique<Proc>(args, std::move(prefix), err), "", idFile};
    auto w = m->Words("me ", kWait);
    EXPECT_EQ(w.size(), 2u) << m->Dump();
    if (w.size() == 2) m.id = w[1];
    return m;
  }

  Member Host(std::vector<std::string> extra = {}, std::filesystem::path idFile = {},
              std::vector<std::string> prefix = {}) {
    Member h = Start("host", std::move(extra), std::move(idFile), "session", std::move(prefix));
    auto w = h->Ask("host " + room_, "host", kWait);
    EXPECT_FALSE(w.empty() || w[0] != "hosted") << h->Dump();
    hostProc_ = h.p.get();
    return h;
  }

  std::string Invite(Member& host, int seconds = 3600) {
    auto w = host->Ask("invite " + std::to_string(seconds), "invite");
    EXPECT_EQ(w.size(), 2u) << host->Dump();
    return w.size() == 2 && w[0] == "invite" ? w[1] : "";
  }

  // "ok", or the text of the join error. A join ends when the learner's control
  // channel opens; "ok" also waits until the host has seen its side open.
  std::string Join(Member& m, const std::string& code) {
    const size_t ups = hostProc_ ? hostProc_->Count("up " + m.id) : 0;
    std::string r = Joined(m->Ask("join " + code, "join", kJoinWait));
    if (r == "ok" && hostProc_ && !hostProc_->Wait("up " + m.id, kWait, ups + 1)) return "the host never saw it come up";
    return r;
  }

  testing::TempDir dir_;
  std::unique_ptr<Proc> relay_;
  std::string relayURL_;
  std::vector<std::string> signalling_;
  Proc* hostProc_ = nullptr;  // the latest host, owned by the test
  const std::string room_ = invite::NewRoomID();
  int started_ = 0;
};

// Six people at most; the lock turns newcomers away but not people admitted
// before; a refusal does not use up the invite.
TEST_F(Room, CapacityLockAndReturningLearners) {
  Member host = Host();
  std::vector<std::string> codes;
  for (int i = 0; i < 7; ++i) codes.push_back(Invite(host));
  std::vector<Member> ls;
  for (int i = 0; i < 5; ++i) ls.push_back(Start("l" + std::to_string(i + 1)));
  for (int i = 0; i < 5; ++i) ls[i]->Send("join " + codes[i]);
  for (int i = 0; i < 5; ++i) {
    auto w = ls[i]->Words("join", kJoinWait);
    ASSERT_EQ(Joined(w), "ok") << ls[i]->Dump();
    EXPECT_EQ(w[1], host.id);
    EXPECT_TRUE(host->Wait("up " + ls[i].id + " l" + std::to_string(i + 1), kWait)) << host->Dump();
    EXPECT_TRUE(ls[i]->Wait("up " + host.id, kWait));
  }
  EXPECT_EQ(host->Ask("peers", "peers").size(), 6u);

  Member sixth = Start("l6");
  EXPECT_EQ(Join(sixth, codes[5]), kErrFull.Text());
  EXPECT_TRUE(host->WaitContaining("neden=full kişi=" + sixth.id.substr(0, 9), kWait)) << host->Dump();

  // The fifth leaves for good; the sixth's invite, refused while the room was
  // full, still works.
  ls[4]->Ask("close", "closed");
  host->Send("drop " + ls[4].id);
  EXPECT_TRUE(host->Wait("down " + ls[4].id, kWait));
  EXPECT_EQ(Join(sixth, codes[5]), "ok") << sixth->Dump();

  // The fifth comes back with its own invite, but its place is taken.
  EXPECT_EQ(Join(ls[4], codes[4]), kErrFull.Text());

  ASSERT_FALSE(host->Ask("lock 1", "locked").empty());
  // Locked and full: a newcomer hears "locked".
  Member seventh = Start("l7");
  EXPECT_EQ(Join(seventh, codes[6]), kErrLocked.Text());
  EXPECT_TRUE(host->WaitContaining("neden=locked", kWait));

  // The first learner's process dies; a new process with the same identity and
  // the same invite is let back in despite the lock.
  ls[0].p->Kill();
  Member back = Start("l1", {}, ls[0].idFile);
  ASSERT_EQ(back.id, ls[0].id);
  EXPECT_EQ(Join(back, codes[0]), "ok") << back->Dump();
  EXPECT_TRUE(host->Wait("up " + back.id, kWait, 2)) << host->Dump();
  EXPECT_EQ(host->Ask("peers", "peers").size(), 6u);
}

// Invites that are used, unknown or expired get no reply at all: the joiner
// runs into its time limit and learns nothing.
TEST_F(Room, InvalidInvitesGetNoReply) {
  Member host = Host();
  const std::string used = Invite(host);
  const std::string expiring = Invite(host, 1);
  Member first = Start("first");
  ASSERT_EQ(Join(first, used), "ok");
  EXPECT_EQ(first->Ask("invite 60", "invite")[0], "inviteerr") << "only the host makes invites";
  EXPECT_TRUE(first->WaitContaining("inviteerr " + kErrNotHost.Text(), kWait));
  std::this_thread::sleep_for(1500ms);  // past the short invite's expiry

  struct Case {
    const char* name;
    std::string code;
  };
  const Case cases[] = {
      {"used by someone else", used},
      {"unknown token", room_ + "/" + invite::NewRoomID() + "/" + host.id},
      {"expired", expiring},
  };
  std::vector<Member> joiners;
  for (const auto& c : cases) {
    joiners.push_back(Start(std::string("x") + std::to_string(joiners.size()), {"--join-timeout", "3000"}));
    joiners.back()->Send("join " + c.code);
  }
  for (size_t i = 0; i < joiners.size(); ++i) {
    EXPECT_EQ(Joined(joiners[i]->Words("join", kJoinWait)), kErrNoAnswer.Text()) << cases[i].name;
    EXPECT_TRUE(host->WaitContaining("davet geçersiz\" kişi=" + joiners[i].id.substr(0, 9), kWait))
        << cases[i].name << "\n"
        << host->Dump();
  }
  EXPECT_EQ(host->Ask("peers", "peers").size(), 2u);
}

// Control, awareness, board frames, files and media in both directions, with
// the host relaying between two learners.
TEST_F(Room, EverythingCrossesBothWays) {
  Member host = Host();
  host->Ask("attach", "attached");
  host->Ask("draw p0 h0", "drawn");  // before anyone is there: it comes with the whole state
  Member a = Start("a"), b = Start("b");
  ASSERT_EQ(Join(a, Invite(host)), "ok");
  ASSERT_EQ(Join(b, Invite(host)), "ok");
  for (Member* m : {&a, &b}) {
    (*m)->Ask("attach", "attached");
    EXPECT_TRUE((*m)->Wait("op add h0 " + host.id, kWait)) << (*m)->Dump();
  }
  EXPECT_EQ(host->Ask("route " + a.id, "route"), (std::vector<std::string>{"route", a.id, "direct"}));
  EXPECT_EQ(a->Ask("route " + host.id, "route"), (std::vector<std::string>{"route", host.id, "direct"}));

  // Control: the receiver names the sender.
  a->Ask(R"(ctl - request {"cap":"mic"})", "ctl");
  auto got = host->Words("ctl " + a.id, kWait);
  ASSERT_EQ(got.size(), 6u) << host->Dump();
  EXPECT_EQ(got[2], a.id);
  EXPECT_EQ(got[3], "request");
  host->Ask("ctl " + b.id + R"( welcome {"host_name":"h"})", "ctl");
  auto welcome = b->Words("ctl " + host.id, kWait);
  ASSERT_EQ(welcome.size(), 6u) << b->Dump();
  EXPECT_EQ(welcome[3], "welcome");
  EXPECT_EQ(a->Count("ctl " + host.id + " " + host.id + " welcome"), 0u);
  EXPECT_EQ(host->Ask("ctl - hello", "ctl")[0], "ctlsent");
  EXPECT_TRUE(a->Wait("ctl " + host.id + " " + host.id + " hello", kWait));
  EXPECT_TRUE(b->Wait("ctl " + host.id + " " + host.id + " hello", kWait));
  EXPECT_EQ(host->Ask("ctl XXXX nobody", "ctl"), (std::vector<std::string>{"ctlerr", "netsync:", "eş", "bağlı", "değil"}));

  // Awareness: whatever Peer a record claims, it travels as its sender's.
  a->Ask("aware 1.5", "awaresent");
  EXPECT_TRUE(host->Wait("aware " + a.id + " 1.5", kWait));
  EXPECT_TRUE(b->Wait("aware " + a.id + " 1.5", kWait)) << b->Dump();
  host->Ask("aware 2.5", "awaresent");
  EXPECT_TRUE(a->Wait("aware " + host.id + " 2.5", kWait));
  EXPECT_TRUE(b->Wait("aware " + host.id + " 2.5", kWait));
  EXPECT_EQ(a->Count("aware " + a.id), 0u);

  // Board: the host's objects reach both; a learner's reach the host and, relayed, the other learner.
  host->Ask("draw p0 h1", "drawn");
  a->Ask("draw p0 a1", "drawn");
  EXPECT_TRUE(a->Wait("op add h1 " + host.id, kWait));
  EXPECT_TRUE(b->Wait("op add h1 " + host.id, kWait));
  EXPECT_TRUE(host->Wait("op add a1 " + a.id, kWait));
  EXPECT_TRUE(b->Wait("op add a1 " + a.id, kWait)) << b->Dump();

  // 20 MiB each way at once on the file channel.
  const std::string size = std::to_string(20 << 20);
  host->Send("file " + a.id + " " + size + " 16384 7");
  a->Send("file " + host.id + " " + size + " 16384 9");
  auto sentH = host->Words("filesent", 120s), sentA = a->Words("filesent", 120s);
  ASSERT_EQ(sentH.size(), 5u);
  ASSERT_EQ(sentA.size(), 5u);
  EXPECT_EQ(sentH[4], "ok");
  EXPECT_EQ(sentA[4], "ok");
  EXPECT_TRUE(a->Wait("file " + host.id + " " + size + " " + sentH[2], kWait)) << "content differs";
  EXPECT_TRUE(host->Wait("file " + a.id + " " + size + " " + sentA[2], kWait)) << "content differs";
  EXPECT_EQ(b->Count("file "), 0u);

  // Media on every track both ways; a keyframe asked for mid-stream comes.
  host->Send("media " + a.id + " 100");
  a->Send("media - 100");
  std::this_thread::sleep_for(1s);
  a->Send("reqkey " + host.id + " sahne2");
  host->Send("reqkey " + a.id + " ekran");
  EXPECT_TRUE(host->Wait("keyreq " + a.id + " sahne2", kWait));
  EXPECT_TRUE(a->Wait("keyreq " + host.id + " ekran", kWait));
  auto doneH = host->Words("mediadone", 60s), doneA = a->Words("mediadone", 60s);
  ASSERT_EQ(doneH.size(), 2u);
  EXPECT_GE(std::stoi(doneH[1]), 1);
  std::this_thread::sleep_for(500ms);
  for (auto [rx, tx] : {std::pair{&a, &host}, std::pair{&host, &a}}) {
    auto st = Stats(*rx);
    EXPECT_GE(st[tx->id + "/ses"][0], 100) << (*rx)->Dump();
    for (auto track : peer::kVideoTracks) {
      auto v = st[tx->id + "/" + std::string(track)];
      EXPECT_GE(v[1], 40) << track << " decoded";
      EXPECT_GE(v[2], 1) << track << " keyframes";
    }
  }
  EXPECT_GE(Stats(a)[host.id + "/sahne2"][2], 2) << "the requested keyframe";
  EXPECT_TRUE(Stats(b).empty()) << "the host's media went to a only";
  EXPECT_GT(std::stoll(host->Ask("budget", "budget")[1]), 0);
  auto nobody = host->Ask("file XXXX 10 10 1", "filesent");  // a file for someone not in the room
  ASSERT_GE(nobody.size(), 5u);
  EXPECT_EQ(nobody[4], "netsync:");
  EXPECT_TRUE(host->WaitContaining("filesent 10 " + nobody[2] + " " + nobody[3] + " " + kErrNotConnected.Text(), 0ms));

  // Goodbye: both learners get "bye" with the reason before the host closes.
  host->Ask("bye end 500", "byedone");
  host->Ask("close", "closed");
  const std::string bye = R"({"reason":"end"})";
  for (Member* m : {&a, &b}) {
    auto w = (*m)->Words("ctl " + host.id + " " + host.id + " bye", kWait);
    ASSERT_EQ(w.size(), 6u) << (*m)->Dump();
    EXPECT_EQ(w[4], peertest::Hex(peertest::Fnv(AsBytes(bye))));
  }
}

// A participant program that does not play by the rules: it claims other
// senders, sends oversized and broken control and awareness messages, and a
// name over the length limit.
TEST_F(Room, HostNamesTheSenderAndDropsWhatBreaksTheLimits) {
  Member host = Host();
  Member honest = Start("honest");
  ASSERT_EQ(Join(honest, Invite(host)), "ok");
  Member rogue = Start("rogue", {}, {}, "rogue");
  rogue->Send("join " + Invite(host));
  ASSERT_TRUE(rogue->Wait("open control", kJoinWait)) << rogue->Dump();
  auto up = host->Words("up " + rogue.id, kWait);
  ASSERT_EQ(up.size(), 3u) << host->Dump();
  EXPECT_EQ(up[2], std::string(kMaxName, 'n')) << "the offered name of 100 characters is cut";

  struct Case {
    const char* name;
    std::string send;
    bool arrives;
  };
  const Case cases[] = {
      {"claims another sender", R"(rawctl {"t":"hello","from":")" + honest.id + R"("})", true},
      {"at the size limit", "bigctl " + std::to_string(kMaxCtl), true},
      {"one byte over", "bigctl " + std::to_string(kMaxCtl + 1), false},
      {"not JSON", "rawctl {not json", false},
      {"type of the wrong kind", R"(rawctl {"t":5})", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    rogue->Ask(cases[i].send, "sent");
    rogue->Ask(R"(rawctl {"t":"mark)" + std::to_string(i) + R"("})", "sent");
    ASSERT_TRUE(host->Wait("ctl " + rogue.id + " " + rogue.id + " mark" + std::to_string(i), kWait)) << host->Dump();
  }
  // Every control message that arrived carries the rogue as its sender, and
  // exactly the ones that should have arrived did.
  auto ctls = host->All("ctl " + rogue.id);
  EXPECT_EQ(host->Count("ctl " + rogue.id + " " + rogue.id), ctls.size());
  std::vector<std::string> types;
  for (const auto& l : ctls) types.push_back(netsynctest::Split(l.text).at(3));
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].arrives) want.push_back(i == 0 ? "hello" : "big");
    want.push_back("mark" + std::to_string(i));
  }
  EXPECT_EQ(types, want);

  // Awareness claiming to be the host reaches the honest learner as the rogue's;
  // a broken record goes nowhere.
  rogue->Ask("rawaware {broken", "sent");
  rogue->Ask(R"(rawaware {"p":")" + host.id + R"(","pg":"p0","cx":3})", "sent");
  EXPECT_TRUE(honest->Wait("aware " + rogue.id + " 3.0", kWait)) << honest->Dump();
  EXPECT_TRUE(host->Wait("aware " + rogue.id + " 3.0", kWait));
  EXPECT_EQ(honest->Count("aware "), 1u);
  EXPECT_EQ(honest->Count("aware " + host.id), 0u);
}

// A learner without drawing permission: its frame is dropped, and after its
// next accepted frame the host pulls its whole document, so nothing is lost.
TEST_F(Room, DrawingGateAndResync) {
  Member host = Host();
  Member a = Start("a");
  ASSERT_EQ(Join(a, Invite(host)), "ok");
  host->Ask("attach", "attached");
  a->Ask("attach", "attached");
  host->Send("allow " + a.id + " 0");
  a->Ask("draw p0 a1", "drawn");
  EXPECT_TRUE(host->WaitContaining("çizim izni olmayan katılımcının tahta çerçevesi atıldı", kWait)) << host->Dump();
  host->Send("allow " + a.id + " 1");
  a->Ask("draw p0 a2", "drawn");
  EXPECT_TRUE(host->Wait("op add a2 " + a.id, kWait)) << host->Dump();
  EXPECT_TRUE(host->Wait("op add a1 " + a.id, kWait)) << "the host asked for board.sync\n" << host->Dump();
  EXPECT_EQ(a->Count("ctl " + host.id), 0u) << "board.sync is answered by the session itself";
}

// Frames that come before the engine is attached wait for it and are applied
// in order; a frame that would take the waiting total over 32 MiB is lost.
TEST_F(Room, EarlyBoardFramesWaitForTheEngine) {
  Member host = Host();
  host->Ask("attach", "attached");
  Member a = Start("a");
  ASSERT_EQ(Join(a, Invite(host)), "ok");
  a->Ask("engine", "engine");
  host->Ask("draw p0 o1", "drawn");
  host->Ask("draw p0 o2", "drawn");
  // 33 frames of 1 MiB that the engine cannot read: beside the small frames
  // above only 31 fit; the last two are dropped, while the small o3 after them
  // still fits.
  host->Ask("rawboard 33 1048576", "rawboarddone", 120s);
  host->Ask("draw p0 o3", "drawn");
  host->Ask("draw p0 o4 1", "drawn");
  ASSERT_TRUE(a->WaitContaining("bekleyen tahta çerçevesi sığmadı", 120s, 2)) << a->Dump();
  EXPECT_EQ(a->Count("op "), 0u);
  a->Ask("attach", "attached", 60s);
  ASSERT_TRUE(a->Wait("op add o4", 60s)) << a->Dump();
  std::vector<std::string> order;
  for (const auto& l : a->All("op add")) order.push_back(netsynctest::Split(l.text)[2]);
  EXPECT_EQ(order, (std::vector<std::string>{"o1", "o2", "o3", "o4"}));
  EXPECT_EQ(a->CountContaining("bekleyen tahta çerçevesi reddedildi"), size_t((kMaxEarly >> 20) - 1));
  EXPECT_EQ(a->CountContaining("bekleyen tahta çerçevesi sığmadı"), 2u);
  EXPECT_EQ(a->CountContaining("level=WARN msg=\"tahta çerçevesi reddedildi"), 0u) << "nothing came after the attach";
}

TEST_F(Room, LearnersRejoinAfterCrashesAndARestartedHost) {
  Member host = Host();
  const std::string code = Invite(host), code2 = Invite(host);
  Member a = Start("a", {"--join-timeout", "2000"});
  Member b = Start("b", {"--join-timeout", "2000"});
  ASSERT_EQ(Join(a, code), "ok");
  ASSERT_EQ(Join(b, code2), "ok");

  // A learner's process dies; a new one with the same identity comes back in.
  b.p->Kill();
  Member b2 = Start("b", {"--join-timeout", "2000"}, b.idFile);
  ASSERT_EQ(Join(b2, code2), "ok");
  EXPECT_TRUE(host->Wait("up " + b.id, kWait, 2));

  // The host dies: both learners see it go and keep trying, 1 s, 2 s, 4 s ...
  // apart; the restarted host knows them and lets them in again.
  host.p->Kill();
  for (Member* m : {&a, &b2}) EXPECT_TRUE((*m)->Wait("down " + host.id, 120s)) << (*m)->Dump();
  ASSERT_TRUE(a->WaitContaining("bekleme=4000", 60s)) << a->Dump();
  Member again = Host({}, host.idFile);
  again->Send("readmit " + a.id + " " + b.id);
  for (Member* m : {&a, &b2}) {
    EXPECT_TRUE((*m)->WaitContaining("host'a yeniden bağlanıldı", 90s)) << (*m)->Dump();
    EXPECT_TRUE((*m)->Wait("up " + host.id, kWait, 2));
  }
  EXPECT_TRUE(again->Wait("up " + a.id, kWait));
  EXPECT_TRUE(again->Wait("up " + b.id, kWait));
  // Each wait between attempts lasted at least its delay.
  std::vector<netsynctest::Line> tries;
  for (const auto& l : a->All("log ")) {
    if (l.text.find("bekleme=") != std::string::npos) tries.push_back(l);
  }
  ASSERT_GE(tries.size(), 3u);
  for (size_t i = 0; i < tries.size(); ++i) {
    const auto& t = tries[i].text;
    int64_t waited = std::stoll(t.substr(t.find("bekleme=") + 8));
    EXPECT_EQ(waited, std::min<int64_t>(1000 << i, 30000)) << i;
    if (i > 0) {
      EXPECT_GE(tries[i].at - tries[i - 1].at, std::chrono::milliseconds(waited - 100)) << i;
    }
  }
}

// The join over each signalling channel alone and over all three at once.
enum Channel { kRelay = 1, kNostr = 2, kFirebase = 4 };

class Channels : public Room, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Room::SetUp();
    signalling_.clear();
    if (GetParam() & kRelay) signalling_ = {"--relay", relayURL_};
    if (GetParam() & kNostr) signalling_.insert(signalling_.end(), {"--nostr", nostr_.Url()});
    if (GetParam() & kFirebase) signalling_.insert(signalling_.end(), {"--firebase", fb_.BaseUrl()});
  }
  fakes::NostrRelayFake nostr_;
  fakes::FirebaseFake fb_;
};

TEST_P(Channels, JoinAndTalk) {
  Member host = Host();
  Member a = Start("a");
  ASSERT_EQ(Join(a, Invite(host)), "ok") << a->Dump();
  a->Ask("ctl - hello", "ctl");
  EXPECT_TRUE(host->Wait("ctl " + a.id + " " + a.id + " hello", kWait));
  EXPECT_EQ(host->Ask("route " + a.id, "route").at(2), "direct");
}

INSTANTIATE_TEST_SUITE_P(Each, Channels, ::testing::Values(kRelay, kNostr, kFirebase, kRelay | kNostr | kFirebase),
                         [](const ::testing::TestParamInfo<int>& i) {
                           switch (i.param) {
                             case kRelay: return std::string("Relay");
                             case kNostr: return std::string("Nostr");
                             case kFirebase: return std::string("Firebase");
                             default: return std::string("AllThree");
                           }
                         });

// Two network namespaces with no route between them: the host and the learner
// reach only the relay's address, so the connection can only come up through
// TURN.
class TurnOnly : public Room {
 protected:
  void SetUp() override {
    const int k = getpid() % 250;
    const std::string tag = std::to_string(getpid());
    nsL_ = "kvsL" + tag;
    nsH_ = "kvsH" + tag;
    const std::string l = "10.211." + std::to_string(k) + ".", h = "10.212." + std::to_string(k) + ".";
    relayIP_ = l + "1";
    hostIP_ = h + "2";
    if (!Run("ip netns add " + nsL_)) GTEST_SKIP() << "this machine refuses network namespaces (ip netns add failed)";
    made_ = true;
    const bool ok = Run("ip netns add " + nsH_) &&
                    Link(nsL_, "kvL" + tag, "kvl" + tag, l) && Link(nsH_, "kvH" + tag, "kvh" + tag, h) &&
                    // The host's side reaches the relay's address through the root namespace,
                    // which owns that address and forwards nothing.
                    Run("ip -n " + nsH_ + " route add " + relayIP_ + "/32 via " + h + "1");
    ASSERT_TRUE(ok) << "setting up the namespaces failed";
    StartRelay(relayIP_, relayIP_);
    signalling_ = {"--relay", relayURL_, "--loopback", "0"};
  }
  void TearDown() override {
    Room::TearDown();
    if (!made_) return;
    Run("ip netns del " + nsL_);
    Run("ip netns del " + nsH_);
  }
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  // A veth pair: `outer` in the root namespace with .1/30, `inner` in `ns` with .2/30.
  static bool Link(const std::string& ns, const std::string& outer, const std::string& inner, const std::string& net) {
    return Run("ip link add " + outer + " type veth peer name " + inner) && Run("ip link set " + inner + " netns " + ns) &&
           Run("ip addr add " + net + "1/30 dev " + outer) && Run("ip link set " + outer + " up") &&
           Run("ip -n " + ns + " addr add " + net + "2/30 dev " + inner) && Run("ip -n " + ns + " link set " + inner + " up") &&
           Run("ip -n " + ns + " link set lo up");
  }
  std::vector<std::string> In(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

  std::string nsL_, nsH_, relayIP_, hostIP_;
  bool made_ = false;
};

TEST_F(TurnOnly, ConnectionComesUpThroughTurn) {
  // The learner's side has no route to the host's side.
  EXPECT_FALSE(Run("ip -n " + nsL_ + " route get " + hostIP_)) << "the namespaces are connected";
  EXPECT_TRUE(Run("ip -n " + nsL_ + " route get " + relayIP_));
  Member host = Host({}, {}, In(nsH_));
  Member a = Start("a", {}, {}, "session", In(nsL_));
  ASSERT_EQ(Join(a, Invite(host)), "ok") << a->Dump() << host->Dump();
  EXPECT_EQ(host->Ask("route " + a.id, "route").at(2), "relay");
  EXPECT_EQ(a->Ask("route " + host.id, "route").at(2), "relay");
  a->Ask("ctl - hello", "ctl");
  EXPECT_TRUE(host->Wait("ctl " + a.id + " " + a.id + " hello", kWait));
  host->Send("file " + a.id + " 1048576 16384 3");
  auto sent = host->Words("filesent", kWait);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(a->Wait("file " + host.id + " 1048576 " + sent[2], kWait));
  // Both sides took TURN allocations on our relay.
  auto status = relay_->Ask("status", "status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_NE(status[1].find("\"allocations\":"), std::string::npos);
  EXPECT_EQ(status[1].find("\"allocations\":0"), std::string::npos) << status[1];
}

}  // namespace
}  // namespace kivora::netsync
