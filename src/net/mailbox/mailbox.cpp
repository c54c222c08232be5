/*
 * Serializes and parses the relay mailbox record and checks the shape of envelope IDs.
 */
#include "net/mailbox/mailbox.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace kivora::mailbox {

std::string Envelope::Json() const {
  JsonWriter w;
  w.BeginObject().Key("id").String(ID).Key("to").String(To).Key("sealed");
  // An empty Sealed is written as JSON null, not as an empty base64 string.
  if (Sealed.empty()) {
    w.Null();
  } else {
    w.Base64(Sealed);
  }
  return w.Key("exp").Int(ExpiresAt).EndObject().Take();
}

Result<Envelope> Parse(std::string_view json) {
  auto j = ParseJson(json);
  Envelope e;
  if (!j || !j->is_object() || !ReadString(*j, "id", e.ID) || !ReadString(*j, "to", e.To) ||
      !ReadBase64(*j, "sealed", e.Sealed) || !ReadInt(*j, "exp", e.ExpiresAt)) {
    return kErrEnvelope;
  }
  return e;
}

// Accepts exactly 26 characters from the lower-case base32 alphabet; upper case, 0, 1, 8, 9 and
// every other length are rejected.
bool IsID(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace kivora::mailbox
