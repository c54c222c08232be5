// The relay's TURN credential answer as the room session reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/netsync/turncred.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto servers = kivora::netsync::ParseTurnCred(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& s : servers) {
    // One URL each; only TURN URLs carry the credentials.
    if (s.urls.size() != 1) std::abort();
    if (s.urls[0].rfind("turn:", 0) != 0 && (!s.username.empty() || !s.credential.empty())) std::abort();
  }
  return 0;
}
