/*
 * Builds the Core and runs its shared plumbing. NewCore creates the data directory, opens the
 * store, loads or creates the identity and the saved settings, and subscribes the Core's handlers
 * to the UI, board and authz topics of a new bus. It also starts a once-a-second tick that
 * publishes the permission manager's time-driven events. UI commands reach onCommand through that
 * subscription and are dispatched by kind through a static table; the slow ones run on tasks_.
 * Shutdown stops the network, cancels and waits for the tasks, drops the board engine and closes
 * the store last.
 */
#include "app/core.h"

#include <chrono>
#include <unordered_map>

#include "base/fileio.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "platform/dirs/dirs.h"

namespace kivora::app {

Result<std::unique_ptr<Core>> NewCore(const CancelToken& ctx, const std::filesystem::path& dir, const Logger& log) {
  // The directory must exist before the store and the identity file inside it are opened.
  if (Error e = MakeDirPrivate(dir)) return e;

  auto db = store::Store::Open((dir / "kivora.db").string());
  if (!db) return db.error();
  auto me = identity::LoadOrCreatePerson(dir / "identity.json");
  if (!me) {
    (void)(*db)->Close();
    return me.error();
  }

  std::unique_ptr<Core> c(new Core());
  c->store = std::move(*db);
  // A lost frame or blob does not stop the lesson, but it must not vanish unseen.
  c->store->OnError = [log](const Error& e) { log.Warn("kayıt yazılamadı", {{"err", e}}); };
  c->Me = std::move(*me);
  c->MeID = c->Me.ID();
  c->Dir = dir;
  c->Downloads = platform::DownloadDir() / "kivora";
  c->Log = log;
  c->run_ = CancelSource(ctx);
  c->bus = std::make_shared<Bus>();
  c->Authz = std::make_unique<authz::Manager>();

  c->Relay = LoadSetting(dir, "relay", 512);
  // The name is cleaned before it seeds Start.Name, so the start screen and Name() begin with the
  // same value.
  c->name_ = SanitizeName(LoadSetting(dir, "name", 256));

  c->Start.Name = c->name_;
  c->Start.Favorites = ParseFavorites(LoadSetting(dir, "favorites", 65536));
  c->Start.Memo = LoadSetting(dir, "memo", 16384);

  i18n::SetLang(LoadLang(dir));

  // The handlers capture a raw pointer to the Core, because the unique_ptr itself is moved out to
  // the caller on return.
  Core* self = c.get();
  c->bus->Subscribe(kTopicUI, [self](const std::any& v) { self->onUICommand(v); });
  c->bus->Subscribe(kTopicBoard, [self](const std::any& v) { self->onBoard(v); });
  c->bus->Subscribe(kTopicAuthz, [self](const std::any& v) { self->onAuthz(v); });

  CancelToken tok = c->run_.Token();
  // The loop runs on run_'s token, so Shutdown's Cancel ends it before tasks_.Wait returns.
  c->tasks_.Go([self, tok] {
    RunEvery(tok, std::chrono::seconds(1), [self] { self->tick(authz::Manager::SystemClock()); });
  });
  return c;
}

Core::~Core() { Shutdown(); }

void Core::Shutdown() {
  // The network is stopped first so no session keeps delivering. Then the running tasks are
  // cancelled and awaited, and only after that is the board engine dropped.
  stopNet();
  run_.Cancel();
  tasks_.Wait();
  closing_.Wait();
  // The engine's callbacks write to the store and publish on the bus.
  stopBoard();
  // The store is closed last because the engine and the other callbacks write to it until this
  // point.
  if (store) {
    if (Error e = store->Close()) Log.Warn("veritabanı kapatılamadı", {{"err", e}});
  }
}

void Core::WaitClosing() {
  // Unlike Shutdown, this leaves the tasks, the board engine and the store running.
  stopNet();
  closing_.Wait();
}

std::string Core::Name() const {
  // name_ is guarded by name_mu_, and a copy is returned so the caller holds no reference into
  // guarded state.
  std::lock_guard lock(name_mu_);
  return name_;
}

void Core::tick(TimePoint now) {
  for (const auto& ev : Authz->Tick(now)) bus->Publish(kTopicAuthz, ev);
}

bool Core::isHost() const {
  std::lock_guard lock(net_.mu);
  // The answer is a snapshot; the role can change as soon as the lock is released.
  return net_.isHost;
}

void Core::onUICommand(const std::any& v) {
  if (const auto* cmd = std::any_cast<msg::Command>(&v)) {
    onCommand(cmd->Kind, cmd->Arg, cmd->Opt);
  } else if (const auto* f = std::any_cast<msg::FileSend>(&v)) {
    // The message is copied into the task, because the pointer refers into the std::any that lives
    // only for this call.
    tasks_.Go([this, f = *f] { onFileSend(f); });
  } else if (const auto* m = std::any_cast<msg::MediaOut>(&v)) {
    tasks_.Go([this, m = *m] { onMediaOut(m); });
  } else if (const auto* ev = std::any_cast<authz::Event>(&v)) {
    // Other permission events on the UI topic are ignored here.
    if (ev->Kind == "ui.approve" || ev->Kind == "ui.reject") onAnswer(*ev);
  }
}

void Core::onCommand(const std::string& kind, const std::string& arg, const std::string& opt) {
  using Fn = void (*)(Core&, const std::string&, const std::string&);
  // The table is built once. Each lambda is captureless and converts to a plain function pointer,
  // and each key is a view of a string literal, so lookup by kind needs no copy. The four commands
  // that go through tasks_ capture the Core by reference, which holds because Shutdown waits for
  // tasks_ before the Core goes away.
  static const std::unordered_map<std::string_view, Fn> table = {
      {"ui.mic", [](Core& c, const std::string&, const std::string&) { c.onMic(); }},
      {"ui.camera", [](Core& c, const std::string&, const std::string&) { c.onCamera(); }},
      {"ui.screen", [](Core& c, const std::string&, const std::string&) { c.onScreen(); }},
      {"ui.undo", [](Core& c, const std::string& a, const std::string&) { c.onUndo(a); }},
      {"ui.redo", [](Core& c, const std::string& a, const std::string&) { c.onRedo(a); }},
      {"ui.memo", [](Core& c, const std::string& a, const std::string&) { c.onMemo(a); }},
      {"ui.name", [](Core& c, const std::string& a, const std::string&) { c.onName(a); }},
      {"ui.favorites", [](Core& c, const std::string& a, const std::string&) { c.onFavorites(a); }},
      {"ui.lang", [](Core& c, const std::string& a, const std::string&) { c.onLang(a); }},
      {"ui.terms.accept", [](Core& c, const std::string& a, const std::string&) { c.onTermsAccept(a); }},
      {"ui.hand", [](Core& c, const std::string&, const std::string&) { c.onHand(); }},
      {"ui.request", [](Core& c, const std::string& a, const std::string&) { c.onRequest(a); }},
      {"ui.floor.give", [](Core& c, const std::string& a, const std::string&) { c.onFloorGive(a); }},
      {"ui.floor.take", [](Core& c, const std::string& a, const std::string&) { c.onFloorTake(a); }},
      {"ui.join",
       [](Core& c, const std::string& a, const std::string&) { c.tasks_.Go([&c, a] { c.onJoin(a); }); }},
      {"ui.lesson.start", [](Core& c, const std::string& a, const std::string& o) { c.onLessonStart(a, o); }},
      {"ui.lesson.end", [](Core& c, const std::string&, const std::string&) { c.onLessonEnd(); }},
      {"ui.policy", [](Core& c, const std::string&, const std::string& o) { c.onPolicy(o); }},
      {"ui.invite", [](Core& c, const std::string&, const std::string&) { c.onInvite(); }},
      {"ui.room.lock", [](Core& c, const std::string& a, const std::string&) { c.onRoomLock(a); }},
      {"ui.board.invite", [](Core& c, const std::string& a, const std::string&) { c.onBoardInvite(a); }},
      {"ui.board.kick", [](Core& c, const std::string& a, const std::string&) { c.onBoardKick(a); }},
      {"ui.board.leave", [](Core& c, const std::string& a, const std::string&) { c.onBoardLeave(a); }},
      {"ui.board.eraseown", [](Core& c, const std::string& a, const std::string& o) { c.onBoardEraseOwn(a, o); }},
      {"ui.doc.move", [](Core& c, const std::string& a, const std::string&) { c.onDocMove(a); }},
      {"ui.doc.pick", [](Core& c, const std::string&, const std::string&) { c.tasks_.Go([&c] { c.onDocPick(); }); }},
      {"ui.media.want", [](Core& c, const std::string& a, const std::string&) { c.onMediaWant(a); }},
      {"ui.file.pick",
       [](Core& c, const std::string&, const std::string&) { c.tasks_.Go([&c] { c.onFilePick(); }); }},
      {"ui.file.accept", [](Core& c, const std::string& a, const std::string&) { c.onFileAccept(a); }},
      {"ui.file.reject", [](Core& c, const std::string& a, const std::string&) { c.onFileReject(a); }},
      {"ui.file.show", [](Core& c, const std::string& a, const std::string&) { c.onFileShow(a); }},
      {"ui.stage.add", [](Core& c, const std::string& a, const std::string&) { c.onStageAdd(a); }},
      {"ui.stage.remove", [](Core& c, const std::string& a, const std::string&) { c.onStageRemove(a); }},
      {"ui.install",
       [](Core& c, const std::string& a, const std::string& o) { c.tasks_.Go([&c, a, o] { c.onInstall(a, o); }); }},
      {"ui.setup.skip", [](Core& c, const std::string&, const std::string&) { c.onSetupSkip(); }},
      // Handled by the uninstallation run alone, which has no Core.
      {"ui.uninstall", [](Core&, const std::string&, const std::string&) {}},
  };
  auto it = table.find(kind);
  // Unknown kinds are only logged at debug level and dropped.
  if (it == table.end()) {
    Log.Debug("ui komutu", {{"kind", kind}});
    return;
  }
  it->second(*this, arg, opt);
}

void Core::notYet(std::string_view kind, std::string_view arg) {
  Log.Debug("ui komutu bu sürümde işlenmiyor", {{"kind", kind}, {"arg", arg}});
}

// Splits the text on '\n' and trims each line. A line is kept only if it holds 1 to 128 bytes, and
// the set removes duplicates and sorts the rest.
std::set<std::string> ParseFavorites(std::string_view text) {
  std::set<std::string> out;
  size_t start = 0;
  // The <= lets the last line count even without a trailing newline. Empty text runs one pass on
  // an empty line and ends with start at 1. For "a\n b \n\na" the result is {"a","b"}.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    if (!line.empty() && line.size() <= 128) out.emplace(line);
    start = end + 1;
  }
  return out;
}

std::string LoadLang(const std::filesystem::path& dir) {
  // When the read fails the default language is used; otherwise the text is returned untrimmed,
  // and SetLang decides what it means.
  auto raw = ReadFileCapped(dir / "lang", 8);
  if (!raw) return std::string(i18n::kDefaultLang);
  return *raw;
}

}  // namespace kivora::app
