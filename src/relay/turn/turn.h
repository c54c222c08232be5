// Our TURN server (RFC 8656 over UDP) with long-term credentials by the TURN
// REST scheme: a username is "<unix expiry>:<user>" and its password the base64
// HMAC-SHA1 of the username under the shared secret, accepted until the expiry.
// One task owns all allocation state, so nothing in here needs a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace kivora::relay::turn {

inline constexpr int64_t kCredentialTTL = 43200;  // seconds a credential from the server lives

// An address like ":3478", "127.0.0.1:0" or "[::1]:8443"; an empty host means
// every interface.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view addr);

// "turn.secret" in `dir`: its trimmed text when it holds at least 32 characters,
// else 32 fresh random bytes written there as 64 hex characters (mode 0600).
Result<std::string> LoadSecret(const std::filesystem::path& dir);

// The password that belongs to a TURN REST username under `secret`.
std::string RestPassword(std::string_view secret, std::string_view username);

struct Credential {
  std::string username, password;
  int64_t ttl = 0;
};

// The wall clock in Unix seconds, which nonces and credentials are judged by.
using UnixClock = std::function<int64_t()>;

class TURN {
 public:
  // Loads the secret, listens on `udpAddr` (IPv4) and starts serving. `clock`
  // defaults to the system clock; tests move it to age nonces and credentials.
  static Result<std::unique_ptr<TURN>> New(std::string_view udpAddr, std::string_view publicIP, std::string realm,
                                           const std::filesystem::path& dataDir, Logger log, UnixClock clock = {});
  ~TURN();
  TURN(const TURN&) = delete;
  TURN& operator=(const TURN&) = delete;

  // Stops serving and releases every allocation; later calls do nothing.
  void Close();

  // Credentials for `user`, valid for kCredentialTTL seconds from `now_unix`.
  Credential MakeCredential(std::string_view user, int64_t now_unix) const;
  // "stun:<public>:<port>" and "turn:<public>:<port>?transport=udp".
  const std::vector<std::string>& URLs() const;
  const std::string& Realm() const;
  int64_t Allocations() const;
  uint16_t Port() const;
  // The bound UDP address, "0.0.0.0:3478" say.
  std::string LocalAddress() const;

  struct Impl;

 private:
  TURN() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivora::relay::turn
