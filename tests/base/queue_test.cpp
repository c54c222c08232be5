#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kivora {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  CancelToken never;
  EXPECT_EQ(q.Pop(never), 1);
  EXPECT_EQ(q.Pop(never), 2);
  EXPECT_EQ(q.Pop(never, 1ms), std::nullopt);
}

TEST(BoundedQueue, WaitersWakeOnItemCancelAndClose) {
  BoundedQueue<int> q(1);
  CancelSource src;
  std::atomic<int> got{-1};
  {
    TaskGroup g;
    g.Go([&] { got = q.Pop(src.Token()).value_or(-2); });
    EXPECT_TRUE(q.Push(5, CancelToken()));
  }
  EXPECT_EQ(got, 5);

  {
    TaskGroup g;
    g.Go([&] { got = q.Pop(src.Token()).value_or(-2); });
    src.Cancel();
  }
  EXPECT_EQ(got, -2);

  // A producer blocked on a full queue gives up when the queue closes; what is
  // queued can still be taken afterwards.
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  std::atomic<bool> pushed{true};
  {
    TaskGroup g;
    g.Go([&] { pushed = full.Push(2, CancelToken()); });
    full.Close();
  }
  EXPECT_FALSE(pushed);
  EXPECT_EQ(full.Pop(CancelToken()), 1);
  EXPECT_EQ(full.Pop(CancelToken()), std::nullopt);
}

}  // namespace
}  // namespace kivora
