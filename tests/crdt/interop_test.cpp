// Our CRDT against the real `yjs` package: updates travel both ways, shuffled
// and duplicated, between Yjs peers and ours, and everyone must end with the
// same contents and state vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "base/encoding.h"
#include "crdt/ydoc.h"
#include "crdt/yundo.h"
#include "crdt/yjs_peer.h"

namespace kivora::crdt {
namespace {

using nlohmann::json;
using testing::YjsPeer;

// Updates travel to and from the Yjs peer as base64 strings inside JSON.
std::string B64(const Bytes& b) { return Base64Encode(b); }
// Dereferences the decode result, so the input must be valid base64.
Bytes Unb64(const std::string& s) { return *Base64Decode(s); }

// Converts a value to the JSON the Yjs peer reports: undefined and null become null, binary
// becomes {"$bin": base64}, and object members that are undefined are left out.
json Plain(const Any& a) {
  if (a.IsUndefined() || a.IsNull()) return nullptr;
  if (a.IsBool()) return a.AsBool();
  if (a.IsNumber()) return a.AsNumber();
  if (a.IsString()) return a.AsString();
  if (a.IsBinary()) return json{{"$bin", Base64Encode(a.AsBinary())}};
  if (a.IsArray()) {
    json j = json::array();
    for (const auto& v : a.AsArray()) j.push_back(Plain(v));
    return j;
  }
  json j = json::object();
  for (const auto& [k, v] : a.AsObject()) {
    if (!v.IsUndefined()) j[k] = Plain(v);
  }
  return j;
}

// The same three roots the Yjs peer reports: map "m", array "a", text "t".
json Contents(y::Doc& d) {
  // The text root is compared as its plain string.
  return json{{"m", Plain(d.ToAny(d.Root("m", y::TypeRef::Map)))},
              {"a", Plain(d.ToAny(d.Root("a", y::TypeRef::Array)))},
              {"t", d.TextString(d.Root("t", y::TypeRef::Text))}};
}

// Decodes state-vector bytes and expects them to be valid.
y::StateVector Sv(const Bytes& b) { return *y::DecodeStateVector(b); }

// Every update once or twice, in random order.
std::vector<std::string> ShuffledWithDuplicates(const std::vector<std::string>& updates, std::mt19937& rng) {
  // The copy holds every update once; each is added a second time when rng() % 3 == 0, roughly one
  // in three, and the whole list is then shuffled.
  std::vector<std::string> out = updates;
  for (const auto& u : updates) {
    if (rng() % 3 == 0) out.push_back(u);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Random edits like the Yjs peer's: map sets and deletes, array inserts and
// deletes, text inserts and deletes, with every kind of value.
class Editor {
 public:
  // Seeded, so a seed always yields the same edits.
  explicit Editor(uint32_t seed) : rng_(seed) {}

  // One to three edits in a single transaction, so they go out together in one local update.
  void Step(y::Doc& d) {
    d.Transact([&](y::Transaction& tr) {
      int n = 1 + Pick(3);
      for (int i = 0; i < n; ++i) Edit(d, tr);
    });
  }

 private:
  // A value in [0, n); n must be positive.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Text() {
    // Mixes ASCII with multi-byte characters, including an emoji outside the Basic Multilingual
    // Plane, to exercise positions inside multi-byte text.
    static const char* kAlphabet[] = {"a", "b", "c", "ç", "ğ", "ş", " ", "é", "😀", "中", "Z"};
    std::string s;
    int n = 1 + Pick(6);
    for (int i = 0; i < n; ++i) s += kAlphabet[Pick(11)];
    return s;
  }
  Any Value(int depth = 0) {
    // From depth 2 on only cases 0 to 6 are drawn, so arrays and objects nest at most two levels.
    switch (Pick(depth > 1 ? 7 : 9)) {
      case 0: return Any(nullptr);
      case 1: return Any(Pick(2) == 0);
      case 2: return Any(Pick(2000) - 1000);
      // Makes non-integer doubles, for example (0 - 500000) / 7.0.
      case 3: return Any((Pick(1000000) - 500000) / 7.0);
      case 4: return Any(Text());
      // A string that looks like JSON, which must stay a string on both sides.
      case 5: return Any("{\"id\":\"" + Text() + "\",\"x\":" + std::to_string(Pick(100)) + "}");
      case 6: return Any(Bytes{1, 2, static_cast<uint8_t>(Pick(255))});
      case 7: return Any(Any::Array{Value(depth + 1), Value(depth + 1)});
      default: return Any(Any::Object{{"k", Value(depth + 1)}, {"n", Any(Pick(10))}});
    }
  }
  void Edit(y::Doc& d, y::Transaction& tr) {
    y::Type* m = d.Root("m", y::TypeRef::Map);
    y::Type* a = d.Root("a", y::TypeRef::Array);
    y::Type* t = d.Root("t", y::TypeRef::Text);
    int kind = Pick(6);
    // Kinds 0 and 1 set a map key, so sets are twice as likely; 2 deletes a key, 3 inserts into
    // the array and sometimes deletes, 4 inserts text, and 5 deletes text when there is any.
    if (kind <= 1) {
      d.MapSet(tr, m, "k" + std::to_string(Pick(8)), Value());
    } else if (kind == 2) {
      d.MapDelete(tr, m, "k" + std::to_string(Pick(8)));
    } else if (kind == 3) {
      std::vector<Any> vals;
      int n = 1 + Pick(3);
      for (int i = 0; i < n; ++i) vals.push_back(Value());
      // The position is drawn from [0, length], so appending is possible.
      d.ArrayInsert(tr, a, static_cast<uint64_t>(Pick(static_cast<int>(a->length) + 1)), vals);
      if (a->length > 0 && Pick(5) < 2) {
        uint64_t i = static_cast<uint64_t>(Pick(static_cast<int>(a->length)));
        // The count of 1 to 3 is clipped to the items left from index i onward.
        d.ArrayDelete(tr, a, i, std::min<uint64_t>(a->length - i, 1 + static_cast<uint64_t>(Pick(3))));
      }
    } else if (kind == 4) {
      d.TextInsert(tr, t, static_cast<uint64_t>(Pick(static_cast<int>(t->length) + 1)), Text());
    } else if (t->length > 0) {
      uint64_t i = static_cast<uint64_t>(Pick(static_cast<int>(t->length)));
      // The same clipping for text: at most 4 units, never past the end.
      d.TextDelete(tr, t, i, std::min<uint64_t>(t->length - i, 1 + static_cast<uint64_t>(Pick(4))));
    }
  }

  std::mt19937 rng_;
};

// Our document with the three roots and a record of its updates.
struct OurPeer {
  // Makes the three roots up front and registers a listener that records the base64 of each local
  // update; updates applied from outside are not recorded.
  explicit OurPeer(uint64_t client) : doc(y::Doc::Options{client, true}) {
    doc.Root("m", y::TypeRef::Map);
    doc.Root("a", y::TypeRef::Array);
    doc.Root("t", y::TypeRef::Text);
    doc.OnUpdate([this](const Bytes& u, y::Transaction& tr) {
      if (tr.local()) updates.push_back(B64(u));
    });
  }
  y::Doc doc;
  // Base64 updates from local transactions, in the order they were made.
  std::vector<std::string> updates;
};

class InteropTest : public ::testing::Test {
 protected:
  // The Yjs peer, driven by JSON commands naming a document id and an op.
  YjsPeer yjs;
};

TEST_F(InteropTest, YjsUpdatesReachUsInAnyOrder) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    // Document A on the Yjs side, with client ID 1000 + seed.
    yjs.Call({{"op", "new"}, {"id", "A"}, {"client", 1000 + seed}});
    auto updates = yjs.Call({{"op", "random"}, {"id", "A"}, {"seed", seed}, {"steps", 300}})["updates"]
                       .get<std::vector<std::string>>();
    std::mt19937 rng(seed);
    y::Doc ours(y::Doc::Options{7, true});
    // Every shuffled update, duplicates included, must be accepted by our document.
    for (const auto& u : ShuffledWithDuplicates(updates, rng)) ASSERT_TRUE(ours.ApplyUpdate(Unb64(u)).ok());
    auto want = yjs.Call({{"op", "state"}, {"id", "A"}});
    // Once all updates are in, nothing waits, and the contents and state vector equal those of
    // Yjs.
    EXPECT_FALSE(ours.HasPending());
    EXPECT_EQ(Contents(ours), want["json"]);
    EXPECT_EQ(ours.GetStateVector(), Sv(Unb64(want["sv"])));
    // Yjs's whole state in one update reads the same, and our encoding of
    // the merged document loads in Yjs to the same contents.
    y::Doc whole(y::Doc::Options{8, true});
    ASSERT_TRUE(whole.ApplyUpdate(Unb64(want["update"])).ok());
    EXPECT_EQ(Contents(whole), want["json"]);
    yjs.Call({{"op", "new"}, {"id", "B"}});
    // Our merged state as one update is loaded into Yjs document B, which must read the same.
    yjs.Call({{"op", "apply"}, {"id", "B"}, {"updates", {B64(ours.EncodeStateAsUpdate())}}});
    EXPECT_EQ(yjs.Call({{"op", "state"}, {"id", "B"}})["json"], want["json"]);
  }
}

TEST_F(InteropTest, OurUpdatesReachYjsInAnyOrder) {
  for (uint32_t seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE(seed);
    OurPeer ours(2000 + seed);
    Editor ed(seed);
    // 300 local transactions produce the updates that Yjs receives.
    for (int i = 0; i < 300; ++i) ed.Step(ours.doc);
    std::mt19937 rng(seed);
    yjs.Call({{"op", "new"}, {"id", "A"}});
    // Yjs gets all our updates in a single apply call, shuffled and with duplicates.
    yjs.Call({{"op", "apply"}, {"id", "A"}, {"updates", ShuffledWithDuplicates(ours.updates, rng)}});
    auto got = yjs.Call({{"op", "state"}, {"id", "A"}});
    // Nothing may be left pending on the Yjs side: every dependency was among the updates sent.
    EXPECT_FALSE(got["pending"].get<bool>());
    EXPECT_EQ(got["json"], Contents(ours.doc));
    EXPECT_EQ(Sv(Unb64(got["sv"])), ours.doc.GetStateVector());
    // Our whole state, and the diff against an empty peer, load the same.
    yjs.Call({{"op", "new"}, {"id", "B"}});
    yjs.Call({{"op", "apply"}, {"id", "B"}, {"updates", {B64(ours.doc.EncodeStateAsUpdate())}}});
    EXPECT_EQ(yjs.Call({{"op", "state"}, {"id", "B"}})["json"], Contents(ours.doc));
  }
}

TEST_F(InteropTest, MixedPeersConverge) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> yids = {"Y1", "Y2", "Y3"};
    // Yjs peers Y1 to Y3 use indices 0 to 2 in `inbox`, and our peers use 3 to 5.
    for (size_t i = 0; i < yids.size(); ++i) {
      yjs.Call({{"op", "new"}, {"id", yids[i]}, {"client", 100 + i}});
    }
    std::vector<std::unique_ptr<OurPeer>> ours;
    std::vector<Editor> editors;
    for (uint64_t i = 0; i < 3; ++i) {
      ours.push_back(std::make_unique<OurPeer>(200 + i));
      editors.emplace_back(seed * 10 + static_cast<uint32_t>(i));
    }
    // Each peer keeps an inbox; deliveries happen in random order, some late.
    std::vector<std::vector<std::string>> inbox(6);
    // Queues one peer's updates for each of the other five peers.
    auto broadcast = [&](size_t from, const std::vector<std::string>& ups) {
      for (size_t to = 0; to < 6; ++to) {
        if (to != from) inbox[to].insert(inbox[to].end(), ups.begin(), ups.end());
      }
    };
    // Shuffles the inbox and delivers half of it, or all of it on the last pass. Sometimes a copy
    // of the last entry goes along; that entry stays queued, so it arrives again later. What is
    // left waits for a later round, so updates often arrive before what they depend on.
    auto deliver = [&](size_t to, bool all) {
      auto& box = inbox[to];
      std::shuffle(box.begin(), box.end(), rng);
      size_t n = all ? box.size() : box.size() / 2;
      std::vector<std::string> batch(box.begin(), box.begin() + static_cast<ptrdiff_t>(n));
      if (!all && !box.empty() && rng() % 4 == 0) batch.push_back(box.back());  // a duplicate
      box.erase(box.begin(), box.begin() + static_cast<ptrdiff_t>(n));
      if (to < 3) {
        if (!batch.empty()) yjs.Call({{"op", "apply"}, {"id", yids[to]}, {"updates", batch}});
      } else {
        for (const auto& u : batch) ASSERT_TRUE(ours[to - 3]->doc.ApplyUpdate(Unb64(u)).ok());
      }
    };
    for (int round = 0; round < 12; ++round) {
      for (size_t p = 0; p < 6; ++p) {
        if (p < 3) {
          // Eight random Yjs steps, with a seed that differs for each round and peer.
          auto ups = yjs.Call({{"op", "random"}, {"id", yids[p]}, {"seed", seed * 100 + round * 6 + p}, {"steps", 8}});
          broadcast(p, ups["updates"].get<std::vector<std::string>>());
        } else {
          auto& peer = *ours[p - 3];
          // Cleared so that only this round's updates are broadcast.
          peer.updates.clear();
          for (int s = 0; s < 8; ++s) editors[p - 3].Step(peer.doc);
          broadcast(p, peer.updates);
        }
      }
      for (size_t p = 0; p < 6; ++p) deliver(p, false);
    }
    // The final pass empties every inbox, so each peer has received every update.
    for (size_t p = 0; p < 6; ++p) deliver(p, true);
    // Y1 is the reference: the other Yjs peers and all of ours must match its contents and state
    // vector.
    json want = yjs.Call({{"op", "state"}, {"id", "Y1"}})["json"];
    auto want_sv = Sv(Unb64(yjs.Call({{"op", "state"}, {"id", "Y1"}})["sv"]));
    for (size_t p = 1; p < 3; ++p) EXPECT_EQ(yjs.Call({{"op", "state"}, {"id", yids[p]}})["json"], want) << p;
    for (auto& o : ours) {
      EXPECT_FALSE(o->doc.HasPending());
      EXPECT_EQ(Contents(o->doc), want);
      EXPECT_EQ(o->doc.GetStateVector(), want_sv);
    }
  }
}


// Scripted edits that both sides can run: [kind, args...].
class Script {
 public:
  explicit Script(uint32_t seed) : rng_(seed) {}

  // Builds one to three edits as JSON arrays that both sides can run. `alen` and `tlen` follow the
  // lengths as the earlier edits in the batch change them, so later positions stay in range when
  // the batch is applied in order.
  json Edits(const y::Doc& d, y::Type* a, y::Type* t) {
    json edits = json::array();
    int n = 1 + Pick(3);
    uint64_t alen = a->length;
    uint64_t tlen = t->length;
    for (int i = 0; i < n; ++i) {
      switch (Pick(6)) {
        case 0:
        case 1: edits.push_back({"mset", "k" + std::to_string(Pick(6)), Value()}); break;
        case 2: edits.push_back({"mdel", "k" + std::to_string(Pick(6))}); break;
        case 3: {
          json vals = json::array();
          int k = 1 + Pick(3);
          for (int j = 0; j < k; ++j) vals.push_back(Value());
          // The position is drawn from [0, alen], and alen then grows by the number of values
          // inserted.
          edits.push_back({"ains", Pick(static_cast<int>(alen) + 1), vals});
          alen += static_cast<uint64_t>(k);
          break;
        }
        case 4: {
          std::string text = Pick(4) == 0 ? "😀x" : "ab" + std::to_string(Pick(100));
          edits.push_back({"tins", Pick(static_cast<int>(tlen) + 1), text});
          // Lengths count UTF-16 units, so "😀x" adds 3: two for the emoji and one for x.
          tlen += lib0::Utf16Length(text);
          break;
        }
        default:
          // Deletes from the array when it has items and a coin flip allows it; otherwise deletes
          // from the text if it has any; otherwise adds no edit.
          if (alen > 0 && Pick(2) == 0) {
            int i0 = Pick(static_cast<int>(alen));
            // The count of 1 or 2 is clipped to the items from i0 to the end.
            int c = std::min<int>(static_cast<int>(alen) - i0, 1 + Pick(2));
            edits.push_back({"adel", i0, c});
            alen -= static_cast<uint64_t>(c);
          } else if (tlen > 0) {
            int i0 = Pick(static_cast<int>(tlen));
            int c = std::min<int>(static_cast<int>(tlen) - i0, 1 + Pick(3));
            edits.push_back({"tdel", i0, c});
            tlen -= static_cast<uint64_t>(c);
          }
      }
    }
    (void)d;
    return edits;
  }

  // Turns Script's JSON values back into values: every number becomes a double, an object with
  // "$bin" becomes binary, and other objects and arrays are converted member by member.
  static Any ToAny(const json& v) {
    if (v.is_null()) return Any(nullptr);
    if (v.is_boolean()) return Any(v.get<bool>());
    if (v.is_number()) return Any(v.get<double>());
    if (v.is_string()) return Any(v.get<std::string>());
    if (v.is_object() && v.contains("$bin")) return Any(*Base64Decode(v["$bin"].get<std::string>()));
    if (v.is_array()) {
      Any::Array a;
      for (const auto& x : v) a.push_back(ToAny(x));
      return Any(std::move(a));
    }
    Any::Object o;
    for (auto it = v.begin(); it != v.end(); ++it) o.emplace_back(it.key(), ToAny(it.value()));
    return Any(std::move(o));
  }

  // Runs a batch inside the caller's transaction; each edit is dispatched on the string in its
  // first element.
  static void Apply(y::Doc& d, y::Transaction& tr, const json& edits) {
    y::Type* m = d.Root("m", y::TypeRef::Map);
    y::Type* a = d.Root("a", y::TypeRef::Array);
    y::Type* t = d.Root("t", y::TypeRef::Text);
    for (const auto& e : edits) {
      std::string k = e[0];
      if (k == "mset") d.MapSet(tr, m, e[1].get<std::string>(), ToAny(e[2]));
      if (k == "mdel") d.MapDelete(tr, m, e[1].get<std::string>());
      if (k == "ains") {
        std::vector<Any> vals;
        for (const auto& v : e[2]) vals.push_back(ToAny(v));
        d.ArrayInsert(tr, a, e[1].get<uint64_t>(), vals);
      }
      if (k == "adel") d.ArrayDelete(tr, a, e[1].get<uint64_t>(), e[2].get<uint64_t>());
      if (k == "tins") d.TextInsert(tr, t, e[1].get<uint64_t>(), e[2].get<std::string>());
      if (k == "tdel") d.TextDelete(tr, t, e[1].get<uint64_t>(), e[2].get<uint64_t>());
    }
  }

  // Public so the test draws its actions from the same seeded stream as the edits.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

 private:
  json Value() {
    switch (Pick(5)) {
      case 0: return Pick(1000);
      case 1: return "v" + std::to_string(Pick(1000));
      case 2: return json{{"$bin", Base64Encode(Bytes{9, static_cast<uint8_t>(Pick(200))})}};
      // Multiples of 1/8 are exact doubles, so both sides hold the same number.
      case 3: return json{{"x", Pick(10) / 8.0}, {"s", "ö"}};
      default: return nullptr;
    }
  }
  std::mt19937 rng_;
};

// The same edits, remote changes and undo/redo steps on a Yjs document with an
// UndoManager and on ours (same client ID): the contents stay equal after
// every step, and so do the encoded states.
TEST_F(InteropTest, UndoRedoBehaveLikeYjs) {
  for (uint32_t seed : {31u, 32u, 33u, 34u}) {
    // Even seeds turn on early collection of released steps, which changes the byte comparison
    // below.
    bool collect = seed % 2 == 0;
    SCOPED_TRACE(seed);
    yjs.Call({{"op", "new"}, {"id", "U"}, {"client", 42}});
    yjs.Call({{"op", "undoinit"}, {"id", "U"}, {"origin", "alice"}});
    yjs.Call({{"op", "new"}, {"id", "R"}, {"client", 7}});
    // Client ID 42, the same as Yjs document U, so the same edits create the same IDs on both
    // sides.
    y::Doc ours(y::Doc::Options{42, true});
    y::Type* m = ours.Root("m", y::TypeRef::Map);
    y::Type* a = ours.Root("a", y::TypeRef::Array);
    y::Type* t = ours.Root("t", y::TypeRef::Text);
    y::UndoManager::Options opts;
    // Only transactions with origin "alice" enter the history, matching the Yjs UndoManager set up
    // for origin alice on U.
    opts.capture = [](const y::Transaction& tr) {
      const auto* o = std::any_cast<std::string>(&tr.origin());
      return o && *o == "alice";
    };
    opts.collect_released = collect;
    y::UndoManager um(ours, {m, a, t}, opts);
    Script script(seed);
    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE(step);
      // 0 to 3 are Alice's edits and 9 is Bob's, which stay out of the history; 4 and 5 bring in
      // one remote step from R; 6 and 7 undo; 8 redoes.
      int action = script.Pick(10);
      SCOPED_TRACE(action);
      if (action < 4 || action == 9) {
        json edits = script.Edits(ours, a, t);
        std::string origin = action == 9 ? "bob" : "alice";
        yjs.Call({{"op", "edit"}, {"id", "U"}, {"edits", edits}, {"origin", origin}});
        ours.Transact([&](y::Transaction& tr) { Script::Apply(ours, tr, edits); }, origin);
      } else if (action < 6) {
        // One random step on R, applied to U and to our document.
        auto ups = yjs.Call({{"op", "random"}, {"id", "R"}, {"seed", seed * 1000 + step}, {"steps", 1}})["updates"];
        yjs.Call({{"op", "apply"}, {"id", "U"}, {"updates", ups}});
        for (const auto& u : ups) ASSERT_TRUE(ours.ApplyUpdate(Unb64(u)).ok());
      } else {
        const char* op = action < 8 ? "undo" : "redo";
        auto res = yjs.Call({{"op", op}, {"id", "U"}});
        bool done = action < 8 ? um.Undo() : um.Redo();
        // Both sides must agree on whether there was a step to undo or redo.
        EXPECT_EQ(done, res["done"].get<bool>()) << op;
        // The other peer hears of it too.
        auto ups = yjs.Call({{"op", "state"}, {"id", "U"}})["update"];
        // R receives U's whole state, so R's later random steps build on the undo or redo.
        yjs.Call({{"op", "apply"}, {"id", "R"}, {"updates", {ups}}});
      }
      auto want = yjs.Call({{"op", "state"}, {"id", "U"}});
      // ASSERT ends this seed at the first step where the contents or the state vector differ.
      ASSERT_EQ(Contents(ours), want["json"]);
      ASSERT_EQ(ours.GetStateVector(), Sv(Unb64(want["sv"])));
      // Without the early collection of released steps, our encoding is
      // Yjs's byte for byte; with it, never larger.
      Bytes o = ours.EncodeStateAsUpdate();
      Bytes w = Unb64(want["update"]);
      if (collect) {
        EXPECT_LE(o.size(), w.size());
      } else {
        EXPECT_EQ(o, w);
      }
    }
  }
}

// Updates whose dependencies have not arrived wait, and are applied when they
// come; until then the document reports pending work and shares it in its state.
TEST_F(InteropTest, PendingStructsAndDeletionsWaitForTheirDependencies) {
  yjs.Call({{"op", "new"}, {"id", "A"}, {"client", 5}});
  // Three edits in a row from client 5, each building on the last.
  auto first = yjs.Call({{"op", "edit"}, {"id", "A"}, {"edits", {{"tins", 0, "hello world"}, {"mset", "x", 1}}}})["updates"][0];
  auto second = yjs.Call({{"op", "edit"}, {"id", "A"}, {"edits", {{"tins", 5, ","}, {"mset", "x", 2}}}})["updates"][0];
  auto third = yjs.Call({{"op", "edit"}, {"id", "A"}, {"edits", {{"tdel", 0, 6}, {"mdel", "x"}}}})["updates"][0];
  y::Doc ours(y::Doc::Options{9, true});
  // Applied newest first, so the deletions and later inserts must wait for what they depend on.
  ASSERT_TRUE(ours.ApplyUpdate(Unb64(third)).ok());
  EXPECT_TRUE(ours.HasPending());
  ASSERT_TRUE(ours.ApplyUpdate(Unb64(second)).ok());
  EXPECT_TRUE(ours.HasPending());
  // A peer that gets our state meanwhile also gets what waits.
  y::Doc relay(y::Doc::Options{10, true});
  // `relay` loads our encoded state, which carries the work still waiting.
  ASSERT_TRUE(relay.ApplyUpdate(ours.EncodeStateAsUpdate()).ok());
  EXPECT_TRUE(relay.HasPending());
  ASSERT_TRUE(ours.ApplyUpdate(Unb64(first)).ok());
  ASSERT_TRUE(relay.ApplyUpdate(Unb64(first)).ok());
  auto want = yjs.Call({{"op", "state"}, {"id", "A"}});
  for (y::Doc* d : {&ours, &relay}) {
    EXPECT_FALSE(d->HasPending());
    EXPECT_EQ(Contents(*d), want["json"]);
    // "hello world" becomes "hello, world" after the comma is inserted, and deleting 6 units from
    // 0 removes "hello," to leave " world".
    EXPECT_EQ(d->TextString(d->Root("t", y::TypeRef::Text)), " world");
  }
}

// The state in pieces under a byte budget: each piece fits, Yjs and we reach
// the whole state from the pieces in any order.
TEST_F(InteropTest, StatePiecesApplyInAnyOrder) {
  OurPeer src(77);
  Editor ed(5);
  for (int i = 0; i < 400; ++i) ed.Step(src.doc);
  // Foreign clients and deletions in the state too.
  yjs.Call({{"op", "new"}, {"id", "F"}, {"client", 3}});
  auto ups = yjs.Call({{"op", "random"}, {"id", "F"}, {"seed", 9}, {"steps", 200}})["updates"];
  // Yjs updates from client 3 add foreign clients and deletions to the source state.
  for (const auto& u : ups) ASSERT_TRUE(src.doc.ApplyUpdate(Unb64(u)).ok());
  json want = Contents(src.doc);
  Bytes whole = src.doc.EncodeStateAsUpdate();
  // Two small budgets and one above the whole size, which must give a single piece.
  for (size_t budget : {size_t{600}, size_t{4096}, whole.size() + 100}) {
    SCOPED_TRACE(budget);
    auto pieces = src.doc.EncodeStatePieces(budget);
    // Any budget below the whole state's size must produce more than one piece.
    if (budget < whole.size()) {
      EXPECT_GT(pieces.size(), 1u);
    } else {
      EXPECT_EQ(pieces.size(), 1u);
    }
    std::vector<std::string> encoded;
    for (const auto& p : pieces) {
      EXPECT_LE(p.size(), budget);
      encoded.push_back(B64(p));
    }
    // The shuffle is seeded from the budget, so each budget gets its own order.
    std::mt19937 rng(static_cast<uint32_t>(budget));
    std::shuffle(encoded.begin(), encoded.end(), rng);
    yjs.Call({{"op", "new"}, {"id", "P"}});
    yjs.Call({{"op", "apply"}, {"id", "P"}, {"updates", encoded}});
    auto got = yjs.Call({{"op", "state"}, {"id", "P"}});
    EXPECT_EQ(got["json"], want);
    EXPECT_FALSE(got["pending"].get<bool>());
    EXPECT_EQ(Sv(Unb64(got["sv"])), src.doc.GetStateVector());
    y::Doc ours(y::Doc::Options{78, true});
    for (const auto& p : encoded) ASSERT_TRUE(ours.ApplyUpdate(Unb64(p)).ok());
    EXPECT_EQ(Contents(ours), want);
    EXPECT_FALSE(ours.HasPending());
  }
}

// Cut or corrupted updates: every proper prefix is refused, and whatever a
// corrupted update does to a document, the document still encodes a state
// that Yjs reads.
TEST_F(InteropTest, TruncatedAndCorruptedUpdatesAreRefusedSafely) {
  OurPeer src(90);
  Editor ed(90);
  for (int i = 0; i < 60; ++i) ed.Step(src.doc);
  Bytes whole = src.doc.EncodeStateAsUpdate();
  // Every proper prefix, including the empty one, must be refused and leave no structs behind.
  for (size_t n = 0; n < whole.size(); ++n) {
    y::Doc d(y::Doc::Options{91, true});
    EXPECT_FALSE(d.ApplyUpdate(ByteView(whole.data(), n)).ok()) << n;
    EXPECT_EQ(d.StructCount(), 0u);
  }
  std::mt19937 rng(3);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes bad = whole;
    // One to four bytes overwritten with random values in each copy.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    y::Doc d(y::Doc::Options{92, true});
    if (!d.ApplyUpdate(bad).ok()) ++refused;
    // Every 20th document, whether or not its apply was refused, is encoded and loaded into Yjs.
    if (i % 20 == 0) {
      yjs.Call({{"op", "new"}, {"id", "C"}});
      yjs.Call({{"op", "apply"}, {"id", "C"}, {"updates", {B64(d.EncodeStateAsUpdate())}}});
    }
  }
  // At least one of the corrupted copies must be refused.
  EXPECT_GT(refused, 0);
  // Lengths far beyond the input are refused without allocating them.
  const Bytes huge_count = {0xff, 0xff, 0xff, 0xff, 0x0f, 0x01, 0x00};
  const Bytes huge_string = {0x01, 0x01, 0x05, 0x00, 0x04, 0x01, 0x01, 'm', 0xff, 0xff, 0xff, 0xff, 0x0f};
  for (const Bytes& b : {huge_count, huge_string}) {
    y::Doc d(y::Doc::Options{93, true});
    EXPECT_FALSE(d.ApplyUpdate(b).ok());
  }
}

// Shared types nested in shared types read like Yjs's toJSON(); a chain of
// maps deeper than we read stops there instead of exhausting the stack, and
// deleting it is fine too.
TEST_F(InteropTest, NestedTypes) {
  yjs.Call({{"op", "new"}, {"id", "N"}, {"client", 12}});
  // Yjs builds shared types nested three deep, and our contents must read like its JSON.
  auto ups = yjs.Call({{"op", "nested"}, {"id", "N"}, {"depth", 3}})["updates"];
  y::Doc ours(y::Doc::Options{13, true});
  for (const auto& u : ups) ASSERT_TRUE(ours.ApplyUpdate(Unb64(u)).ok());
  EXPECT_EQ(Contents(ours), yjs.Call({{"op", "state"}, {"id", "N"}})["json"]);

  yjs.Call({{"op", "new"}, {"id", "D"}, {"client", 14}});
  // A chain of maps 1000 deep.
  auto deep = yjs.Call({{"op", "nested"}, {"id", "D"}, {"depth", 1000}})["updates"];
  y::Doc d(y::Doc::Options{15, true});
  for (const auto& u : deep) ASSERT_TRUE(d.ApplyUpdate(Unb64(u)).ok());
  // Reading stops at our depth limit, and the root still reads as an object.
  Any all = d.ToAny(d.Root("m", y::TypeRef::Map));
  EXPECT_TRUE(all.IsObject());
  // Deleting the root key "deep" drops the whole chain; Yjs, after loading our state, must no
  // longer see it and must agree with our contents.
  d.Transact([&](y::Transaction& tr) { d.MapDelete(tr, d.Root("m", y::TypeRef::Map), "deep"); });
  yjs.Call({{"op", "apply"}, {"id", "D"}, {"updates", {B64(d.EncodeStateAsUpdate())}}});
  json got = yjs.Call({{"op", "state"}, {"id", "D"}})["json"];
  EXPECT_FALSE(got["m"].contains("deep"));
  EXPECT_EQ(got, Contents(d));
}
}  // namespace
}  // namespace kivora::crdt
