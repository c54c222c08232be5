// The document adapter the board synchronisation works through: one CRDT
// document (Yjs update format v1) plus a transaction origin that observers and
// update listeners see, one undo history per owner, size and validity checks
// on incoming updates, and recovery from library failures.
//
// Not safe for concurrent use: the owner serialises all calls. Observers and
// update listeners run synchronously on the calling thread. Views and remove
// functions must not outlive their Doc.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crdt/any.h"

namespace kivora::crdt {

namespace y {
class Doc;
class Transaction;
class UndoManager;
struct Type;
}  // namespace y

// Any value: nothing (empty), a string, an UndoOrigin or an engine record.
using Origin = std::any;

// The origin of changes made by an undo or redo step of `Owner`.
struct UndoOrigin {
  std::string Owner;
};

// Largest incoming update, and largest state vector for a diff.
inline constexpr size_t kMaxUpdateBytes = 2097152;

inline const Error kErrUpdateTooBig = Error::New("crdt: güncelleme çok büyük");
inline const Error kErrInvalidUpdate = Error::New("crdt: geçersiz güncelleme");

using RemoveFunc = std::function<void()>;

class Doc;

class MapView {
 public:
  void Set(std::string_view key, const Any& value);
  void Delete(std::string_view key);
  std::optional<Any> Get(std::string_view key) const;
  std::vector<std::string> Keys() const;
  // The listener gets the changed keys and the document's current origin.
  RemoveFunc Observe(std::function<void(const std::vector<std::string>& keys, const Origin& origin)> listener);

 private:
  friend class Doc;
  MapView(Doc* doc, y::Type* type) : doc_(doc), type_(type) {}
  Doc* doc_;
  y::Type* type_;
};

// Indices count elements; out-of-range arguments are ignored as documented.
class ArrayView {
 public:
  void Insert(int64_t index, const std::vector<Any>& values);  // beyond the end appends
  void Delete(int64_t index, int64_t count);                   // count cut to what remains
  std::optional<Any> Get(int64_t index) const;
  int64_t Len() const;

 private:
  friend class Doc;
  ArrayView(Doc* doc, y::Type* type) : doc_(doc), type_(type) {}
  Doc* doc_;
  y::Type* type_;
};

// Positions count UTF-16 units, as Yjs peers do; text is UTF-8.
class TextView {
 public:
  void Insert(int64_t index, std::string_view text);
  void Delete(int64_t index, int64_t count);
  std::string String() const;
  int64_t Len() const;

 private:
  friend class Doc;
  TextView(Doc* doc, y::Type* type) : doc_(doc), type_(type) {}
  Doc* doc_;
  y::Type* type_;
};

class Doc {
 public:
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // A new empty document (random client ID); non-empty `initial` bytes are
  // applied as an update with no origin.
  static Result<std::unique_ptr<Doc>> OpenDoc(ByteView initial = {});

  Error ApplyUpdate(ByteView update, Origin origin = {});
  // Several updates in one transaction, so observers and listeners run once
  // for all of them (replaying a stored log). Stops at the first that fails;
  // those before it stay applied, and `applied` tells how many there were.
  Error ApplyUpdates(const std::vector<ByteView>& updates, Origin origin, size_t* applied = nullptr);
  Bytes State() const;
  // The whole state as updates of at most `budget` bytes each that a peer may
  // apply in any order (a single struct larger than the budget goes alone).
  std::vector<Bytes> StatePieces(size_t budget = kMaxUpdateBytes) const;
  Bytes StateVector() const;
  Result<Bytes> Diff(ByteView state_vector) const;
  bool HasPending() const;

  RemoveFunc OnUpdate(std::function<void(const Bytes& update, const Origin& origin)> listener);
  // Nested calls join the open transaction and keep its origin.
  void Transact(Origin origin, const std::function<void()>& fn);
  bool Undo(const std::string& owner);
  bool Redo(const std::string& owner);

  MapView Map(std::string_view name);
  ArrayView Array(std::string_view name);
  TextView Text(std::string_view name);

  // The library document, for tests and tools.
  y::Doc& library() { return *doc_; }

 private:
  friend class MapView;
  friend class ArrayView;
  friend class TextView;
  Doc();
  y::Type* Root(std::string_view name, int ref);
  // Runs a view's write in the open transaction or in one of its own.
  void Write(const std::function<void(y::Transaction&)>& fn);
  bool Step(const std::string& owner, bool undo);

  std::unique_ptr<y::Doc> doc_;
  bool cur_ = false;
  Origin origin_;
  std::vector<y::Type*> roots_;
  std::map<std::string, std::unique_ptr<y::UndoManager>, std::less<>> undo_;
};

}  // namespace kivora::crdt
