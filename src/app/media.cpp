// Voice, camera, screen sharing, the stage, and board picture blobs: the own
// pictures stored and uploaded to the host, and missing pictures fetched on
// demand (which is also how a late joiner gets every picture of the board).
#include <chrono>

#include "app/bodies.h"
#include "app/core.h"
#include "base/timefmt.h"
#include "mediashare/mediashare.h"

namespace kivora::app {
namespace {

// The in-memory picture cache stops growing at 512 MiB; pictures past that still go to the open
// room's store.
constexpr size_t kMaxBlobMemory = size_t{512} * 1024 * 1024;
// A request naming more than 64 refs is ignored as a whole.
constexpr size_t kMaxWantRefs = 64;
// At most 16 members are recorded as waiting for one missing picture; later requesters are left
// out.
constexpr size_t kMaxWaiters = 16;

}  // namespace

struct Core::MediaGroup::State {
  mediashare::Assembler assembler;
};

Core::MediaGroup::MediaGroup() : st(std::make_unique<State>()) {}
Core::MediaGroup::~MediaGroup() = default;

void Core::onMic() { notYet("ui.mic", ""); }
void Core::onCamera() { notYet("ui.camera", ""); }
void Core::onScreen() { notYet("ui.screen", ""); }
void Core::onStageAdd(const std::string& peer) { notYet("ui.stage.add", peer); }
void Core::onStageRemove(const std::string& peer) { notYet("ui.stage.remove", peer); }

// An own picture is encoded to PNG, cached and stored. A participant in a room also uploads it to
// the host, where other members can fetch it.
void Core::onMediaOut(const msg::MediaOut& m) {
  auto png = mediashare::EncodePNG(m.RGBA, m.W, m.H);
  if (!png) {
    Log.Warn("resim kodlanamadı", {{"ref", m.Ref}, {"err", png.error()}});
    return;
  }
  putBlob(m.Ref, *png);
  std::string host;
  {
    std::lock_guard lock(net_.mu);
    if (!net_.isHost && net_.sess) host = net_.host;
  }
  if (!host.empty()) sendBlob(host, m.Ref, *png);
}

// Every picture, own or received, passes through here. The first copy of a ref is cached if it
// fits under the cap; the picture is stored for the open room, delivered to the interface if it
// asked, and sent to each member waiting on the host. Wanted and waiter entries are removed under
// the lock, so each is served once.
void Core::putBlob(const std::string& ref, const Bytes& png) {
  bool wanted = false;
  std::set<std::string> waiters;
  {
    std::lock_guard lock(media_.mu);
    if (!media_.blobs.count(ref) && media_.mem + png.size() <= kMaxBlobMemory) {
      media_.blobs.emplace(ref, png);
      media_.mem += png.size();
    }
    wanted = media_.wanted.erase(ref) > 0;
    if (auto it = media_.waiters.find(ref); it != media_.waiters.end()) {
      waiters = std::move(it->second);
      media_.waiters.erase(it);
    }
  }
  std::string room;
  {
    std::lock_guard lock(board_.mu);
    room = board_.room;
  }
  // The store write does not depend on the memory cap; with no open room nothing is stored.
  if (!room.empty()) store->PutMedia(room, ref, png, UnixMillis(authz::Manager::SystemClock()));
  if (wanted) tasks_.Go([this, ref, png] { deliver(ref, png); });
  for (const auto& w : waiters) sendBlob(w, ref, png);
}

// Memory is tried first, then the open room's store; a read error or an empty stored value both
// count as missing.
std::optional<Bytes> Core::blob(const std::string& ref) {
  {
    std::lock_guard lock(media_.mu);
    if (auto it = media_.blobs.find(ref); it != media_.blobs.end()) return it->second;
  }
  std::string room;
  {
    std::lock_guard lock(board_.mu);
    room = board_.room;
  }
  if (room.empty()) return std::nullopt;
  auto got = store->GetMedia(room, ref);
  if (!got) {
    Log.Warn("resim kayıttan okunamadı", {{"ref", ref}, {"err", got.error()}});
    return std::nullopt;
  }
  if (got->empty()) return std::nullopt;
  return std::move(*got);
}

// A picture the interface needs is served at once if memory or the store has it. Otherwise it is
// recorded in wanted, so putBlob delivers it on arrival, and a participant in a room also asks the
// host.
void Core::onMediaWant(const std::string& ref) {
  if (!mediashare::ValidRef(ref)) return;
  if (auto b = blob(ref)) {
    tasks_.Go([this, ref, b = std::move(*b)] { deliver(ref, b); });
    return;
  }
  {
    std::lock_guard lock(media_.mu);
    media_.wanted.insert(ref);
  }
  if (isHost() || !session()) return;  // the host waits for the learner who placed it
  if (Error e = sendToHost(identity::kCtlMediaWant, MediaWantBody{{ref}}.Json())) Log.Warn("resim isteği gönderilemedi", {{"err", e}});
}

void Core::deliver(const std::string& ref, const Bytes& png) {
  auto img = mediashare::DecodePNG(png);
  if (!img) {
    Log.Warn("resim çözülemedi", {{"ref", ref}, {"err", img.error()}});
    return;
  }
  bus->Publish(kTopicRoom, msg::MediaReady{ref, std::move(img->RGBA), img->W, img->H});
}

// Host side: each valid ref it holds is sent straight back, and the requester is recorded as a
// waiter for every other ref, so putBlob forwards it on arrival.
void Core::hostMediaWant(const std::string& from, const std::string& payload) {
  auto body = MediaWantBody::Parse(payload);
  if (!body || body->Refs.size() > kMaxWantRefs) return;
  for (const auto& ref : body->Refs) {
    if (!mediashare::ValidRef(ref)) continue;
    if (auto b = blob(ref)) {
      sendBlob(from, ref, *b);
      continue;
    }
    std::lock_guard lock(media_.mu);
    auto& w = media_.waiters[ref];
    if (w.size() < kMaxWaiters) w.insert(from);
  }
}

// Frames are cut on the caller's thread, and the send runs on a task that holds its own session
// reference.
void Core::sendBlob(const std::string& to, const std::string& ref, const Bytes& data) {
  auto frames = mediashare::Frames(ref, data);
  if (!frames) return;
  auto s = session();
  if (!s) return;
  tasks_.Go([this, s, to, ref, frames = std::move(*frames)] {
    if (Error e = s->SendFile(to, frames)) Log.Warn("resim gönderilemedi", {{"ref", ref}, {"err", e}});
  });
}

// A participant accepts pictures only from the host, while the host accepts uploads from any
// member. The assembler gathers frames until a picture is complete, and only then is it stored.
void Core::onBlobFrame(const std::string& from, ByteView frame) {
  {
    std::lock_guard lock(net_.mu);
    if (!net_.isHost && from != net_.host) return;
  }
  auto r = media_.st->assembler.Add(frame);
  if (!r) {
    Log.Warn("resim parçası reddedildi", {{"err", r.error()}});
    return;
  }
  if (r->Complete) putBlob(r->Ref, r->Blob);
}

}  // namespace kivora::app
