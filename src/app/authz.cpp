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

void Core::onAnswer(const authz::Event& ev) {
  // A learner answering a host's call goes to the host with the room session;
  // here the user answers as the addressee of a request it holds itself.
  bool approve = ev.Kind == "ui.approve";
  auto res = approve ? Authz->ApproveAs(ev.Req.ID, MeID, ev.Req.Duration) : Authz->RejectAs(ev.Req.ID, MeID);
  if (!res) {
    Log.Warn("authz geçişi", {{"kind", ev.Kind}, {"err", res.error()}});
    return;
  }
  bus->Publish(kTopicAuthz, authz::Event{approve ? "approve" : "reject", *res});
  if (approve && res->Cap == "hand.raise") {
    authz::Request floor = Authz->GiveFloorTo(res->Subject, MeID, std::chrono::nanoseconds(0));
    bus->Publish(kTopicAuthz, authz::Event{"approve", floor});
  }
}

}  // namespace kivora::app
