// Room management: hosting, joining, leaving, the members' comings and goings,
// welcome and roster, control messages, invitations, the lock and board calls.
#include <chrono>

#include "app/core.h"
#include "authz/bodies.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "net/invite/invite.h"
#include "net/signal/transport.h"

namespace kivora::app {
namespace {

using std::chrono::milliseconds;

// How long hosting may try to open the session before the lesson stays offline.
constexpr auto kHostOpenLimit = std::chrono::seconds(20);
// How long a join may take before it fails.
constexpr auto kJoinLimit = std::chrono::seconds(40);
// How long a closing session spends on its goodbye before Close.
constexpr auto kByeWait = milliseconds(500);
// A roster message with more than 64 people is ignored.
constexpr size_t kMaxRoster = 64;
constexpr size_t kMaxHostName = 64;  // characters
constexpr size_t kMaxNote = 200;     // characters
// Request durations above eight hours are replaced by zero in hostCtl.
constexpr auto kMaxDuration = std::chrono::hours(8);
// Lifetime of each invitation link made by onInvite.
constexpr auto kInviteValidity = std::chrono::hours(24);

// The join failure as the catalogue key the lobby shows.
std::string JoinErrorKey(const Error& e) {
  // Three errors map to specific keys; any other failure, an expired deadline included, shows
  // "lobby.join_failed".
  if (e.Is(signal::kErrNotConfigured)) return "lobby.no_relay";
  if (e.Is(netsync::kErrLocked)) return "lobby.room_locked";
  if (e.Is(netsync::kErrFull)) return "lobby.room_full";
  return "lobby.join_failed";
}

}  // namespace

std::shared_ptr<netsync::Session> Core::session() const {
  std::lock_guard lock(net_.mu);
  return net_.sess;
}

// Each session's callbacks lead back into this Core: control messages, awareness, member changes,
// the board check and file-channel messages.
netsync::Config Core::sessionConfig() {
  netsync::Config cfg;
  cfg.Relay = Relay;
  cfg.Nostr = Nostr;
  cfg.Firebase = Firebase;
  cfg.Me = Me;
  cfg.Name = Name();
  cfg.Log = Log;
  cfg.LoopbackOnly = LoopbackOnly;
  cfg.OnCtl = [this](const std::string& from, const identity::Ctl& ctl) { onNetCtl(from, ctl); };
  // Awareness from the session is published straight to the board topic without further checks.
  cfg.OnAware = [this](const board::Awareness& a) { bus->Publish(kTopicBoard, a); };
  cfg.OnPeer = [this](const std::string& id, const std::string& name, bool up) { onPeer(id, name, up); };
  cfg.AllowBoard = [this](const std::string& id) { return allowBoard(id); };
  cfg.OnFile = [this](const std::string& from, ByteView m) { onFile(from, m); };
  return cfg;
}

// Asks the permission manager whether the member, as a learner, may draw under the room's current
// policy.
bool Core::allowBoard(const std::string& id) {
  authz::Policy policy;
  {
    std::lock_guard lock(net_.mu);
    policy = net_.policy;
  }
  return Authz->Allowed("learner", false, id, "board.draw", policy);
}

void Core::closeSession(std::shared_ptr<netsync::Session> s, std::string_view reason) {
  if (!s) return;
  // Counted so that the process says goodbye before it ends.
  closing_.Go([s = std::move(s), reason = std::string(reason)]() mutable {
    s->Bye(reason, kByeWait);
    s->Close();
    // The last reference goes here, never on one of the session's own tasks.
    s.reset();
  });
}

// The generation check and the store of the session share one lock. A stopNet therefore lands
// either before it, and the new session is closed here, or after it, and stopNet takes the session
// away.
bool Core::adopt(std::shared_ptr<netsync::Session> s, uint64_t gen) {
  {
    std::lock_guard lock(net_.mu);
    if (net_.gen == gen && !run_.Token().Cancelled()) {
      net_.sess = std::move(s);
      return true;
    }
  }
  // The user left (or started another room) while this one was opening.
  const char* reason = s && s->IsHost() ? "end" : "leave";
  closeSession(std::move(s), reason);
  return false;
}

// File transfers are dropped first, then the room state is cleared under the lock. Raising the
// generation makes adopt reject any hosting or joining attempt still under way, and the old
// session closes in the background. The new generation is returned for the next attempt.
uint64_t Core::stopNet() {
  dropFiles();
  std::shared_ptr<netsync::Session> s;
  bool wasHost;
  uint64_t gen;
  {
    std::lock_guard lock(net_.mu);
    s = std::move(net_.sess);
    wasHost = net_.isHost;
    net_.isHost = false;
    net_.host.clear();
    net_.aware.reset();
    net_.hostNm.clear();
    net_.policyKnown = false;
    gen = ++net_.gen;
  }
  closeSession(std::move(s), wasHost ? "end" : "leave");
  return gen;
}

// Any current room is left and the board opened before hosting starts on a task tied to this
// generation. "free" selects the free-lesson policy; anything else selects a lecture.
void Core::onLessonStart(const std::string& room, const std::string& opt) {
  uint64_t gen = stopNet();
  startBoard(room);
  authz::Policy policy = opt == "free" ? authz::FreeLesson() : authz::Lecture();
  tasks_.Go([this, room, policy, gen] { hostNet(room, policy, gen); });
}

void Core::onLessonEnd() {
  stopNet();
  stopBoard();
}

// Hosting state is set only if no stopNet has run since the lesson started. Without signalling, or
// when the session cannot open within kHostOpenLimit, the lesson stays offline and no session is
// kept. The board engine is attached only after the session has been adopted.
void Core::hostNet(const std::string& room, const authz::Policy& policy, uint64_t gen) {
  {
    std::lock_guard lock(net_.mu);
    if (net_.gen != gen) return;
    net_.isHost = true;
    net_.policy = policy;
    net_.policyKnown = true;
  }
  netsync::Config cfg = sessionConfig();
  if (!cfg.HasSignalling()) {
    bus->Publish(kTopicNet, msg::NetStatus{"offline", 0});
    return;
  }
  bus->Publish(kTopicNet, msg::NetStatus{"connecting", 0});
  Result<std::unique_ptr<netsync::Session>> r = Error();
  {
    Deadline limit(run_.Token(), kHostOpenLimit);
    r = netsync::Session::Host(limit.Token(), room, std::move(cfg));
  }
  if (!r) {
    Log.Warn("relay'e bağlanılamadı; ders çevrimdışı", {{"err", r.error()}});
    bus->Publish(kTopicNet, msg::NetStatus{"offline", 0});
    return;
  }
  std::shared_ptr<netsync::Session> s(std::move(*r));
  if (!adopt(s, gen)) return;
  if (auto eng = engine()) s->Attach(eng);
  bus->Publish(kTopicNet, msg::NetStatus{"waiting", 0});
}

void Core::onJoin(const std::string& invite) { join(invite); }

// Blocks its caller for up to kJoinLimit while the session connects.
void Core::join(const std::string& text) {
  netsync::Config cfg = sessionConfig();
  // This check comes before stopNet, so without signalling the current room is kept.
  if (!cfg.HasSignalling()) {
    bus->Publish(kTopicRoom, msg::JoinResult{"lobby.no_relay"});
    return;
  }
  uint64_t gen = stopNet();
  // The invite's host ID is recorded before connecting, so a bye or roster that arrives from the
  // host during Join passes onNetCtl's host check.
  if (auto code = invite::Parse(text)) {
    std::lock_guard lock(net_.mu);
    net_.host = code->HostID;
  }
  Result<std::unique_ptr<netsync::Session>> r = Error();
  {
    Deadline limit(run_.Token(), kJoinLimit);
    r = netsync::Session::Join(limit.Token(), text, std::move(cfg));
  }
  if (!r) {
    Log.Warn("katılma başarısız", {{"err", r.error()}});
    bus->Publish(kTopicRoom, msg::JoinResult{JoinErrorKey(r.error())});
    return;
  }
  std::shared_ptr<netsync::Session> s(std::move(*r));
  auto eng = newLearnerEngine(s->Room(), s->HostID());
  {
    std::lock_guard lock(board_.mu);
    board_.room = s->Room();
    board_.eng = eng;
  }
  if (!adopt(s, gen)) return;
  msg::LessonConfig lc;
  {
    std::lock_guard lock(net_.mu);
    net_.host = s->HostID();
    net_.isHost = false;
    // A welcome that came during Join has already set the policy; otherwise a lecture is assumed
    // until one arrives.
    if (!net_.policyKnown) net_.policy = authz::Lecture();
    lc.Policy = net_.policy;
    if (!net_.hostNm.empty()) lc.Names[net_.host] = net_.hostNm;
  }
  lc.Me = MeID;
  lc.HostID = s->HostID();
  lc.IsHost = false;
  lc.Role = "learner";
  lc.Board = board::NewBoard(s->Room(), "");
  bus->Publish(kTopicRoom, msg::Enter{std::move(lc)});
  s->Attach(eng);
  bus->Publish(kTopicNet, msg::NetStatus{s->Route(s->HostID()), 0});
}

// A member going down counts as "left" if hostCtl recorded its bye, otherwise "lost". The host
// welcomes newcomers and recomputes the route state. When a peer comes up, a participant reports
// the route to the host and sends it a hello; any other change shows "connecting". broadcastRoster
// acts only on the host.
void Core::onPeer(const std::string& id, const std::string& rawName, bool up) {
  msg::PeerInfo info;
  info.ID = id;
  info.Name = SanitizeName(rawName);
  info.Up = up;
  if (!up) {
    std::lock_guard lock(net_.mu);
    auto it = net_.bye.find(id);
    if (it != net_.bye.end()) {
      info.Gone = "left";
      net_.bye.erase(it);
    } else {
      info.Gone = "lost";
    }
  }
  bus->Publish(kTopicRoom, info);

  auto s = session();
  if (!s) return;
  if (s->IsHost()) {
    if (up) sendWelcome(*s, id);
    publishRoomState(*s);
  } else if (up) {
    bus->Publish(kTopicNet, msg::NetStatus{s->Route(s->HostID()), 0});
    if (Error e = s->SendCtl(s->HostID(), identity::NewCtl(identity::kCtlHello))) Log.Debug("hello gönderilemedi", {{"err", e}});
  } else {
    bus->Publish(kTopicNet, msg::NetStatus{"connecting", 0});
  }
  broadcastRoster();
}

// A relay route anywhere wins; otherwise the first member's route is shown, and with no members
// "waiting". For routes (X, relay) the state is relay, and for (X, Y) it is X.
void Core::publishRoomState(const netsync::Session& s) {
  auto ids = s.PeerIDs();
  std::string state = "waiting";
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string r = s.Route(ids[i]);
    if (r == netsync::kRouteRelay) {
      state = r;
      break;
    }
    if (i == 0) state = r;
  }
  bus->Publish(kTopicNet, msg::NetStatus{state, 0});
}

// The welcome carries the policy and the host's name, and the host's last awareness, if any,
// follows it.
void Core::sendWelcome(netsync::Session& s, const std::string& to) {
  authz::WelcomeBody w;
  std::optional<board::Awareness> aware;
  {
    std::lock_guard lock(net_.mu);
    w.Policy = net_.policy;
    aware = net_.aware;
  }
  w.HostName = Name();
  if (Error e = s.SendCtl(to, identity::NewCtl(identity::kCtlWelcome, w.Json()))) Log.Debug("welcome gönderilemedi", {{"err", e}});
  if (aware) s.SendAware(*aware);
}

// Host only: the host heads the list, members follow with cleaned names, and the same JSON goes to
// every member with send errors ignored.
void Core::broadcastRoster() {
  auto s = session();
  if (!s || !s->IsHost()) return;
  identity::RosterBody body;
  body.People.push_back({MeID, Name()});
  for (const auto& [id, name] : s->Peers()) body.People.push_back({id, SanitizeName(name)});
  const std::string json = body.Json();
  for (const auto& id : s->PeerIDs()) (void)s->SendCtl(id, identity::NewCtl(identity::kCtlRoster, json));
}

// The host hands everything to hostCtl. A participant accepts bye and roster only from the known
// host, while authz and welcome messages are taken from any sender.
void Core::onNetCtl(const std::string& from, const identity::Ctl& ctl) {
  if (isHost()) {
    hostCtl(from, ctl);
    return;
  }
  std::string host;
  {
    std::lock_guard lock(net_.mu);
    host = net_.host;
  }
  const std::string& t = ctl.T;
  if (t == identity::kCtlBye) {
    if (from != host || host.empty()) return;
    msg::PeerInfo info;
    info.ID = from;
    info.Gone = "ended";
    bus->Publish(kTopicRoom, info);
    // Leaving runs on a Core task, not inside the session's callback.
    tasks_.Go([this] {
      stopNet();
      bus->Publish(kTopicNet, msg::NetStatus{"ended", 0});
    });
  } else if (t == identity::kCtlAuthz) {
    auto b = authz::AuthzBody::Parse(ctl.Payload);
    if (!b) return;
    bus->Publish(kTopicAuthz, authz::Event{b->Kind, b->Req});
  } else if (t == identity::kCtlRoster) {
    if (from != host || host.empty()) return;
    auto b = identity::RosterBody::Parse(ctl.Payload);
    if (!b || b->People.size() > kMaxRoster) return;
    msg::Roster r;
    for (const auto& p : b->People) r.People.push_back({p.ID, SanitizeName(p.Name), true, ""});
    bus->Publish(kTopicRoom, r);
  } else if (t == identity::kCtlWelcome) {
    auto b = authz::WelcomeBody::Parse(ctl.Payload);
    if (!b) return;
    std::string name = CutChars(b->HostName, kMaxHostName);
    {
      std::lock_guard lock(net_.mu);
      net_.policy = b->Policy;
      net_.policyKnown = true;
      net_.hostNm = name;
    }
    bus->Publish(kTopicRoom, msg::Welcome{b->Policy, from, name});
  } else if (t == identity::kCtlFileOffer || t == identity::kCtlFileAccept) {
    onFileCtl(from, ctl);
  }
}

// Every payload is parsed as a request body, and one that fails to parse leaves an empty body. The
// note is cut to kMaxNote characters, and a duration over kMaxDuration becomes zero.
void Core::hostCtl(const std::string& from, const identity::Ctl& ctl) {
  identity::RequestBody body;
  if (auto b = identity::RequestBody::Parse(ctl.Payload)) body = std::move(*b);
  body.Note = CutChars(body.Note, kMaxNote);
  if (body.D > kMaxDuration) body.D = std::chrono::nanoseconds(0);

  const std::string& t = ctl.T;
  if (t == identity::kCtlBye) {
    {
      std::lock_guard lock(net_.mu);
      // Recorded so that onPeer reports this member as "left"; the drop itself runs on a task.
      net_.bye[from] = "leave";
    }
    if (auto s = session()) tasks_.Go([s, from] { s->Drop(from); });
  } else if (t == identity::kCtlHello) {
    if (auto s = session()) sendWelcome(*s, from);
    broadcastRoster();
  } else if (t == identity::kCtlRequest || t == identity::kCtlHandRaise || t == identity::kCtlHandLower ||
             t == identity::kCtlApprove || t == identity::kCtlReject || t == identity::kCtlCancel) {
    hostAuthz(from, t, body);
  } else if (t == identity::kCtlBoardErase) {
    hostEraseFor(from, ctl.Payload);
  } else if (t == identity::kCtlBoardDocMove) {
    hostDocMove(from, ctl.Payload);
  } else if (t == identity::kCtlFileOffer || t == identity::kCtlFileAccept) {
    onFileCtl(from, ctl);
  } else if (t == identity::kCtlMediaWant) {
    hostMediaWant(from, ctl.Payload);
  }
}

// Without a session this returns kErrNotConnected before any send is tried.
Error Core::sendToHost(std::string_view type, std::string payload) {
  auto s = session();
  if (!s) return netsync::kErrNotConnected;
  return s->SendCtl(s->HostID(), identity::NewCtl(type, std::move(payload)));
}

// Host only: the interface hears the new policy even with no session, and each member then gets a
// fresh welcome carrying it.
void Core::onPolicy(const std::string& opt) {
  authz::Policy policy = opt == "free" ? authz::FreeLesson() : authz::Lecture();
  std::shared_ptr<netsync::Session> s;
  {
    std::lock_guard lock(net_.mu);
    if (!net_.isHost) return;
    net_.policy = policy;
    s = net_.sess;
  }
  bus->Publish(kTopicRoom, msg::Welcome{policy, MeID, Name()});
  if (!s) return;
  authz::WelcomeBody w;
  w.Policy = policy;
  w.HostName = Name();
  const std::string json = w.Json();
  for (const auto& id : s->PeerIDs()) (void)s->SendCtl(id, identity::NewCtl(identity::kCtlWelcome, json));
}

void Core::onInvite() {
  auto s = session();
  if (!s) {
    bus->Publish(kTopicRoom, msg::InviteReady{"", false, "lobby.no_relay"});
    return;
  }
  auto inv = s->NewInvite(kInviteValidity);
  if (!inv) {
    bus->Publish(kTopicRoom, msg::InviteReady{"", false, "lobby.join_failed"});
    return;
  }
  const std::string& link = inv->second;
  // True only when a copy function is set and it returns no error.
  bool copied = Copy && !Copy(link);
  bus->Publish(kTopicRoom, msg::InviteReady{link, copied, ""});
}

void Core::onRoomLock(const std::string& arg) {
  auto s = session();
  if (!s || !s->IsHost()) return;
  // "1" locks the room and anything else unlocks it; the published value is read back from the
  // session.
  s->SetLocked(arg == "1");
  bus->Publish(kTopicRoom, msg::RoomLock{s->Locked()});
}

void Core::onBoardInvite(const std::string& peer) {
  auto s = session();
  if (!s || !s->IsHost() || peer.empty() || peer == MeID) return;
  // A draw request from the host to the member with zero duration, published on the authz topic as
  // a "request" event.
  authz::Request r = Authz->NewRequest("board.draw", MeID, peer, peer, std::chrono::nanoseconds(0), "board.call");
  bus->Publish(kTopicAuthz, authz::Event{"request", r});
}

void Core::onBoardKick(const std::string& peer) {
  if (!isHost()) return;
  // Revokes the member's draw permission and publishes the resulting events.
  publishAuthz(Authz->RevokeSubject(peer, "board.draw"));
}

// A participant leaves the board by asking the host to cancel request req.
void Core::onBoardLeave(const std::string& req) {
  if (isHost() || !session()) return;
  identity::RequestBody b;
  b.ID = req;
  if (Error e = sendToHost(identity::kCtlCancel, b.Json())) Log.Warn("tahtadan ayrılma gönderilemedi", {{"err", e}});
}

}  // namespace kivora::app
