// Permissions in the Core: requests, the hand, the floor and the host's answers.
#include "app/core.h"

namespace kivora::app {

void Core::onHand() { notYet("ui.hand", ""); }
void Core::onRequest(const std::string& cap) {
  if (!authz::ValidCap(cap)) return;
  notYet("ui.request", cap);
}

void Core::onFloorGive(const std::string& peer) {
  if (!isHost()) return;
  notYet("ui.floor.give", peer);
}

void Core::onFloorTake(const std::string& peer) {
  if (!isHost()) return;
  for (const auto& ev : Authz->RevokeSubject(peer, "mic")) bus->Publish(kTopicAuthz, ev);
}
void Core::onAuthz(const std::any&) {}

}  // namespace kivora::app
