// Invite codes and links pasted or opened by users.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/identity.h"
#include "net/invite/invite.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto code = invite::ParseCode(s);
  auto any = invite::Parse(s);
  if (code.ok() && !any.ok()) __builtin_trap();  // every code is also accepted by Parse
  if (any.ok()) {
    if (!identity::IsPersonID(any->HostID) || any->RoomID.empty() || any->RoomID.size() > 64) __builtin_trap();
    // The canonical link of what was parsed parses to the same parts.
    invite::Invite inv{any->RoomID, any->Token, "", {}, "", ""};
    auto back = invite::Parse(inv.URL(any->HostID));
    if (!back.ok() || back->RoomID != any->RoomID || back->Token != any->Token || back->HostID != any->HostID) {
      __builtin_trap();
    }
  }
  return 0;
}
