// The record the relay server's mailbox keeps for a recipient until it is
// collected or expires. Its content is sealed and opaque to the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::mailbox {

inline const Error kErrEnvelope = Error::New("mailbox: geçersiz zarf");

struct Envelope {
  std::string ID;         // "id": 26 characters of a-z and 2-7
  std::string To;         // "to": recipient person ID
  Bytes Sealed;           // "sealed": base64 in JSON
  int64_t ExpiresAt = 0;  // "exp": Unix seconds

  std::string Json() const;  // compact, keys in the order above
};

Result<Envelope> Parse(std::string_view json);

// The form of envelope IDs (and of every other random ID).
bool IsID(std::string_view s);

}  // namespace kivora::mailbox
