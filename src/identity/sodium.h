// libsodium, initialised once before first use (internal to this module and
// the modules that seal and open envelopes).
#pragma once

#include <sodium.h>

namespace kivora::identity {

// True when libsodium is usable; safe to call from any thread.
bool SodiumReady();

}  // namespace kivora::identity
