// A Yjs-compatible CRDT: documents, the struct store, YATA integration of
// items, delete sets, transactions, garbage collection, and the version 1
// update and state-vector encodings. Peers running the `yjs` JavaScript
// library and peers running this one exchange updates in both directions.
//
// The library is single-threaded: a document's owner serialises all calls.
// Failures of outside input are reported as errors; the library never throws
// across its interface.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crdt/any.h"

namespace kivora::crdt::y {

struct ID {
  uint64_t client = 0;
  uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

// client -> next expected clock.
using StateVector = std::unordered_map<uint64_t, uint64_t>;

// The same as a flat list sorted by client, for the states a transaction
// records (cheap to build for every transaction).
class Clocks {
 public:
  using Entry = std::pair<uint64_t, uint64_t>;
  explicit Clocks(std::vector<Entry> sorted = {}) : v_(std::move(sorted)) {}
  uint64_t Get(uint64_t client) const {
    auto it = std::lower_bound(v_.begin(), v_.end(), client, [](const Entry& e, uint64_t c) { return e.first < c; });
    return it != v_.end() && it->first == client ? it->second : 0;
  }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::vector<Entry> v_;
};

// A reference to a callable for the duration of one call, without the
// allocation a std::function may make.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Sets of clock ranges per client: the delete set of an update, and the
// insertion/deletion records of undo steps. Clients keep the order in which
// they were added (Yjs iterates them so, which decides the order of redone
// items).
class IdSet {
 public:
  struct Range {
    uint64_t clock;
    uint64_t len;
  };
  using Entry = std::pair<uint64_t, std::vector<Range>>;
  void Add(uint64_t client, uint64_t clock, uint64_t len);
  // Sorts each client's ranges and joins overlapping or touching ones.
  void Normalize();
  bool Contains(ID id) const;  // needs Normalize()
  bool Empty() const { return clients_.empty(); }
  void Merge(const IdSet& other);
  const std::vector<Entry>& clients() const { return clients_; }
  const std::vector<Range>* Find(uint64_t client) const;
  // Clients in descending order, as Yjs writes them.
  std::vector<uint64_t> SortedClients() const;

 private:
  std::vector<Range>& Of(uint64_t client);
  std::vector<Entry> clients_;
  std::unordered_map<uint64_t, size_t> index_;
};

enum class TypeRef : uint8_t { Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6 };

struct Type;
struct Item;
struct ClientStream;
// A key of a map: its current (rightmost) item, and the last transaction that
// reported it as changed.
struct MapSlot {
  Item* item = nullptr;
  uint64_t stamp = 0;
};
using MapEntry = std::pair<const std::string, MapSlot>;

// The keys of a map type, in the order they first appeared. Entries never go
// away (a deleted key keeps its history) and keep their address, so items
// point at their key's entry; lookups use open addressing over entry indices.
class KeyMap {
 public:
  MapEntry* Find(std::string_view key) const;
  MapEntry* Intern(std::string_view key);  // finds or appends
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }

 private:
  size_t Slot(std::string_view key) const;
  void Grow();
  std::deque<MapEntry> entries_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 is empty
};
class Doc;
class Transaction;

// The content kinds of the update format, numbered as on the wire.
enum class ContentRef : uint8_t { GC = 0, Deleted = 1, JSON = 2, Binary = 3, String = 4, Embed = 5, Format = 6, Type = 7, Any = 8, Doc = 9 };

// Any values kept in their lib0 encoding, back to back: compact in memory,
// and written out again by copying.
// One allocation: [size u32][count u32][encoded values].
class AnyContent {
 public:
  AnyContent() = default;
  AnyContent(const uint8_t* data, size_t size, uint64_t count);
  AnyContent(const AnyContent& o) : AnyContent(o.bytes(), o.size(), o.count()) {}
  AnyContent(AnyContent&&) noexcept = default;
  AnyContent& operator=(AnyContent&&) noexcept = default;

  static AnyContent Of(const std::vector<Any>& values);
  const uint8_t* bytes() const { return p_ ? p_.get() + 8 : nullptr; }
  size_t size() const { return p_ ? Header(0) : 0; }
  uint64_t count() const { return p_ ? Header(1) : 0; }
  Any At(uint64_t i) const;
  size_t OffsetOf(uint64_t i) const;  // byte offset of value i
  // Keeps the first `n` values and returns the rest.
  AnyContent SplitAt(uint64_t n);
  // Appends the other's values; false when the result would be too large.
  bool Append(const AnyContent& o);

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  uint32_t Header(int i) const {
    uint32_t v;
    std::memcpy(&v, p_.get() + 4 * i, 4);
    return v;
  }
  std::unique_ptr<uint8_t, Free> p_;
};

struct FormatContent {
  std::string key;
  std::string value_json;
};
struct DocContent {
  std::string guid;
  Any opts;
};
// The alternatives in wire order of meaning: deleted (length only), string
// (UTF-16 units), any values, legacy JSON texts, binary, embed (JSON text),
// format, nested type, sub-document.
// Rare and large alternatives are boxed so that every item stays small.
template <typename T>
using Box = std::unique_ptr<T>;
using Content = std::variant<std::monostate, Box<std::u16string>, AnyContent, Box<std::vector<std::string>>, Box<Bytes>,
                             Box<std::string>, Box<FormatContent>, Box<Type>, Box<DocContent>>;

ContentRef RefOf(const Content& c);
bool Countable(const Content& c);

// One struct of the store: an item, or a GC struct (a run of clocks whose
// content and position are gone).
struct Item {
  enum Flags : uint8_t {
    kKeep = 1,
    kDeleted = 2,
    kGC = 4,
    kHasOrigin = 8,
    kHasRightOrigin = 16,
    kHasRedone = 32,
    kCountable = 64,
  };
  ID id;
  uint64_t length = 0;
  ID origin;
  ID right_origin;
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  MapEntry* parent_sub = nullptr;  // the key's entry in the parent's map
  Content content;
  uint8_t flags = 0;

  bool deleted() const { return flags & kDeleted; }
  bool keep() const { return flags & kKeep; }
  bool gc() const { return flags & kGC; }
  bool countable() const { return flags & kCountable; }
  bool has_origin() const { return flags & kHasOrigin; }
  bool has_right_origin() const { return flags & kHasRightOrigin; }
  bool has_redone() const { return flags & kHasRedone; }
  void set(uint8_t f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
};

struct TypeEvent {
  Type* target = nullptr;
  std::vector<std::string> keys;  // keys of a map that changed
  bool list_changed = false;      // the sequence part changed
};
using TypeObserver = std::function<void(const TypeEvent&, Transaction&)>;

// A shared type: the sequence of items starting at `start` and the map of
// keys to their current (rightmost) item.
struct Type {
  TypeRef ref = TypeRef::Map;
  std::string name;        // root name, or node/hook name of XML types
  Item* item = nullptr;    // the item holding this type; null for roots
  Item* start = nullptr;
  uint64_t length = 0;     // countable, undeleted length of the sequence
  KeyMap map;
  std::vector<std::pair<int, TypeObserver>> observers;
  bool is_root() const { return item == nullptr; }
};

// A struct decoded from an update and not integrated yet.
struct Ref {
  enum Parent : uint8_t { kNoParent, kRootParent, kIdParent };
  ID id;
  uint64_t length = 0;
  bool gc = false;
  bool has_origin = false;
  bool has_right_origin = false;
  Parent parent_kind = kNoParent;
  bool has_parent_sub = false;
  ID origin;
  ID right_origin;
  ID parent_id;
  std::string parent_name;
  std::string parent_sub;
  Content content;
  uint64_t end() const { return id.clock + length; }
};

struct DecodedUpdate {
  std::vector<std::pair<uint64_t, std::vector<Ref>>> clients;
  IdSet ds;
};

// Decodes a version 1 update completely; nothing is applied. Errors name what
// was wrong.
Result<DecodedUpdate> DecodeUpdate(ByteView update);
Result<StateVector> DecodeStateVector(ByteView sv);
Bytes EncodeStateVector(const StateVector& sv);

class Transaction {
 public:
  Doc& doc() { return *doc_; }
  const std::any& origin() const { return origin_; }
  bool local() const { return local_; }
  const Clocks& before_state() const { return before_; }
  const Clocks& after_state() const { return after_; }
  const IdSet& delete_set() const { return ds_; }
  // Types whose content or descendants changed (filled when observers run).
  const std::unordered_set<Type*>& changed_parent_types() const { return changed_parent_types_; }
  // The undo manager that runs this transaction, if any.
  const void* undo_runner() const { return undo_runner_; }

 private:
  friend class Doc;
  friend class UndoManager;
  struct Changed {
    Type* type;
    bool list = false;
    std::vector<const MapEntry*> keys;
  };
  Doc* doc_ = nullptr;
  uint64_t seq_ = 0;
  std::any origin_;
  bool local_ = true;
  Clocks before_;
  Clocks after_;
  IdSet ds_;
  std::vector<Changed> changed_;
  std::unordered_map<Type*, size_t> changed_index_;
  std::unordered_set<Type*> changed_parent_types_;
  std::vector<ID> merge_structs_;
  const void* undo_runner_ = nullptr;
};

using UpdateListener = std::function<void(const Bytes& update, Transaction&)>;
using TransactionListener = std::function<void(Transaction&)>;

class Doc {
 public:
  struct Options {
    std::optional<uint64_t> client_id;  // random 32-bit value when unset
    bool gc = true;
  };
  Doc();
  explicit Doc(Options opts);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  uint64_t client_id() const { return client_id_; }

  // The root type of that name, created on first use.
  Type* Root(std::string_view name, TypeRef ref);
  const std::map<std::string, std::unique_ptr<Type>, std::less<>>& roots() const { return roots_; }

  // Runs `f` inside a transaction. A call while a transaction is open joins
  // it (the outer origin stays). Observers, after-transaction listeners and
  // update listeners run when the outermost call ends.
  void Transact(FunctionRef<void(Transaction&)> f, std::any origin = {}, bool local = true);
  Transaction* current() { return current_; }

  // Applies a version 1 update; invalid input is refused before anything is
  // applied. Structs and deletions whose dependencies are missing wait.
  Error ApplyUpdate(ByteView update, std::any origin = {});
  // Applies an update that DecodeUpdate accepted. An error here is a failure
  // inside the library; what was applied before it stays.
  Error ApplyDecoded(DecodedUpdate update, std::any origin = {});
  bool HasPending() const { return !pending_.empty() || !pending_ds_.Empty(); }

  StateVector GetStateVector() const;
  Clocks GetClocks() const;
  uint64_t GetState(uint64_t client) const;
  Bytes EncodeStateVector() const { return y::EncodeStateVector(GetStateVector()); }
  // What a peer with state vector `sv` lacks (everything for an empty one),
  // pending structs and deletions included, with the whole delete set.
  Bytes EncodeStateAsUpdate(const StateVector& sv = {}) const;
  // The whole state as several updates of at most `budget` bytes each (one
  // struct larger than that goes alone); applied in any order they equal
  // EncodeStateAsUpdate().
  std::vector<Bytes> EncodeStatePieces(size_t budget) const;

  int OnUpdate(UpdateListener l);
  int OnAfterTransaction(TransactionListener l);
  void RemoveListener(int id);
  int Observe(Type* t, TypeObserver o);
  void Unobserve(Type* t, int id);

  // Edits; each needs the open transaction.
  void MapSet(Transaction& tr, Type* t, std::string_view key, const Any& value);
  void MapDelete(Transaction& tr, Type* t, std::string_view key);
  void ArrayInsert(Transaction& tr, Type* t, uint64_t index, const std::vector<Any>& values);
  void ArrayDelete(Transaction& tr, Type* t, uint64_t index, uint64_t count);
  void TextInsert(Transaction& tr, Type* t, uint64_t index, std::string_view utf8);
  void TextDelete(Transaction& tr, Type* t, uint64_t index, uint64_t count);

  // Reads.
  std::optional<Any> MapGet(const Type* t, std::string_view key) const;
  std::vector<std::string> MapKeys(const Type* t) const;
  std::optional<Any> ArrayGet(const Type* t, uint64_t index) const;
  std::vector<Any> ArrayValues(const Type* t) const;
  std::string TextString(const Type* t) const;
  // The type's content as plain values, like Yjs's toJSON(); types nested
  // deeper than Any::kMaxDepth read as undefined.
  Any ToAny(const Type* t, int depth = 0) const;

  // Store access for the undo manager and tests.
  Item* FindItem(ID id) const;          // the struct containing id, or null
  Item* ItemCleanStart(Transaction& tr, ID id);
  Item* ItemCleanEnd(Transaction& tr, ID id);
  void DeleteItem(Transaction& tr, Item* item);
  void KeepItem(Item* item, bool keep);
  // Calls f for every struct in the ranges, splitting items at range ends.
  void ForEachStructIn(Transaction& tr, const IdSet& ranges, const std::function<void(Item*)>& f);
  // Integrates a new item of this client (the undo manager's redo).
  Item* InsertItem(Transaction& tr, Item* left, Item* right, Type* parent, MapEntry* parent_sub, Content content);
  static Content CopyContent(const Content& c);
  // The item that re-created this one (undo/redo); only for has_redone().
  ID Redone(const Item* item) const { return redone_.at(item); }
  void SetRedone(Item* item, ID id);
  // Garbage-collects the deleted, no longer kept items in these ranges.
  void CollectGarbage(const IdSet& ranges);
  MapEntry* Intern(Type* t, std::string_view key);
  size_t StructCount() const;

 private:
  friend class UndoManager;
  struct ClientStructs {
    std::vector<Item*> structs;
  };

  // store; items live in pooled blocks
  Item* NewItem();
  void FreeItem(Item* item);
  size_t FindIndex(const std::vector<Item*>& structs, uint64_t clock) const;
  void AddStruct(Item* item);
  Item* Split(Transaction& tr, Item* left, uint64_t diff);
  size_t FindIndexCleanStart(Transaction& tr, std::vector<Item*>& structs, uint64_t clock);

  // integration
  void Integrate(Transaction& tr, Item* item);
  void IntegrateRef(Transaction& tr, Ref& r, uint64_t offset);
  std::optional<uint64_t> Missing(const Ref& r) const;
  void IntegratePending(Transaction& tr);
  void ApplyDeleteSet(Transaction& tr, const IdSet& ds, IdSet& unapplied);
  void AddChanged(Transaction& tr, Type* t, MapEntry* sub);

  // transactions
  void Cleanup(Transaction& tr);
  void GcItem(Item* item, bool parent_gcd);
  void TryGcDeleteSet(const IdSet& ds);
  void TryMergeDeleteSet(const IdSet& ds);
  size_t TryMergeWithLefts(std::vector<Item*>& structs, size_t pos);
  bool MergeWith(Item* left, Item* right);
  void DeleteTypeContent(Transaction& tr, Type* t);

  // encoding
  IdSet DeleteSetFromStore() const;
  std::vector<ClientStream> Streams(FunctionRef<uint64_t(uint64_t)> from, bool with_pending) const;
  Bytes EncodeTransactionUpdate(const Transaction& tr) const;

  uint64_t client_id_;
  bool gc_;
  std::unordered_map<uint64_t, ClientStructs> clients_;
  std::vector<std::unique_ptr<Item[]>> item_blocks_;
  size_t block_used_ = 0;
  std::vector<Item*> free_items_;
  std::unordered_map<const Item*, ID> redone_;
  std::map<std::string, std::unique_ptr<Type>, std::less<>> roots_;
  // Structs waiting for their dependencies, per client in clock order.
  std::unordered_map<uint64_t, std::vector<Ref>> pending_;
  IdSet pending_ds_;
  Transaction* current_ = nullptr;
  std::vector<std::unique_ptr<Transaction>> cleanups_;
  std::vector<std::unique_ptr<Type>> dead_types_;
  int next_listener_ = 1;
  uint64_t tx_seq_ = 0;
  std::vector<std::pair<int, UpdateListener>> update_listeners_;
  std::vector<std::pair<int, TransactionListener>> after_listeners_;
};

}  // namespace kivora::crdt::y
