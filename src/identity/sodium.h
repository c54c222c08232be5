// libsodium, initialised once before first use; for the modules that call it.
#pragma once

#include <sodium.h>

namespace kivora::identity {

// True when libsodium is usable; safe to call from any thread.
bool SodiumReady();

}  // namespace kivora::identity
