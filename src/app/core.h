// The Core: the one object that holds the per-process application state of UI
// and headless mode, takes the interface's commands from the bus, and publishes
// every change the interface shows. Each domain keeps its state in its own
// group with its own lock; locks are held only for short reads and updates and
// never while publishing or calling out.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authz/authz.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "board/board.h"
#include "boardsync/engine.h"
#include "bus/bus.h"
#include "filexfer/filexfer.h"
#include "identity/ctl.h"
#include "identity/identity.h"
#include "msg/records.h"
#include "net/netsync/session.h"
#include "store/store.h"

namespace kivora::app {

// What the interface starts with: the values read from the data directory.
struct UIStart {
  std::string Name;
  std::set<std::string> Favorites;
  std::string Memo;
};

class Core {
 public:
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Plain fields: set at start and read freely afterwards.
  std::filesystem::path Dir;
  Logger Log;
  std::shared_ptr<Bus> bus;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<authz::Manager> Authz;
  identity::Person Me;
  // The own person ID: the user's peer identifier everywhere.
  std::string MeID;
  std::string Relay;
  std::vector<std::string> Nostr;
  std::string Firebase;
  std::function<Error(std::string_view)> Copy;
  UIStart Start;
  // Room connections gather and accept only loopback candidates (tests and
  // tools that run every member on one machine).
  bool LoopbackOnly = false;
  // Where received files are saved: the user's download folder joined with "kivora".
  std::filesystem::path Downloads;

  // The display name; changed by "ui.name".
  std::string Name() const;

  // Stops the room session and waits for every task counted for closing.
  void WaitClosing();
  // Ends the ticker and all other background tasks, then closes the store.
  void Shutdown();

  // The handler of topic "ui"; public so that tests can drive it directly.
  void onUICommand(const std::any& v);

 private:
  friend class CoreTestAccess;
  friend Result<std::unique_ptr<Core>> NewCore(const CancelToken& ctx, const std::filesystem::path& dir,
                                               const Logger& log);
  Core() = default;

  void onCommand(const std::string& kind, const std::string& arg, const std::string& opt);
  // The one-second ticker: expires permission requests and publishes the events.
  void tick(TimePoint now);
  // A command whose behaviour arrives with a later part of the system.
  void notYet(std::string_view kind, std::string_view arg);

  // ---- settings (settings.cpp) ----
  void onMemo(const std::string& text);
  void onFavorites(const std::string& text);
  void onLang(const std::string& code);
  void onTermsAccept(const std::string& arg);
  void onSetupSkip();
  void onName(const std::string& name);

  // ---- board (board.cpp) ----
  void onUndo(const std::string& page);
  void onRedo(const std::string& page);
  void onBoardEraseOwn(const std::string& obj, const std::string& page);
  void onDocMove(const std::string& body);
  void onBoard(const std::any& v);
  // The callbacks every engine of this Core shares: bus, live session, store.
  boardsync::Config engineConfig(const std::string& room, const std::string& host);
  // The host's board for the room, with the room's stored frames replayed.
  void startBoard(const std::string& room);
  void stopBoard();
  std::shared_ptr<boardsync::Engine> engine() const;
  // A participant's board: nothing is loaded, the host sends its whole state.
  std::shared_ptr<boardsync::Engine> newLearnerEngine(const std::string& room, const std::string& host);
  void hostEraseFor(const std::string& from, const std::string& payload);
  void hostDocMove(const std::string& from, const std::string& payload);
  // Which pages learners may write on: the host's page, and the page it left
  // less than two seconds ago.
  bool acceptLearnerPage(const std::string& author, const std::string& page);
  void onAwareOut(const board::Awareness& a);

  // ---- room (room.cpp) ----
  void onJoin(const std::string& invite);
  void onLessonStart(const std::string& room, const std::string& opt);
  void onLessonEnd();
  void onPolicy(const std::string& opt);
  void onInvite();
  void onRoomLock(const std::string& arg);
  void onBoardInvite(const std::string& peer);
  void onBoardKick(const std::string& peer);
  void onBoardLeave(const std::string& req);
  // `gen`: the room generation this attempt belongs to; a later stopNet makes
  // the attempt's session unwanted.
  void hostNet(const std::string& room, const authz::Policy& policy, uint64_t gen);
  void join(const std::string& invite);
  // Leaves the room; returns the new room generation.
  uint64_t stopNet();
  netsync::Config sessionConfig();
  // The session of the room we are in, or none.
  std::shared_ptr<netsync::Session> session() const;
  // Keeps a session only while `gen` is still current; otherwise closes it.
  bool adopt(std::shared_ptr<netsync::Session> s, uint64_t gen);
  void closeSession(std::shared_ptr<netsync::Session> s, std::string_view reason);
  void onPeer(const std::string& id, const std::string& name, bool up);
  void publishRoomState(const netsync::Session& s);
  void sendWelcome(netsync::Session& s, const std::string& to);
  void broadcastRoster();
  void onNetCtl(const std::string& from, const identity::Ctl& ctl);
  void hostCtl(const std::string& from, const identity::Ctl& ctl);
  bool allowBoard(const std::string& id);
  Error sendToHost(std::string_view type, std::string payload);

  // ---- permissions (authz.cpp) ----
  void onHand();
  void onRequest(const std::string& cap);
  void onFloorGive(const std::string& peer);
  void onFloorTake(const std::string& peer);
  void onAuthz(const std::any& v);
  // The interface's answer to a permission request ("ui.approve"/"ui.reject").
  void onAnswer(const authz::Event& ev);
  // A participant's permission message on the host.
  void hostAuthz(const std::string& from, const std::string& type, const identity::RequestBody& body);
  void publishAuthz(const std::vector<authz::Event>& evs);

  // ---- files and pickers (files.cpp) ----
  void onFilePick();
  void onFileAccept(const std::string& id);
  void onFileReject(const std::string& id);
  void onFileShow(const std::string& path);
  void onFileSend(const msg::FileSend& f);
  void onDocPick();
  // A message on a member's file channel: file transfer frames and picture blobs.
  void onFile(const std::string& from, ByteView msg);
  void onFileCtl(const std::string& from, const identity::Ctl& ctl);
  void onFileOffer(const std::string& from, const std::string& payload);
  void onFileAnswer(const std::string& from, const std::string& payload);
  void answerFile(const std::string& id, bool accept);
  // Sending side: `peer` no longer waits for the offer (declined, failed or streamed).
  void outDone(const std::string& id, const std::string& peer);
  void streamFile(const std::string& peer, const Bytes& data, const filexfer::Offer& offer);
  void onFileFrame(const std::string& from, ByteView frame);
  // Leaving the room: unfinished incoming files are deleted, offers forgotten.
  void dropFiles();

  // ---- media (voice.cpp, video.cpp, screen.cpp, stage.cpp, media.cpp) ----
  void onMic();
  void onCamera();
  void onScreen();
  void onStageAdd(const std::string& peer);
  void onStageRemove(const std::string& peer);
  void onMediaWant(const std::string& ref);
  void onMediaOut(const msg::MediaOut& m);
  void hostMediaWant(const std::string& from, const std::string& payload);
  void putBlob(const std::string& ref, const Bytes& png);
  // A picture from memory, else from the store of the open board.
  std::optional<Bytes> blob(const std::string& ref);
  void deliver(const std::string& ref, const Bytes& png);
  void sendBlob(const std::string& to, const std::string& ref, const Bytes& data);
  void onBlobFrame(const std::string& from, ByteView frame);

  // ---- installation (setup.cpp) ----
  void onInstall(const std::string& options, const std::string& link);

  CancelSource run_;  // child of the process run context
  TaskGroup tasks_;   // ticker and handler tasks
  TaskGroup closing_;  // tasks the process must await before it ends

  mutable std::mutex name_mu_;
  std::string name_;

  // Groups filled in by their domains as they arrive.
  bool isHost() const;

  struct NetGroup {
    mutable std::mutex mu;
    std::shared_ptr<netsync::Session> sess;
    uint64_t gen = 0;  // counts stopNet calls
    bool isHost = false;
    authz::Policy policy = authz::Lecture();
    bool policyKnown = false;  // participant: a welcome has named the policy
    std::string host, hostNm;
    std::map<std::string, std::string> bye;
    std::optional<board::Awareness> aware;
    std::string prevPg;
    TimePoint pageAt{};
  } net_;
  struct BoardGroup {
    mutable std::mutex mu;
    std::string room;
    std::shared_ptr<boardsync::Engine> eng;
  } board_;
  struct FileGroup {
    struct OutFile;
    struct InFile;
    FileGroup();
    ~FileGroup();
    std::mutex mu;
    std::map<std::string, OutFile> out;
    std::map<std::string, InFile> in;
  } files_;
  struct MediaGroup {
    struct State;
    MediaGroup();
    ~MediaGroup();
    std::mutex mu;
    std::map<std::string, Bytes> blobs;
    size_t mem = 0;
    std::set<std::string> wanted;
    std::map<std::string, std::set<std::string>> waiters;
    std::unique_ptr<State> st;  // the assembler
  } media_;
  // The clock of the page grace window; tests move it.
  std::function<TimePoint()> now_ = authz::Manager::SystemClock;
  struct SetupGroup {
    std::mutex mu;
    bool ok = false;
  } setup_;
};

// Builds the Core: data directory, store, identity, bus, permission manager,
// settings, subscriptions and the one-second ticker, in that order. Nothing is
// subscribed or started when it fails.
Result<std::unique_ptr<Core>> NewCore(const CancelToken& ctx, const std::filesystem::path& dir, const Logger& log);

// The favourites set of the "favorites" text: lines trimmed, 1 to 128 bytes each.
std::set<std::string> ParseFavorites(std::string_view text);

// The "lang" file's raw bytes (not trimmed), or "tr" when missing or over 8 bytes.
std::string LoadLang(const std::filesystem::path& dir);

}  // namespace kivora::app
