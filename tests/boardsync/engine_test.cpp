/*
 * Tests the sync engine inside one process. A Room builds one Engine per peer and wires its
 * callbacks: Emit and Persist record into that peer's Peer record, and Send calls Remote on the
 * receivers at once. The host sends to every learner except the skip argument, while a learner
 * sends to the host only. Since delivery happens inside the same call stack, one Local call on a
 * learner reaches the host and is relayed to the other learners before it returns. The tests cover
 * frame format, who may send whose document, limits, page rules, strike counting and resync,
 * replay by Load, undo and redo, and splitting a large state into frames.
 */
#include "boardsync/engine.h"

#include <gtest/gtest.h>

#include <map>

namespace kivora::boardsync {
namespace {

const std::string kH = "HOST";
const std::string kA = "ALI";
const std::string kB = "BERK";

// The transform is not zero, so the written object differs from a default one.
board::Object Obj(const std::string& id, const std::string& owner, const std::string& text = "") {
  board::Object o;
  o.ID = id;
  o.Kind = "stroke";
  o.Owner = owner;
  o.Text = text;
  o.Transform = {1, 2, 1, 1, 0};
  return o;
}

// An empty layer is the one the model reads as the educator's. Learners pass "learner".
board::Op AddOp(const std::string& from, const std::string& page, board::Object o, const std::string& layer = "") {
  board::Op op;
  op.Kind = "add";
  op.From = from;
  op.PageID = page;
  op.LayerKind = layer;
  op.Obj = std::move(o);
  return op;
}

// A room in one process: the host relays, learners talk to the host only.
class Room {
 public:
  // Records what one peer's engine did. emitted holds ops given to Emit, persisted holds (author,
  // frame) pairs from Persist, and errors holds failures from Remote calls made on its behalf.
  struct Peer {
    std::unique_ptr<Engine> eng;
    std::vector<board::Op> emitted;
    std::vector<std::pair<std::string, Bytes>> persisted;
    std::vector<Error> errors;
  };

  // Only the host gets the accept callback. Learners always get an empty one.
  explicit Room(std::vector<std::string> learners, std::function<bool(const std::string&, const std::string&)> accept = {})
      : learners_(std::move(learners)) {
    Add(kH, accept);
    for (const auto& l : learners_) Add(l, {});
  }

  // Uses at(), so an id that is not in the room throws instead of adding an empty Peer.
  Peer& operator[](const std::string& id) { return peers_.at(id); }
  Engine& eng(const std::string& id) { return *peers_.at(id).eng; }

  std::vector<board::Op> Ops(const std::string& id, const std::string& kind) {
    std::vector<board::Op> out;
    for (const auto& op : peers_.at(id).emitted) {
      if (op.Kind == kind) out.push_back(op);
    }
    return out;
  }

  bool offline = false;  // frames are dropped while set

 private:
  // The lambdas capture this and look up the peer by id on each call, so a peer must be in peers_
  // before its engine sends anything.
  void Add(const std::string& me, std::function<bool(const std::string&, const std::string&)> accept) {
    Config cfg;
    cfg.Me = me;
    cfg.Host = kH;
    cfg.Emit = [this, me](const board::Op& op) { peers_.at(me).emitted.push_back(op); };
    cfg.Persist = [this, me](const std::string& a, const Bytes& f) { peers_.at(me).persisted.emplace_back(a, f); };
    // skip leaves out one learner from the host's relay; the tests below show a frame is not
    // echoed back to its author. Delivery may re-enter: the host's Remote can call Send again to
    // fan out.
    cfg.Send = [this, me](const Bytes& frame, const std::string& skip) {
      if (offline) return;
      if (me == kH) {
        for (const auto& l : learners_) {
          if (l != skip) Deliver(l, kH, frame);
        }
      } else {
        Deliver(kH, me, frame);
      }
    };
    cfg.Accept = std::move(accept);
    peers_[me].eng = std::make_unique<Engine>(std::move(cfg));
  }
  // Errors from Remote are recorded on the receiving peer, not asserted, so each test checks them
  // where it needs to.
  void Deliver(const std::string& to, const std::string& from, const Bytes& frame) {
    if (Error e = peers_.at(to).eng->Remote(from, frame)) peers_.at(to).errors.push_back(e);
  }

  std::vector<std::string> learners_;
  std::map<std::string, Peer> peers_;
};

TEST(Frame, Validation) {
  struct Case {
    Bytes frame;
    bool ok;
  };
  // A frame is a version byte, an author length byte, the author, and a non-empty update. at_limit
  // carries an update of exactly crdt::kMaxUpdateBytes, and over adds one more byte.
  Bytes max_update(crdt::kMaxUpdateBytes, 0);
  Bytes at_limit = MakeFrame("a", max_update);
  Bytes over = at_limit;
  over.push_back(0);
  const Case cases[] = {
      {{1, 1, 'a', 0}, true},
      {{2, 1, 'a', 0}, false},   // version 2
      {{1, 0, 0}, false},        // empty author
      {{1, 1, 'a'}, false},      // no update byte
      {{1}, false},
      {{1, 5, 'a', 'b', 0}, false},  // author longer than the frame
      {at_limit, true},
      {over, false},
  };
  // Case {1,1,'a',0} is version 1, author length 1, author "a" and a one-byte update, the smallest
  // valid frame. The others break one of those parts.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ParseFrame(cases[i].frame).ok(), cases[i].ok) << i;
  Bytes frame = MakeFrame("author", Bytes{9, 8});
  auto f = ParseFrame(frame);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->author, "author");
  EXPECT_EQ(Bytes(f->update.begin(), f->update.end()), (Bytes{9, 8}));
}

// The host's first add on p0 also creates that page, so each learner receives a page.add before
// the add.
TEST(Engine, ObjectsReplicateThroughTheHost) {
  Room room({kA, kB});
  ASSERT_TRUE(room.eng(kH).Local(AddOp(kH, "p0", Obj("h1", kH, "from host"))).ok());
  ASSERT_EQ(room.Ops(kA, "add").size(), 1u);
  EXPECT_EQ(room.Ops(kA, "add")[0].Obj.Text, "from host");
  EXPECT_EQ(room.Ops(kA, "add")[0].LayerKind, "");  // the model reads an empty layer as the educator's
  EXPECT_FALSE(room.Ops(kA, "add")[0].Local);
  // The host saw its own page appear in its page list but emits nothing for itself.
  EXPECT_TRUE(room[kH].emitted.empty());
  ASSERT_EQ(room.Ops(kB, "page.add").size(), 1u);
  EXPECT_EQ(room.Ops(kB, "page.add")[0].PageID, "p0");

  // The learner's add goes to the host, which relays it to BERK but not back to ALI, whose own
  // Local emitted nothing.
  ASSERT_TRUE(room.eng(kA).Local(AddOp(kA, "p0", Obj("a1", kA), "learner")).ok());
  auto seen = room.Ops(kH, "add");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].From, kA);
  EXPECT_EQ(seen[0].LayerKind, "learner");
  EXPECT_EQ(seen[0].Obj.Owner, kA);
  ASSERT_EQ(room.Ops(kB, "add").size(), 2u);  // relayed to the other learner
  EXPECT_TRUE(room.Ops(kA, "add").size() == 1u);  // not echoed back to its author
  // Every frame was persisted where it passed.
  EXPECT_FALSE(room[kH].persisted.empty());
  EXPECT_TRUE(room[kA].errors.empty() && room[kB].errors.empty() && room[kH].errors.empty());

  // An update keeps the page; a move to another page is a delete then an add.
  board::Op move = AddOp(kA, "p1", Obj("a1", kA, "moved"), "learner");
  move.Kind = "update";
  ASSERT_TRUE(room.eng(kA).Local(move).ok());
  auto h = room[kH].emitted;
  ASSERT_GE(h.size(), 3u);
  EXPECT_EQ(h[h.size() - 2].Kind, "delete");
  EXPECT_EQ(h[h.size() - 2].PageID, "p0");
  EXPECT_EQ(h.back().Kind, "add");
  EXPECT_EQ(h.back().PageID, "p1");
}

TEST(Engine, SenderRules) {
  Room room({kA, kB});
  Bytes update;
  {
    // A doc with one map entry gives a valid update whose content does not matter for these sender
    // checks.
    auto d = *crdt::Doc::OpenDoc();
    auto m = d->Map("obj");
    m.Set("x", "{}");
    update = d->State();
  }
  // A learner takes another learner's frame straight from that learner.
  EXPECT_TRUE(room.eng(kB).Remote(kA, MakeFrame(kA, update)).ok());
  // A third author's frame from a peer that is not the host is refused.
  EXPECT_TRUE(room.eng(kB).Remote(kA, MakeFrame("CAN", update)).Is(kErrNotAllowed));
  // A learner's own document comes only from the host.
  EXPECT_TRUE(room.eng(kB).Remote(kA, MakeFrame(kB, update)).Is(kErrNotAllowed));
  EXPECT_TRUE(room.eng(kB).Remote(kH, MakeFrame(kB, update)).ok());
  EXPECT_TRUE(room.eng(kB).Remote("", MakeFrame(kA, update)).Is(kErrNotAllowed));
  EXPECT_TRUE(room.eng(kB).Remote(kA, Bytes{2, 1, 'a', 0}).Is(kErrBadFrame));
}

TEST(Engine, AuthorLimit) {
  // A room with no learners, so only the host's author table grows. The kMaxAuthors distinct
  // authors are accepted, and the next new one gets kErrAuthorLimit.
  Room room({});
  Bytes update = (*crdt::Doc::OpenDoc())->State();
  for (size_t i = 0; i < kMaxAuthors; ++i) {
    std::string author = "author" + std::to_string(i);
    ASSERT_TRUE(room.eng(kH).Remote(author, MakeFrame(author, update)).ok()) << i;
  }
  EXPECT_TRUE(room.eng(kH).Remote("one-more", MakeFrame("one-more", update)).Is(kErrAuthorLimit));
}

TEST(Engine, HostWithdrawsObjectsOnRefusedPages) {
  // The accept callback refuses every page but p0, so the object on "private" is withdrawn.
  Room room({kA, kB}, [](const std::string&, const std::string& page) { return page == "p0"; });
  ASSERT_TRUE(room.eng(kA).Local(AddOp(kA, "p0", Obj("ok", kA), "learner")).ok());
  ASSERT_TRUE(room.eng(kA).Local(AddOp(kA, "private", Obj("no", kA), "learner")).ok());
  // The host never emits the refused object at all.
  for (const auto& op : room[kH].emitted) EXPECT_NE(op.Obj.ID, "no");
  // The withdrawal reached the author (as its own, local change) and the other learner.
  auto a_del = room.Ops(kA, "delete");
  ASSERT_EQ(a_del.size(), 1u);
  EXPECT_EQ(a_del[0].Obj.ID, "no");
  EXPECT_TRUE(a_del[0].Local);
  auto b_del = room.Ops(kB, "delete");
  ASSERT_EQ(b_del.size(), 1u);
  EXPECT_EQ(b_del[0].Obj.ID, "no");
  // The full state no longer holds it.
  Room fresh({kA});
  // Replaying the host's FullState into a new learner proves the refused entry is gone from the
  // stored state, not just hidden.
  for (const auto& f : room.eng(kH).FullState()) ASSERT_TRUE(fresh.eng(kA).Remote(kH, f).ok());
  std::set<std::string> ids;
  for (const auto& op : fresh[kA].emitted) {
    if (op.Kind == "add") ids.insert(op.Obj.ID);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"ok"}));
}

// Learners may not change pages. Local still returns ok, but nothing is persisted or sent.
TEST(Engine, LearnerPageOperationsDoNothing) {
  Room room({kA});
  board::Op add;
  add.Kind = "page.add";
  add.From = kA;
  add.PageID = "p9";
  add.Seq = 9;
  board::Op bg = add;
  bg.Kind = "page.bg";
  bg.Bg = "grid";
  ASSERT_TRUE(room.eng(kA).Local(add).ok());
  ASSERT_TRUE(room.eng(kA).Local(bg).ok());
  EXPECT_TRUE(room[kA].persisted.empty());
  EXPECT_TRUE(room[kH].emitted.empty());
}

// A Seq above 500 is clamped to 500, and an unknown background becomes "blank". "staff" is a known
// background and is passed on unchanged.
TEST(Engine, HostPagesAndBackgrounds) {
  Room room({kA});
  board::Op add;
  add.Kind = "page.add";
  add.From = kH;
  add.PageID = "p2";
  add.Seq = 900;  // clamped to 500
  add.Bg = "chalk";  // unknown: blank
  ASSERT_TRUE(room.eng(kH).Local(add).ok());
  board::Op bg = add;
  bg.Kind = "page.bg";
  bg.Bg = "staff";
  ASSERT_TRUE(room.eng(kH).Local(bg).ok());
  auto adds = room.Ops(kA, "page.add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].Seq, 500);
  EXPECT_EQ(adds[0].Bg, "blank");
  auto bgs = room.Ops(kA, "page.bg");
  ASSERT_EQ(bgs.size(), 1u);
  EXPECT_EQ(bgs[0].Bg, "staff");
}

// Each Set produces one update, so updates[i] holds object o<i>. Each update after the first
// depends on the one before it.
TEST(Engine, StrikesDropAnUnmergeableDocument) {
  // Updates of one author that all depend on a first one that never arrives.
  auto src = *crdt::Doc::OpenDoc();
  std::vector<Bytes> updates;
  auto unsub = src->OnUpdate([&](const Bytes& u, const crdt::Origin&) { updates.push_back(u); });
  auto m = src->Map("obj");
  for (int i = 0; i < 40; ++i) {
    board::Object o = Obj("o" + std::to_string(i), kA);
    m.Set(o.ID, std::string(R"({"p":"p0","l":"learner","o":)") + board::ObjectToJson(o) + "}");
  }
  Room room({kA});
  // One object that does merge, so there is something to withdraw.
  ASSERT_TRUE(room.eng(kH).Remote(kA, MakeFrame(kA, updates[0])).ok());
  EXPECT_EQ(room.Ops(kH, "add").size(), 1u);
  // updates[1] is skipped: from here on everything stays pending.
  for (int i = 2; i < 2 + kMaxStrikes; ++i) ASSERT_TRUE(room.eng(kH).Remote(kA, MakeFrame(kA, updates[i])).ok()) << i;
  EXPECT_TRUE(room.eng(kH).Remote(kA, MakeFrame(kA, updates[2 + kMaxStrikes])).Is(kErrResync));
  auto dels = room.Ops(kH, "delete");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].Obj.ID, "o0");
  // A new document starts clean and takes the whole state.
  ASSERT_TRUE(room.eng(kH).Remote(kA, MakeFrame(kA, src->State())).ok());
  EXPECT_EQ(room.Ops(kH, "add").size(), 41u);
  unsub();
}

TEST(Engine, StrikeCountResetsWhenNothingIsPending) {
  auto src = *crdt::Doc::OpenDoc();
  std::vector<Bytes> updates;
  auto unsub = src->OnUpdate([&](const Bytes& u, const crdt::Origin&) { updates.push_back(u); });
  auto m = src->Map("obj");
  for (int i = 0; i < 70; ++i) m.Set("k" + std::to_string(i), "x");
  Room room({kA});
  Engine& h = room.eng(kH);
  // Twenty frames wait on updates[0]. Once it arrives they all merge, and the limit is measured
  // from zero again.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(h.Remote(kA, MakeFrame(kA, updates[i])).ok());
  ASSERT_TRUE(h.Remote(kA, MakeFrame(kA, updates[0])).ok());  // resolves everything: count back to 0
  ASSERT_TRUE(h.Remote(kA, MakeFrame(kA, updates[21])).ok());
  // updates[22] is skipped, so from here a full kMaxStrikes pending frames must again come before
  // the resync.
  for (int i = 23; i < 23 + kMaxStrikes; ++i) ASSERT_TRUE(h.Remote(kA, MakeFrame(kA, updates[i])).ok()) << i;
  EXPECT_TRUE(h.Remote(kA, MakeFrame(kA, updates[23 + kMaxStrikes])).Is(kErrResync));
  unsub();
}

TEST(Engine, LoadEmitsLocalAndStoresNothing) {
  std::vector<std::pair<std::string, Bytes>> stored;
  {
    Room room({kA});
    ASSERT_TRUE(room.eng(kH).Local(AddOp(kH, "p0", Obj("h1", kH))).ok());
    ASSERT_TRUE(room.eng(kH).Local(AddOp(kH, "p0", Obj("h2", kH))).ok());
    ASSERT_TRUE(room.eng(kA).Local(AddOp(kA, "p0", Obj("a1", kA), "learner")).ok());
    stored = room[kH].persisted;
  }
  // Replays only the host's persisted frames into a new host. The ops come out marked Local, with
  // one page.add for p0, and Load persists nothing again.
  Room again({});
  std::vector<Bytes> frames;
  for (auto& [a, f] : stored) frames.push_back(f);
  ASSERT_TRUE(again.eng(kH).Load(frames).ok());
  auto adds = again.Ops(kH, "add");
  ASSERT_EQ(adds.size(), 3u);
  for (const auto& op : adds) EXPECT_TRUE(op.Local);
  EXPECT_EQ(again.Ops(kH, "page.add").size(), 1u);
  EXPECT_TRUE(again[kH].persisted.empty());
  // A broken frame stops the replay with an error; what came before stays.
  Room third({});
  // Bytes{7} is not a valid frame. The replay stops there, and the add from frames[0] stays
  // applied.
  EXPECT_TRUE(third.eng(kH).Load({frames[0], Bytes{7}}).Is(kErrBadFrame));
  EXPECT_EQ(third.Ops(kH, "add").size(), 1u);
}

TEST(Engine, UndoAndRedoOfOwnChanges) {
  Room room({kA});
  // Undo returns false and emits nothing until this peer has its own document.
  EXPECT_FALSE(room.eng(kA).Undo());  // no own document yet
  EXPECT_TRUE(room[kA].emitted.empty());
  ASSERT_TRUE(room.eng(kA).Local(AddOp(kA, "p0", Obj("a1", kA), "learner")).ok());
  // Undoing the add emits a Local delete on ALI and sends the delete to the host.
  ASSERT_TRUE(room.eng(kA).Undo());
  auto dels = room.Ops(kA, "delete");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_TRUE(dels[0].Local);
  EXPECT_EQ(room.Ops(kH, "delete").size(), 1u);  // the undo travelled too
  ASSERT_TRUE(room.eng(kA).Redo());
  // Only the redo's add is emitted on ALI, because the first Local emits nothing to its own peer.
  // The host has now seen two adds, and a second Redo has nothing left to do.
  EXPECT_EQ(room.Ops(kA, "add").size(), 1u);
  EXPECT_EQ(room.Ops(kH, "add").size(), 2u);
  EXPECT_FALSE(room.eng(kA).Redo());
}

TEST(Engine, OversizedEntryIsRefused) {
  Room room({kA});
  // kMaxEntryBytes characters of text alone make the entry too big. Local returns
  // crdt::kErrUpdateTooBig and nothing reaches the learner.
  board::Object big = Obj("big", kH, std::string(kMaxEntryBytes, 'x'));
  EXPECT_TRUE(room.eng(kH).Local(AddOp(kH, "p0", big)).Is(crdt::kErrUpdateTooBig));
  EXPECT_TRUE(room.Ops(kA, "add").empty());
}

TEST(Engine, FullStateOfALargeBoardFitsInFrames) {
  Room room({kA});
  std::string text(1600, 't');
  // 1400 objects with 1600 characters of text each come to about 2.2 million characters of text in
  // one document.
  for (int i = 0; i < 1400; ++i) {
    ASSERT_TRUE(room.eng(kH).Local(AddOp(kH, "p0", Obj("o" + std::to_string(i), kH, text))).ok());
  }
  auto frames = room.eng(kH).FullState();
  EXPECT_GT(frames.size(), 1u);  // far more than one update may carry
  Room fresh({kA});
  for (const auto& f : frames) {
    // Each frame is at most one full update plus the 2 header bytes and the author "HOST".
    ASSERT_LE(f.size(), crdt::kMaxUpdateBytes + 2 + kH.size());
    ASSERT_TRUE(fresh.eng(kA).Remote(kH, f).ok());
  }
  EXPECT_EQ(fresh.Ops(kA, "add").size(), 1400u);
}

}  // namespace
}  // namespace kivora::boardsync
