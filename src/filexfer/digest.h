// SHA-256 of file contents, running or in one go. OpenSSL's, not libsodium's:
// it uses the processor's SHA instructions where present (about 1.6 GB/s here
// against 0.35 GB/s), and hashing is a large share of receiving a file.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::filexfer {

class Sha256 {
 public:
  static Result<Sha256> New();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void Update(ByteView b);
  // Lower-case hex of the digest; the state is spent afterwards.
  Result<std::string> FinalHex();

 private:
  struct Ctx;
  explicit Sha256(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

// Lower-case hex SHA-256 of `data`.
Result<std::string> Sha256Hex(ByteView data);

}  // namespace kivora::filexfer
