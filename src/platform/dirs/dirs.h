// The user's folders as the desktop names them.
#pragma once

#include <filesystem>
#include <string_view>

namespace kivora::platform {

// The download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in the
// configuration folder, else ~/Downloads.
std::filesystem::path DownloadDir();

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with
// "$HOME" expanded; empty when the file does not name one.
std::filesystem::path DownloadDirFrom(std::string_view userDirs, const std::filesystem::path& home);

}  // namespace kivora::platform
