// The system's cryptographic random source.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora {

// Fills `out` completely or reports why it could not.
Error RandomFill(std::span<uint8_t> out);
// Like RandomFill, but a failing random source ends the process: callers that
// cannot work without randomness (keys, identifiers) use this.
Bytes MustRandom(size_t n, std::string_view what);

}  // namespace kivora
