/*
 * Wraps the library document. Updates are checked and decoded before they are applied, local
 * changes run in transactions tagged with an origin, and views read and write root types through
 * Write. origin_ holds the origin of the call in progress so update listeners and observers can
 * read it, and ClearOrigin empties it when that call returns. An undo manager is created for each
 * string owner on its first transaction and steps only that owner's changes.
 */
#include "crdt/doc.h"

#include "crdt/ydoc.h"
#include "crdt/yundo.h"

namespace kivora::crdt {

namespace {

// Steps beyond this many per owner are forgotten, so that a long lesson does
// not keep every overwritten value alive for undo.
constexpr size_t kMaxUndoSteps = 500;

// Resets the origin on every exit from the scope, including early error returns and exceptions.
struct ClearOrigin {
  Origin& origin;
  ~ClearOrigin() { origin.reset(); }
};

}  // namespace

Doc::Doc() : doc_(std::make_unique<y::Doc>()) {}
// The undo managers, which refer to the library document and its roots, are released first.
Doc::~Doc() { undo_.clear(); }

Result<std::unique_ptr<Doc>> Doc::OpenDoc(ByteView initial) {
  std::unique_ptr<Doc> d(new Doc());
  if (!initial.empty()) {
    if (Error e = d->ApplyUpdate(initial)) return e;
  }
  return d;
}

Error Doc::ApplyUpdate(ByteView update, Origin origin) {
  // The size is checked before decoding; an empty update counts as invalid, not as a no-op.
  if (update.size() > kMaxUpdateBytes) return kErrUpdateTooBig;
  if (update.empty()) return kErrInvalidUpdate;
  auto decoded = y::DecodeUpdate(update);
  if (!decoded.ok()) return kErrInvalidUpdate;
  origin_ = origin;
  ClearOrigin clear{origin_};
  Error e = doc_->ApplyDecoded(std::move(decoded).value(), std::move(origin));
  // The library's reason is appended to the invalid-update text, with kErrInvalidUpdate kept as
  // the wrapped error.
  if (e) return Error::Wrap(kErrInvalidUpdate, kErrInvalidUpdate.Text() + ": " + e.Text());
  return {};
}

Error Doc::ApplyUpdates(const std::vector<ByteView>& updates, Origin origin, size_t* applied) {
  origin_ = origin;
  ClearOrigin clear{origin_};
  Error err;
  size_t n = 0;
  // The loop runs inside one transaction; returning from the lambda stops at the failing update
  // while earlier ones stay applied, and an empty list applies nothing and returns no error.
  doc_->Transact(
      [&](y::Transaction&) {
        for (ByteView u : updates) {
          if (u.size() > kMaxUpdateBytes) {
            err = kErrUpdateTooBig;
            return;
          }
          auto decoded = u.empty() ? Result<y::DecodedUpdate>(kErrInvalidUpdate) : y::DecodeUpdate(u);
          if (!decoded.ok()) {
            err = kErrInvalidUpdate;
            return;
          }
          if (Error e = doc_->ApplyDecoded(std::move(decoded).value(), origin)) {
            err = Error::Wrap(kErrInvalidUpdate, kErrInvalidUpdate.Text() + ": " + e.Text());
            return;
          }
          ++n;
        }
      },
      origin, false);
  // Written on failure too, e.g. 2 when the third of four updates is refused.
  if (applied) *applied = n;
  return err;
}

Bytes Doc::State() const { return doc_->EncodeStateAsUpdate(); }

std::vector<Bytes> Doc::StatePieces(size_t budget) const { return doc_->EncodeStatePieces(budget); }

Bytes Doc::StateVector() const { return doc_->EncodeStateVector(); }

Result<Bytes> Doc::Diff(ByteView state_vector) const {
  // The same size limit applies to the state vector, so an oversized one is refused before
  // decoding.
  if (state_vector.size() > kMaxUpdateBytes) return kErrUpdateTooBig;
  auto sv = y::DecodeStateVector(state_vector);
  if (!sv.ok()) return Error::Wrap(kErrInvalidUpdate, kErrInvalidUpdate.Text() + ": " + sv.error().Text());
  return doc_->EncodeStateAsUpdate(*sv);
}

bool Doc::HasPending() const { return doc_->HasPending(); }

RemoveFunc Doc::OnUpdate(std::function<void(const Bytes&, const Origin&)> listener) {
  // Listeners receive origin_ as it stands during the call that caused the update, not the
  // transaction's own origin.
  int id = doc_->OnUpdate([this, l = std::move(listener)](const Bytes& u, y::Transaction&) { l(u, origin_); });
  return [this, id] { doc_->RemoveListener(id); };
}

void Doc::Transact(Origin origin, const std::function<void()>& fn) {
  if (cur_) {
    fn();
    return;
  }
  if (const auto* owner = std::any_cast<std::string>(&origin); owner && !owner->empty()) {
    // A manager is made for a non-empty string owner the first time it transacts, but only once
    // some root exists; it gets the roots known at that moment.
    if (!undo_.count(*owner) && !roots_.empty()) {
      std::string name = *owner;
      y::UndoManager::Options opts;
      // Only transactions whose origin is this exact owner string are recorded, so other owners'
      // changes and undo or redo steps, whose origin is an UndoOrigin, are not.
      opts.capture = [name](const y::Transaction& tr) {
        const auto* o = std::any_cast<std::string>(&tr.origin());
        return o && *o == name;
      };
      opts.undo_origin = UndoOrigin{name};
      opts.max_steps = kMaxUndoSteps;
      undo_.emplace(name, std::make_unique<y::UndoManager>(*doc_, roots_, std::move(opts)));
    }
  }
  origin_ = origin;
  ClearOrigin clear{origin_};
  // Set before the library transaction starts, so a nested Transact or a Step from inside fn sees
  // it; Close clears it again even when fn throws.
  cur_ = true;
  doc_->Transact(
      [&](y::Transaction&) {
        struct Close {
          bool& cur;
          ~Close() { cur = false; }
        } close{cur_};
        fn();
      },
      std::move(origin));
}

bool Doc::Step(const std::string& owner, bool undo) {
  auto it = undo_.find(owner);
  // Refused for an owner with no history yet and while a Transact is open.
  if (it == undo_.end() || cur_) return false;
  // Observers and listeners see UndoOrigin{owner} as the origin of the changes the step makes.
  origin_ = UndoOrigin{owner};
  ClearOrigin clear{origin_};
  return undo ? it->second->Undo() : it->second->Redo();
}

bool Doc::Undo(const std::string& owner) { return Step(owner, true); }
bool Doc::Redo(const std::string& owner) { return Step(owner, false); }

y::Type* Doc::Root(std::string_view name, int ref) {
  y::Type* t = doc_->Root(name, static_cast<y::TypeRef>(ref));
  // Each root is recorded once, for undo managers created later.
  if (std::find(roots_.begin(), roots_.end(), t) == roots_.end()) roots_.push_back(t);
  return t;
}

MapView Doc::Map(std::string_view name) { return MapView(this, Root(name, static_cast<int>(y::TypeRef::Map))); }
ArrayView Doc::Array(std::string_view name) {
  return ArrayView(this, Root(name, static_cast<int>(y::TypeRef::Array)));
}
TextView Doc::Text(std::string_view name) { return TextView(this, Root(name, static_cast<int>(y::TypeRef::Text))); }

void Doc::Write(const std::function<void(y::Transaction&)>& fn) {
  // Joins whatever library transaction is open, e.g. a view write made inside Transact; otherwise
  // the write gets a transaction of its own with no origin passed.
  if (y::Transaction* tr = doc_->current()) {
    fn(*tr);
    return;
  }
  doc_->Transact(fn);
}

// ---------------------------------------------------------------- views

void MapView::Set(std::string_view key, const Any& value) {
  doc_->Write([&](y::Transaction& tr) { doc_->doc_->MapSet(tr, type_, key, value); });
}

void MapView::Delete(std::string_view key) {
  doc_->Write([&](y::Transaction& tr) { doc_->doc_->MapDelete(tr, type_, key); });
}

std::optional<Any> MapView::Get(std::string_view key) const { return doc_->doc_->MapGet(type_, key); }

std::vector<std::string> MapView::Keys() const { return doc_->doc_->MapKeys(type_); }

RemoveFunc MapView::Observe(std::function<void(const std::vector<std::string>&, const Origin&)> listener) {
  Doc* d = doc_;
  y::Type* t = type_;
  int id = d->doc_->Observe(t, [d, l = std::move(listener)](const y::TypeEvent& ev, y::Transaction&) {
    // Fires only when map keys changed; the callback holds the document pointer, not the view, so
    // the view may go out of scope first.
    if (!ev.keys.empty()) l(ev.keys, d->origin_);
  });
  return [d, t, id] { d->doc_->Unobserve(t, id); };
}

void ArrayView::Insert(int64_t index, const std::vector<Any>& values) {
  if (index < 0 || values.empty()) return;
  doc_->Write([&](y::Transaction& tr) { doc_->doc_->ArrayInsert(tr, type_, static_cast<uint64_t>(index), values); });
}

void ArrayView::Delete(int64_t index, int64_t count) {
  if (index < 0 || count <= 0 || index >= Len()) return;
  // e.g. Len 5, index 3 and count 10 give n = 2.
  int64_t n = std::min(count, Len() - index);
  doc_->Write([&](y::Transaction& tr) {
    doc_->doc_->ArrayDelete(tr, type_, static_cast<uint64_t>(index), static_cast<uint64_t>(n));
  });
}

std::optional<Any> ArrayView::Get(int64_t index) const {
  // A negative index gives no value without reaching the library.
  if (index < 0) return std::nullopt;
  return doc_->doc_->ArrayGet(type_, static_cast<uint64_t>(index));
}

int64_t ArrayView::Len() const { return static_cast<int64_t>(type_->length); }

void TextView::Insert(int64_t index, std::string_view text) {
  if (index < 0 || text.empty()) return;
  doc_->Write([&](y::Transaction& tr) { doc_->doc_->TextInsert(tr, type_, static_cast<uint64_t>(index), text); });
}

void TextView::Delete(int64_t index, int64_t count) {
  if (index < 0 || count <= 0 || index >= Len()) return;
  // Same clamp as ArrayView::Delete, in UTF-16 units, e.g. Len 4, index 1 and count 9 delete 3
  // units.
  int64_t n = std::min(count, Len() - index);
  doc_->Write([&](y::Transaction& tr) {
    doc_->doc_->TextDelete(tr, type_, static_cast<uint64_t>(index), static_cast<uint64_t>(n));
  });
}

std::string TextView::String() const { return doc_->doc_->TextString(type_); }

int64_t TextView::Len() const { return static_cast<int64_t>(type_->length); }

}  // namespace kivora::crdt
