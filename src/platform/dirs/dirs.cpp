/*
 * Works out the user's download folder the way XDG desktops record it. Home and ConfigDir read
 * HOME and XDG_CONFIG_HOME, falling back to /tmp and ~/.config. DownloadDir reads user-dirs.dirs
 * from that folder, hands its text to DownloadDirFrom, and falls back to ~/Downloads when no
 * usable entry is found.
 */
#include "platform/dirs/dirs.h"

#include <cstdlib>

#include "base/fileio.h"

namespace kivora::platform {
namespace {

std::filesystem::path Home() {
  const char* h = std::getenv("HOME");
  // When HOME is unset or empty, /tmp stands in for the home folder.
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}

std::filesystem::path ConfigDir(const std::filesystem::path& home) {
  const char* c = std::getenv("XDG_CONFIG_HOME");
  return c && *c ? std::filesystem::path(c) : home / ".config";
}

}  // namespace

std::filesystem::path DownloadDirFrom(std::string_view text, const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::filesystem::path found;
  size_t start = 0;
  // Splits the text on '\n'; a last line without a newline is still read.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t b = line.find_first_not_of(" \t");
    // The key must open the line, after optional blanks, so commented-out lines never match.
    if (b == std::string_view::npos || line.compare(b, kKey.size(), kKey) != 0) continue;
    std::string_view v = line.substr(b + kKey.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    // The format allows only "$HOME/..." or an absolute path.
    if (v == "$HOME") {
      found = home;
    } else if (v.rfind("$HOME/", 0) == 0) {
      // With home "/h", the value "$HOME/Dl" gives "/h/Dl".
      found = home / std::string(v.substr(6));
    } else if (!v.empty() && v.front() == '/') {
      // Relative values and other "$" forms are ignored, and any earlier match is kept.
      found = std::string(v);
    }
  }
  // Later valid lines override earlier ones. The result is empty when no line qualifies.
  return found;
}

std::filesystem::path DownloadDir() {
  const auto home = Home();
  // The file is read up to 65536 bytes; a missing or unreadable file falls through to ~/Downloads.
  auto text = ReadFileCapped(ConfigDir(home) / "user-dirs.dirs", 65536);
  if (text) {
    auto d = DownloadDirFrom(*text, home);
    if (!d.empty()) return d;
  }
  return home / "Downloads";
}

}  // namespace kivora::platform
