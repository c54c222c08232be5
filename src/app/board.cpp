// The board in the Core: the engine's life, the user's own operations and
// presence, undo and redo, and the learner's requests that the host carries out.
#include <chrono>

#include "app/bodies.h"
#include "app/core.h"
#include "base/timefmt.h"

namespace kivora::app {
namespace {

constexpr size_t kMaxEraseIDs = 500;
constexpr size_t kMaxDocMoveText = 1024;
constexpr auto kPageGrace = std::chrono::milliseconds(2000);

}  // namespace

std::shared_ptr<boardsync::Engine> Core::engine() const {
  std::lock_guard lock(board_.mu);
  return board_.eng;
}

boardsync::Config Core::engineConfig(const std::string& room, const std::string& host) {
  boardsync::Config cfg;
  cfg.Me = MeID;
  cfg.Host = host;
  cfg.Emit = [this](const board::Op& op) { bus->Publish(kTopicBoard, op); };
  // Whatever session is live when a frame leaves takes it; without one it is only stored.
  cfg.Send = [this](const Bytes& frame, const std::string& skip) {
    if (auto s = session()) s->BroadcastBoard(frame, skip);
  };
  cfg.Persist = [this, room](const std::string& author, const Bytes& frame) {
    store->AppendBoardUpdate(room, author, UnixMillis(authz::Manager::SystemClock()), frame);
  };
  return cfg;
}

void Core::startBoard(const std::string& room) {
  if (room.empty()) return;
  boardsync::Config cfg = engineConfig(room, MeID);
  cfg.Accept = [this](const std::string& author, const std::string& page) { return acceptLearnerPage(author, page); };
  auto eng = std::make_shared<boardsync::Engine>(std::move(cfg));

  auto log = store->LoadBoard(room);
  if (!log) {
    Log.Warn("tahta günlüğü okunamadı", {{"err", log.error()}});
  } else if (Error e = eng->Load(log->frames)) {
    Log.Warn("tahta günlüğü yüklenemedi", {{"err", e}, {"çerçeve", static_cast<int64_t>(log->frames.size())}});
  }
  std::lock_guard lock(board_.mu);
  board_.room = room;
  board_.eng = std::move(eng);
}

std::shared_ptr<boardsync::Engine> Core::newLearnerEngine(const std::string& room, const std::string& host) {
  return std::make_shared<boardsync::Engine>(engineConfig(room, host));
}

void Core::stopBoard() {
  std::lock_guard lock(board_.mu);
  board_.room.clear();
  board_.eng.reset();
}

void Core::onBoard(const std::any& v) {
  if (const auto* a = std::any_cast<board::Awareness>(&v)) {
    onAwareOut(*a);
    return;
  }
  const auto* op = std::any_cast<board::Op>(&v);
  // Everything else on the topic (other authors' operations, our own shown for
  // display, document moves) is for the interface.
  if (!op || op->From != MeID || op->Local) return;
  auto eng = engine();
  if (!eng) return;
  if (Error e = eng->Local(*op)) Log.Warn("tahta değişikliği yazılamadı", {{"op", op->Kind}, {"err", e}});
}

void Core::onUndo(const std::string&) {
  if (auto eng = engine()) eng->Undo();
}

void Core::onRedo(const std::string&) {
  if (auto eng = engine()) eng->Redo();
}

void Core::onBoardEraseOwn(const std::string& obj, const std::string& page) {
  if (isHost() || obj.empty() || !session()) return;
  EraseBody b;
  b.Page = page;
  b.IDs.push_back(obj);
  if (Error e = sendToHost(identity::kCtlBoardErase, b.Json())) Log.Warn("silme isteği gönderilemedi", {{"err", e}});
}

void Core::onDocMove(const std::string& text) {
  if (isHost() || text.size() > kMaxDocMoveText || !session()) return;
  auto b = DocMoveBody::Parse(text);
  if (!b) return;
  if (Error e = sendToHost(identity::kCtlBoardDocMove, b->Json()))
    Log.Warn("belge taşıma isteği gönderilemedi", {{"err", e}});
}

void Core::hostEraseFor(const std::string& from, const std::string& payload) {
  auto b = EraseBody::Parse(payload);
  if (!b || b->IDs.size() > kMaxEraseIDs) return;
  auto eng = engine();
  if (!eng) return;
  for (const auto& id : b->IDs) {
    // An ID the requester does not own would delete nothing in its document,
    // but shown here it would remove someone else's object from the host's view.
    if (!eng->Has(from, id)) continue;
    board::Op op;
    op.Kind = std::string(board::kOpDelete);
    op.From = MeID;
    op.PageID = b->Page;
    op.LayerKind = std::string(board::kLayerLearner);
    op.Obj.ID = id;
    // The engine deletes in the owner's document, so a learner reaches only its own objects.
    op.Obj.Owner = from;
    if (Error e = eng->Local(op)) {
      Log.Warn("katılımcı adına silme", {{"err", e}});
      continue;
    }
    op.Local = true;
    bus->Publish(kTopicBoard, op);
  }
}

void Core::hostDocMove(const std::string& from, const std::string& payload) {
  authz::Policy policy;
  {
    std::lock_guard lock(net_.mu);
    if (!net_.isHost) return;
    policy = net_.policy;
  }
  auto b = DocMoveBody::Parse(payload);
  if (!b) return;
  if (!Authz->Allowed("learner", false, from, "board.draw", policy)) return;
  bus->Publish(kTopicBoard, msg::DocMove{from, b->Page, b->ID, b->X, b->Y, b->W, b->H});
}

bool Core::acceptLearnerPage(const std::string&, const std::string& page) {
  TimePoint now = now_();
  std::lock_guard lock(net_.mu);
  if (!net_.aware || net_.aware->PageID.empty()) return true;
  if (page == net_.aware->PageID) return true;
  return page == net_.prevPg && now - net_.pageAt < kPageGrace;
}

void Core::onAwareOut(const board::Awareness& a) {
  if (a.Peer != MeID) return;
  std::shared_ptr<netsync::Session> s;
  TimePoint now = now_();
  {
    std::lock_guard lock(net_.mu);
    if (net_.isHost) {
      if (net_.aware && net_.aware->PageID != a.PageID) {
        net_.prevPg = net_.aware->PageID;
        net_.pageAt = now;
      }
      board::Awareness kept = a;
      kept.LiveStroke.clear();
      net_.aware = std::move(kept);
    }
    s = net_.sess;
  }
  if (s) s->SendAware(a);
}

}  // namespace kivora::app
