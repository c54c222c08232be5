// Identifiers used across the system: random IDs for rooms, invites, objects,
// requests, offers and mailbox entries, and six-digit short codes.
#pragma once

#include <cstdint>
#include <string>

namespace kivora::id {

// 16 random bytes as lower-case unpadded base32: 26 characters of a-z and 2-7.
std::string New();
// Six decimal digits with leading zeros.
std::string Short();
// The six-digit form of one random 32-bit number (what Short draws).
std::string ShortFrom(uint32_t random);

}  // namespace kivora::id
