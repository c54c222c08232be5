/*
 * Drives Receiver, made by NewReceiver from an offer and a target folder, through whole and broken
 * transfers and checks what ends up on disk. While chunks arrive only a hidden .kivora-*.part file
 * exists; the finishing chunk, once the SHA-256 matches, moves it to the cleaned name or the first
 * free "name (n).ext". Any fault ends the receiver for good and removes its temporary file, as
 * does destroying an unfinished one. Send and Feed stand in for the sender and the file channel.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "filexfer/filexfer.h"
#include "testutil.h"

namespace kivora::filexfer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A fixed seed gives the same bytes on every run; each 32-bit draw is cut to its low byte.
Bytes RandomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Lists direct entries by name, links and folders included, so stray temporary files show.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Sent {
  Offer offer;
  std::vector<Bytes> frames;
};

// Every offer here uses the id t1, and the frames come in order and cover the data exactly.
Sent Send(std::string_view name, const Bytes& data) {
  auto offer = NewOffer("t1", name, data);
  EXPECT_TRUE(offer.ok());
  auto frames = Frames(offer->ID, data);
  EXPECT_TRUE(frames.ok());
  return {*offer, *frames};
}

// Feeds frames as the file channel would; returns the last result.
Result<Receiver::Written> Feed(Receiver& rx, const std::vector<Bytes>& frames) {
  // Starting from a default Written, an empty frame list returns a success that is not finished.
  Result<Receiver::Written> last = Receiver::Written{};
  for (const auto& f : frames) {
    auto p = ParseFrame(f);
    EXPECT_TRUE(p.ok());
    last = rx.Write(p->Offset, p->Chunk);
    // Stops at the first error or the finishing chunk, leaving later frames unsent.
    if (!last.ok() || last->Finished) break;
  }
  return last;
}

TEST(Receiver, SavesAVerifiedFileUnderItsName) {
  TempDir tmp;
  // Two folder levels are missing; NewReceiver must create them.
  const fs::path dir = tmp.path() / "Downloads" / "kivora";  // made with its parents
  const Bytes data = RandomData(3 * kChunkSize + 100, 1);
  Sent s = Send("rapor.pdf", data);
  auto rx = NewReceiver(s.offer, dir);
  ASSERT_TRUE(rx.ok()) << rx.error().Text();

  for (size_t k = 0; k < s.frames.size(); ++k) {
    // While bytes arrive only a hidden temporary file exists.
    auto names = Entries(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.begin()->starts_with(".kivora-") && names.begin()->ends_with(".part")) << *names.begin();
    // Got counts accepted bytes, kChunkSize per full frame, and reaches data.size() only after the
    // last one.
    EXPECT_EQ(rx->Got(), static_cast<int64_t>(std::min(k * kChunkSize, data.size())));

    auto p = ParseFrame(s.frames[k]);
    auto w = rx->Write(p->Offset, p->Chunk);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    // Of the four frames for 3 * kChunkSize + 100 bytes, only the last finishes and sets Path.
    EXPECT_EQ(w->Finished, k + 1 == s.frames.size());
    if (w->Finished) {
      EXPECT_EQ(w->Path, dir / "rapor.pdf");
    }
  }
  EXPECT_EQ(rx->Got(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(Entries(dir), std::set<std::string>{"rapor.pdf"});
  EXPECT_EQ(ReadFile(dir / "rapor.pdf"), std::string(data.begin(), data.end()));

  // The transfer is over: a late chunk is refused and the saved file stays.
  EXPECT_TRUE(rx->Write(rx->Got(), AsBytes("x")).error().Is(kErrOrder));
  rx->Abort();
  EXPECT_TRUE(fs::exists(dir / "rapor.pdf"));
}

TEST(Receiver, AnyFaultAbortsAndLeavesNothing) {
  const Bytes data = RandomData(4 * kChunkSize + 10, 2);
  using Frames = std::vector<Bytes>;
  struct Case {
    const char* what;
    std::function<void(Offer&, Frames&)> change;
    Error err;
    // 4 * kChunkSize + 10 bytes make five frames, so a fault seen on the last frame or at the
    // digest check leaves four accepted.
    size_t writes_before;  // chunks accepted before the fault shows
  };
  // An order fault shows at the first frame whose offset is not Got: a repeated frame 1 sits at
  // kChunkSize where 2 * kChunkSize is expected. Flipped bytes or a wrong digest pass every write
  // and fail only at the end; the upper-case digest fails although Valid accepts it, so the
  // comparison is exact text.
  const Case cases[] = {
      {"repeated chunk", [](Offer&, Frames& f) { f.insert(f.begin() + 2, f[1]); }, kErrOrder, 2},
      {"skipped chunk", [](Offer&, Frames& f) { f.erase(f.begin() + 1); }, kErrOrder, 1},
      {"swapped chunks", [](Offer&, Frames& f) { std::swap(f[2], f[3]); }, kErrOrder, 2},
      {"first chunk missing", [](Offer&, Frames& f) { f.erase(f.begin()); }, kErrOrder, 0},
      {"last chunk overshoots", [](Offer&, Frames& f) { f.back().push_back(0); }, kErrTooBig, 4},
      {"smaller offer than file", [](Offer& o, Frames&) { o.Size -= 1; }, kErrTooBig, 4},
      {"one byte flipped", [](Offer&, Frames& f) { f[2].back() ^= 1; }, kErrCorrupt, 4},
      {"digest in upper case", [](Offer& o, Frames&) {
         std::transform(o.SHA256.begin(), o.SHA256.end(), o.SHA256.begin(), ::toupper);
       }, kErrCorrupt, 4},
      {"digest of other data", [](Offer& o, Frames&) { o.SHA256 = NewOffer("x", "x", AsBytes("x"))->SHA256; },
       kErrCorrupt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Sent s = Send("a.bin", data);
    c.change(s.offer, s.frames);
    auto rx = NewReceiver(s.offer, tmp.path());
    ASSERT_TRUE(rx.ok());
    size_t accepted = 0;
    Error err;
    for (const auto& f : s.frames) {
      auto p = ParseFrame(f);
      auto w = rx->Write(p->Offset, p->Chunk);
      if (!w.ok()) {
        err = w.error();
        break;
      }
      ASSERT_FALSE(w->Finished);
      ++accepted;
    }
    EXPECT_TRUE(err.Is(c.err)) << err.Text();
    EXPECT_EQ(accepted, c.writes_before);
    // Its temporary file is removed and no final name was made.
    EXPECT_TRUE(Entries(tmp.path()).empty()) << "no temporary and no final file";
    // Aborted for good: the rest of the stream is refused, and aborting again is harmless.
    EXPECT_TRUE(rx->Write(rx->Got(), s.frames.back()).error().Is(kErrOrder));
    rx->Abort();
  }
}

TEST(Receiver, NeverReplacesWhatIsInTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path outside = tmp.path() / "outside.txt";
  WriteFile(dir / "a.txt", "first");
  WriteFile(dir / "a (1).txt", "second");
  // Two files, a directory and a dangling link all count as taken names; a (2).txt stays free
  // until the first transfer is under way.
  fs::create_directory(dir / "a (3).txt");
  fs::create_symlink(outside, dir / "a (4).txt");  // dangling, pointing elsewhere

  std::vector<fs::path> saved;
  for (int i = 0; i < 4; ++i) {
    const Bytes data = RandomData(kChunkSize * 2, 10 + i);
    Sent s = Send("a.txt", data);
    auto rx = NewReceiver(s.offer, dir);
    ASSERT_TRUE(rx.ok());
    if (i == 0) {
      // A file that appears under the next free name while bytes arrive is kept too.
      ASSERT_TRUE(rx->Write(0, ParseFrame(s.frames[0])->Chunk).ok());
      WriteFile(dir / "a (2).txt", "third");
      s.frames.erase(s.frames.begin());
    }
    auto w = Feed(*rx, s.frames);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_TRUE(w->Finished);
    EXPECT_EQ(ReadFile(w->Path), std::string(data.begin(), data.end()));
    saved.push_back(w->Path);
  }
  // With a and a (1) to a (4) taken, the four transfers land on a (5) to a (8) in turn.
  EXPECT_EQ(saved, (std::vector<fs::path>{dir / "a (5).txt", dir / "a (6).txt", dir / "a (7).txt",
                                          dir / "a (8).txt"}));
  EXPECT_EQ(ReadFile(dir / "a.txt"), "first");
  EXPECT_EQ(ReadFile(dir / "a (1).txt"), "second");
  EXPECT_EQ(ReadFile(dir / "a (2).txt"), "third");
  EXPECT_TRUE(fs::is_directory(dir / "a (3).txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "a (4).txt"));
  // Had the link been followed, outside.txt would now exist holding the saved bytes.
  EXPECT_FALSE(fs::exists(outside)) << "a link in the folder is never followed";
}

TEST(Receiver, GivesUpAfterAThousandTakenNames) {
  TempDir tmp;
  WriteFile(tmp.path() / "x.bin", "");
  // x.bin and x (1).bin through x (kNameAttempts - 1).bin take every candidate name.
  for (int i = 1; i < kNameAttempts; ++i) WriteFile(tmp.path() / ("x (" + std::to_string(i) + ").bin"), "");
  const Bytes data = RandomData(100, 3);
  Sent s = Send("x.bin", data);
  auto rx = NewReceiver(s.offer, tmp.path());
  ASSERT_TRUE(rx.ok());
  auto w = Feed(*rx, s.frames);
  EXPECT_TRUE(w.error().Is(kErrNoName)) << w.error().Text();
  // Only the kNameAttempts prepared files remain, so the kErrNoName failure removed the temporary
  // file.
  EXPECT_EQ(Entries(tmp.path()).size(), static_cast<size_t>(kNameAttempts)) << "the temporary file is gone";

  // One free slot more and it lands there.
  fs::remove(tmp.path() / "x (999).bin");
  auto rx2 = NewReceiver(s.offer, tmp.path());
  auto w2 = Feed(*rx2, s.frames);
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2->Path, tmp.path() / "x (999).bin");
}

TEST(Receiver, PeerNamesStayInsideTheFolder) {
  struct Case {
    std::string name;
    std::string saved;
  };
  std::string cjk;
  for (int i = 0; i < 116; ++i) cjk += "界";  // 3 bytes each: 348 bytes
  // The long name is 116 + 4 = 120 characters but 348 + 4 bytes; the expected cut keeps 83
  // characters, 249 bytes, plus .txt for 253, while one character more would make 256.
  const Case cases[] = {
      {"..\\..\\evil.exe", "evil.exe"},
      {"../../../etc/cron.d/job", "job"},
      {"/tmp/x", "x"},
      {"nul.txt", "_nul.txt"},
      {" .bashrc", "bashrc"},
      // A name within 120 characters but beyond one directory entry is shortened, extension kept.
      {cjk + ".txt", cjk.substr(0, 83 * 3) + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "in";
    Sent s = Send("placeholder", RandomData(10, 4));
    // The digest covers only the data, so replacing the name still verifies while the receiver
    // must clean it itself.
    s.offer.Name = c.name;  // as a hostile sender would write it, uncleaned
    auto rx = NewReceiver(s.offer, dir);
    ASSERT_TRUE(rx.ok());
    auto w = Feed(*rx, s.frames);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_EQ(w->Path, dir / c.saved);
    EXPECT_EQ(Entries(dir), std::set<std::string>{c.saved});
    // Only the in folder sits in the parent, so no path in the name reached above it.
    EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{"in"});
  }
}

TEST(Receiver, RefusesWhatCannotStart) {
  TempDir tmp;
  Sent s = Send("a.txt", RandomData(10, 5));
  Offer bad = s.offer;
  bad.Name = "..";
  // A name that cleans to nothing or an invalid id is refused up front with kErrBadFrame.
  EXPECT_TRUE(NewReceiver(bad, tmp.path()).error().Is(kErrBadFrame));
  bad = s.offer;
  bad.ID = "UPPER";
  EXPECT_TRUE(NewReceiver(bad, tmp.path()).error().Is(kErrBadFrame));

  WriteFile(tmp.path() / "file", "x");
  // No folder can be made under a regular file; the error carries the filexfer: prefix and nothing
  // is left behind.
  auto under_file = NewReceiver(s.offer, tmp.path() / "file" / "sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_TRUE(under_file.error().Text().starts_with("filexfer: ")) << under_file.error().Text();
  EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{"file"});

  // Root ignores the missing write bit on ro, so the check runs only for other users.
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(tmp.path() / "ro");
    fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto ro = NewReceiver(s.offer, tmp.path() / "ro");
    ASSERT_FALSE(ro.ok());
    EXPECT_TRUE(ro.error().Text().starts_with("filexfer: "));
  }
}

TEST(Receiver, AnUnfinishedReceiverTakesItsTemporaryFileWithIt) {
  TempDir tmp;
  Sent s = Send("a.txt", RandomData(2 * kChunkSize, 6));
  {
    auto rx = NewReceiver(s.offer, tmp.path());
    ASSERT_TRUE(rx.ok());
    ASSERT_TRUE(rx->Write(0, ParseFrame(s.frames[0])->Chunk).ok());
    // The temporary file and byte count move to moved; the moved-from rx refuses writes with
    // kErrOrder and its Abort removes nothing.
    Receiver moved = std::move(*rx);
    EXPECT_EQ(moved.Got(), static_cast<int64_t>(kChunkSize));
    EXPECT_EQ(Entries(tmp.path()).size(), 1u);
    EXPECT_TRUE(rx->Write(kChunkSize, ParseFrame(s.frames[1])->Chunk).error().Is(kErrOrder));
    rx->Abort();  // the moved-from shell owns nothing
    EXPECT_EQ(Entries(tmp.path()).size(), 1u);
  }
  // Leaving the scope destroys the unfinished moved receiver, which removes its temporary file.
  EXPECT_TRUE(Entries(tmp.path()).empty());

  // Two transfers of the same name at once each get their own temporary file.
  auto r1 = NewReceiver(s.offer, tmp.path());
  auto r2 = NewReceiver(s.offer, tmp.path());
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(Entries(tmp.path()).size(), 2u);
  ASSERT_TRUE(Feed(*r1, s.frames)->Finished);
  ASSERT_TRUE(Feed(*r2, s.frames)->Finished);
  EXPECT_EQ(Entries(tmp.path()), (std::set<std::string>{"a.txt", "a (1).txt"}));
}

}  // namespace
}  // namespace kivora::filexfer
