// Permissions in the Core: requests, the hand, the floor and the host's answers.
#include "app/core.h"

namespace kivora::app {

void Core::onHand() { notYet("ui.hand", ""); }
void Core::onRequest(const std::string& cap) { notYet("ui.request", cap); }
void Core::onFloorGive(const std::string& peer) { notYet("ui.floor.give", peer); }
void Core::onFloorTake(const std::string& peer) { notYet("ui.floor.take", peer); }
void Core::onAuthz(const std::any&) {}

}  // namespace kivora::app
