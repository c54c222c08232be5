#include "platform/dirs/dirs.h"

#include <gtest/gtest.h>

namespace kivora::platform {
namespace {

TEST(Dirs, DownloadFolderFromUserDirs) {
  const std::filesystem::path home = "/home/ayse";
  struct Case {
    const char* text;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n", "/home/ayse/İndirilenler"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n  XDG_DOWNLOAD_DIR=\"/data/dl\"  \n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/ayse"},
      {"XDG_DOWNLOAD_DIR=$HOME/x\n", ""},         // not quoted
      {"XDG_DOWNLOAD_DIR=\"relative/x\"\n", ""},  // neither $HOME nor absolute
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadDirFrom(c.text, home), c.want) << c.text;
}

}  // namespace
}  // namespace kivora::platform
