/*
 * Tests cancellation and task helpers. A CancelSource runs each registered callback once, and
 * tokens derived from a parent follow that parent. TaskGroup joins its tasks in its destructor or
 * through WaitFor. Deadline cancels after its limit or together with its parent, and RunEvery
 * repeats a callback until its token is cancelled.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kivora {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, CallbacksRunOnceAndLateOnesAtOnce) {
  CancelSource src;
  std::atomic<int> calls{0};
  auto reg = src.Token().OnCancel([&] { ++calls; });
  EXPECT_FALSE(src.Token().Cancelled());
  src.Cancel();
  src.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(src.Token().Cancelled());
  // A callback registered after cancellation runs at once inside OnCancel, which raises the count
  // to 2.
  auto late = src.Token().OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Cancel, DroppedRegistrationIsNotCalled) {
  CancelSource src;
  int calls = 0;
  { auto reg = src.Token().OnCancel([&] { ++calls; }); }
  // The registration went out of scope before Cancel, so its callback never runs.
  src.Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Cancel, ChildFollowsParentButNotTheOtherWay) {
  CancelSource parent;
  CancelSource child(parent.Token());
  CancelSource other(parent.Token());
  // Cancelling a child leaves the parent and its other children alone, while cancelling the parent
  // reaches every child.
  child.Cancel();
  EXPECT_FALSE(parent.Token().Cancelled());
  parent.Cancel();
  EXPECT_TRUE(other.Token().Cancelled());
}

TEST(Cancel, WaitForWakesOnCancel) {
  CancelSource src;
  TaskGroup g;
  g.Go([t = src.Token()] { t.Wait(); });
  // WaitFor returns false when it times out on a token that is still live.
  EXPECT_FALSE(src.Token().WaitFor(10ms));
  src.Cancel();
  EXPECT_TRUE(g.WaitFor(5s));
}

TEST(TaskGroup, WaitsForEveryTask) {
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) g.Go([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
  }  // the destructor waits
  EXPECT_EQ(done, 8);
}

TEST(Deadline, FiresAfterItsLimitOrWithItsParent) {
  CancelSource never;
  {
    Deadline d(never.Token(), 300ms);
    EXPECT_FALSE(d.Token().Cancelled());
    // The 300 ms limit expires well inside the 10 s wait, so WaitFor returns true.
    EXPECT_TRUE(d.Token().WaitFor(10s));
  }
  CancelSource parent;
  Deadline d(parent.Token(), 1h);
  parent.Cancel();
  EXPECT_TRUE(d.Token().WaitFor(10s));
  // Leaving a long deadline early does not wait for its limit (the destructor
  // would hang the test for an hour otherwise).
  Deadline{never.Token(), 1h};
}

TEST(RunEvery, StopsWhenCancelled) {
  CancelSource src;
  std::atomic<int> ticks{0};
  TaskGroup g;
  // The callback cancels the token on its third tick, so RunEvery returns and ticks stays at
  // exactly 3.
  g.Go([&, t = src.Token()] { RunEvery(t, 2ms, [&] {
    if (++ticks == 3) src.Cancel();
  }); });
  ASSERT_TRUE(g.WaitFor(10s));
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace kivora
