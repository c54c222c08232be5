// Files in the data directory: written whole so a crash never leaves half a file,
// read with a byte cap so a huge or hostile file cannot be loaded into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivora {

// Writes to a temporary file in the same directory, syncs it, then renames it
// over `path`; the file ends with `mode` whatever the process umask.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// The whole file, or nothing when it is missing, unreadable or over `cap` bytes.
std::optional<std::string> ReadFileCapped(const std::filesystem::path& path, uint64_t cap);

// The whole file or why it could not be read; a missing file gives an error
// that Is kErrFileNotFound, a file over `cap` bytes kErrFileTooBig.
inline const Error kErrFileNotFound = Error::New("fileio: dosya yok");
inline const Error kErrFileTooBig = Error::New("fileio: dosya çok büyük");
Result<std::string> ReadFileChecked(const std::filesystem::path& path, uint64_t cap);

// A settings file's content with surrounding white space removed; empty when
// the file is missing, unreadable or over `cap` bytes (exactly `cap` is fine).
std::string LoadSetting(const std::filesystem::path& dir, std::string_view name, uint64_t cap);

// Creates `dir` and missing parents with mode 0700.
Error MakeDirPrivate(const std::filesystem::path& dir);

std::string_view TrimSpace(std::string_view s);

}  // namespace kivora
