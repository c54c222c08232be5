#include "cmd/kivora/entry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testutil.h"

namespace kivora::cli {
namespace {

TEST(Entry, LinkArg) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"foo", "kivora://join/abc"}, "kivora://join/abc"},
      {{"KIVORA://Join/ABC"}, "KIVORA://Join/ABC"},
      {{"kivora://"}, "kivora://"},
      {{"kivora:/"}, ""},
      {{"https://x", "kivora://a", "kivora://b"}, "kivora://a"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkArg(c.args), c.want);
}

TEST(Entry, SplitList) {
  // Each item is trimmed of surrounding spaces, and empty items between commas are dropped.
  EXPECT_EQ(SplitList(" a.example.com ,  , b.example.org "),
            (std::vector<std::string>{"a.example.com", "b.example.org"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList(" , ").empty());
}

TEST(Entry, DefaultDataDirFollowsXdg) {
  // getenv's pointer may be invalidated by a later setenv, so the old value is copied into `saved`
  // before anything changes.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(DefaultDataDir(), std::filesystem::path("/tmp/xdg-test/kivora"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // With XDG_CONFIG_HOME set but empty, the directory falls back to HOME/.config/kivora; that is
  // checked only when HOME is set and not empty.
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(DefaultDataDir(), std::filesystem::path(home) / ".config" / "kivora");
  }
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

struct RunResult {
  int code;
  std::string out, err, log;
};

// Runs Main with string streams for output and error and a logger at kInfo that appends every log
// line to one string, returning the exit code with all three texts.
RunResult Invoke(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  std::string log;
  Logger logger([&](std::string_view l) { log += l; }, LogLevel::kInfo);
  int code = Main(args, out, err, logger);
  return {code, out.str(), err.str(), log};
}

TEST(Entry, VersionPrintsOneLineAndCreatesNothing) {
  kivora::testing::TempDir tmp;
  auto dir = tmp.path() / "data";
  // --version returns before the data directory is made, even with --data and --headless also
  // given.
  RunResult r = Invoke({"--version", "--data", dir.string(), "--headless"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "kivora 0.1.0\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Entry, ExitCodes) {
  EXPECT_EQ(Invoke({"-h"}).code, 0);
  // An unknown flag gives exit code 2, with the parser's message followed by the usage text on
  // error output.
  RunResult bad = Invoke({"--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus\nUsage of kivora:"), std::string::npos);
  // Relay wins over headless; a data directory that is a file stops its start.
  kivora::testing::TempDir tmp;
  kivora::testing::WriteFile(tmp.path() / "file", "x");
  // The data path names a regular file, so the relay fails to start; the failure is found by its
  // Turkish log text.
  RunResult relay = Invoke({"--relay", "--headless", "--data", (tmp.path() / "file").string()});
  EXPECT_EQ(relay.code, 1);
  EXPECT_NE(relay.log.find("relay başlatılamadı"), std::string::npos);
}

TEST(Entry, RelayUrlIsStoredWithoutTrailingSlashes) {
  kivora::testing::TempDir tmp;
  // No video driver by that name: the window cannot open, so the run ends at
  // once with an error after the relay setting was stored.
  const char* old = std::getenv("SDL_VIDEODRIVER");
  std::string saved = old ? old : "";
  ::setenv("SDL_VIDEODRIVER", "kivora-test-none", 1);
  // Main's environment lookup sees this driver name for the duration of the call only; the old
  // value is put back right after.
  RunResult r = Invoke({"--data", tmp.path().string(), "--relay-url", "https://r.example///"});
  if (old) {
    ::setenv("SDL_VIDEODRIVER", saved.c_str(), 1);
  } else {
    ::unsetenv("SDL_VIDEODRIVER");
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("uygulama durdu"), std::string::npos);
  // The URL given with three trailing slashes is stored in a file named "relay" in the data
  // directory with none left.
  EXPECT_EQ(kivora::testing::ReadFile(tmp.path() / "relay"), "https://r.example");
}

}  // namespace
}  // namespace kivora::cli
