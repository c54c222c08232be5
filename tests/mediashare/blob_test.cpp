/*
 * Checks the blob transfer layer: Frames splits a byte blob into frames that each carry a
 * reference, the blob's total size and the chunk's offset, and an Assembler rebuilds blobs from
 * those frames. The tests drive both ends and also build raw frames by hand with Frame, to reach
 * header values Frames never emits. InProgress shows when a partial blob is kept or dropped. The
 * last test moves a FakeClock between Add calls to show when an unfinished blob goes stale and
 * frees its slot.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "mediashare/mediashare.h"

namespace kivora::mediashare {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes counting up from first and wrapping after 255, so a misplaced chunk changes the
// reassembled blob: Numbers(3, 254) gives 254, 255, 0.
Bytes Numbers(size_t n, uint8_t first = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// Builds one frame by hand from a kind byte, a reference length byte, the reference, and total and
// offset as big-endian 32-bit values, followed by len filler bytes of 0x5A. Nothing is checked
// here, so tests can write frames that Frames would never produce.
Bytes Frame(std::string_view ref, uint32_t total, uint32_t offset, size_t len, uint8_t kind = kFrameKind) {
  Bytes f{kind, static_cast<uint8_t>(ref.size())};
  f.insert(f.end(), ref.begin(), ref.end());
  for (uint32_t v : {total, offset}) {
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(v >> shift));
  }
  f.insert(f.end(), len, 0x5A);
  return f;
}

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now{};
  // The returned clock captures this, so the FakeClock must outlive every Assembler built with it;
  // changing now changes what that Assembler sees on later calls.
  Assembler::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Blob, ReferenceRule) {
  // References up to 64 characters made of lower-case letters, digits and the characters -, ., :
  // and _ pass.
  for (std::string ok : std::vector<std::string>{"a", "img-1.png", "room:page_2", "0123456789", std::string(64, 'z')}) {
    EXPECT_TRUE(ValidRef(ok)) << ok;
  }
  // Refused: empty, upper-case, a slash, a space, a backslash, a non-ASCII letter and 65
  // characters; Frames also refuses to frame under such a reference, with kErrBadChunk.
  for (std::string bad : std::vector<std::string>{"", "Img", "a/b", "a b", "ı", "a\\b", std::string(65, 'z')}) {
    EXPECT_FALSE(ValidRef(bad)) << bad;
    EXPECT_TRUE(Frames(bad, Numbers(1)).error().Is(kErrBadChunk));
  }
}

TEST(Blob, FramesReassemble) {
  struct Case {
    size_t size;
    size_t frames;
  };
  // The frame count is size divided by kChunkSize, rounded up: kChunkSize + 1 bytes need 2 frames
  // and 10 * kChunkSize + 5 bytes need 11.
  for (const Case& c : {Case{1, 1}, Case{kChunkSize, 1}, Case{kChunkSize + 1, 2}, Case{10 * kChunkSize + 5, 11}}) {
    SCOPED_TRACE(c.size);
    Bytes data = Numbers(c.size);
    auto frames = Frames("pic", data);
    ASSERT_TRUE(frames.ok());
    ASSERT_EQ(frames->size(), c.frames);
    Assembler a;
    for (size_t k = 0; k < frames->size(); ++k) {
      auto r = a.Add((*frames)[k]);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Ref, "pic");
      // Only the last frame reports Complete, and Blob is compared only then.
      EXPECT_EQ(r->Complete, k + 1 == frames->size());
      if (r->Complete) {
        EXPECT_EQ(r->Blob, data);
      }
    }
    EXPECT_EQ(a.InProgress(), 0u);
  }
  auto two = Frames("p", Numbers(kChunkSize + 1));
  // The second frame of a kChunkSize + 1 byte blob is kind 1, reference length 1, 'p', total
  // 0x00004001, offset 0x00004000, then the one remaining byte. Because total equals kChunkSize +
  // 1, kChunkSize here is 0x4000, that is 16384.
  const Bytes second = {1, 1, 'p', 0, 0, 0x40, 0x01, 0, 0, 0x40, 0, Numbers(kChunkSize + 1).back()};
  EXPECT_EQ((*two)[1], second);

  // An empty blob is refused with kErrTooBig, as is one byte over kMaxBlob, while exactly kMaxBlob
  // is framed.
  EXPECT_TRUE(Frames("p", {}).error().Is(kErrTooBig));
  EXPECT_TRUE(Frames("p", Bytes(kMaxBlob + 1)).error().Is(kErrTooBig));
  EXPECT_TRUE(Frames("p", Bytes(kMaxBlob)).ok());
}

TEST(Blob, InterleavedBlobsFromSeveralSenders) {
  Bytes x = Numbers(3 * kChunkSize, 1), y = Numbers(2 * kChunkSize + 9, 50);
  auto fx = *Frames("x", x);
  auto fy = *Frames("y", y);
  Assembler a;
  // Blobs under different references assemble independently, and y completes before x even though
  // x started first.
  EXPECT_FALSE(a.Add(fx[0])->Complete);
  EXPECT_FALSE(a.Add(fy[0])->Complete);
  EXPECT_FALSE(a.Add(fx[1])->Complete);
  EXPECT_FALSE(a.Add(fy[1])->Complete);
  EXPECT_EQ(a.InProgress(), 2u);
  auto ry = a.Add(fy[2]);
  ASSERT_TRUE(ry->Complete);
  EXPECT_EQ(ry->Blob, y);
  auto rx = a.Add(fx[2]);
  ASSERT_TRUE(rx->Complete);
  EXPECT_EQ(rx->Blob, x);
}

TEST(Blob, MalformedFramesAreRefused) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  // "chunk beyond the total" fails because offset 5 plus 6 bytes ends at 11, past total 10.
  // "offset near 2^32" must also be refused, although 0xFFFFFFFF + 2 wraps to 1 in 32-bit
  // arithmetic.
  const Case cases[] = {
      {"empty", {}},
      {"two bytes", {1, 0}},
      {"file transfer kind", Frame("a", 1, 0, 1, 2)},
      {"empty reference", Frame("", 1, 0, 1)},
      {"upper-case reference", Frame("A", 1, 0, 1)},
      {"no data byte", Frame("a", 1, 0, 0)},
      {"header cut short", Bytes{1, 1, 'a', 0, 0, 0, 1}},
      {"total 0", Frame("a", 0, 0, 1)},
      {"total over 32 MiB", Frame("a", kMaxBlob + 1, 0, 1)},
      {"chunk beyond the total", Frame("a", 10, 5, 6)},
      {"offset near 2^32", Frame("a", kMaxBlob, 0xFFFFFFFF, 2)},
  };
  Assembler a;
  // Every refused frame also leaves nothing in progress.
  for (const auto& c : cases) EXPECT_TRUE(a.Add(c.frame).error().Is(kErrBadChunk)) << c.what;
  EXPECT_EQ(a.InProgress(), 0u);
}

TEST(Blob, ChunksOutOfPlaceDropTheBlob) {
  const uint32_t total = 4 * kChunkSize;
  struct Case {
    const char* what;
    Bytes bad;
  };
  const Case cases[] = {
      {"skipped chunk", Frame("r", total, 3 * kChunkSize, kChunkSize)},
      {"repeated chunk", Frame("r", total, kChunkSize, kChunkSize)},
      {"other total", Frame("r", total + 1, 2 * kChunkSize, kChunkSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Assembler a;
    // After chunks 0 and 1 of a four-chunk blob, the only acceptable next frame starts at 2 *
    // kChunkSize with the same total. A gap, a repeat or a changed total drops the whole blob.
    ASSERT_TRUE(a.Add(Frame("r", total, 0, kChunkSize)).ok());
    ASSERT_TRUE(a.Add(Frame("r", total, kChunkSize, kChunkSize)).ok());
    EXPECT_TRUE(a.Add(c.bad).error().Is(kErrBadChunk));
    EXPECT_EQ(a.InProgress(), 0u);
    // The blob is gone: even its correct next chunk no longer fits.
    EXPECT_TRUE(a.Add(Frame("r", total, 2 * kChunkSize, kChunkSize)).error().Is(kErrBadChunk));
  }
  Assembler a;
  // A chunk at a non-zero offset is refused when no blob under that reference has been started.
  EXPECT_TRUE(a.Add(Frame("r", total, kChunkSize, kChunkSize)).error().Is(kErrBadChunk)) << "no first chunk";
}

TEST(Blob, OffsetZeroRestartsABlob) {
  Bytes old_data = Numbers(2 * kChunkSize, 1), new_data = Numbers(2 * kChunkSize, 99);
  auto old_frames = *Frames("r", old_data);
  auto new_frames = *Frames("r", new_data);
  Assembler a;
  ASSERT_TRUE(a.Add(old_frames[0]).ok());
  // A second offset-0 frame under the same reference replaces the half-built blob instead of
  // opening another one.
  ASSERT_TRUE(a.Add(new_frames[0]).ok());
  EXPECT_EQ(a.InProgress(), 1u);
  auto done = a.Add(new_frames[1]);
  ASSERT_TRUE(done.ok() && done->Complete);
  EXPECT_EQ(done->Blob, new_data) << "nothing of the first attempt is left in the blob";
}

TEST(Blob, AtMostSixtyFourInProgressUntilTheyGoStale) {
  FakeClock clock;
  Assembler a(clock.fn());
  const uint32_t total = 3 * kChunkSize;
  for (int i = 0; i < 64; ++i) {  // b<i> starts at i seconds
    ASSERT_TRUE(a.Add(Frame("b" + std::to_string(i), total, 0, kChunkSize)).ok());
    clock.now += std::chrono::seconds(1);
  }
  // After the loop the clock reads 64 s and 64 blobs are open. A new reference is therefore
  // refused with kErrTooBig, because none of the open blobs is stale yet.
  EXPECT_TRUE(a.Add(Frame("new", total, 0, kChunkSize)).error().Is(kErrTooBig));
  EXPECT_TRUE(a.Add(Frame("small", 1, 0, 1)).error().Is(kErrTooBig)) << "even a one-chunk blob waits for room";

  // A restart takes the place of its own earlier attempt.
  auto restarted = a.Add(Frame("b5", total, 0, kChunkSize));
  ASSERT_TRUE(restarted.ok()) << restarted.error().Text();
  EXPECT_EQ(a.InProgress(), 64u);

  // At 120 s without a chunk b0 is still alive; beyond that it makes room.
  clock.now = Clock::time_point{} + std::chrono::seconds(120);
  // b0 was last touched at 0 s, so at 120 s its age is exactly 120 s and it keeps its slot. At 121
  // s it is the only blob past the limit, because b1, touched at 1 s, is exactly 120 s old.
  EXPECT_TRUE(a.Add(Frame("new", total, 0, kChunkSize)).error().Is(kErrTooBig));
  clock.now += std::chrono::seconds(1);
  ASSERT_TRUE(a.Add(Frame("new", total, 0, kChunkSize)).ok());
  EXPECT_EQ(a.InProgress(), 64u);
  EXPECT_TRUE(a.Add(Frame("b0", total, kChunkSize, kChunkSize)).error().Is(kErrBadChunk)) << "b0 was dropped";

  // A chunk keeps its blob fresh: b1 gets one now and outlives b2.
  ASSERT_TRUE(a.Add(Frame("b1", total, kChunkSize, kChunkSize)).ok());
  // b1 was refreshed at 121 s. At 123 s, b2 (last touched at 2 s) is 121 s old and is the only
  // stale blob, since b3 is exactly 120 s old, so other takes b2's slot.
  clock.now += std::chrono::seconds(2);
  ASSERT_TRUE(a.Add(Frame("other", total, 0, kChunkSize)).ok());
  EXPECT_TRUE(a.Add(Frame("b2", total, kChunkSize, kChunkSize)).error().Is(kErrBadChunk)) << "b2 went stale";
  auto b1 = a.Add(Frame("b1", total, 2 * kChunkSize, kChunkSize));
  ASSERT_TRUE(b1.ok());
  EXPECT_TRUE(b1->Complete);
}

}  // namespace
}  // namespace kivora::mediashare
