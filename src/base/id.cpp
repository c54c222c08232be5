/*
 * Builds identifiers from random bytes. New renders 16 bytes as lower-cased base32, and Short
 * reduces 32 random bits to six decimal digits.
 */
#include "base/id.h"

#include <cctype>
#include <cstdio>

#include "base/encoding.h"
#include "base/random.h"

namespace kivora::id {

std::string New() {
  std::string s = Base32Encode(MustRandom(16, "id"), false);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ShortFrom(uint32_t random) {
  char buf[8];
  // Example: 4294967295 % 1000000 = 967295 gives "967295", and 42 gives "000042".
  std::snprintf(buf, sizeof buf, "%06u", random % 1000000u);
  return buf;
}

std::string Short() {
  Bytes b = MustRandom(4, "id");
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return ShortFrom(v);
}

}  // namespace kivora::id
