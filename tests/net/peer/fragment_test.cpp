#include "net/peer/fragment.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kivora::peer {
namespace {

Bytes Numbers(size_t n, uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

std::vector<Bytes> Split(ByteView msg) {
  std::vector<Bytes> wire;
  EXPECT_TRUE(SplitBoardMessage(msg, [&](ByteView w) {
    wire.emplace_back(w.begin(), w.end());
    return true;
  }));
  return wire;
}

TEST(Fragment, RoundTripsEverySize) {
  struct Case {
    size_t size;
    uint8_t first;
    size_t wire_messages;
  };
  const Case cases[] = {
      {1, 1, 1},                                  // small board frame: as it is
      {kFragmentSize, 1, 1},                      // largest message sent whole
      {kFragmentSize + 1, 1, 2},                  // one byte more: fragments
      {0, 0, 1},                                  // empty: one last fragment
      {1, kFragmentTag, 1},                       // a message that looks like a fragment is wrapped
      {3 * (kFragmentSize - 2), 1, 3},            // exactly three full chunks
      {2 * 1024 * 1024 + 7, 1, 33},               // a full state beyond the stack's limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes msg = Numbers(c.size, c.first);
    auto wire = Split(msg);
    EXPECT_EQ(wire.size(), c.wire_messages);
    Reassembler r;
    std::optional<Bytes> out;
    for (size_t i = 0; i < wire.size(); ++i) {
      EXPECT_LE(wire[i].size(), kFragmentSize);
      out = r.Push(wire[i]);
      EXPECT_EQ(out.has_value(), i + 1 == wire.size());
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, msg);
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(Fragment, StopsAtTheFirstFailedSend) {
  int calls = 0;
  EXPECT_FALSE(SplitBoardMessage(Numbers(3 * kFragmentSize, 1), [&](ByteView) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(Fragment, ReassemblerDropsBrokenAndOversizedMessages) {
  Bytes big = Numbers(3 * kFragmentSize, 1);
  auto wire = Split(big);
  ASSERT_EQ(wire.size(), 4u);

  // An unfinished message followed by a whole one: the partial is discarded,
  // the whole one delivered.
  Reassembler r;
  EXPECT_FALSE(r.Push(wire[0]));
  auto plain = r.Push(Numbers(10, 1));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 10u);
  EXPECT_EQ(r.Dropped(), 1u);
  EXPECT_EQ(r.Pending(), 0u);

  // A tag without flags is no fragment.
  EXPECT_FALSE(r.Push(Bytes{kFragmentTag}));
  EXPECT_EQ(r.Dropped(), 2u);

  // Beyond the limit the message is dropped whole, and the next one is fine.
  Reassembler small(2 * kFragmentSize);
  for (auto& w : wire) EXPECT_FALSE(small.Push(w));
  EXPECT_EQ(small.Dropped(), 1u);
  EXPECT_EQ(small.Pending(), 0u);
  auto next = Split(Numbers(kFragmentSize + 5, 9));
  std::optional<Bytes> out;
  for (auto& w : next) out = small.Push(w);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), kFragmentSize + 5);
}

}  // namespace
}  // namespace kivora::peer
