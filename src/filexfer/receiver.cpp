// The receiving side. Every file operation goes through a descriptor of the
// download folder, so a folder renamed or replaced while a transfer runs cannot
// redirect the bytes, and the final name is claimed by the rename itself
// (RENAME_NOREPLACE): a file that appears between a check and a rename would
// otherwise be replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/encoding.h"
#include "base/random.h"
#include "filexfer/digest.h"
#include "filexfer/filexfer.h"

namespace kivora::filexfer {

struct Receiver::State {
  filexfer::Offer offer;
  std::filesystem::path dir;
  int dirfd = -1;
  int fd = -1;
  std::string tmp;  // the temporary file's name in dir; empty once it is gone
  int64_t got = 0;
  std::optional<Sha256> h;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (dirfd >= 0) ::close(dirfd);
  }
};

namespace {

// Longest file name, in bytes, on the file systems the download folder lives on.
constexpr size_t kNameMaxBytes = 255;

Error OsError(std::string_view what, std::string_view detail = {}) {
  std::string text = "filexfer: ";
  text += what;
  if (!detail.empty()) {
    text += " ";
    text += detail;
  }
  text += ": ";
  text += std::strerror(errno);
  return Error::New(std::move(text));
}

Error MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return OsError("klasör oluşturulamadı", cur.string());
  }
  return {};
}

Error WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("yazılamadı");
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

size_t Utf8Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// stem + suffix + ext, with the stem shortened (at a character boundary) when
// the whole would not fit in one directory entry: 120 characters of a
// non-Latin script can take 480 bytes. An over-long extension is treated as
// part of the stem.
std::string FitName(std::string stem, std::string_view suffix, std::string ext) {
  if (stem.size() + suffix.size() + ext.size() <= kNameMaxBytes) return stem + std::string(suffix) + ext;
  if (Utf8Chars(ext) > kMaxKeptExtChars) {
    stem += ext;
    ext.clear();
  }
  size_t cut = std::min(stem.size(), kNameMaxBytes - suffix.size() - ext.size());
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  if (stem.empty()) stem = "dosya";
  return stem + std::string(suffix) + ext;
}

bool Claim(int dirfd, const std::string& tmp, const std::string& name, int& err) {
  if (::renameat2(dirfd, tmp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return false;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0) != 0) {
    err = errno;
    return false;
  }
  ::unlinkat(dirfd, tmp.c_str(), 0);
  return true;
}

// Moves the temporary file to the first free name among "name", "stem (1).ext",
// ... "stem (999).ext". Anything already there, even a dangling link, is taken.
Result<std::string> uniquePath(int dirfd, const std::string& tmp, std::string name) {
  if (name.empty()) name = "dosya";
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string suffix = i == 0 ? std::string() : " (" + std::to_string(i) + ")";
    std::string candidate = FitName(stem, suffix, ext);
    int err = 0;
    if (Claim(dirfd, tmp, candidate, err)) return candidate;
    if (err != EEXIST) {
      errno = err;
      return OsError("dosya adlandırılamadı", candidate);
    }
  }
  return kErrNoName;
}

}  // namespace

Result<Receiver> NewReceiver(const Offer& offer, const std::filesystem::path& dir) {
  if (!offer.Valid()) return kErrBadFrame;
  if (Error e = MakeDirs(dir)) return e;
  auto h = Sha256::New();
  if (!h) return h.error();
  auto s = std::make_unique<Receiver::State>();
  s->h.emplace(std::move(*h));
  s->offer = offer;
  s->dir = dir;
  s->dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dirfd < 0) return OsError("klasör açılamadı", dir.string());
  for (int attempt = 0; attempt < 100 && s->fd < 0; ++attempt) {
    uint8_t rnd[8];
    if (Error e = RandomFill(rnd)) return Error::Wrap(e, "filexfer: rastgele ad seçilemedi: " + e.Text());
    std::string name = ".kivora-" + HexEncode(ByteView(rnd, sizeof rnd)) + ".part";
    s->fd = ::openat(s->dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s->fd >= 0) {
      s->tmp = std::move(name);
    } else if (errno != EEXIST) {
      return OsError("geçici dosya açılamadı", dir.string());
    }
  }
  if (s->fd < 0) return OsError("geçici dosya açılamadı", dir.string());
  return Receiver(std::move(s));
}

Receiver::Receiver(std::unique_ptr<State> s) : s_(std::move(s)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Abort();
    s_ = std::move(other.s_);
  }
  return *this;
}
Receiver::~Receiver() { Abort(); }

int64_t Receiver::Got() const { return s_ ? s_->got : 0; }

void Receiver::Abort() {
  if (!s_) return;
  if (s_->fd >= 0) {
    ::close(s_->fd);
    s_->fd = -1;
  }
  if (!s_->tmp.empty()) {
    ::unlinkat(s_->dirfd, s_->tmp.c_str(), 0);
    s_->tmp.clear();
  }
}

Result<Receiver::Written> Receiver::Write(int64_t offset, ByteView chunk) {
  // Nothing is running once the transfer ended either way; a late chunk is out of place.
  if (!s_ || s_->fd < 0) return kErrOrder;
  State& s = *s_;
  if (offset != s.got) {
    Abort();
    return kErrOrder;
  }
  if (static_cast<uint64_t>(chunk.size()) > static_cast<uint64_t>(s.offer.Size - s.got)) {
    Abort();
    return kErrTooBig;
  }
  if (Error e = WriteAll(s.fd, chunk)) {
    Abort();
    return e;
  }
  s.h->Update(chunk);
  s.got += static_cast<int64_t>(chunk.size());
  if (s.got < s.offer.Size) return Written{};

  auto digest = s.h->FinalHex();
  if (!digest) {
    Abort();
    return digest.error();
  }
  if (*digest != s.offer.SHA256) {
    Abort();
    return kErrCorrupt;
  }
  // On disk before it gets its name: after a crash the name never shows a file
  // whose bytes were still in the cache.
  if (::fsync(s.fd) != 0) {
    Error e = OsError("yazılamadı");
    Abort();
    return e;
  }
  int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) {
    Error e = OsError("kapatılamadı");
    Abort();
    return e;
  }
  auto name = uniquePath(s.dirfd, s.tmp, SanitizeName(s.offer.Name));
  if (!name) {
    Abort();
    return name.error();
  }
  s.tmp.clear();
  return Written{true, s.dir / *name};
}

}  // namespace kivora::filexfer
