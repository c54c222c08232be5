// Files and board pictures between whole Cores in separate processes, through
// our relay and real WebRTC connections.
#include <fstream>
#include <random>

#include "app/lesson.h"
#include "filexfer/filexfer.h"

namespace kivora::app {
namespace {

constexpr auto kFileWait = 180s;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LessonFiles : public Lesson {
 protected:
  // A file of `size` random bytes in the test's folder.
  std::filesystem::path MakeFile(const std::string& name, size_t size) {
    auto p = tmp_.path() / name;
    std::mt19937_64 rng(size);
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  // The offer ID that `m` was shown from `from`, waiting for the n-th offer.
  static std::string OfferID(Member& m, const std::string& from, size_t n = 1) {
    for (int i = 0; i < 600; ++i) {
      size_t seen = 0;
      for (const auto& l : m->All("offer ")) {
        auto w = netsynctest::Split(l.text);
        if (w.size() >= 6 && w[2] == from && ++seen == n) return w[1];
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  // The file statuses `m` published for one offer and peer, in order.
  static std::vector<std::vector<std::string>> Statuses(Member& m, const std::string& id, const std::string& peer) {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : m->All("file " + id + " " + peer + " ")) out.push_back(netsynctest::Split(l.text));
    return out;
  }
  // The saved path of a "saved" status (it may hold blanks).
  static std::filesystem::path PathOf(const std::vector<std::string>& s) {
    std::string p;
    for (size_t i = 8; i + 1 < s.size(); ++i) p += (i > 8 ? " " : "") + s[i];
    return p;
  }
  static std::vector<std::string> Final(Member& m, const std::string& id, const std::string& peer,
                                        const std::string& state) {
    for (int i = 0; i < 1800; ++i) {
      for (const auto& s : Statuses(m, id, peer))
        if (s.size() >= 5 && (s[4] == state || s[4] == "failed")) return s;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
};

TEST_F(LessonFiles, FiftyMebibytesToTwoLearnersAndBack) {
  Member& h = Start("host");
  Host(h);
  Member& a = Start("ali");
  Member& b = Start("berk");
  ASSERT_TRUE(Join(h, a));
  ASSERT_TRUE(Join(h, b));
  const auto big = MakeFile("ders-notlari.pdf", 50u << 20);

  h->Send("send " + big.string() + " " + a.id + " " + b.id);
  std::string id = OfferID(a, h.id);
  ASSERT_FALSE(id.empty()) << a->Dump();
  ASSERT_EQ(OfferID(b, h.id), id);
  auto offer = a->Words("offer " + id, kWait);
  ASSERT_EQ(offer.size(), 6u);
  EXPECT_EQ(offer[3], std::to_string(50u << 20));
  EXPECT_EQ(offer[4], "0");
  EXPECT_EQ(offer[5], "ders-notlari.pdf");
  a->Send("cmd ui.file.accept " + id);
  b->Send("cmd ui.file.accept " + id);
  for (Member* m : {&a, &b}) {
    auto s = Final(*m, id, h.id, "saved");
    ASSERT_EQ(s.size(), 10u) << (*m)->Dump();
    ASSERT_EQ(s[4], "saved") << (*m)->Dump();
    const std::filesystem::path saved = s[8];
    EXPECT_EQ(saved, m->dir / "downloads" / "ders-notlari.pdf");
    EXPECT_TRUE(Slurp(saved) == Slurp(big)) << "the saved file differs";
    // Progress came in between, at most one event per 200 ms or so.
    auto all = Statuses(*m, id, h.id);
    size_t receiving = 0;
    for (const auto& st : all) receiving += st.size() > 4 && st[4] == "receiving";
    EXPECT_GE(receiving, 2u);
  }
  for (Member* m : {&a, &b}) {
    auto s = Final(h, id, m->id, "sent");
    ASSERT_GE(s.size(), 7u) << h->Dump();
    EXPECT_EQ(s[4], "sent");
    EXPECT_EQ(s[5], std::to_string(50u << 20));
  }

  // A learner's file goes to the host, whoever it names.
  const auto small = MakeFile("odev.txt", 100000);
  a->Send("send " + small.string() + " " + b.id);
  std::string back = OfferID(h, a.id);
  ASSERT_FALSE(back.empty()) << h->Dump();
  h->Send("cmd ui.file.accept " + back);
  auto s = Final(h, back, a.id, "saved");
  ASSERT_EQ(s.size(), 10u) << h->Dump();
  EXPECT_EQ(s[4], "saved");
  EXPECT_TRUE(Slurp(s[8]) == Slurp(small));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b->Count("offer " + back), 0u);
  // A second file of the same name is kept beside the first, never over it.
  a->Send("send " + small.string());
  std::string again = OfferID(h, a.id, 2);
  ASSERT_FALSE(again.empty());
  h->Send("cmd ui.file.accept " + again);
  auto s2 = Final(h, again, a.id, "saved");
  ASSERT_GE(s2.size(), 10u) << h->Dump();
  EXPECT_EQ(s2[4], "saved");
  EXPECT_NE(PathOf(s2), PathOf(s));
  EXPECT_EQ(PathOf(s2).parent_path(), PathOf(s).parent_path());
  EXPECT_TRUE(Slurp(PathOf(s)) == Slurp(small));
  EXPECT_TRUE(Slurp(PathOf(s2)) == Slurp(small));
}

TEST_F(LessonFiles, DeclinedOffersAndTheLimitOfFour) {
  Member& h = Start("host");
  Host(h);
  Member& a = Start("ali");
  ASSERT_TRUE(Join(h, a));
  const auto f = MakeFile("kurulum.sh", 5000);
  h->Send("send " + f.string() + " " + a.id);
  std::string id = OfferID(a, h.id);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(a->WaitContaining("offer " + id + " " + h.id + " 5000 1 kurulum.sh", kWait)) << "a script is risky";
  a->Send("cmd ui.file.reject " + id);
  auto s = Final(h, id, a.id, "rejected");
  ASSERT_GE(s.size(), 5u) << h->Dump();
  EXPECT_EQ(s[4], "rejected");

  // Four offers wait for an answer; the fifth is refused at once.
  for (int i = 0; i < 4; ++i) h->Send("send " + f.string() + " " + a.id);
  ASSERT_FALSE(OfferID(a, h.id, 5).empty()) << a->Dump();
  h->Send("send " + f.string() + " " + a.id);
  EXPECT_TRUE(h->WaitContaining(" failed 0 0 files.busy ", kWait)) << h->Dump();
  // Nobody left to send to: nothing happens at all.
  const size_t before = h->Count("file ");
  h->Send("send " + f.string() + " someone-who-left");
  h->Send("send " + f.string());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h->Count("file "), before);
}

// A learner whose program answers one offer several times (a modified program
// could) gets the file once, and a decline after the accept changes nothing.
TEST_F(LessonFiles, ARepeatedAnswerStreamsTheFileOnce) {
  Member& h = Start("host");
  Host(h);
  // A bare room session as the learner, so that it can write any control message.
  Proc rogue({"session", "--relay", relayURL_, "--name", "rogue"}, {}, tmp_.path() / "rogue.err");
  auto me = rogue.Words("me ", kWait);
  ASSERT_EQ(me.size(), 2u) << rogue.Dump();
  rogue.Send("join " + Invite(h));
  ASSERT_FALSE(rogue.Words("joined ", kJoinWait).empty()) << rogue.Dump();
  ASSERT_TRUE(h->Wait("peer " + me[1] + " 1", kWait)) << h->Dump();

  constexpr size_t kSize = 100000;
  h->Send("send " + MakeFile("notlar.txt", kSize).string() + " " + me[1]);
  std::string id;
  for (int i = 0; i < 300 && id.empty(); ++i) {
    for (const auto& l : h->All("file ")) {
      auto w = netsynctest::Split(l.text);
      if (w.size() >= 5 && w[2] == me[1] && w[4] == "offered") id = w[1];
    }
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << h->Dump();
  const std::string accept = "ctl " + h.id + " file.accept {\"id\":\"" + id + "\",\"accept\":true}";
  rogue.Send(accept);
  rogue.Send(accept);
  rogue.Send("ctl " + h.id + " file.accept {\"id\":\"" + id + "\",\"accept\":false}");

  auto s = Final(h, id, me[1], "sent");
  ASSERT_GE(s.size(), 5u) << h->Dump();
  EXPECT_EQ(s[4], "sent");
  // Every frame carries [2][n][ID][offset] before its chunk; the last one is
  // short, and the session agent prints a line for it with the bytes so far.
  const size_t frames = (kSize + filexfer::kChunkSize - 1) / filexfer::kChunkSize;
  const std::string whole = std::to_string(kSize + frames * (2 + id.size() + 8));
  auto got = rogue.Words("file " + h.id + " ", kWait);
  ASSERT_EQ(got.size(), 4u) << rogue.Dump();
  EXPECT_EQ(got[2], whole);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rogue.Count("file " + h.id + " "), 1u) << rogue.Dump();
  size_t sent = 0, rejected = 0;
  for (const auto& st : Statuses(h, id, me[1])) {
    sent += st.size() > 4 && st[4] == "sent";
    rejected += st.size() > 4 && st[4] == "rejected";
  }
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(rejected, 0u);
}

TEST_F(LessonFiles, PicturesReachTheHostLateJoinersAndSurviveARestart) {
  Member* h = &Start("host");
  Host(*h);
  Member& a = Start("ali");
  ASSERT_TRUE(Join(*h, a));
  a->Send("picture pic-1.png 640 480");
  auto placed = a->Words("placed pic-1.png", kWait);
  ASSERT_EQ(placed.size(), 3u);
  const std::string sum = placed[2];

  // The host has it as soon as it is asked for it (it came with the placing).
  bool got = false;
  for (int i = 0; i < 100 && !got; ++i) {
    (*h)->Send("cmd ui.media.want pic-1.png");
    got = (*h)->Wait("media pic-1.png", 300ms).has_value();
  }
  ASSERT_TRUE(got) << (*h)->Dump();
  EXPECT_TRUE((*h)->WaitContaining("media pic-1.png 640 480 " + sum, kWait));

  // A late joiner asks and gets it from the host.
  Member& b = Start("berk");
  ASSERT_TRUE(Join(*h, b));
  b->Send("cmd ui.media.want pic-1.png");
  EXPECT_TRUE(b->WaitContaining("media pic-1.png 640 480 " + sum, kWait)) << b->Dump();
  // A picture nobody placed yet waits at the host until it arrives.
  b->Send("cmd ui.media.want pic-2.png");
  std::this_thread::sleep_for(1s);
  a->Send("picture pic-2.png 32 32");
  EXPECT_TRUE(b->WaitContaining("media pic-2.png 32 32 ", kWait)) << b->Dump();
  // Bad references are refused everywhere.
  b->Send("cmd ui.media.want Pic/../x");
  a->Send("picture wide.png 8193 1");
  EXPECT_TRUE(a->WaitContaining("resim kodlanamadı", kWait));

  // The host's store keeps the picture for the next start of the room.
  (*h)->Send("cmd ui.lesson.end");
  ASSERT_TRUE(a->Wait("net ended", kWait));
  members_.clear();
  h = &Start("host");
  (*h)->Send("cmd ui.lesson.start " + room_ + " lecture");
  ASSERT_TRUE((*h)->Wait("net waiting", kWait));
  (*h)->Send("cmd ui.media.want pic-1.png");
  EXPECT_TRUE((*h)->WaitContaining("media pic-1.png 640 480 " + sum, kWait)) << (*h)->Dump();
}

}  // namespace
}  // namespace kivora::app
