/*
 * Reads and writes files with POSIX calls and turns failures into Error values that carry the path
 * and the errno text. WriteFileAtomic writes a hidden, randomly named temporary file beside the
 * target, syncs it, and renames it over the target, removing the temporary on each failure path.
 * The readers stream the file in 8 KiB blocks and stop once the total would exceed the caller's
 * cap. LoadSetting builds on ReadFileCapped, and MakeDirPrivate creates a path one component at a
 * time.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/random.h"

namespace kivora {
namespace {

// Reads errno when called, so it must run right after the failing call, before any other call can
// overwrite errno.
Error ErrnoError(std::string_view what, const std::filesystem::path& p) {
  return Error::New(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  // A bare filename has an empty parent, so the current directory holds the temporary file and is
  // the directory that gets synced.
  if (dir.empty()) dir = ".";
  // Twelve hex digits of randomness make name clashes unlikely. O_EXCL makes open fail rather than
  // reuse an existing file.
  Bytes rnd(6);
  if (Error e = RandomFill(rnd)) return e;
  std::filesystem::path tmp = dir / ("." + path.filename().string() + ".tmp-" + HexEncode(rnd));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("açılamadı", tmp);
  auto fail = [&](std::string_view what) {
    // The error is built before close and unlink so that their errno cannot replace the one from
    // the failed call.
    Error e = ErrnoError(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from `done`. An interrupted call
  // is retried.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("yazılamadı");
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets the final mode explicitly because the 0600 passed to open is reduced by the umask.
  if (::fchmod(fd, mode) != 0) return fail("izin verilemedi");
  // Syncing before the rename ensures the data is on disk before the target name can refer to it.
  if (::fsync(fd) != 0) return fail("eşitlenemedi");
  if (::close(fd) != 0) {
    Error e = ErrnoError("kapatılamadı", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("taşınamadı", path);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself must survive a crash too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the directory is not reported to the caller.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::optional<std::string> ReadFileCapped(const std::filesystem::path& path, uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // The cap is checked before appending, so a file of exactly `cap` bytes is returned. Example:
    // with cap 10, an 11-byte read makes 0 + 11 > 10 true, and the result is nothing.
    if (out.size() + static_cast<uint64_t>(n) > cap) {
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

Result<std::string> ReadFileChecked(const std::filesystem::path& path, uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is wrapped around kErrFileNotFound; every other open failure gets a
    // fresh error that no known error matches.
    if (errno == ENOENT) return Error::Wrap(kErrFileNotFound, "fileio: dosya yok: " + path.string());
    return ErrnoError("açılamadı", path);
  }
  std::string out;
  char buf[8192];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("okunamadı", path);
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > cap) {
      err = Error::Wrap(kErrFileTooBig, "fileio: dosya çok büyük: " + path.string());
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A missing, unreadable or oversized file gives an empty string, the same result as a file holding
// only white space.
std::string LoadSetting(const std::filesystem::path& dir, std::string_view name, uint64_t cap) {
  auto content = ReadFileCapped(dir / name, cap);
  if (!content) return {};
  return std::string(TrimSpace(*content));
}

Error MakeDirPrivate(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path cur;
  // Builds the path one component at a time. It skips directories that already exist and tolerates
  // EEXIST, and it leaves the modes of existing directories unchanged.
  for (const auto& part : dir) {
    cur /= part;
    if (std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("dizin oluşturulamadı", cur);
  }
  // Catches a path whose last component exists but is not a directory, since mkdir only reported
  // EEXIST for it.
  if (!std::filesystem::is_directory(dir, ec)) return Error::New("dizin değil: " + dir.string());
  return {};
}

}  // namespace kivora
