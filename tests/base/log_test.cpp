/*
 * Checks that log records format as key=value pairs. A value is quoted and escaped when it holds
 * spaces, quotes or newlines, or is empty. Also checks the Logger's level filter and the shape of
 * each line.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace kivora {
namespace {

TEST(Log, KeyValueQuoting) {
  EXPECT_EQ(FormatLogRecord(LogLevel::kInfo, "oda açıldı", {{"kişi", "ABCD-EFGH"}, {"adet", 3}}),
            "level=INFO msg=\"oda açıldı\" kişi=ABCD-EFGH adet=3");
  EXPECT_EQ(FormatLogRecord(LogLevel::kWarn, "x", {{"err", Error::New("a=b \"c\"\n")}, {"e", ""}}),
            "level=WARN msg=x err=\"a=b \\\"c\\\"\\n\" e=\"\"");
}

TEST(Log, LevelFilterAndWholeLines) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::kInfo);
  log.Debug("gizli");
  log.Info("görünür", {{"ok", true}});
  ASSERT_EQ(lines.size(), 1u);
  // Each line written starts with a time field and ends with a newline.
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  EXPECT_NE(lines[0].find(" level=INFO msg=görünür ok=true\n"), std::string::npos);
  // LogPerson shortens ABCD-EFGH-IJKL to ABCD-EFGH.
  EXPECT_EQ(LogPerson("ABCD-EFGH-IJKL"), "ABCD-EFGH");
}

}  // namespace
}  // namespace kivora
