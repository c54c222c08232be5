/*
 * Tests a topic-keyed publish/subscribe bus. Handlers on a topic run in the order they subscribed
 * and get the published std::any, and a publish to a topic nobody watches reaches no one.
 * Subscribe returns a callable that removes the handler and may be called more than once. A
 * handler may publish or subscribe while a publish is running without deadlock. Each publish
 * delivers to the handler list as it stood when that publish began, so handlers added or removed
 * meanwhile count from the next publish. Several threads publishing and subscribing at once lose
 * no deliveries.
 */
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivora {
namespace {

TEST(Bus, DeliversInSubscriptionOrderWithTheSameValue) {
  Bus bus;
  std::vector<std::string> seen;
  // Each handler casts the value back to std::string, so the publish must pass a std::string; a
  // string literal would be stored as const char* and std::any_cast would throw std::bad_any_cast.
  bus.Subscribe("t", [&](const std::any& v) { seen.push_back("a" + std::any_cast<std::string>(v)); });
  bus.Subscribe("t", [&](const std::any& v) { seen.push_back("b" + std::any_cast<std::string>(v)); });
  bus.Subscribe("other", [&](const std::any&) { seen.push_back("wrong topic"); });
  bus.Publish("t", std::string("1"));
  // No subscriber on this topic, so `seen` keeps only the two entries from the publish above.
  bus.Publish("nobody", std::string("2"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1"}));
}

TEST(Bus, UnsubscribeKeepsOthersInPlaceAndIsIdempotent) {
  Bus bus;
  std::vector<int> seen;
  auto u1 = bus.Subscribe("t", [&](const std::any&) { seen.push_back(1); });
  bus.Subscribe("t", [&](const std::any&) { seen.push_back(2); });
  u1();
  // Calling the same unsubscribe a second time must neither remove handler 2 nor fail.
  u1();
  // Handler 3 lands after 2, so removing handler 1 left the rest in their order: the publish gives
  // {2, 3}.
  bus.Subscribe("t", [&](const std::any&) { seen.push_back(3); });
  bus.Publish("t", 0);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST(Bus, ReentrantPublishAndSubscribe) {
  Bus bus;
  std::vector<std::string> seen;
  bool nested_added = false;
  bus.Subscribe("t", [&](const std::any& v) {
    int n = std::any_cast<int>(v);
    seen.push_back("outer" + std::to_string(n));
    if (n == 0) {
      // A nested publish is delivered before this call returns, without deadlock.
      bus.Publish("t", 1);
      seen.push_back("after nested");
      if (!nested_added) {
        nested_added = true;
        // Only reached while handling n == 0, and the flag allows a single late subscriber even
        // so.
        bus.Subscribe("t", [&](const std::any&) { seen.push_back("late"); });
      }
    }
  });
  bus.Publish("t", 0);
  // The handler subscribed during the publish was not called by it.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer0", "outer1", "after nested"}));
  seen.clear();
  bus.Publish("t", 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer2", "late"}));
}

TEST(Bus, UnsubscribedDuringPublishMayStillBeCalled) {
  Bus bus;
  int second = 0;
  Bus::Unsubscribe u2;
  // This handler reads `u2` by reference at publish time, after the assignment below has filled
  // it.
  bus.Subscribe("t", [&](const std::any&) { u2(); });
  u2 = bus.Subscribe("t", [&](const std::any&) { ++second; });
  bus.Publish("t", 0);  // the copy taken before the unsubscribe still holds it
  // This publish starts from the list without the removed handler, so `second` stays at 1.
  bus.Publish("t", 0);
  EXPECT_EQ(second, 1);
}

TEST(Bus, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  std::atomic<int> calls{0};
  bus.Subscribe("t", [&](const std::any&) { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) bus.Publish("t", k);
    });
  }
  threads.emplace_back([&] {
    // Each pass subscribes to another topic and at once calls the returned unsubscribe, changing
    // the subscriber table while the publishers read it.
    for (int k = 0; k < 200; ++k) bus.Subscribe("u", [](const std::any&) {})();
  });
  for (auto& t : threads) t.join();
  // 4 publisher threads × 500 publishes = 2000 calls to the single handler on "t"; the atomic
  // counter keeps concurrent increments from being lost.
  EXPECT_EQ(calls, 2000);
}

}  // namespace
}  // namespace kivora
