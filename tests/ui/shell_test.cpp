// The shell's two file outputs: the command trace and the CPU profile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "msg/records.h"
#include "testutil.h"
#include "ui/profile.h"
#include "ui/trace.h"

namespace kivora::ui {
namespace {

TEST(CommandTrace, WritesEachCommandAsAJsonLine) {
  kivora::testing::TempDir tmp;
  const auto path = tmp.path() / "trace";
  Bus bus;
  {
    CommandTrace trace(bus, path.string());
    bus.Publish(kTopicUI, msg::Command{"ui.name", "Ada \"Lovelace\"", ""});
    bus.Publish(kTopicUI, msg::FileSend{"a.txt", {}, {}});  // not a command
    bus.Publish(kTopicRoom, msg::Command{"ui.other.topic", "", ""});
    bus.Publish(kTopicUI, msg::Command{"ui.lesson.start", "room", "free"});
  }
  bus.Publish(kTopicUI, msg::Command{"ui.after", "", ""});  // unsubscribed with the trace
  EXPECT_EQ(kivora::testing::ReadFile(path),
            "{\"kind\":\"ui.name\",\"arg\":\"Ada \\\"Lovelace\\\"\",\"opt\":\"\"}\n"
            "{\"kind\":\"ui.lesson.start\",\"arg\":\"room\",\"opt\":\"free\"}\n");
  CommandTrace none(bus, "");  // no file named: nothing subscribed, nothing written
  bus.Publish(kTopicUI, msg::Command{"ui.x", "", ""});
}

TEST(CpuProfile, WritesAGperftoolsProfileAndStopsByItself) {
  kivora::testing::TempDir tmp;
  const auto path = tmp.path() / "cpu.prof";
  Logger log([](std::string_view) {}, LogLevel::kInfo);
  {
    CpuProfile profile(path.string(), std::chrono::milliseconds(300), log);
    ASSERT_TRUE(profile.Running());
    // Burn CPU until the span ends the profile (bounded in case it never does).
    volatile double x = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (profile.Running() && std::chrono::steady_clock::now() < give_up) {
      for (int i = 0; i < 100000; ++i) x = x + std::sqrt(double(i));
    }
    EXPECT_FALSE(profile.Running());
  }
  const std::string data = kivora::testing::ReadFile(path);
  ASSERT_GE(data.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, data.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);  // gperftools' binary header: 0, 3, 0, period, 0
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);

  CpuProfile off("", std::chrono::seconds(1), log);
  EXPECT_FALSE(off.Running());
}

}  // namespace
}  // namespace kivora::ui
