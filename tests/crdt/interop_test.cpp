// Our CRDT against the real `yjs` package: updates travel both ways, shuffled
// and duplicated, between Yjs peers and ours, and everyone must end with the
// same contents and state vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "base/encoding.h"
#include "crdt/ydoc.h"
#include "crdt/yjs_peer.h"

namespace kivora::crdt {
namespace {

using nlohmann::json;
using testing::YjsPeer;

std::string B64(const Bytes& b) { return Base64Encode(b); }
Bytes Unb64(const std::string& s) { return *Base64Decode(s); }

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
  return json{{"m", Plain(d.ToAny(d.Root("m", y::TypeRef::Map)))},
              {"a", Plain(d.ToAny(d.Root("a", y::TypeRef::Array)))},
              {"t", d.TextString(d.Root("t", y::TypeRef::Text))}};
}

y::StateVector Sv(const Bytes& b) { return *y::DecodeStateVector(b); }

// Every update once or twice, in random order.
std::vector<std::string> ShuffledWithDuplicates(const std::vector<std::string>& updates, std::mt19937& rng) {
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
  explicit Editor(uint32_t seed) : rng_(seed) {}

  void Step(y::Doc& d) {
    d.Transact([&](y::Transaction& tr) {
      int n = 1 + Pick(3);
      for (int i = 0; i < n; ++i) Edit(d, tr);
    });
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Text() {
    static const char* kAlphabet[] = {"a", "b", "c", "ç", "ğ", "ş", " ", "é", "😀", "中", "Z"};
    std::string s;
    int n = 1 + Pick(6);
    for (int i = 0; i < n; ++i) s += kAlphabet[Pick(11)];
    return s;
  }
  Any Value(int depth = 0) {
    switch (Pick(depth > 1 ? 7 : 9)) {
      case 0: return Any(nullptr);
      case 1: return Any(Pick(2) == 0);
      case 2: return Any(Pick(2000) - 1000);
      case 3: return Any((Pick(1000000) - 500000) / 7.0);
      case 4: return Any(Text());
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
    if (kind <= 1) {
      d.MapSet(tr, m, "k" + std::to_string(Pick(8)), Value());
    } else if (kind == 2) {
      d.MapDelete(tr, m, "k" + std::to_string(Pick(8)));
    } else if (kind == 3) {
      std::vector<Any> vals;
      int n = 1 + Pick(3);
      for (int i = 0; i < n; ++i) vals.push_back(Value());
      d.ArrayInsert(tr, a, static_cast<uint64_t>(Pick(static_cast<int>(a->length) + 1)), vals);
      if (a->length > 0 && Pick(5) < 2) {
        uint64_t i = static_cast<uint64_t>(Pick(static_cast<int>(a->length)));
        d.ArrayDelete(tr, a, i, std::min<uint64_t>(a->length - i, 1 + static_cast<uint64_t>(Pick(3))));
      }
    } else if (kind == 4) {
      d.TextInsert(tr, t, static_cast<uint64_t>(Pick(static_cast<int>(t->length) + 1)), Text());
    } else if (t->length > 0) {
      uint64_t i = static_cast<uint64_t>(Pick(static_cast<int>(t->length)));
      d.TextDelete(tr, t, i, std::min<uint64_t>(t->length - i, 1 + static_cast<uint64_t>(Pick(4))));
    }
  }

  std::mt19937 rng_;
};

// Our document with the three roots and a record of its updates.
struct OurPeer {
  explicit OurPeer(uint64_t client) : doc(y::Doc::Options{client, true}) {
    doc.Root("m", y::TypeRef::Map);
    doc.Root("a", y::TypeRef::Array);
    doc.Root("t", y::TypeRef::Text);
    doc.OnUpdate([this](const Bytes& u, y::Transaction& tr) {
      if (tr.local()) updates.push_back(B64(u));
    });
  }
  y::Doc doc;
  std::vector<std::string> updates;
};

class InteropTest : public ::testing::Test {
 protected:
  YjsPeer yjs;
};

TEST_F(InteropTest, YjsUpdatesReachUsInAnyOrder) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    yjs.Call({{"op", "new"}, {"id", "A"}, {"client", 1000 + seed}});
    auto updates = yjs.Call({{"op", "random"}, {"id", "A"}, {"seed", seed}, {"steps", 300}})["updates"]
                       .get<std::vector<std::string>>();
    std::mt19937 rng(seed);
    y::Doc ours(y::Doc::Options{7, true});
    for (const auto& u : ShuffledWithDuplicates(updates, rng)) ASSERT_TRUE(ours.ApplyUpdate(Unb64(u)).ok());
    auto want = yjs.Call({{"op", "state"}, {"id", "A"}});
    EXPECT_FALSE(ours.HasPending());
    EXPECT_EQ(Contents(ours), want["json"]);
    EXPECT_EQ(ours.GetStateVector(), Sv(Unb64(want["sv"])));
    // Yjs's whole state in one update reads the same, and our encoding of
    // the merged document loads in Yjs to the same contents.
    y::Doc whole(y::Doc::Options{8, true});
    ASSERT_TRUE(whole.ApplyUpdate(Unb64(want["update"])).ok());
    EXPECT_EQ(Contents(whole), want["json"]);
    yjs.Call({{"op", "new"}, {"id", "B"}});
    yjs.Call({{"op", "apply"}, {"id", "B"}, {"updates", {B64(ours.EncodeStateAsUpdate())}}});
    EXPECT_EQ(yjs.Call({{"op", "state"}, {"id", "B"}})["json"], want["json"]);
  }
}

TEST_F(InteropTest, OurUpdatesReachYjsInAnyOrder) {
  for (uint32_t seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE(seed);
    OurPeer ours(2000 + seed);
    Editor ed(seed);
    for (int i = 0; i < 300; ++i) ed.Step(ours.doc);
    std::mt19937 rng(seed);
    yjs.Call({{"op", "new"}, {"id", "A"}});
    yjs.Call({{"op", "apply"}, {"id", "A"}, {"updates", ShuffledWithDuplicates(ours.updates, rng)}});
    auto got = yjs.Call({{"op", "state"}, {"id", "A"}});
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
    auto broadcast = [&](size_t from, const std::vector<std::string>& ups) {
      for (size_t to = 0; to < 6; ++to) {
        if (to != from) inbox[to].insert(inbox[to].end(), ups.begin(), ups.end());
      }
    };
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
          auto ups = yjs.Call({{"op", "random"}, {"id", yids[p]}, {"seed", seed * 100 + round * 6 + p}, {"steps", 8}});
          broadcast(p, ups["updates"].get<std::vector<std::string>>());
        } else {
          auto& peer = *ours[p - 3];
          peer.updates.clear();
          for (int s = 0; s < 8; ++s) editors[p - 3].Step(peer.doc);
          broadcast(p, peer.updates);
        }
      }
      for (size_t p = 0; p < 6; ++p) deliver(p, false);
    }
    for (size_t p = 0; p < 6; ++p) deliver(p, true);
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

}  // namespace
}  // namespace kivora::crdt
