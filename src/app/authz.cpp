// Permissions in the Core: requests, the hand, the floor, answers on both
// sides, and forwarding every permission event to the other party.
#include "app/core.h"
#include "authz/bodies.h"

namespace kivora::app {

// Every event goes out on the authz topic, where onAuthz also sees it and, on the host, forwards
// it to the other party of the request.
void Core::publishAuthz(const std::vector<authz::Event>& evs) {
  for (const auto& ev : evs) bus->Publish(kTopicAuthz, ev);
}

void Core::onHand() {
  // Only a participant raises a hand; on the host hostAuthz turns the empty kCtlHandRaise message
  // into a "hand.raise" request.
  if (isHost()) return;
  if (Error e = sendToHost(identity::kCtlHandRaise, "")) Log.Warn("istek host'a gönderilemedi", {{"err", e}});
}

void Core::onRequest(const std::string& cap) {
  // An unknown capability, or a host asking itself, is dropped without a message or log entry.
  if (!authz::ValidCap(cap) || isHost()) return;
  identity::RequestBody b;
  b.Cap = cap;
  if (Error e = sendToHost(identity::kCtlRequest, b.Json())) Log.Warn("istek host'a gönderilemedi", {{"err", e}});
}

void Core::onFloorGive(const std::string& peer) {
  // Only the host gives the floor, and never to an empty peer or to itself.
  if (!isHost() || peer.empty() || peer == MeID) return;
  authz::Request r = Authz->GiveFloorTo(peer, MeID, std::chrono::nanoseconds(0));
  bus->Publish(kTopicAuthz, authz::Event{"approve", r});
}

void Core::onFloorTake(const std::string& peer) {
  if (!isHost()) return;
  // Each event RevokeSubject returns for the peer's "mic" is published, so each one is also
  // forwarded by onAuthz.
  publishAuthz(Authz->RevokeSubject(peer, "mic"));
}

void Core::onAnswer(const authz::Event& ev) {
  // Any kind other than "ui.approve" counts as a rejection; onUICommand passes only "ui.approve"
  // and "ui.reject" here.
  const bool approve = ev.Kind == "ui.approve";
  if (!isHost()) {
    // A participant's answer is the host's to carry out.
    identity::RequestBody b;
    b.ID = ev.Req.ID;
    // A rejection carries only the request ID; the duration is sent only with an approval.
    if (approve) b.D = ev.Req.Duration;
    if (Error e = sendToHost(approve ? identity::kCtlApprove : identity::kCtlReject, b.Json()))
      Log.Warn("onay host'a gönderilemedi", {{"err", e}});
    return;
  }
  // On the host the answer is applied directly, with the host's own ID as the answerer.
  auto res = approve ? Authz->ApproveAs(ev.Req.ID, MeID, ev.Req.Duration) : Authz->RejectAs(ev.Req.ID, MeID);
  if (!res) {
    Log.Warn("authz geçişi", {{"kind", ev.Kind}, {"err", res.error()}});
    return;
  }
  bus->Publish(kTopicAuthz, authz::Event{approve ? "approve" : "reject", *res});
  // Approving a raised hand also gives that participant the floor, published as a second "approve"
  // event.
  if (approve && res->Cap == "hand.raise") {
    authz::Request floor = Authz->GiveFloorTo(res->Subject, MeID, std::chrono::nanoseconds(0));
    bus->Publish(kTopicAuthz, authz::Event{"approve", floor});
  }
}

// The sender's ID fills both From and the subject of every new request, so a participant can only
// ask for itself. Message types not listed here are ignored.
void Core::hostAuthz(const std::string& from, const std::string& type, const identity::RequestBody& body) {
  if (type == identity::kCtlRequest) {
    if (!authz::ValidCap(body.Cap)) return;
    auto r = Authz->NewRequest(body.Cap, from, MeID, from, body.D, body.Note);
    bus->Publish(kTopicAuthz, authz::Event{"request", r});
  } else if (type == identity::kCtlHandRaise) {
    auto r = Authz->NewRequest("hand.raise", from, MeID, from, std::chrono::nanoseconds(0), "");
    bus->Publish(kTopicAuthz, authz::Event{"request", r});
  } else if (type == identity::kCtlHandLower) {
    Authz->LowerHand(from);
  } else if (type == identity::kCtlApprove || type == identity::kCtlReject) {
    const bool approve = type == identity::kCtlApprove;
    // The participant is the answerer here, and the manager's refusal is only logged.
    auto res = approve ? Authz->ApproveAs(body.ID, from, body.D) : Authz->RejectAs(body.ID, from);
    if (!res) {
      Log.Warn("katılımcı onayı reddedildi", {{"err", res.error()}});
      return;
    }
    bus->Publish(kTopicAuthz, authz::Event{approve ? "approve" : "reject", *res});
  } else if (type == identity::kCtlCancel) {
    // Nothing is published when CancelAs returns no request.
    if (auto r = Authz->CancelAs(body.ID, from)) bus->Publish(kTopicAuthz, authz::Event{"cancel", *r});
  }
}

void Core::onAuthz(const std::any& v) {
  const auto* ev = std::any_cast<authz::Event>(&v);
  // The interface's own answers travel on this topic too; only events are forwarded.
  if (!ev || ev->Kind.rfind("ui.", 0) == 0) return;
  // The session is copied under the lock and used after it is released, so the send does not hold
  // net_.mu.
  std::shared_ptr<netsync::Session> s;
  {
    std::lock_guard lock(net_.mu);
    if (!net_.isHost) return;
    s = net_.sess;
  }
  if (!s) return;
  // The other party is whichever end of the request is not this side: To when we asked, From
  // otherwise.
  const std::string& party = ev->Req.From == MeID ? ev->Req.To : ev->Req.From;
  if (party.empty() || party == MeID) return;
  authz::AuthzBody b;
  b.Kind = ev->Kind;
  b.Req = ev->Req;
  if (Error e = s->SendCtl(party, identity::NewCtl(identity::kCtlAuthz, b.Json()))) Log.Debug("authz iletilemedi", {{"err", e}});
}

}  // namespace kivora::app
