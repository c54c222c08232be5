// The document adapter: size and validity checks, origins seen by observers
// and update listeners, undo per owner, the views' range rules, and the
// library underneath (lib0 values, garbage collection, pending work).
#include "crdt/doc.h"

#include <gtest/gtest.h>

#include <set>

#include <string>

#include "crdt/lib0.h"
#include "crdt/ydoc.h"

namespace kivora::crdt {
namespace {

// Opens a Doc from optional initial bytes and returns ownership of it; a failed open is recorded
// by the EXPECT.
std::unique_ptr<Doc> Open(ByteView initial = {}) {
  auto d = Doc::OpenDoc(initial);
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

// Makes an origin comparable as text: empty gives "none", a string origin "string:<value>", an
// undo origin "undo:<owner>", and any other type "other".
std::string OriginText(const Origin& o) {
  if (!o.has_value()) return "none";
  if (const auto* s = std::any_cast<std::string>(&o)) return "string:" + *s;
  if (const auto* u = std::any_cast<UndoOrigin>(&o)) return "undo:" + u->Owner;
  return "other";
}

// Sends `to` only what it lacks: `from` diffs against `to`'s state vector, `to` applies the
// result, and the diff is returned for inspection.
Bytes Sync(Doc& from, Doc& to) {
  auto diff = from.Diff(to.StateVector());
  EXPECT_TRUE(diff.ok());
  EXPECT_TRUE(to.ApplyUpdate(*diff).ok());
  return *diff;
}

TEST(CrdtDocTest, UpdateSizeLimitIsInclusive) {
  // A real update of exactly the limit is applied; one byte more is too big.
  auto src = Open();
  // The value starts 40 bytes below the limit and grows by the shortfall each round until the
  // encoded state is exactly kMaxUpdateBytes. For example, a state 30 bytes short makes n grow by
  // 30 before the key is rewritten.
  size_t n = kMaxUpdateBytes - 40;
  Bytes state;
  for (;;) {
    src->Map("obj").Set("k", Any(std::string(n, 'x')));
    state = src->State();
    if (state.size() == kMaxUpdateBytes) break;
    n += kMaxUpdateBytes - state.size();
  }
  auto dst = Open();
  EXPECT_TRUE(dst->ApplyUpdate(state).ok());
  // The value arrived whole, at the length the loop settled on.
  EXPECT_EQ(dst->Map("obj").Get("k")->AsString().size(), n);
  Bytes bigger = state;
  bigger.push_back(0);
  Error e = dst->ApplyUpdate(bigger);
  EXPECT_TRUE(e.Is(kErrUpdateTooBig));
  EXPECT_EQ(e.Text(), "crdt: güncelleme çok büyük");
  // At the limit, garbage goes on to validation.
  Bytes junk(kMaxUpdateBytes, 0xff);
  // A buffer of the maximum size passes the size check and then fails validation.
  EXPECT_TRUE(dst->ApplyUpdate(junk).Is(kErrInvalidUpdate));
}

TEST(CrdtDocTest, InvalidUpdatesAreRefused) {
  auto d = Open();
  struct Case {
    const char* name;
    Bytes update;
  };
  // Each malformed input must give kErrInvalidUpdate with the same Turkish text: empty, cut short,
  // an unknown content kind, a count larger than the input, and a key that is not valid UTF-8.
  const Case cases[] = {
      {"empty", {}},
      {"truncated", {0x01, 0x01}},
      {"unknown content", {0x01, 0x01, 0x05, 0x00, 0x1f, 0x01, 0x01, 'm', 0x00}},
      {"count beyond input", {0xff, 0xff, 0x7f}},
      {"invalid utf-8 key", {0x01, 0x01, 0x05, 0x00, 0x28, 0x01, 0x01, 'm', 0x01, 0xc3, 0x01, 0x7e, 0x00}},
  };
  for (const auto& c : cases) {
    Error e = d->ApplyUpdate(c.update);
    EXPECT_TRUE(e.Is(kErrInvalidUpdate)) << c.name;
    EXPECT_EQ(e.Text(), "crdt: geçersiz güncelleme") << c.name;
  }
  // OpenDoc checks its initial bytes the same way.
  EXPECT_FALSE(Doc::OpenDoc(Bytes{0x05}).ok());
  // Diff applies the same size limit to the state vector it is given.
  EXPECT_TRUE(d->Diff(Bytes(kMaxUpdateBytes + 1, 0)).error().Is(kErrUpdateTooBig));
  auto bad_sv = d->Diff(Bytes{0x03, 0x01});
  ASSERT_FALSE(bad_sv.ok());
  EXPECT_TRUE(bad_sv.error().Is(kErrInvalidUpdate));
  // The state-vector error starts with the invalid-update text followed by ": " and detail;
  // rfind(..., 0) == 0 tests for that prefix.
  EXPECT_EQ(bad_sv.error().Text().rfind("crdt: geçersiz güncelleme: ", 0), 0u);
}

TEST(CrdtDocTest, OriginsReachObserversAndListeners) {
  auto d = Open();
  auto m = d->Map("obj");
  std::vector<std::string> seen;
  auto stop_obs = m.Observe([&](const std::vector<std::string>& keys, const Origin& o) {
    for (const auto& k : keys) seen.push_back("obs " + k + " " + OriginText(o));
  });
  auto stop_upd = d->OnUpdate([&](const Bytes& u, const Origin& o) {
    EXPECT_FALSE(u.empty());
    seen.push_back("upd " + OriginText(o));
  });
  // A change made with no transaction origin reaches both the observer and the listener as "none".
  m.Set("a", Any("1"));
  d->Transact(std::string("alice"), [&] {
    m.Set("b", Any("2"));
    // A nested transaction joins the outer one and keeps its origin.
    d->Transact(std::string("bob"), [&] { m.Set("c", Any("3")); });
  });
  auto other = Open();
  other->Map("obj").Set("z", Any(true));
  ASSERT_TRUE(d->ApplyUpdate(other->State(), std::string("remote")).ok());
  // For each transaction the observer's per-key events come before the update listener. Alice's
  // transaction, including the nested set, produces one update, and the applied remote state
  // carries the origin passed to ApplyUpdate.
  EXPECT_EQ(seen, (std::vector<std::string>{"obs a none", "upd none", "obs b string:alice", "obs c string:alice",
                                            "upd string:alice", "obs z string:remote", "upd string:remote"}));
  stop_obs();
  stop_upd();
  seen.clear();
  // Both the observer and the listener were removed by calling what they returned, so this set is
  // seen by neither.
  m.Set("d", Any(1));
  EXPECT_TRUE(seen.empty());
  // Bob's nested transaction joined Alice's, so Bob has nothing to undo.
  EXPECT_FALSE(d->Undo("bob"));
}

TEST(CrdtDocTest, UndoAndRedoPerOwner) {
  auto d = Open();
  auto m = d->Map("obj");
  std::vector<std::string> origins;
  m.Observe([&](const std::vector<std::string>&, const Origin& o) { origins.push_back(OriginText(o)); });
  EXPECT_FALSE(d->Undo("alice"));  // never made a transaction
  m.Set("x", Any("outside"));      // no origin: in nobody's history
  d->Transact(std::string("alice"), [&] {
    m.Set("a", Any(1));
    m.Set("b", Any(2));
  });
  d->Transact(std::string("carol"), [&] { m.Set("c", Any(3)); });
  origins.clear();
  EXPECT_TRUE(d->Undo("alice"));  // both sets, one step
  // The undo runs as one transaction whose origin is an UndoOrigin for alice, so the observer
  // fires once for both keys.
  EXPECT_EQ(origins, std::vector<std::string>{"undo:alice"});
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_FALSE(m.Get("b").has_value());
  EXPECT_EQ(m.Get("c")->AsNumber(), 3);
  EXPECT_EQ(m.Get("x")->AsString(), "outside");
  // Alice's only step is used up; Carol's set and the set with no origin are untouched.
  EXPECT_FALSE(d->Undo("alice"));
  EXPECT_TRUE(d->Redo("alice"));
  EXPECT_EQ(m.Get("a")->AsNumber(), 1);
  EXPECT_EQ(m.Get("b")->AsNumber(), 2);
  EXPECT_FALSE(d->Redo("alice"));
  // Undo restores an overwritten value; a later change by another peer wins.
  d->Transact(std::string("alice"), [&] { m.Set("c", Any(30)); });
  // Undo puts c back to Carol's 3, and the redo after it restores 30.
  EXPECT_TRUE(d->Undo("alice"));
  EXPECT_EQ(m.Get("c")->AsNumber(), 3);
  EXPECT_TRUE(d->Redo("alice"));
  auto peer = Open();
  Sync(*d, *peer);
  // The peer saw Alice's 30 before writing 99, so its change is later and stays when Alice undoes.
  peer->Map("obj").Set("c", Any(99));
  Sync(*peer, *d);
  d->Transact(std::string("alice"), [&] { m.Set("b", Any(20)); });
  EXPECT_TRUE(d->Undo("alice"));  // the step on "b"
  EXPECT_EQ(m.Get("b")->AsNumber(), 2);
  EXPECT_TRUE(d->Undo("alice"));  // skips the overridden step on "c", undoes the redo of a and b
  EXPECT_EQ(m.Get("c")->AsNumber(), 99);
  // No undo or redo while a transaction is open.
  d->Transact(std::string("alice"), [&] { EXPECT_FALSE(d->Undo("alice")); });
}

TEST(CrdtDocTest, HistoryNeedsARootAndCoversRootsKnownThen) {
  auto d = Open();
  // With no root yet, the transaction records nothing to undo.
  d->Transact(std::string("alice"), [] {});  // no root yet: no history
  EXPECT_FALSE(d->Undo("alice"));
  auto m = d->Map("obj");
  d->Transact(std::string("alice"), [&] { m.Set("a", Any(1)); });
  auto later = d->Map("later");
  d->Transact(std::string("alice"), [&] { later.Set("b", Any(2)); });
  // "later" was made after Alice's history began and is not covered, so Undo reverts the change to
  // a and leaves b as it is.
  EXPECT_TRUE(d->Undo("alice"));
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_TRUE(later.Get("b").has_value());
}

TEST(CrdtDocTest, ArrayAndTextRangeRules) {
  auto d = Open();
  auto a = d->Array("arr");
  // A negative index and an empty insert both leave the array unchanged.
  a.Insert(-1, {Any(1)});
  a.Insert(0, {});
  EXPECT_EQ(a.Len(), 0);
  // Two items appended at index 5, then "x" inserted at 1: [1, "x", 2].
  a.Insert(5, {Any(1), Any(2)});  // beyond the end appends
  a.Insert(1, {Any("x")});
  EXPECT_EQ(a.Len(), 3);
  EXPECT_EQ(a.Get(1)->AsString(), "x");
  EXPECT_FALSE(a.Get(3).has_value());
  EXPECT_FALSE(a.Get(-1).has_value());
  struct Del {
    int64_t index, count, len_after;
  };
  // A negative index, a count of zero or below, and an index at the end all leave length 3. A
  // count past the end is clipped, so deleting 10 from index 1 leaves only element 0.
  for (const Del& c : {Del{-1, 1, 3}, Del{0, 0, 3}, Del{0, -2, 3}, Del{3, 1, 3}, Del{1, 10, 1}}) {
    a.Delete(c.index, c.count);
    EXPECT_EQ(a.Len(), c.len_after) << c.index << "," << c.count;
  }
  EXPECT_EQ(a.Get(0)->AsNumber(), 1);

  auto t = d->Text("txt");
  // Text follows the same rules: the negative index is ignored and index 9 on empty text appends.
  t.Insert(-1, "no");
  t.Insert(0, "");
  t.Insert(9, "dünya");  // appends
  t.Insert(0, "merhaba ");
  EXPECT_EQ(t.String(), "merhaba dünya");
  t.Delete(-1, 2);
  t.Delete(0, 0);
  // "merhaba dünya" is 13 characters, so index 13 is the end and the delete does nothing.
  t.Delete(13, 1);
  EXPECT_EQ(t.String(), "merhaba dünya");
  // Clipped to the end: " dünya" goes. Then deleting 3 from the start drops "mer", leaving "haba".
  t.Delete(7, 100);
  EXPECT_EQ(t.String(), "merhaba");
  t.Delete(0, 3);
  EXPECT_EQ(t.String(), "haba");
}

TEST(CrdtDocTest, MapViewAndValues) {
  auto d = Open();
  auto m = d->Map("obj");
  // A nested object with a fractional number, a non-ASCII string, and an array holding null and a
  // boolean.
  Any::Object obj{{"n", Any(1.5)}, {"s", Any("ş")}, {"l", Any(Any::Array{Any(nullptr), Any(true)})}};
  m.Set("b", Any("j"));
  m.Set("a", Any(obj));
  m.Set("bin", Any(Bytes{1, 2, 3}));
  // Overwriting b keeps its first place in Keys; the delete of a missing key is a no-op.
  m.Set("b", Any(Any::BigInt{1ll << 60}));
  m.Delete("missing");
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"b", "a", "bin"}));
  // A copy opened from the encoded state reads back the object, the binary and the BigInt with
  // their types.
  auto copy = Open(d->State());
  auto cm = copy->Map("obj");
  EXPECT_EQ(*cm.Get("a"), Any(obj));
  EXPECT_EQ(cm.Get("bin")->AsBinary(), (Bytes{1, 2, 3}));
  EXPECT_EQ(*cm.Get("b"), Any(Any::BigInt{1ll << 60}));
  m.Delete("a");
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"b", "bin"}));
}

TEST(CrdtDocTest, PendingUntilDependenciesArrive) {
  auto a = Open();
  std::vector<Bytes> updates;
  a->OnUpdate([&](const Bytes& u, const Origin&) { updates.push_back(u); });
  // Three sets and a delete, each its own transaction, so `updates` gets one entry per change,
  // each depending on the one before.
  for (int i = 0; i < 3; ++i) a->Map("obj").Set("k", Any(i));
  a->Map("obj").Delete("k");
  auto b = Open();
  // Applies the updates from last down to index 1; every one lacks an earlier dependency, so work
  // stays pending.
  for (size_t i = updates.size(); i-- > 1;) {
    ASSERT_TRUE(b->ApplyUpdate(updates[i]).ok());
    EXPECT_TRUE(b->HasPending());
  }
  // The first update fills the gap and everything pending is applied, so both the state and the
  // state vector equal the source's.
  ASSERT_TRUE(b->ApplyUpdate(updates[0]).ok());
  EXPECT_FALSE(b->HasPending());
  EXPECT_EQ(b->State(), a->State());
  EXPECT_EQ(b->StateVector(), a->StateVector());
}

TEST(CrdtDocTest, OverwrittenValuesAreCollected) {
  // A long lesson rewrites the same objects again and again: deleted values
  // are dropped and their structs merge, with or without undo history.
  auto d = Open();
  auto m = d->Map("obj");
  const std::string big(300, 'v');
  // Rewrites of one key merge into a single deleted struct.
  for (int i = 0; i < 1000; ++i) m.Set("one", Any(big + std::to_string(i)));
  // 1000 rewrites of one key leave at most two structs.
  EXPECT_LE(d->library().StructCount(), 2u);
  // Interleaved keys keep a few bytes per rewrite, not the values.
  for (int i = 0; i < 2000; ++i) m.Set("k" + std::to_string(i % 10), Any(big + std::to_string(i)));
  // The bound allows about 16 bytes for each of the 2000 rewrites plus 10 live values of roughly
  // 400 bytes; keeping the 300-byte old values would need far more.
  EXPECT_LT(d->State().size(), 2000 * 16 + 10 * 400u);
  for (int i = 0; i < 2000; ++i) {
    d->Transact(std::string("me"), [&] { m.Set("k" + std::to_string(i % 10), Any(big + std::to_string(i))); });
  }
  // Only the values the bounded undo history may restore stay.
  EXPECT_LT(d->State().size(), 700 * 400u);
  // Undoes more times than the history can hold, ignoring the results; the keys stay 11: "one"
  // plus k0 to k9.
  for (int i = 0; i < 2000; ++i) d->Undo("me");
  EXPECT_EQ(m.Keys().size(), 11u);
}

TEST(CrdtLib0Test, NumbersAndValuesRoundTrip) {
  // Covers undefined, null, both booleans, zero and negative zero, the int32 bounds, a value just
  // past int32, fractions, a large double, a BigInt, a string with multi-byte characters, binary,
  // and a nested array with an object.
  const Any values[] = {Any(),          Any(nullptr),       Any(true),          Any(false),
                        Any(0),         Any(-0.0),          Any(2147483647),    Any(-2147483647),
                        Any(2147483648.0), Any(0.5),        Any(0.1),           Any(1e300),
                        Any(Any::BigInt{-5}), Any("ğüş😀"), Any(Bytes{0, 255}),
                        Any(Any::Array{Any(1), Any(Any::Object{{"k", Any("v")}})})};
  for (const Any& v : values) {
    lib0::Encoder e;
    v.Encode(e);
    lib0::Decoder d(e.bytes());
    // Done() confirms that decoding used every encoded byte.
    EXPECT_EQ(Any::Decode(d), v) << v.ToJson();
    EXPECT_TRUE(d.Done());
  }
  // Small integers take the compact integer form, like lib0 writes them.
  lib0::Encoder e;
  Any(-65).Encode(e);
  EXPECT_EQ(e.bytes(), (Bytes{125, 0xc1, 0x01}));
}

}  // namespace
}  // namespace kivora::crdt

namespace kivora::crdt {
namespace {

TEST(DocBatch, UpdatesInOneTransaction) {
  auto src = *Doc::OpenDoc();
  std::vector<Bytes> updates;
  auto unsub = src->OnUpdate([&](const Bytes& u, const Origin&) { updates.push_back(u); });
  auto m = src->Map("obj");
  // Three local sets, each its own transaction, so `updates` gets three entries.
  m.Set("a", "1");
  m.Set("b", "2");
  m.Set("a", "3");

  auto dst = *Doc::OpenDoc();
  auto dm = dst->Map("obj");
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> origins;
  auto obs = dm.Observe([&](const std::vector<std::string>& keys, const Origin& o) {
    seen.push_back(keys);
    origins.push_back(std::any_cast<std::string>(o));
  });
  std::vector<ByteView> views(updates.begin(), updates.end());
  size_t applied = 0;
  // ApplyUpdates applies the whole list under the origin "load" and reports through `applied` how
  // many went in.
  ASSERT_TRUE(dst->ApplyUpdates(views, std::string("load"), &applied).ok());
  EXPECT_EQ(applied, 3u);
  ASSERT_EQ(seen.size(), 1u);  // one commit for all three
  // The order of the keys reported is not checked, so they are compared as a set.
  EXPECT_EQ(std::set<std::string>(seen[0].begin(), seen[0].end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(origins[0], "load");
  EXPECT_EQ(dm.Get("a")->AsString(), "3");
  EXPECT_EQ(dst->State(), src->State());

  // A bad update stops the batch; what came before it stays.
  auto third = *Doc::OpenDoc();
  Bytes junk = {0xff, 0xff, 0xff};
  std::vector<ByteView> mixed = {updates[0], junk, updates[1]};
  // The junk stops the batch after updates[0]: `applied` is 1 and that update's effect stays.
  EXPECT_TRUE(third->ApplyUpdates(mixed, {}, &applied).Is(kErrInvalidUpdate));
  EXPECT_EQ(applied, 1u);
  EXPECT_EQ(third->Map("obj").Get("a")->AsString(), "1");
  EXPECT_FALSE(third->Map("obj").Get("b").has_value());
  // Calling the returned functions removes the observer and the listener.
  obs();
  unsub();
}

}  // namespace
}  // namespace kivora::crdt
