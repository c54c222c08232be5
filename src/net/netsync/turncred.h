// The relay's answer at "/turn-cred": TURN REST credentials and the URLs they
// are good for. Kept apart from the session so the fuzzer can build it alone.
#pragma once

#include <string_view>
#include <vector>

#include "net/peer/peer.h"

namespace kivora::netsync {

// One ICE server per URL; a "turn:" URL also carries the username and the
// password. Anything malformed yields no servers at all.
std::vector<peer::IceServer> ParseTurnCred(std::string_view body);

}  // namespace kivora::netsync
