// One file of at most 50 MiB sent from one room member to another: the offer
// that announces it, the cleaning of names that come from a peer, the numbered
// binary frames on the file channel, and the receiving side. Everything a peer
// sends is outside input: a name can never lead outside the download folder, an
// existing file is never replaced, and a file shows under a real name only after
// its SHA-256 matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::filexfer {

inline constexpr int64_t kMaxSize = 50 * 1024 * 1024;
inline constexpr size_t kChunkSize = 16 * 1024;
// The file channel also carries board picture blobs; the first byte tells them apart.
inline constexpr uint8_t kFrameKind = 2;
inline constexpr size_t kMaxIDLen = 40;
inline constexpr size_t kMaxNameChars = 120;
inline constexpr size_t kMaxKeptExtChars = 16;
inline constexpr int kNameAttempts = 1000;

inline const Error kErrBadFrame = Error::New("filexfer: bozuk parça");
inline const Error kErrTooBig = Error::New("filexfer: dosya çok büyük");
inline const Error kErrOrder = Error::New("filexfer: parça sırası bozuk");
inline const Error kErrCorrupt = Error::New("filexfer: dosya bozuk geldi (doğrulama tutmadı)");
inline const Error kErrNoName = Error::New("filexfer: boş dosya adı bulunamadı");
inline const Error kErrBadOffer = Error::New("filexfer: bozuk teklif");

// One announced file. JSON keys: "id", "name", "size", "sha256".
struct Offer {
  std::string ID;      // 1..40 of a-z 0-9, chosen by the sender
  std::string Name;    // as the sender cleaned it; the receiver cleans it again
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits

  // Anything else is dropped without a word: a digest of the wrong form simply
  // never matches at the end.
  bool Valid() const;
};

// Fails with kErrTooBig for empty data or data over 50 MiB; `id` is not checked.
Result<Offer> NewOffer(std::string_view id, std::string_view name, ByteView data);
std::string OfferToJson(const Offer& o);
Result<Offer> OfferFromJson(std::string_view json);

// A peer's file name made safe to save: no folders, no control or format
// characters, none of <>:"|?*, no leading or trailing blanks and dots, at most
// 120 characters, never a device name of Windows. May be empty.
std::string SanitizeName(std::string_view name);
// True for program-like extensions (.exe, .sh, .desktop, ...), so the interface
// can warn before the user opens what arrived.
bool Risky(std::string_view name);

// [2][n][ID][offset u64 BE][chunk of 1..16384 bytes]; only the last chunk is short.
Result<std::vector<Bytes>> Frames(std::string_view id, ByteView data);
// The one frame of Frames that starts at offset (a multiple of kChunkSize), so a
// sender can cut frames as it goes instead of holding a second copy of the file.
Result<Bytes> FrameAt(std::string_view id, ByteView data, size_t offset);

struct FileFrame {
  std::string ID;
  int64_t Offset = 0;
  ByteView Chunk;  // inside the parsed frame: valid while the frame is
};
Result<FileFrame> ParseFrame(ByteView frame);

// The receiving side of one accepted offer. Bytes go to a hidden temporary file
// in the folder (".kivora-*.part") while a running SHA-256 follows them; only a
// complete file whose digest matched is moved to a free name, claimed
// exclusively. Any error aborts: the temporary file is deleted and nothing else
// in the folder changes. One caller at a time.
class Receiver {
 public:
  struct Written {
    bool Finished = false;
    std::filesystem::path Path;  // the final path once finished
  };

  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  // An unfinished transfer is aborted: its temporary file goes with it.
  ~Receiver();

  // Chunks must arrive in order: `offset` is always the byte count so far.
  Result<Written> Write(int64_t offset, ByteView chunk);
  // Deletes the temporary file; harmless when repeated or after the end.
  void Abort();
  int64_t Got() const;

 private:
  friend Result<Receiver> NewReceiver(const Offer& offer, const std::filesystem::path& dir);
  struct State;
  explicit Receiver(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Refuses an offer that is not Valid; creates `dir` (0755) and the temporary file.
Result<Receiver> NewReceiver(const Offer& offer, const std::filesystem::path& dir);

}  // namespace kivora::filexfer
