// The board synchronisation engine. Every author owns one CRDT document holding
// only that author's objects (and, for the host, the page list). Local board
// operations become transactions on the own document; every committed change
// leaves as a frame that is stored and sent; frames from peers are merged into
// the sender's document and turned back into board operations. The host is the
// authority: it relays learners' frames, withdraws learner objects on pages
// where learners may not write, and rebuilds a learner's document from scratch
// when it can no longer be merged. The engine knows nothing of networks,
// databases or the bus: every effect leaves through the callbacks of Config,
// which run after the engine's lock is released, so they may call back in.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "board/board.h"
#include "crdt/doc.h"

namespace kivora::boardsync {

inline const Error kErrBadFrame = Error::New("boardsync: bozuk çerçeve");
inline const Error kErrAuthorLimit = Error::New("boardsync: yazar sınırı");
inline const Error kErrNotAllowed = Error::New("boardsync: bu eş bu yazarın belgesine yazamaz");
inline const Error kErrResync = Error::New("boardsync: eşitleme koptu; tam durum istenmeli");

inline constexpr size_t kMaxAuthors = 64;
inline constexpr size_t kMaxEntryBytes = 1048576;
inline constexpr size_t kMaxPageValueBytes = 256;
inline constexpr int64_t kMaxPageSeq = 500;
inline constexpr int kMaxStrikes = 32;

// Frame: [1][author length 1..255][author][CRDT update of 1..2 MiB].
struct Frame {
  std::string author;
  ByteView update;
};
Result<Frame> ParseFrame(ByteView frame);
Bytes MakeFrame(std::string_view author, ByteView update);

struct Config {
  std::string Me;    // own peer ID
  std::string Host;  // the host's peer ID (Me on the host)
  std::function<void(const board::Op&)> Emit;
  // A frame for every peer except `skip` (empty: nobody is skipped).
  std::function<void(const Bytes& frame, const std::string& skip)> Send;
  std::function<void(const std::string& author, const Bytes& frame)> Persist;
  std::function<Result<std::unique_ptr<crdt::Doc>>(ByteView initial)> Open;
  // The host's check that a learner may write on a page.
  std::function<bool(const std::string& author, const std::string& page)> Accept;
};

class Engine {
 public:
  explicit Engine(Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The own user's board change.
  Error Local(const board::Op& op);
  // A frame received from peer `from`.
  Error Remote(const std::string& from, ByteView frame);
  // Replays stored frames in order; stops at the first that fails.
  Error Load(const std::vector<Bytes>& frames);
  // Every document's whole state as frames (the host's first). A document too
  // large for one frame is carried by several that may be applied in any order.
  std::vector<Bytes> FullState() const;
  // The own document's whole state as frames; empty when there is none yet.
  std::vector<Bytes> OwnState() const;
  bool Undo();
  bool Redo();
  // Whether `author`'s document holds the object (on any page).
  bool Has(const std::string& author, const std::string& id) const;

 private:
  struct AuthorDoc;
  using Lock = std::unique_lock<std::mutex>;

  Result<AuthorDoc*> doc(const std::string& author);
  void flush(Lock& lk);
  void reject(const std::string& author, const std::string& id);
  bool step(bool undo);
  void setPage(AuthorDoc& d, const std::string& page, int64_t seq, const std::string& bg);
  void onPages(AuthorDoc& d, const std::vector<std::string>& keys, const crdt::Origin& origin);
  void onObj(AuthorDoc& d, const std::vector<std::string>& keys, const crdt::Origin& origin);
  void onUpdate(AuthorDoc& d, const Bytes& update, const crdt::Origin& origin);
  std::vector<Bytes> stateFrames(const AuthorDoc& d) const;

  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<AuthorDoc>> docs_;
  std::vector<board::Op> outOps_;
  std::vector<std::pair<Bytes, std::string>> outSend_;
  std::vector<std::pair<std::string, Bytes>> outPersist_;
  std::vector<std::pair<std::string, std::string>> outReject_;
};

}  // namespace kivora::boardsync
