// The document: struct store, YATA integration, deletion, transactions and
// their clean-up (observers, garbage collection, merging of structs).
#include "crdt/ydoc.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/random.h"
#include "crdt/lib0.h"

namespace kivora::crdt::y {

namespace {

// An internal invariant that the input broke; reported as the failure's text.
[[noreturn]] void Unexpected(const char* what) { throw std::runtime_error(what); }

// Builds a 32-bit client ID from four random bytes, most significant first.
uint64_t RandomClientId() {
  Bytes b = MustRandom(4, "crdt");
  return (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
}

// Counts the clock units an item occupies: UTF-16 units for text, encoded values for Any content,
// and strings for index 3. Every other alternative takes one clock.
uint64_t ContentLength(const Content& c) {
  switch (c.index()) {
    case 1: return std::get<Box<std::u16string>>(c)->size();
    case 2: return std::get<AnyContent>(c).count();
    case 3: return std::get<Box<std::vector<std::string>>>(c)->size();
    default: return 1;
  }
}

// Cuts `c` at `offset`, keeping the left part, and returns the right part.
// A surrogate pair cut in two becomes two U+FFFD, as in Yjs.
Content SpliceContent(Content& c, uint64_t offset) {
  // Deleted content carries no payload, so both halves stay empty and only the lengths set by the
  // caller tell them apart.
  switch (c.index()) {
    case 0: return std::monostate{};
    case 1: {
      auto& s = *std::get<Box<std::u16string>>(c);
      std::u16string right = s.substr(offset);
      s.resize(offset);
      // Example: units a, D83D, DE00 cut at 2 leave a, D83D on the left. The dangling high
      // surrogate becomes FFFD, and the right part's DE00 becomes FFFD too.
      if (!s.empty() && s.back() >= 0xd800 && s.back() <= 0xdbff) {
        s.back() = 0xfffd;
        if (!right.empty()) right[0] = 0xfffd;
      }
      return std::make_unique<std::u16string>(std::move(right));
    }
    case 2: {
      return std::get<AnyContent>(c).SplitAt(offset);
    }
    case 3: {
      auto& v = *std::get<Box<std::vector<std::string>>>(c);
      std::vector<std::string> right(std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(offset)),
                                     std::make_move_iterator(v.end()));
      v.resize(offset);
      return std::make_unique<std::vector<std::string>>(std::move(right));
    }
    // The remaining alternatives each take one clock, so a cut strictly inside an item does not
    // reach them. Reaching this case throws.
    default: Unexpected("content cannot be split");
  }
}

// Appends right's content to left's when both hold the same alternative; a false result keeps the
// two items apart. Any content refuses once the joined size or count would pass its 32-bit header,
// and alternatives from index 4 on never merge.
bool MergeContent(Content& left, Content& right) {
  if (left.index() != right.index()) return false;
  switch (left.index()) {
    case 0: return true;
    case 1: *std::get<Box<std::u16string>>(left) += *std::get<Box<std::u16string>>(right); return true;
    case 2: {
      return std::get<AnyContent>(left).Append(std::get<AnyContent>(right));
    }
    case 3: {
      auto& l = *std::get<Box<std::vector<std::string>>>(left);
      auto& r = *std::get<Box<std::vector<std::string>>>(right);
      l.insert(l.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
      return true;
    }
    default: return false;
  }
}

// Two optional IDs match when both are absent, or when both are present with the same value.
bool SameOptId(bool ha, ID a, bool hb, ID b) { return ha == hb && (!ha || a == b); }

uint64_t StateIn(const Clocks& c, uint64_t client) { return c.Get(client); }

}  // namespace

// The table follows the order of Content's alternatives, so the variant index picks the matching
// ContentRef. Reordering either side breaks the mapping.
ContentRef RefOf(const Content& c) {
  static constexpr ContentRef kRefs[] = {ContentRef::Deleted, ContentRef::String, ContentRef::Any,
                                         ContentRef::JSON,    ContentRef::Binary, ContentRef::Embed,
                                         ContentRef::Format,  ContentRef::Type,   ContentRef::Doc};
  return kRefs[c.index()];
}

// Deleted and Format content take clocks but add nothing to a type's visible length.
bool Countable(const Content& c) { return c.index() != 0 && c.index() != 6; }

// ---------------------------------------------------------------- IdSet

// Few clients are searched in place; many get an index.
constexpr size_t kIdSetIndexFrom = 16;

// Returns the client's range list, appending an empty one for a new client. At the sixteenth
// client the index is built from all entries at once, and after that each new client is added to
// it, matching the switch in Find.
std::vector<IdSet::Range>& IdSet::Of(uint64_t client) {
  if (const auto* v = Find(client)) return const_cast<std::vector<Range>&>(*v);
  clients_.emplace_back(client, std::vector<Range>{});
  if (clients_.size() == kIdSetIndexFrom) {
    for (size_t i = 0; i < clients_.size(); ++i) index_.emplace(clients_[i].first, i);
  } else if (clients_.size() > kIdSetIndexFrom) {
    index_.emplace(client, clients_.size() - 1);
  }
  return clients_.back().second;
}

const std::vector<IdSet::Range>* IdSet::Find(uint64_t client) const {
  if (clients_.size() < kIdSetIndexFrom) {
    for (const auto& e : clients_) {
      if (e.first == client) return &e.second;
    }
    return nullptr;
  }
  auto it = index_.find(client);
  return it == index_.end() ? nullptr : &clients_[it->second].second;
}

// A range that starts where the client's last range ends extends it: Add(c, 0, 3) then Add(c, 3,
// 2) leaves one range {0, 5}. Other ranges are appended unsorted until Normalize runs.
void IdSet::Add(uint64_t client, uint64_t clock, uint64_t len) {
  if (len == 0) return;
  auto& v = Of(client);
  if (!v.empty() && v.back().clock + v.back().len == clock) {
    v.back().len += len;
    return;
  }
  v.push_back({clock, len});
}

// Sorts each client's ranges by clock and folds touching or overlapping ones together. Example:
// {5,2}, {0,3}, {3,1} sorts to {0,3}, {3,1}, {5,2}. The first two join into {0,4}, and {5,2} stays
// apart because 4 < 5.
void IdSet::Normalize() {
  for (auto& [client, v] : clients_) {
    if (v.size() < 2) continue;
    std::sort(v.begin(), v.end(), [](const Range& a, const Range& b) { return a.clock < b.clock; });
    size_t j = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      Range& l = v[j];
      const Range& r = v[i];
      if (l.clock + l.len >= r.clock) {
        l.len = std::max(l.clock + l.len, r.clock + r.len) - l.clock;
      } else {
        v[++j] = r;
      }
    }
    v.resize(j + 1);
  }
}

// Relies on Normalize having run. upper_bound finds the first range starting after the clock, so
// only the range before it can hold the clock.
bool IdSet::Contains(ID id) const {
  const auto* v = Find(id.client);
  if (!v) return false;
  auto pos = std::upper_bound(v->begin(), v->end(), id.clock, [](uint64_t c, const Range& r) { return c < r.clock; });
  if (pos == v->begin()) return false;
  --pos;
  return id.clock < pos->clock + pos->len;
}

void IdSet::Merge(const IdSet& other) {
  for (const auto& [client, v] : other.clients_) {
    auto& dst = Of(client);
    dst.insert(dst.end(), v.begin(), v.end());
  }
  Normalize();
}

std::vector<uint64_t> IdSet::SortedClients() const {
  std::vector<uint64_t> out;
  out.reserve(clients_.size());
  for (const auto& [c, v] : clients_) out.push_back(c);
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// ---------------------------------------------------------------- Doc

Doc::Doc() : Doc(Options{}) {}

Doc::Doc(Options opts) : client_id_(opts.client_id ? *opts.client_id : RandomClientId()), gc_(opts.gc) {}

// Under AddressSanitizer every item is its own allocation, so that a use
// after free is caught; otherwise items come from blocks and a free list.
#if defined(__SANITIZE_ADDRESS__)
#define KIVORA_CRDT_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVORA_CRDT_POOL 0
#endif
#endif
#ifndef KIVORA_CRDT_POOL
#define KIVORA_CRDT_POOL 1
#endif

// With the pool, items are freed along with item_blocks_. Otherwise each struct still in the store
// is deleted here; FreeItem has already deleted the merged ones.
Doc::~Doc() {
  if (!KIVORA_CRDT_POOL) {
    for (auto& [client, cs] : clients_) {
      for (Item* it : cs.structs) delete it;
    }
  }
}

constexpr size_t kItemBlock = 1024;

// Hands out a recycled item first, then the next slot of the current 1024-item block, starting a
// new block when that one is full. Blocks are arrays held by unique_ptr, so item addresses stay
// fixed while the document lives.
Item* Doc::NewItem() {
  if (!KIVORA_CRDT_POOL) return new Item();
  if (!free_items_.empty()) {
    Item* it = free_items_.back();
    free_items_.pop_back();
    return it;
  }
  if (item_blocks_.empty() || block_used_ == kItemBlock) {
    item_blocks_.push_back(std::make_unique<Item[]>(kItemBlock));
    block_used_ = 0;
  }
  return &item_blocks_.back()[block_used_++];
}

// Drops any redone entry before the item is recycled, so redone_ never keys a reused address. The
// reset gives the next NewItem a default item.
void Doc::FreeItem(Item* item) {
  if (item->has_redone()) redone_.erase(item);
  if (!KIVORA_CRDT_POOL) {
    delete item;
    return;
  }
  *item = Item();
  free_items_.push_back(item);
}

// The flag mirrors membership in redone_, so has_redone() answers without a map lookup.
void Doc::SetRedone(Item* item, ID id) {
  redone_[item] = id;
  item->set(Item::kHasRedone, true);
}

// There is one type per name, owned by roots_. Asking for an existing name returns it and
// overwrites its ref with the one given now.
Type* Doc::Root(std::string_view name, TypeRef ref) {
  auto it = roots_.find(name);
  if (it != roots_.end()) {
    it->second->ref = ref;
    return it->second.get();
  }
  auto t = std::make_unique<Type>();
  t->ref = ref;
  t->name = std::string(name);
  Type* p = t.get();
  roots_.emplace(std::string(name), std::move(t));
  return p;
}

// Returns the next clock the client will use: the end of its last struct, or 0. Structs at 0 with
// length 3 and at 3 with length 2 give 5.
uint64_t Doc::GetState(uint64_t client) const {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.structs.empty()) return 0;
  const Item* last = it->second.structs.back();
  return last->id.clock + last->length;
}

Clocks Doc::GetClocks() const {
  std::vector<Clocks::Entry> v;
  v.reserve(clients_.size());
  for (const auto& [client, cs] : clients_) {
    if (cs.structs.empty()) continue;
    const Item* last = cs.structs.back();
    v.emplace_back(client, last->id.clock + last->length);
  }
  std::sort(v.begin(), v.end());
  return Clocks(std::move(v));
}

StateVector Doc::GetStateVector() const {
  StateVector sv;
  for (const auto& [client, cs] : clients_) {
    if (cs.structs.empty()) continue;
    const Item* last = cs.structs.back();
    sv[client] = last->id.clock + last->length;
  }
  return sv;
}

size_t Doc::StructCount() const {
  size_t n = 0;
  for (const auto& [c, cs] : clients_) n += cs.structs.size();
  return n;
}

// Requires the clock to be below the client's state. The last struct is checked first. Because
// AddStruct keeps structs dense from clock 0, the first probe is interpolated: clock 50 of state
// 100 with hi = 10 probes index 5, and binary search narrows from there.
size_t Doc::FindIndex(const std::vector<Item*>& structs, uint64_t clock) const {
  if (structs.empty()) Unexpected("no structs of that client");
  size_t lo = 0;
  size_t hi = structs.size() - 1;
  const Item* last = structs[hi];
  if (last->id.clock == clock) return hi;
  uint64_t last_end = last->id.clock + last->length;
  if (clock >= last_end) Unexpected("clock beyond the client's state");
  // Start with an interpolated guess: clocks are dense.
  size_t mid = static_cast<size_t>(static_cast<double>(clock) / static_cast<double>(last_end) * static_cast<double>(hi));
  while (lo <= hi) {
    const Item* s = structs[mid];
    if (s->id.clock <= clock) {
      if (clock < s->id.clock + s->length) return mid;
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
    mid = lo + (hi - lo) / 2;
  }
  Unexpected("clock not in the struct store");
}

// Unlike FindIndex, this returns nullptr instead of throwing for an unknown client or a clock at
// or past its state.
Item* Doc::FindItem(ID id) const {
  auto it = clients_.find(id.client);
  if (it == clients_.end() || id.clock >= GetState(id.client)) return nullptr;
  return it->second.structs[FindIndex(it->second.structs, id.clock)];
}

// Enforces that each client's structs start at clock 0 and follow one another without gaps, which
// FindIndex and GetState depend on.
void Doc::AddStruct(Item* item) {
  auto& structs = clients_[item->id.client].structs;
  if (!structs.empty()) {
    const Item* last = structs.back();
    if (last->id.clock + last->length != item->id.clock) Unexpected("struct does not follow the client's state");
  } else if (item->id.clock != 0) {
    Unexpected("first struct of a client must start at clock 0");
  }
  structs.push_back(item);
}

// Cuts left at diff into two adjacent items. Example: an item at clock 10 of length 5 split at 2
// keeps 10..11. The right part starts at 12 with length 3 and has clock 11 as its origin, so the
// two still satisfy MergeWith, and Cleanup can rejoin them through merge_structs_.
Item* Doc::Split(Transaction& tr, Item* left, uint64_t diff) {
  auto& structs = clients_[left->id.client].structs;
  size_t index = FindIndex(structs, left->id.clock);
  Item* right = NewItem();
  right->id = ID{left->id.client, left->id.clock + diff};
  right->length = left->length - diff;
  right->origin = ID{left->id.client, left->id.clock + diff - 1};
  right->flags = static_cast<uint8_t>((left->flags & (Item::kDeleted | Item::kKeep | Item::kCountable |
                                                      Item::kHasRightOrigin)) |
                                      Item::kHasOrigin);
  right->right_origin = left->right_origin;
  right->left = left;
  right->right = left->right;
  right->parent = left->parent;
  right->parent_sub = left->parent_sub;
  right->content = SpliceContent(left->content, diff);
  // The redone target shifts by the same diff, so each half points at its counterpart.
  if (left->has_redone()) {
    ID r = Redone(left);
    SetRedone(right, ID{r.client, r.clock + diff});
  }
  left->right = right;
  if (right->right) right->right->left = right;
  tr.merge_structs_.push_back(right->id);
  // If the right half is now the last item of a map key, the key's latest value moves to it.
  if (right->parent_sub && !right->right) right->parent_sub->second.item = right;
  // Set after SpliceContent, which cuts by diff and does not read the length.
  left->length = diff;
  structs.insert(structs.begin() + static_cast<ptrdiff_t>(index) + 1, right);
  return right;
}

// Makes a struct begin exactly at clock by splitting the one that covers it. A gc struct is not
// split, so the returned index may point at one that starts earlier.
size_t Doc::FindIndexCleanStart(Transaction& tr, std::vector<Item*>& structs, uint64_t clock) {
  size_t index = FindIndex(structs, clock);
  Item* s = structs[index];
  if (s->id.clock < clock && !s->gc()) {
    Split(tr, s, clock - s->id.clock);
    return index + 1;
  }
  return index;
}

Item* Doc::ItemCleanStart(Transaction& tr, ID id) {
  auto it = clients_.find(id.client);
  if (it == clients_.end()) Unexpected("unknown client");
  auto& structs = it->second.structs;
  return structs[FindIndexCleanStart(tr, structs, id.clock)];
}

// Splits so that the returned struct ends exactly at id.clock. Example: a struct at 10 of length 5
// with id.clock 12 is split at 3, and the part 10..12 is returned.
Item* Doc::ItemCleanEnd(Transaction& tr, ID id) {
  auto it = clients_.find(id.client);
  if (it == clients_.end()) Unexpected("unknown client");
  auto& structs = it->second.structs;
  Item* s = structs[FindIndex(structs, id.clock)];
  if (id.clock != s->id.clock + s->length - 1 && !s->gc()) Split(tr, s, id.clock - s->id.clock + 1);
  return s;
}

MapEntry* Doc::Intern(Type* t, std::string_view key) { return t->map.Intern(key); }

// Uses open addressing with linear probing over a power-of-two table. slots_ holds 1-based indices
// into entries_, and 0 means empty. Intern keeps the table at most half full, so a probe always
// reaches an empty slot.
size_t KeyMap::Slot(std::string_view key) const {
  size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>()(key) & mask;
  while (slots_[i] != 0 && entries_[slots_[i] - 1].first != key) i = (i + 1) & mask;
  return i;
}

MapEntry* KeyMap::Find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  uint32_t e = slots_[Slot(key)];
  return e ? const_cast<MapEntry*>(&entries_[e - 1]) : nullptr;
}

MapEntry* KeyMap::Intern(std::string_view key) {
  // Grows before the load would pass half. With 16 slots the eighth entry still fits, while the
  // ninth triggers growth to 32 because (8 + 1) * 2 > 16.
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  size_t i = Slot(key);
  if (slots_[i] != 0) return &entries_[slots_[i] - 1];
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
  slots_[i] = static_cast<uint32_t>(entries_.size());
  return &entries_.back();
}

// Entries are never removed, so rehashing all of them needs no tombstones.
void KeyMap::Grow() {
  slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
  size_t mask = slots_.size() - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    size_t i = std::hash<std::string_view>()(entries_[n].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(n + 1);
  }
}

void Doc::AddChanged(Transaction& tr, Type* t, MapEntry* sub) {
  // Records only root types, or types whose item existed before this transaction and is not
  // deleted. Types created or deleted within the transaction get no record.
  if (t->item && !(t->item->id.clock < StateIn(tr.before_, t->item->id.client) && !t->item->deleted())) return;
  Transaction::Changed* c;
  // Consecutive changes to the same type reuse the last record without a hash lookup.
  if (!tr.changed_.empty() && tr.changed_.back().type == t) {
    c = &tr.changed_.back();
  } else {
    auto [pos, inserted] = tr.changed_index_.try_emplace(t, tr.changed_.size());
    if (inserted) {
      tr.changed_.emplace_back();
      tr.changed_.back().type = t;
    }
    c = &tr.changed_[pos->second];
  }
  if (sub) {
    // Each key once per transaction, without a set: the slot remembers.
    if (sub->second.stamp != tr.seq_) {
      // tx_seq_ grows with every transaction, so a stamp left by an earlier one never matches
      // seq_.
      sub->second.stamp = tr.seq_;
      c->keys.push_back(sub);
    }
  } else {
    c->list = true;
  }
}

void Doc::Integrate(Transaction& tr, Item* it) {
  Type* parent = it->parent;
  MapEntry* sub = it->parent_sub;
  // Conflict resolution runs only when left and right are not already neighbours: there is no left
  // and right is not first, or left's right is not right.
  if ((!it->left && (!it->right || it->right->left != nullptr)) || (it->left && it->left->right != it->right)) {
    Item* left = it->left;
    Item* o;
    // The scan starts after left if there is one; otherwise it starts at the first item of the map
    // key's chain or of the parent's list.
    if (left) {
      o = left->right;
    } else if (sub) {
      o = sub->second.item;
      while (o && o->left) o = o->left;
    } else {
      o = parent->start;
    }
    std::unordered_set<Item*> conflicting;
    std::unordered_set<Item*> before_origin;
    while (o && o != it->right) {
      before_origin.insert(o);
      conflicting.insert(o);
      // Concurrent inserts with the same origin are ordered by client ID, lowest first, so every
      // peer reaches the same order. If the right origins are equal too, the scan stops and the
      // new item goes before o.
      if (SameOptId(it->has_origin(), it->origin, o->has_origin(), o->origin)) {
        if (o->id.client < it->id.client) {
          left = o;
          conflicting.clear();
        } else if (SameOptId(it->has_right_origin(), it->right_origin, o->has_right_origin(), o->right_origin)) {
          break;
        }
      } else if (o->has_origin() && before_origin.count(FindItem(o->origin))) {
        if (!conflicting.count(FindItem(o->origin))) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    it->left = left;
  }
  if (it->left) {
    it->right = it->left->right;
    it->left->right = it;
  } else {
    Item* r;
    if (sub) {
      r = sub->second.item;
      while (r && r->left) r = r->left;
    } else {
      r = parent->start;
      parent->start = it;
    }
    it->right = r;
  }
  if (it->right) {
    it->right->left = it;
  } else if (sub) {
    sub->second.item = it;
    if (it->left) DeleteItem(tr, it->left);
  }
  // Only countable, undeleted list items add to the visible length; map items never do.
  if (!sub && it->countable() && !it->deleted()) parent->length += it->length;
  AddStruct(it);
  AddChanged(tr, parent, sub);
  // An item placed under a deleted type, or a map value that is not the key's last, is deleted at
  // once.
  if ((parent->item && parent->item->deleted()) || (sub && it->right)) DeleteItem(tr, it);
}

Item* Doc::InsertItem(Transaction& tr, Item* left, Item* right, Type* parent, MapEntry* parent_sub,
                      Content content) {
  Item* it = NewItem();
  // A local item takes this client's next clock. Its origin is left's last unit and its right
  // origin is right's first, the exact neighbours at insertion.
  it->id = ID{client_id_, GetState(client_id_)};
  it->length = ContentLength(content);
  if (left) {
    it->origin = left->last_id();
    it->flags |= Item::kHasOrigin;
  }
  if (right) {
    it->right_origin = right->id;
    it->flags |= Item::kHasRightOrigin;
  }
  if (Countable(content)) it->flags |= Item::kCountable;
  it->left = left;
  it->right = right;
  it->parent = parent;
  it->parent_sub = parent_sub;
  it->content = std::move(content);
  // A nested type points back at the item that holds it; AddChanged, KeepItem and Cleanup follow
  // that link.
  if (auto* t = std::get_if<Box<Type>>(&it->content)) (*t)->item = it;
  Integrate(tr, it);
  return it;
}

void Doc::DeleteItem(Transaction& tr, Item* item) {
  std::vector<Type*> types;
  // An already deleted item is left alone, so lengths and the delete set change once per item.
  auto del = [&](Item* i) {
    if (i->deleted()) return;
    if (i->countable() && !i->parent_sub) i->parent->length -= i->length;
    i->set(Item::kDeleted, true);
    tr.ds_.Add(i->id.client, i->id.clock, i->length);
    AddChanged(tr, i->parent, i->parent_sub);
    if (auto* t = std::get_if<Box<Type>>(&i->content)) types.push_back(t->get());
  };
  del(item);
  // Deleting a type deletes its content; iterative so deep nesting cannot
  // exhaust the stack.
  while (!types.empty()) {
    Type* t = types.back();
    types.pop_back();
    auto visit = [&](Item* i) {
      if (!i->deleted()) {
        del(i);
      } else if (i->id.clock < StateIn(tr.before_, i->id.client)) {
        tr.merge_structs_.push_back(i->id);
      }
    };
    for (Item* i = t->start; i; i = i->right) visit(i);
    // Only a map key's latest value is visited, because Integrate deletes each older value when a
    // newer one lands.
    for (auto& [k, slot] : t->map) {
      if (slot.item) visit(slot.item);
    }
    // The record is blanked rather than erased, so the positions stored in changed_index_ for
    // other types stay valid. Cleanup skips null types.
    auto pos = tr.changed_index_.find(t);
    if (pos != tr.changed_index_.end()) {
      tr.changed_[pos->second].type = nullptr;
      tr.changed_index_.erase(pos);
    }
  }
}

// Returns a client whose structs must arrive before this ref can be integrated. Dependencies on
// the ref's own client are left to clock order, and gc refs depend on nothing.
std::optional<uint64_t> Doc::Missing(const Ref& r) const {
  if (r.gc) return std::nullopt;
  if (r.has_origin && r.origin.client != r.id.client && r.origin.clock >= GetState(r.origin.client))
    return r.origin.client;
  if (r.has_right_origin && r.right_origin.client != r.id.client &&
      r.right_origin.clock >= GetState(r.right_origin.client))
    return r.right_origin.client;
  if (r.parent_kind == Ref::kIdParent && r.parent_id.client != r.id.client &&
      r.parent_id.clock >= GetState(r.parent_id.client))
    return r.parent_id.client;
  return std::nullopt;
}

// offset counts the ref's leading clocks that are already stored. Example: a ref at clock 10 of
// length 5 with state 12 has offset 2. It integrates as clocks 12..14, with clock 11 as its origin
// and the struct there split to end at 11.
void Doc::IntegrateRef(Transaction& tr, Ref& r, uint64_t offset) {
  auto make_gc = [&](ID id, uint64_t len) {
    Item* g = NewItem();
    g->id = id;
    g->length = len;
    g->flags = Item::kGC | Item::kDeleted;
    AddStruct(g);
  };
  if (r.gc) {
    make_gc(ID{r.id.client, r.id.clock + offset}, r.length - offset);
    return;
  }
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  MapEntry* sub = nullptr;
  bool as_gc = false;
  if (r.has_origin) left = ItemCleanEnd(tr, r.origin);
  if (r.has_right_origin) right = ItemCleanStart(tr, r.right_origin);
  // A garbage-collected neighbour gives no usable position, so the ref is stored as a gc struct.
  if ((left && left->gc()) || (right && right->gc())) {
    as_gc = true;
  } else if (r.parent_kind == Ref::kNoParent) {
    Item* from = left ? left : right;
    if (!from) Unexpected("item without position");
    parent = from->parent;
    sub = from->parent_sub;
  } else {
    if (r.parent_kind == Ref::kRootParent) {
      auto found = roots_.find(r.parent_name);
      // An unknown root is created as a Map; a later Root call sets its real ref.
      parent = found != roots_.end() ? found->second.get() : Root(r.parent_name, TypeRef::Map);
    } else {
      Item* p = FindItem(r.parent_id);
      auto* t = p && !p->gc() ? std::get_if<Box<Type>>(&p->content) : nullptr;
      if (t) {
        parent = t->get();
      } else {
        // A parent item that is missing, garbage-collected or not a type also turns the ref into a
        // gc struct.
        as_gc = true;
      }
    }
    if (parent && r.has_parent_sub) sub = Intern(parent, r.parent_sub);
  }
  ID id = r.id;
  uint64_t length = r.length;
  bool has_origin = r.has_origin;
  ID origin = r.origin;
  if (offset > 0) {
    id.clock += offset;
    left = ItemCleanEnd(tr, ID{id.client, id.clock - 1});
    origin = left->last_id();
    has_origin = true;
    r.content = SpliceContent(r.content, offset);
    length -= offset;
    // Yjs cannot continue an item behind a gc'd part of itself either.
    if (left->gc()) as_gc = true;
  }
  if (as_gc) {
    make_gc(id, length);
    return;
  }
  Item* it = NewItem();
  it->id = id;
  it->length = length;
  it->origin = origin;
  it->right_origin = r.right_origin;
  if (has_origin) it->flags |= Item::kHasOrigin;
  if (r.has_right_origin) it->flags |= Item::kHasRightOrigin;
  if (Countable(r.content)) it->flags |= Item::kCountable;
  it->left = left;
  it->right = right;
  it->parent = parent;
  it->parent_sub = sub;
  it->content = std::move(r.content);
  if (auto* t = std::get_if<Box<Type>>(&it->content)) (*t)->item = it;
  Integrate(tr, it);
}

// Clients are taken from the back of the sorted queue, highest ID first, and cursor keeps each
// client's position across visits. A client blocked on another client is parked in waiting under
// that client and requeued once that client makes progress, so the loop ends when no client can
// advance.
void Doc::IntegratePending(Transaction& tr) {
  std::vector<uint64_t> queue;
  queue.reserve(pending_.size());
  for (const auto& [c, refs] : pending_) queue.push_back(c);
  std::sort(queue.begin(), queue.end());
  std::unordered_map<uint64_t, size_t> cursor;
  std::unordered_map<uint64_t, std::vector<uint64_t>> waiting;
  while (!queue.empty()) {
    uint64_t c = queue.back();
    queue.pop_back();
    auto& refs = pending_[c];
    size_t& i = cursor[c];
    bool progressed = false;
    while (i < refs.size()) {
      Ref& r = refs[i];
      uint64_t state = GetState(c);
      if (r.end() <= state) {
        ++i;
        continue;
      }
      // A gap in this client's own clocks means later refs cannot go in until it is filled.
      if (r.id.clock > state) break;
      if (auto m = Missing(r)) {
        waiting[*m].push_back(c);
        break;
      }
      IntegrateRef(tr, r, state - r.id.clock);
      ++i;
      progressed = true;
    }
    if (progressed) {
      auto w = waiting.find(c);
      if (w != waiting.end()) {
        queue.insert(queue.end(), w->second.begin(), w->second.end());
        waiting.erase(w);
      }
    }
  }
  // Drops refs that were integrated or are now covered by the state, and removes clients left with
  // none.
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& refs = it->second;
    size_t done = cursor[it->first];
    uint64_t state = GetState(it->first);
    while (done < refs.size() && refs[done].end() <= state) ++done;
    refs.erase(refs.begin(), refs.begin() + static_cast<ptrdiff_t>(done));
    if (refs.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Deletes the ranges whose clocks are known and sends any part at or beyond the client's state to
// unapplied. Example: clock 8 with length 4 and state 10 deletes 8..9 and records 10..11 as
// unapplied.
void Doc::ApplyDeleteSet(Transaction& tr, const IdSet& ds, IdSet& unapplied) {
  for (const auto& [client, ranges] : ds.clients()) {
    uint64_t state = GetState(client);
    for (const auto& r : ranges) {
      uint64_t clock = r.clock;
      uint64_t end = r.clock + r.len;
      if (clock >= state) {
        unapplied.Add(client, clock, r.len);
        continue;
      }
      if (state < end) unapplied.Add(client, state, end - state);
      auto& structs = clients_[client].structs;
      size_t index = FindIndex(structs, clock);
      Item* s = structs[index];
      // Already deleted structs, gc ones included, are not split, since deleting them again
      // changes nothing.
      if (!s->deleted() && s->id.clock < clock) {
        Split(tr, s, clock - s->id.clock);
        ++index;
      }
      while (index < structs.size()) {
        s = structs[index++];
        if (s->id.clock >= end) break;
        if (!s->deleted()) {
          // The last struct is cut at the range end, so only clocks inside the range are deleted.
          if (end < s->id.clock + s->length) Split(tr, s, end - s->id.clock);
          DeleteItem(tr, s);
        }
      }
    }
  }
}

Error Doc::ApplyUpdate(ByteView update, std::any origin) {
  auto dec = DecodeUpdate(update);
  if (!dec.ok()) return dec.error();
  return ApplyDecoded(std::move(dec).value(), std::move(origin));
}

// Runs as a remote transaction. When nothing is pending, each client's refs are integrated
// directly in clock order; the rest join pending_. Pending refs are then retried, and both the new
// and the stored delete sets are applied, with what still names unknown clocks kept for later. An
// exception becomes the returned Error, and changes made before it stay committed.
Error Doc::ApplyDecoded(DecodedUpdate u, std::any origin) {
  std::string failure;
  Transact(
      [&](Transaction& tr) {
        try {
          bool direct = pending_.empty();
          for (auto& [client, refs] : u.clients) {
            if (refs.empty()) continue;
            if (direct) {
              // Nothing waits: integrate in order until something is missing.
              size_t i = 0;
              for (; i < refs.size(); ++i) {
                Ref& r = refs[i];
                uint64_t state = GetState(client);
                if (r.end() <= state) continue;
                if (r.id.clock > state || Missing(r)) break;
                IntegrateRef(tr, r, state - r.id.clock);
              }
              refs.erase(refs.begin(), refs.begin() + static_cast<ptrdiff_t>(i));
              if (refs.empty()) continue;
            }
            auto& dst = pending_[client];
            if (dst.empty()) {
              dst = std::move(refs);
            } else {
              // Both lists are sorted by clock, so std::merge keeps pending_ sorted.
              std::vector<Ref> merged;
              merged.reserve(dst.size() + refs.size());
              std::merge(std::make_move_iterator(dst.begin()), std::make_move_iterator(dst.end()),
                         std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()),
                         std::back_inserter(merged),
                         [](const Ref& a, const Ref& b) { return a.id.clock < b.id.clock; });
              dst = std::move(merged);
            }
          }
          if (!pending_.empty()) IntegratePending(tr);
          IdSet unapplied;
          ApplyDeleteSet(tr, u.ds, unapplied);
          IdSet old = std::move(pending_ds_);
          pending_ds_ = IdSet();
          ApplyDeleteSet(tr, old, unapplied);
          unapplied.Normalize();
          pending_ds_ = std::move(unapplied);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      std::move(origin), false);
  if (!failure.empty()) return Error::New(failure);
  return {};
}

// ---------------------------------------------------------------- transactions

void Doc::Transact(FunctionRef<void(Transaction&)> f, std::any origin, bool local) {
  // Nested calls join the current transaction. Only the call that found cleanups_ empty runs the
  // cleanups. current_ is cleared before they run, so a transaction opened by an observer or
  // listener becomes a new entry in cleanups_, and the index loop picks it up because it rereads
  // the size on each pass.
  if (current_) {
    f(*current_);
    return;
  }
  auto owned = std::make_unique<Transaction>();
  Transaction* tr = owned.get();
  tr->doc_ = this;
  tr->seq_ = ++tx_seq_;
  tr->origin_ = std::move(origin);
  tr->local_ = local;
  tr->before_ = GetClocks();
  bool first = cleanups_.empty();
  cleanups_.push_back(std::move(owned));
  current_ = tr;
  auto finish = [&] {
    current_ = nullptr;
    if (!first) return;
    for (size_t i = 0; i < cleanups_.size(); ++i) Cleanup(*cleanups_[i]);
    cleanups_.clear();
    // dead_types_ is emptied only after all cleanups, so Type pointers held in the change records
    // of later cleanups stay valid.
    dead_types_.clear();
  };
  try {
    f(*tr);
  } catch (...) {
    // What the function changed before it failed is committed all the same.
    finish();
    throw;
  }
  finish();
}

void Doc::Cleanup(Transaction& tr) {
  // Sorts and joins each client's deleted ranges before events, GC and merging read them.
  tr.ds_.Normalize();
  tr.after_ = GetClocks();
  // Types whose content or descendants changed.
  for (const auto& c : tr.changed_) {
    if (!c.type || (c.type->item && c.type->item->deleted())) continue;
    // Marks the changed type and each ancestor, reaching every parent through the type's item.
    for (Type* t = c.type;;) {
      tr.changed_parent_types_.insert(t);
      if (!t->item || !t->item->parent) break;
      t = t->item->parent;
    }
  }
  for (size_t i = 0; i < tr.changed_.size(); ++i) {
    Type* t = tr.changed_[i].type;
    if (!t || (t->item && t->item->deleted()) || t->observers.empty()) continue;
    TypeEvent ev;
    ev.target = t;
    ev.list_changed = tr.changed_[i].list;
    ev.keys.reserve(tr.changed_[i].keys.size());
    for (const MapEntry* k : tr.changed_[i].keys) ev.keys.push_back(k->first);
    // Observers and listeners are called on copies, so a callback may add or remove some without
    // disturbing the loop.
    auto observers = t->observers;
    for (auto& [id, o] : observers) o(ev, tr);
  }
  {
    auto listeners = after_listeners_;
    for (auto& [id, l] : listeners) l(tr);
  }
  if (gc_) TryGcDeleteSet(tr.ds_);
  TryMergeDeleteSet(tr.ds_);
  for (const auto& [client, clock] : tr.after_) {
    uint64_t before = StateIn(tr.before_, client);
    if (before == clock) continue;
    auto& structs = clients_[client].structs;
    // Merges from the last struct back to the first one written in this transaction; index 0 has
    // no left neighbour. Each step skips the structs just merged: at 5, merging into 4 and then 3
    // returns 2, and the loop continues at 2.
    int64_t first = std::max<int64_t>(static_cast<int64_t>(FindIndex(structs, before)), 1);
    for (int64_t i = static_cast<int64_t>(structs.size()) - 1; i >= first;) {
      i -= 1 + static_cast<int64_t>(TryMergeWithLefts(structs, static_cast<size_t>(i)));
    }
  }
  // Split points are retried. The struct after the split goes first, then the split struct itself
  // unless it was already merged into its left neighbour.
  for (size_t k = tr.merge_structs_.size(); k-- > 0;) {
    ID id = tr.merge_structs_[k];
    auto found = clients_.find(id.client);
    if (found == clients_.end()) continue;
    auto& structs = found->second.structs;
    size_t pos = FindIndex(structs, id.clock);
    if (pos + 1 < structs.size()) {
      if (TryMergeWithLefts(structs, pos + 1) > 1) continue;
    }
    if (pos > 0) TryMergeWithLefts(structs, pos);
  }
  if (!tr.local_ && StateIn(tr.after_, client_id_) != StateIn(tr.before_, client_id_)) {
    // Another peer writes under our client ID: take a new one, as Yjs does.
    client_id_ = RandomClientId();
  }
  if (!update_listeners_.empty()) {
    // An update is encoded only if something was deleted or some client's clock moved.
    bool has_content = !tr.ds_.Empty();
    for (const auto& [client, clock] : tr.after_) {
      if (StateIn(tr.before_, client) != clock) has_content = true;
    }
    if (has_content) {
      Bytes update = EncodeTransactionUpdate(tr);
      auto listeners = update_listeners_;
      for (auto& [id, l] : listeners) l(update, tr);
    }
  }
}

// Clears the content of deleted, unkept items in the ranges. Those items stay in their parent's
// list, while their nested children become gc structs.
void Doc::TryGcDeleteSet(const IdSet& ds) {
  for (const auto& [client, ranges] : ds.clients()) {
    auto found = clients_.find(client);
    if (found == clients_.end()) continue;
    auto& structs = found->second.structs;
    uint64_t state = GetState(client);
    for (size_t di = ranges.size(); di-- > 0;) {
      const auto& r = ranges[di];
      if (r.clock >= state) continue;
      uint64_t end = r.clock + r.len;
      for (size_t si = FindIndex(structs, r.clock); si < structs.size() && structs[si]->id.clock < end; ++si) {
        Item* s = structs[si];
        if (!s->gc() && s->deleted() && !s->keep()) GcItem(s, false);
      }
    }
  }
}

// Works iteratively, so deep nesting does not grow the stack. A nested type's list items and every
// value of each map key are queued. The type is emptied, loses its observers and moves to
// dead_types_, and each queued item is unlinked and marked gc. top becomes a gc struct only when
// parent_gcd is set.
void Doc::GcItem(Item* top, bool parent_gcd) {
  std::vector<Item*> work;
  auto bury = [&](Item* i) {
    if (auto* t = std::get_if<Box<Type>>(&i->content)) {
      Type* type = t->get();
      for (Item* c = type->start; c; c = c->right) work.push_back(c);
      for (auto& [k, slot] : type->map) {
        for (Item* x = slot.item; x; x = x->left) work.push_back(x);
      }
      type->start = nullptr;
      type->observers.clear();
      dead_types_.push_back(std::move(*t));
    }
    i->content = std::monostate{};
    i->set(Item::kCountable, false);
  };
  auto to_gc = [this](Item* i) {
    if (i->has_redone()) redone_.erase(i);
    i->flags = Item::kGC | Item::kDeleted;
    i->left = i->right = nullptr;
    i->parent = nullptr;
    i->parent_sub = nullptr;
  };
  bury(top);
  while (!work.empty()) {
    Item* c = work.back();
    work.pop_back();
    if (c->gc()) continue;
    bury(c);
    to_gc(c);
  }
  if (parent_gcd) to_gc(top);
}

// Two gc structs merge by adding their lengths. Items merge only when right continues left
// exactly: origin at left's last clock, directly linked, same right origin, same client with
// contiguous clocks, same deleted state, neither redone, and contents that join.
bool Doc::MergeWith(Item* left, Item* right) {
  if (left->gc() || right->gc()) {
    if (!(left->gc() && right->gc())) return false;
    left->length += right->length;
    return true;
  }
  if (right->has_origin() && right->origin == left->last_id() && left->right == right &&
      SameOptId(left->has_right_origin(), left->right_origin, right->has_right_origin(), right->right_origin) &&
      left->id.client == right->id.client && left->id.clock + left->length == right->id.clock &&
      left->deleted() == right->deleted() && !left->has_redone() && !right->has_redone() &&
      MergeContent(left->content, right->content)) {
    // A keep flag on the absorbed item carries over to the survivor.
    if (right->keep()) left->set(Item::kKeep, true);
    left->right = right->right;
    if (left->right) left->right->left = left;
    left->length += right->length;
    return true;
  }
  return false;
}

// Folds structs[pos] into its left neighbour, then that into its own left, for as long as merges
// succeed. Example: at pos 5, merging into 4 and then 3 stops at i = 3, frees the items at 4 and
// 5, and returns 2.
size_t Doc::TryMergeWithLefts(std::vector<Item*>& structs, size_t pos) {
  size_t i = pos;
  for (; i > 0; --i) {
    Item* left = structs[i - 1];
    Item* right = structs[i];
    if (left->deleted() == right->deleted() && left->gc() == right->gc() && MergeWith(left, right)) {
      // A map key's latest value must point at the surviving item.
      if (!right->gc() && right->parent_sub && right->parent_sub->second.item == right) {
        right->parent_sub->second.item = left;
      }
      continue;
    }
    break;
  }
  size_t merged = pos - i;
  if (merged) {
    for (size_t k = i + 1; k <= pos; ++k) FreeItem(structs[k]);
    structs.erase(structs.begin() + static_cast<ptrdiff_t>(i) + 1, structs.begin() + static_cast<ptrdiff_t>(pos) + 1);
  }
  return merged;
}

// For each range, starts one struct past the struct holding the range's last known clock. It then
// merges leftwards while structs still start inside the range.
void Doc::TryMergeDeleteSet(const IdSet& ds) {
  for (const auto& [client, ranges] : ds.clients()) {
    auto found = clients_.find(client);
    if (found == clients_.end()) continue;
    auto& structs = found->second.structs;
    uint64_t state = GetState(client);
    for (size_t di = ranges.size(); di-- > 0;) {
      const auto& r = ranges[di];
      if (r.clock >= state || structs.empty()) continue;
      uint64_t last = std::min(r.clock + r.len, state) - 1;
      int64_t si = std::min<int64_t>(static_cast<int64_t>(structs.size()) - 1,
                                     1 + static_cast<int64_t>(FindIndex(structs, last)));
      while (si > 0 && structs[static_cast<size_t>(si)]->id.clock >= r.clock) {
        si -= 1 + static_cast<int64_t>(TryMergeWithLefts(structs, static_cast<size_t>(si)));
      }
    }
  }
}

// ---------------------------------------------------------------- listeners

int Doc::OnUpdate(UpdateListener l) {
  // IDs come from one counter shared with observers, so RemoveListener can search both listener
  // lists by one ID.
  int id = next_listener_++;
  update_listeners_.emplace_back(id, std::move(l));
  return id;
}

int Doc::OnAfterTransaction(TransactionListener l) {
  int id = next_listener_++;
  after_listeners_.emplace_back(id, std::move(l));
  return id;
}

void Doc::RemoveListener(int id) {
  std::erase_if(update_listeners_, [id](const auto& p) { return p.first == id; });
  std::erase_if(after_listeners_, [id](const auto& p) { return p.first == id; });
}

int Doc::Observe(Type* t, TypeObserver o) {
  int id = next_listener_++;
  t->observers.emplace_back(id, std::move(o));
  return id;
}

void Doc::Unobserve(Type* t, int id) {
  std::erase_if(t->observers, [id](const auto& p) { return p.first == id; });
}

// ---------------------------------------------------------------- undo support

void Doc::KeepItem(Item* item, bool keep) {
  // Marks the item and each containing type's item, stopping at a gc struct or at an ancestor that
  // already has this value. TryGcDeleteSet skips kept items.
  while (item && !item->gc() && item->keep() != keep) {
    item->set(Item::kKeep, keep);
    item = item->parent ? item->parent->item : nullptr;
  }
}

// Splits at each range's start and end, so every struct passed to f lies inside the range. Clocks
// beyond the state are skipped.
void Doc::ForEachStructIn(Transaction& tr, const IdSet& ranges, const std::function<void(Item*)>& f) {
  for (const auto& [client, rs] : ranges.clients()) {
    auto found = clients_.find(client);
    if (found == clients_.end() || found->second.structs.empty()) continue;
    auto& structs = found->second.structs;
    for (const auto& r : rs) {
      uint64_t state = GetState(client);
      if (r.clock >= state || r.len == 0) continue;
      uint64_t end = std::min(r.clock + r.len, state);
      size_t index = FindIndexCleanStart(tr, structs, r.clock);
      while (true) {
        Item* s = structs[index++];
        // Splitting before f runs makes s end exactly at the range end.
        if (end < s->id.clock + s->length) FindIndexCleanStart(tr, structs, end);
        f(s);
        if (index >= structs.size() || structs[index]->id.clock >= end) break;
      }
    }
  }
}

void Doc::CollectGarbage(const IdSet& ranges) {
  if (!gc_) return;
  TryGcDeleteSet(ranges);
  TryMergeDeleteSet(ranges);
}

// Makes a deep copy. The case order follows the variant order that RefOf maps.
Content Doc::CopyContent(const Content& c) {
  switch (c.index()) {
    case 0: return std::monostate{};
    case 1: return std::make_unique<std::u16string>(*std::get<Box<std::u16string>>(c));
    case 2: return std::get<AnyContent>(c);
    case 3: return std::make_unique<std::vector<std::string>>(*std::get<Box<std::vector<std::string>>>(c));
    case 4: return std::make_unique<Bytes>(*std::get<Box<Bytes>>(c));
    case 5: return std::make_unique<std::string>(*std::get<Box<std::string>>(c));
    case 6: return std::make_unique<FormatContent>(*std::get<std::unique_ptr<FormatContent>>(c));
    case 7: {
      // A redone type comes back empty, as in Yjs.
      const Type& t = *std::get<Box<Type>>(c);
      auto copy = std::make_unique<Type>();
      copy->ref = t.ref;
      copy->name = t.name;
      return copy;
    }
    default: return std::make_unique<DocContent>(*std::get<std::unique_ptr<DocContent>>(c));
  }
}

}  // namespace kivora::crdt::y

namespace kivora::crdt::y {

// Layout is an eight-byte header holding the byte size and value count as two uint32, followed by
// the encoded values. The limits keep both within 32 bits.
AnyContent::AnyContent(const uint8_t* data, size_t size, uint64_t count) {
  if (size > UINT32_MAX - 8 || count > UINT32_MAX) throw std::length_error("values too large");
  p_.reset(static_cast<uint8_t*>(std::malloc(size + 8)));
  if (!p_) throw std::bad_alloc();
  uint32_t h[2] = {static_cast<uint32_t>(size), static_cast<uint32_t>(count)};
  std::memcpy(p_.get(), h, 8);
  if (size) std::memcpy(p_.get() + 8, data, size);
}

AnyContent AnyContent::Of(const std::vector<Any>& values) {
  lib0::Encoder e;
  for (const Any& v : values) v.Encode(e);
  return AnyContent(e.bytes().data(), e.size(), values.size());
}

// Values have no index, so finding the i-th decodes past the first i, and the cost grows with i.
size_t AnyContent::OffsetOf(uint64_t i) const {
  lib0::Decoder d(ByteView(bytes(), size()));
  for (uint64_t k = 0; k < i; ++k) Any::Skip(d);
  return static_cast<size_t>(d.pos() - bytes());
}

Any AnyContent::At(uint64_t i) const {
  size_t at = OffsetOf(i);
  lib0::Decoder d(ByteView(bytes() + at, size() - at));
  return Any::Decode(d);
}

// The right part copies the values from n on. The left part is rebuilt from the first n, reading
// its own bytes before the assignment releases them.
AnyContent AnyContent::SplitAt(uint64_t n) {
  size_t at = OffsetOf(n);
  AnyContent right(bytes() + at, size() - at, count() - n);
  *this = AnyContent(bytes(), at, n);
  return right;
}

// Refuses when the joined content would pass the header limits, and MergeContent then keeps the
// items separate.
bool AnyContent::Append(const AnyContent& o) {
  if (size() + o.size() > UINT32_MAX - 8 || count() + o.count() > UINT32_MAX) return false;
  Bytes joined(bytes(), bytes() + size());
  joined.insert(joined.end(), o.bytes(), o.bytes() + o.size());
  *this = AnyContent(joined.data(), joined.size(), count() + o.count());
  return true;
}

}  // namespace kivora::crdt::y
