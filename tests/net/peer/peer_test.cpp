// Two Peers in two processes on loopback, their descriptions exchanged through
// the agent's standard input and output: channels, board fragmentation, file
// flow, media on every track, keyframe requests and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "net/peer/agent_process.h"
#include "net/peer/endpoint.h"
#include "net/peer/peer.h"

namespace kivora::peertest {
namespace {

using Lines = std::vector<std::string>;

bool HasLine(const Lines& ls, const std::string& l) { return std::find(ls.begin(), ls.end(), l) != ls.end(); }

bool AllOpen(const Lines& ls) {
  for (auto label : {"control", "board", "aware", "file"})
    if (!HasLine(ls, std::string("open ") + label)) return false;
  return true;
}

// The test process offers, the agent answers; returns once all four channels
// are open on both sides.
class PeerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ok());
    ASSERT_FALSE(local.Start(true));
    auto offer = local.P().Offer();
    ASSERT_TRUE(offer) << offer.error().Text();
    EXPECT_EQ(offer->type, "offer");
    offer_sdp = offer->sdp;
    agent.Send("answer " + Base64Encode(AsBytes(offer->sdp)));
    ASSERT_TRUE(agent.log.WaitFor("sdp ", 20000)) << Dump();
    auto raw = Base64Decode(agent.log.Find("sdp")[0][1]);
    ASSERT_TRUE(raw);
    answer = std::string(AsChars(*raw));
    ASSERT_FALSE(local.P().Accept({"answer", answer}));
    ASSERT_TRUE(mine.WaitUntil(AllOpen, 20000)) << Dump();
    ASSERT_TRUE(agent.log.WaitUntil(AllOpen, 20000)) << Dump();
  }

  std::string Dump() {
    std::string s = "local:\n";
    for (auto& l : mine.Lines()) s += "  " + l.substr(0, 200) + "\n";
    s += "agent:\n";
    for (auto& l : agent.log.Lines()) s += "  " + l.substr(0, 200) + "\n";
    return s;
  }

  AgentProcess agent;
  EventLog mine;
  Endpoint local{[this](const std::string& l) { mine.Add(l); }};
  std::string offer_sdp, answer;
};

TEST_F(PeerPair, DescriptionsCarryCodecsAndCandidates) {
  for (const std::string& sdp : {offer_sdp, answer}) {
    SCOPED_TRACE(sdp);
    EXPECT_NE(sdp.find("a=rtpmap:111 opus/48000/2"), std::string::npos);
    EXPECT_NE(sdp.find("minptime=10;useinbandfec=1"), std::string::npos);
    EXPECT_NE(sdp.find("a=rtpmap:96 VP8/90000"), std::string::npos);
    for (auto fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"})
      EXPECT_NE(sdp.find(std::string("a=rtcp-fb:96 ") + fb), std::string::npos) << fb;
    EXPECT_NE(sdp.find("transport-wide-cc"), std::string::npos);
    EXPECT_NE(sdp.find("a=candidate:"), std::string::npos);  // no trickle: candidates are inside
    EXPECT_EQ(sdp.find(".local"), std::string::npos);        // no mDNS names
    EXPECT_NE(sdp.find("a=msid:kivora ses"), std::string::npos);
    for (auto t : peer::kVideoTracks) EXPECT_NE(sdp.find("a=msid:kivora " + std::string(t)), std::string::npos) << t;
  }
  auto route = local.P().SelectedPair();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->local, "host");
  EXPECT_EQ(route->remote, "host");
}

TEST_F(PeerPair, MessagesCrossBothWays) {
  // Board sizes around the fragment size, one beyond the stack's message limit
  // and a full state of more than 2 MiB.
  const std::vector<size_t> board_sizes = {1, 1000, 65536, 65537, 262145, 2 * 1024 * 1024 + 12345};
  for (size_t i = 0; i < board_sizes.size(); ++i) {
    std::string cmd = "board " + std::to_string(board_sizes[i]) + " " + std::to_string(100 + i);
    local.Command(cmd);
    agent.Send(cmd);
  }
  local.Command("ctl {\"t\":\"hello\"}");
  agent.Send("ctl {\"t\":\"welcome\"}");
  local.Command("aware {\"p\":\"a\"}");
  agent.Send("aware {\"p\":\"b\"}");

  auto boards_arrived = [&](const Lines& ls) {
    return std::count_if(ls.begin(), ls.end(), [](auto& l) { return l.rfind("board ", 0) == 0; }) ==
           static_cast<long>(board_sizes.size());
  };
  ASSERT_TRUE(mine.WaitUntil(boards_arrived, 30000)) << Dump();
  ASSERT_TRUE(agent.log.WaitUntil(boards_arrived, 30000)) << Dump();
  for (EventLog* log : {&mine, &agent.log}) {
    auto got = log->Find("board");
    for (size_t i = 0; i < board_sizes.size(); ++i) {  // in order, intact
      Bytes want = Pattern(100 + i, board_sizes[i]);
      EXPECT_EQ(got[i][1], std::to_string(want.size()));
      EXPECT_EQ(got[i][2], Hex(Fnv(want))) << i;
    }
    for (auto& r : log->Find("result")) EXPECT_EQ(r[2], "ok") << r[1];
  }
  EXPECT_TRUE(mine.WaitFor("ctl {\"t\":\"welcome\"}", 5000));
  EXPECT_TRUE(agent.log.WaitFor("ctl {\"t\":\"hello\"}", 5000));
  // Awareness is unreliable by design, yet nothing is lost on loopback.
  EXPECT_TRUE(mine.WaitFor("aware {\"p\":\"b\"}", 5000));
  EXPECT_TRUE(agent.log.WaitFor("aware {\"p\":\"a\"}", 5000));

  // A single control message beyond the stack's limit is refused, not sent.
  EXPECT_TRUE(local.P().SendCtl(std::string(300 * 1024, 'x')).Is(peer::kErrTooLarge));
  EXPECT_TRUE(local.P().FlushCtl(std::chrono::milliseconds(2000)));
}

TEST_F(PeerPair, FileStreamsCrossBothWaysUnderFlowControl) {
  // The largest message a channel takes: it must fit the receive window.
  constexpr size_t kTotal = 20 * 1024 * 1024, kChunk = 256 * 1024;
  // A list holding a frame beyond the message limit is refused before any of
  // it leaves: the far side's running hash below covers exactly one stream.
  EXPECT_TRUE(local.P().SendFile(std::vector<Bytes>{Bytes(100, 1), Bytes(300 * 1024, 2)}).Is(peer::kErrTooLarge));
  // One side sends 16 KiB frames in lists of 16 (as the Core does), the other
  // one message of the largest size per call.
  local.Command("file " + std::to_string(kTotal) + " 16384 7 16");
  agent.Send("file " + std::to_string(kTotal) + " " + std::to_string(kChunk) + " 8");
  // Control keeps flowing beside the bulk transfer.
  local.Command("ctl ping");
  ASSERT_TRUE(agent.log.WaitFor("ctl ping", 60000)) << Dump();

  const std::string want_in = "file " + std::to_string(kTotal) + " " + Hex(Fnv(Pattern(8, kTotal)));
  const std::string want_out = "file " + std::to_string(kTotal) + " " + Hex(Fnv(Pattern(7, kTotal)));
  ASSERT_TRUE(mine.WaitFor(want_in, 120000)) << Dump();
  ASSERT_TRUE(agent.log.WaitFor(want_out, 120000)) << Dump();
  for (EventLog* log : {&mine, &agent.log}) {
    ASSERT_TRUE(log->WaitFor("filesent ", 10000));
    EXPECT_EQ(log->Find("filesent")[0][4], "ok");
  }
}

// Frames received on one track, in order, as {key, hash, decoded}.
struct Rx {
  std::string key, hash, decoded;
};
std::vector<Rx> Received(EventLog& log, const std::string& track) {
  std::vector<Rx> out;
  for (auto& t : log.Find("video"))
    if (t[1] == track) out.push_back({t[2], t[3], t[4]});
  return out;
}
std::vector<std::string> Sent(EventLog& log, const std::string& track) {
  std::vector<std::string> out;
  for (auto& t : log.Find("vsent"))
    if (t[1] == track) out.push_back(t[3]);
  return out;
}
// `sub` appears in `all` in the same order.
bool IsSubsequence(const std::vector<std::string>& sub, const std::vector<std::string>& all) {
  size_t j = 0;
  for (const auto& s : all)
    if (j < sub.size() && sub[j] == s) ++j;
  return j == sub.size();
}

TEST_F(PeerPair, MediaCrossesOnEveryTrackAndKeyframeRequestsAreAnswered) {
  constexpr int kFrames = 75;  // 3 s at 25 frames/s
  local.Command("media " + std::to_string(kFrames));
  agent.Send("media " + std::to_string(kFrames));
  ASSERT_TRUE(mine.WaitUntil([](const Lines& ls) { return std::count_if(ls.begin(), ls.end(), [](auto& l) {
                                                           return l.rfind("video kamera", 0) == 0;
                                                         }) >= 10; }, 20000))
      << Dump();
  // Now ask the agent for a keyframe on its camera track.
  size_t keys_before = 0;
  for (auto& r : Received(mine, "kamera")) keys_before += r.key == "1";
  local.Command("reqkey kamera");
  ASSERT_TRUE(agent.log.WaitFor("keyreq kamera", 10000)) << Dump();
  ASSERT_TRUE(mine.WaitFor("mediadone", 30000));
  ASSERT_TRUE(agent.log.WaitFor("mediadone", 30000));
  ASSERT_TRUE(mine.WaitUntil([&](const Lines& ls) {
    return static_cast<size_t>(std::count_if(ls.begin(), ls.end(), [](auto& l) {
             return l.rfind("video kamera 1 ", 0) == 0;
           })) > keys_before;
  }, 5000)) << "the requested keyframe never arrived\n" << Dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frames in flight

  for (EventLog* rx : {&mine, &agent.log}) {
    EventLog* tx = rx == &mine ? &agent.log : &mine;
    for (auto track : peer::kVideoTracks) {
      std::string id(track);
      SCOPED_TRACE((rx == &mine ? "into test process, " : "into agent, ") + id);
      auto got = Received(*rx, id);
      auto sent = Sent(*tx, id);
      ASSERT_GE(got.size(), sent.size() / 2) << Dump();
      EXPECT_EQ(got.front().key, "1") << "delivery starts with a keyframe";
      std::vector<std::string> hashes;
      for (auto& r : got) {
        hashes.push_back(r.hash);
        EXPECT_EQ(r.decoded, "ok");
      }
      EXPECT_TRUE(IsSubsequence(hashes, sent)) << "frames arrive unchanged and in order";
    }
    // "ekran" started with an inter frame: the sender was asked for a keyframe.
    EXPECT_FALSE(tx->Find("keyreq").empty());
    bool found = false;
    for (auto& k : tx->Find("keyreq")) found |= k[1] == "ekran";
    EXPECT_TRUE(found);

    std::vector<std::string> sent_audio, got_audio;
    for (auto& t : tx->Find("asent")) sent_audio.push_back(t[1]);
    auto audio = rx->Find("audio");
    for (auto& t : audio) got_audio.push_back(t[2]);
    ASSERT_GE(got_audio.size(), sent_audio.size() / 2);
    EXPECT_TRUE(IsSubsequence(got_audio, sent_audio)) << "Opus packets pass unchanged";
    size_t steps = 0;
    for (size_t i = 1; i < audio.size(); ++i)
      steps += static_cast<uint16_t>(std::stoi(audio[i][1]) - std::stoi(audio[i - 1][1])) == 1;
    EXPECT_GE(steps + 5, audio.size()) << "sequence numbers follow the packets";
  }
  local.Command("estimate");
  agent.Send("estimate");
  ASSERT_TRUE(agent.log.WaitFor("estimate", 5000));
  for (EventLog* log : {&mine, &agent.log}) {
    int64_t kbps = std::stoll(log->Find("estimate")[0][1]);
    EXPECT_GE(kbps, 150);
    EXPECT_LE(kbps, 20000);
  }
}

TEST_F(PeerPair, CloseReturnsPromptlyWhileEverythingFlows) {
  local.Command("media 500");
  agent.Send("media 500");
  local.Command("file 104857600 65536 1");
  agent.Send("file 104857600 65536 2");
  ASSERT_TRUE(mine.WaitFor("video ", 20000));
  ASSERT_TRUE(mine.WaitFor("file ", 20000));
  local.Shutdown();
  auto closed = mine.Find("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_LT(std::stoi(closed[0][1]), 5000) << "Close";
  EXPECT_LT(std::stoi(closed[0][2]), 10000) << "Close and the end of every task";
  // The far side notices and its own sends fail instead of hanging.
  ASSERT_TRUE(agent.log.WaitUntil([](const Lines& ls) {
    return HasLine(ls, "state failed") || HasLine(ls, "state closed") || HasLine(ls, "state disconnected");
  }, 30000)) << Dump();
  agent.Send("close");
  ASSERT_TRUE(agent.log.WaitFor("closed ", 15000)) << Dump();
  agent.EndInput();
  ASSERT_TRUE(agent.log.WaitFor("exit", 15000));
  bool clean = false;
  for (int i = 0; i < 100 && !agent.Exited(&clean); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(clean) << "the agent ends by itself, without sanitizer reports";
}

// ---- one process: states and errors around the connection ----

struct Local {
  std::unique_ptr<peer::Peer> p;
  static Local Make(bool offerer) {
    auto cert = peer::NewCertificate();
    peer::Options o;
    o.certificate = *cert;
    o.offerer = offerer;
    o.loopback_only = true;
    auto p = peer::Peer::New(std::move(o));
    EXPECT_TRUE(p) << p.error().Text();
    return Local{std::move(*p)};
  }
};

TEST(PeerLocal, RefusesWhatCannotBeSentBeforeTheConnection) {
  auto a = Local::Make(true);
  EXPECT_EQ(a.p->SendEstimate(), 0);
  EXPECT_FALSE(a.p->FlushCtl(std::chrono::milliseconds(5000)));  // at once: nothing open
  struct Case {
    const char* what;
    Error got;
    const Error& want;
  };
  const Case cases[] = {
      {"ctl", a.p->SendCtl("{}"), peer::kErrNotOpen},
      {"board", a.p->SendBoard(AsBytes("x")), peer::kErrNotOpen},
      {"aware", a.p->SendAware("{}"), peer::kErrNotOpen},
      {"file", a.p->SendFile(AsBytes("x")), peer::kErrNotOpen},
      {"file list", a.p->SendFile(std::vector<Bytes>{Bytes(1, 'x')}), peer::kErrNotOpen},
      {"video track", a.p->WriteVideo("tahta", AsBytes("x"), std::chrono::milliseconds(40)), peer::kErrNoVideo},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.got.Is(c.want)) << c.what << ": " << c.got.Text();
  EXPECT_FALSE(a.p->WriteAudio(AsBytes("opus")));  // queued until the stream runs
  EXPECT_FALSE(a.p->SelectedPair());
  EXPECT_FALSE(a.p->Close());
  EXPECT_FALSE(a.p->Close());  // twice is fine
  EXPECT_TRUE(a.p->SendCtl("{}").Is(peer::kErrNotOpen));
  EXPECT_TRUE(a.p->WriteAudio(AsBytes("opus")).Is(peer::kErrClosed));
  EXPECT_TRUE(a.p->Offer().error().Is(peer::kErrClosed));
}

TEST(PeerLocal, WrongDescriptionTypesAreRefused) {
  auto a = Local::Make(true);
  auto b = Local::Make(false);
  auto offer = a.p->Offer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(b.p->Accept(*offer));                       // an offer is no answer
  EXPECT_FALSE(b.p->Answer({"offer", "v=0\r\ngarbage"}));  // unparsable
}

TEST(PeerLocal, HandlersMayCloseAndDestroyTheirPeer) {
  auto a = Local::Make(true);
  auto b = Local::Make(false);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The answerer closes and destroys itself from inside its own handler, on
  // the stack's thread.
  peer::Peer* raw = b.p.get();
  std::unique_ptr<peer::Peer> owned = std::move(b.p);
  raw->SetOnOpen([&](std::string_view label) {
    if (label != "control") return;
    owned->Close();
    owned.reset();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  auto offer = a.p->Offer();
  ASSERT_TRUE(offer);
  auto answer = raw->Answer(*offer);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(a.p->Accept(*answer));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return done; }));
  lk.unlock();
  // The offerer sees its far side go away; closing it does not hang either.
  EXPECT_FALSE(a.p->Close());
}

}  // namespace
}  // namespace kivora::peertest
