/*
 * Keeps one CRDT document per author and translates between board operations and framed document
 * updates. Local writes an op as a transaction tagged with the own ID, and onUpdate turns such
 * commits and undo steps into frames queued for storing and sending. Remote and Load apply frames
 * tagged with RemoteOrigin or LoadOrigin. The map observers onObj and onPages decode changed keys
 * and queue board ops, using `where`, pageOK and pageBg to choose between add, update, move and
 * delete. Effects pile up in the out queues under mu_, and the mutating entry points end in flush,
 * which releases the lock before calling the Config callbacks.
 */
#include "boardsync/engine.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace kivora::boardsync {
namespace {

using nlohmann::json;

// Origins of document changes, as the observers see them. A string equal to
// the own ID is the engine's own change; crdt::UndoOrigin an undo or redo step.
struct LoadOrigin {};
struct RemoteOrigin {
  std::string from;
};

// The pointer form of std::any_cast returns nullptr on a type mismatch, so each helper tests the
// origin's type without throwing.
const std::string* AsString(const crdt::Origin& o) { return std::any_cast<std::string>(&o); }
bool IsUndo(const crdt::Origin& o) { return std::any_cast<crdt::UndoOrigin>(&o) != nullptr; }
bool IsLoad(const crdt::Origin& o) { return std::any_cast<LoadOrigin>(&o) != nullptr; }
const RemoteOrigin* AsRemote(const crdt::Origin& o) { return std::any_cast<RemoteOrigin>(&o); }

struct Entry {
  std::string page;
  std::string layer;
  board::Object obj;
};

// Every failure yields nullopt, which onObj treats as "skip this key". The size check runs before
// parsing, "p" must be a non-empty string, and "l" may be missing or null (empty layer).
std::optional<Entry> DecodeEntry(const std::optional<crdt::Any>& v) {
  if (!v || !v->IsString() || v->AsString().size() > kMaxEntryBytes) return std::nullopt;
  // With exceptions off, bad input gives a discarded value rather than throwing; is_object then
  // rejects it.
  json j = json::parse(v->AsString(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Entry e;
  auto p = j.find("p");
  if (p == j.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
  e.page = p->get<std::string>();
  if (auto l = j.find("l"); l != j.end() && !l->is_null()) {
    if (!l->is_string()) return std::nullopt;
    e.layer = l->get<std::string>();
  }
  auto o = j.find("o");
  if (o == j.end()) return std::nullopt;
  auto obj = board::ObjectFromJsonValue(*o);
  if (!obj) return std::nullopt;
  e.obj = std::move(*obj);
  return e;
}

std::string EncodeEntry(const std::string& page, const std::string& layer, const board::Object& obj) {
  JsonWriter w;
  // Raw embeds the object's JSON unescaped, so "o" is a nested value that DecodeEntry hands to
  // ObjectFromJsonValue.
  w.BeginObject().Key("p").String(page).Key("l").String(layer).Key("o").Raw(board::ObjectToJson(obj)).EndObject();
  return w.Take();
}

struct PageValue {
  std::string bg;
  int64_t n = 0;
};

// Both fields are optional. A missing or null "bg" or "n" keeps the empty background or 0, and an
// invalid background becomes "blank" instead of failing.
std::optional<PageValue> DecodePage(const std::optional<crdt::Any>& v) {
  if (!v || !v->IsString() || v->AsString().size() > kMaxPageValueBytes) return std::nullopt;
  json j = json::parse(v->AsString(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PageValue pv;
  if (auto bg = j.find("bg"); bg != j.end() && !bg->is_null()) {
    if (!bg->is_string()) return std::nullopt;
    pv.bg = bg->get<std::string>();
  }
  if (auto n = j.find("n"); n != j.end() && !n->is_null()) {
    if (!n->is_number_integer()) return std::nullopt;
    // Checked before get<int64_t>, because an unsigned value above INT64_MAX would wrap to a
    // negative number and slip past the check below.
    if (n->is_number_unsigned() && n->get<uint64_t>() > static_cast<uint64_t>(kMaxPageSeq)) return std::nullopt;
    pv.n = n->get<int64_t>();
    if (pv.n > kMaxPageSeq) return std::nullopt;
  }
  if (!board::ValidBackground(pv.bg)) pv.bg = "blank";
  return pv;
}

std::string EncodePage(const std::string& bg, int64_t n) {
  JsonWriter w;
  w.BeginObject().Key("bg").String(bg).Key("n").Int(n).EndObject();
  return w.Take();
}

}  // namespace

// The frame needs version byte 1, an author length a of at least 1, and at least one update byte.
// For [1,2,'h','o',x] the size is 5 = a+3, so author is "ho" and the update is 1 byte. The update
// is a view into `f`, valid only while the caller's buffer lives.
Result<Frame> ParseFrame(ByteView f) {
  if (f.size() <= 2 || f[0] != 1) return kErrBadFrame;
  size_t a = f[1];
  if (a < 1 || f.size() < a + 3) return kErrBadFrame;
  if (f.size() - 2 - a > crdt::kMaxUpdateBytes) return kErrBadFrame;
  return Frame{std::string(reinterpret_cast<const char*>(f.data() + 2), a), f.subspan(2 + a)};
}

Bytes MakeFrame(std::string_view author, ByteView update) {
  Bytes out;
  out.reserve(2 + author.size() + update.size());
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(author.size()));
  out.insert(out.end(), author.begin(), author.end());
  out.insert(out.end(), update.begin(), update.end());
  return out;
}

// pageOK marks pages already announced, and pageBg holds the last background announced for each
// page. strikes counts consecutive Remote applies that left pending updates. unsubscribe holds the
// removers of the three observers registered in doc().
struct Engine::AuthorDoc {
  std::string author;
  std::unique_ptr<crdt::Doc> doc;
  std::optional<crdt::MapView> obj, pages;
  std::map<std::string, std::string> where;  // object ID -> page last seen on
  std::set<std::string> pageOK;
  std::map<std::string, std::string> pageBg;
  int strikes = 0;
  std::vector<crdt::RemoveFunc> unsubscribe;
};

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {}

Engine::~Engine() {
  // Observers point into the records; drop them before the documents.
  for (auto& [a, d] : docs_) {
    for (auto& u : d->unsubscribe) u();
  }
}

// Creates documents lazily, at most kMaxAuthors of them, opening each with empty initial bytes.
// The observers capture the raw record pointer, which stays stable because the record lives behind
// a unique_ptr.
Result<Engine::AuthorDoc*> Engine::doc(const std::string& author) {
  if (auto it = docs_.find(author); it != docs_.end()) return it->second.get();
  if (docs_.size() >= kMaxAuthors) return kErrAuthorLimit;
  auto opened = cfg_.Open ? cfg_.Open({}) : crdt::Doc::OpenDoc();
  if (!opened) return opened.error();
  auto d = std::make_unique<AuthorDoc>();
  d->author = author;
  d->doc = std::move(*opened);
  d->obj = d->doc->Map("obj");
  d->pages = d->doc->Map("pages");
  AuthorDoc* raw = d.get();
  d->unsubscribe.push_back(
      d->pages->Observe([this, raw](const std::vector<std::string>& keys, const crdt::Origin& o) { onPages(*raw, keys, o); }));
  d->unsubscribe.push_back(
      d->obj->Observe([this, raw](const std::vector<std::string>& keys, const crdt::Origin& o) { onObj(*raw, keys, o); }));
  d->unsubscribe.push_back(
      d->doc->OnUpdate([this, raw](const Bytes& update, const crdt::Origin& o) { onUpdate(*raw, update, o); }));
  docs_.emplace(author, std::move(d));
  return raw;
}

void Engine::onUpdate(AuthorDoc& d, const Bytes& update, const crdt::Origin& origin) {
  if (!AsString(origin) && !IsUndo(origin)) return;  // loads and remote frames are handled by their callers
  // Own commits and undo steps are both stored under the author and sent to every peer (empty
  // skip).
  Bytes frame = MakeFrame(d.author, update);
  outPersist_.emplace_back(d.author, frame);
  outSend_.emplace_back(std::move(frame), std::string());
}

// Only creates a page and never overwrites one; the sequence is clamped, e.g. 900 becomes 500.
void Engine::setPage(AuthorDoc& d, const std::string& page, int64_t seq, const std::string& bg) {
  if (page.empty() || d.pages->Get(page)) return;
  std::string b = board::ValidBackground(bg) ? bg : "blank";
  d.pages->Set(page, EncodePage(b, std::clamp<int64_t>(seq, 0, kMaxPageSeq)));
}

Error Engine::Local(const board::Op& op) {
  Lock lk(mu_);
  if (op.From != cfg_.Me || op.Local) return {};
  const bool host = cfg_.Me == cfg_.Host;
  std::string target = cfg_.Me;
  // The host editing a learner's object writes into that learner's document, not its own.
  if (host && op.LayerKind == board::kLayerLearner && !op.Obj.Owner.empty() && op.Obj.Owner != cfg_.Me) {
    target = op.Obj.Owner;  // the host changing a learner's object
  }
  auto d = doc(target);
  if (!d) {
    flush(lk);
    return d.error();
  }
  AuthorDoc& ad = **d;
  Error err;
  auto ensurePage = [&] {
    // "p0" gets sequence 0 and any other page the current page count; with 3 pages a new one gets
    // 3.
    setPage(ad, op.PageID, op.PageID == "p0" ? 0 : static_cast<int64_t>(ad.pages->Keys().size()), "blank");
  };
  // The origin string cfg_.Me makes onObj and onPages only index the change and lets onUpdate
  // frame it.
  ad.doc->Transact(cfg_.Me, [&] {
    if (op.Kind == board::kOpAdd || op.Kind == board::kOpUpdate) {
      if (op.Obj.ID.empty() || op.PageID.empty()) return;
      if (host) ensurePage();
      // A non-host always writes the learner layer, whatever LayerKind the op carries.
      std::string text = EncodeEntry(op.PageID, host ? op.LayerKind : std::string(board::kLayerLearner), op.Obj);
      // An oversized entry is not written; the error is returned after flush.
      if (text.size() > kMaxEntryBytes) {
        err = crdt::kErrUpdateTooBig;
        return;
      }
      ad.obj->Set(op.Obj.ID, text);
    } else if (op.Kind == board::kOpDelete) {
      ad.obj->Delete(op.Obj.ID);
    } else if (op.Kind == board::kOpPageAdd) {
      if (host) setPage(ad, op.PageID, op.Seq, op.Bg);
    } else if (op.Kind == board::kOpPageBg) {
      // Only the host changes backgrounds. The page keeps its sequence, or gets 0 when the stored
      // value cannot be decoded.
      if (!host || !board::ValidBackground(op.Bg)) return;
      ensurePage();
      auto cur = DecodePage(ad.pages->Get(op.PageID));
      ad.pages->Set(op.PageID, EncodePage(op.Bg, cur ? cur->n : 0));
    }
  });
  flush(lk);
  return err;
}

Error Engine::Remote(const std::string& from, ByteView frame) {
  auto f = ParseFrame(frame);
  if (!f) return f.error();
  // The sender must be the frame's author or the host relaying it. Only the host may deliver
  // frames under the own author ID.
  if (from.empty() || (from != f->author && from != cfg_.Host) || (f->author == cfg_.Me && from != cfg_.Host)) {
    return kErrNotAllowed;
  }
  Lock lk(mu_);
  auto d = doc(f->author);
  if (!d) {
    flush(lk);
    return d.error();
  }
  AuthorDoc& ad = **d;
  if (Error e = ad.doc->ApplyUpdate(f->update, RemoteOrigin{from})) {
    flush(lk);
    return e;
  }
  // More than kMaxStrikes consecutive applies that leave pending updates drop the document, so the
  // 33rd such apply triggers the resync. Any clean apply resets the count.
  if (ad.doc->HasPending()) {
    if (++ad.strikes > kMaxStrikes) {
      // The document cannot be merged any more: withdraw what it showed and
      // start again from the author's whole state.
      for (const auto& [id, page] : ad.where) {
        board::Op op;
        op.Kind = std::string(board::kOpDelete);
        op.From = ad.author;
        op.PageID = page;
        op.Obj.ID = id;
        op.Local = ad.author == cfg_.Me;
        outOps_.push_back(std::move(op));
      }
      // The observers hold a raw pointer to this record, so they are removed before erase destroys
      // it.
      for (auto& u : ad.unsubscribe) u();
      docs_.erase(f->author);
      flush(lk);
      return kErrResync;
    }
  } else {
    ad.strikes = 0;
  }
  // The received frame bytes themselves are stored and, on the host, relayed to everyone except
  // the sender. onUpdate ignores remote origins, so nothing is framed twice.
  Bytes whole(frame.begin(), frame.end());
  if (cfg_.Persist) outPersist_.emplace_back(f->author, whole);
  if (cfg_.Me == cfg_.Host && from != cfg_.Me) outSend_.emplace_back(std::move(whole), from);
  flush(lk);
  return {};
}

Error Engine::Load(const std::vector<Bytes>& frames) {
  Lock lk(mu_);
  // Consecutive frames of one author are replayed in one transaction, so an
  // object written many times in the log is decoded and shown once.
  Error err;
  size_t i = 0;
  while (i < frames.size() && !err) {
    auto first = ParseFrame(frames[i]);
    if (!first) {
      err = first.error();
      break;
    }
    std::vector<ByteView> run = {first->update};
    size_t j = i + 1;
    for (; j < frames.size(); ++j) {
      auto f = ParseFrame(frames[j]);
      // A bad frame ends the current run; the next outer pass parses it again and reports its
      // error.
      if (!f || f->author != first->author) break;
      run.push_back(f->update);
    }
    auto d = doc(first->author);
    if (!d) {
      err = d.error();
      break;
    }
    // LoadOrigin makes onUpdate skip framing, so replayed history is neither stored again nor
    // sent.
    err = (*d)->doc->ApplyUpdates(run, LoadOrigin{});
    i = j;
  }
  flush(lk);
  return err;
}

std::vector<Bytes> Engine::stateFrames(const AuthorDoc& d) const {
  std::vector<Bytes> out;
  // Leave room for the frame header inside the update limit.
  for (const auto& piece : d.doc->StatePieces(crdt::kMaxUpdateBytes - 300)) out.push_back(MakeFrame(d.author, piece));
  return out;
}

std::vector<Bytes> Engine::FullState() const {
  std::lock_guard lk(mu_);
  std::vector<Bytes> out;
  // Host frames come first, then the other authors in map key order.
  if (auto h = docs_.find(cfg_.Host); h != docs_.end()) out = stateFrames(*h->second);
  for (const auto& [author, d] : docs_) {
    if (author == cfg_.Host) continue;
    auto frames = stateFrames(*d);
    out.insert(out.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
  }
  return out;
}

std::vector<Bytes> Engine::OwnState() const {
  std::lock_guard lk(mu_);
  auto it = docs_.find(cfg_.Me);
  if (it == docs_.end()) return {};
  return stateFrames(*it->second);
}

bool Engine::Undo() { return step(true); }
bool Engine::Redo() { return step(false); }

bool Engine::step(bool undo) {
  Lock lk(mu_);
  auto it = docs_.find(cfg_.Me);
  bool done = false;
  // Undo and redo act only on changes made with the own origin in the own document; they return
  // false when no such document exists.
  if (it != docs_.end()) done = undo ? it->second->doc->Undo(cfg_.Me) : it->second->doc->Redo(cfg_.Me);
  flush(lk);
  return done;
}

void Engine::onPages(AuthorDoc& d, const std::vector<std::string>& keys, const crdt::Origin& origin) {
  const std::string* s = AsString(origin);
  // Pages of non-host documents, and the host's own page writes, are only recorded and never
  // emitted. Recording the host's own write keeps a later echo of the same background from
  // emitting again.
  if (d.author != cfg_.Host || (s && *s == cfg_.Me)) {
    for (const auto& k : keys) {
      d.pageOK.insert(k);
      if (auto pv = DecodePage(d.pages->Get(k))) d.pageBg[k] = pv->bg;
    }
    return;
  }
  const bool local = IsLoad(origin) || IsUndo(origin);
  for (const auto& k : keys) {
    auto pv = DecodePage(d.pages->Get(k));
    if (!pv) continue;
    board::Op op;
    op.From = d.author;
    op.PageID = k;
    op.Bg = pv->bg;
    op.Local = local;
    // The first sight of a page emits PageAdd with its sequence; later changes emit PageBg only
    // when the background differs from the one last announced.
    if (d.pageOK.count(k)) {
      if (d.pageBg[k] == pv->bg) continue;
      d.pageBg[k] = pv->bg;
      op.Kind = std::string(board::kOpPageBg);
    } else {
      d.pageOK.insert(k);
      d.pageBg[k] = pv->bg;
      op.Kind = std::string(board::kOpPageAdd);
      op.Seq = pv->n;
    }
    outOps_.push_back(std::move(op));
  }
}

void Engine::onObj(AuthorDoc& d, const std::vector<std::string>& keys, const crdt::Origin& origin) {
  const std::string* s = AsString(origin);
  // Own writes only update the index. A key whose value is present but undecodable keeps its old
  // page, and only a missing value removes it.
  if (s && *s == cfg_.Me) {
    for (const auto& k : keys) {
      if (auto e = DecodeEntry(d.obj->Get(k))) {
        d.where[k] = e->page;
      } else if (!d.obj->Get(k)) {
        d.where.erase(k);
      }
    }
    return;
  }
  // Changes to the own author's document also count as local, e.g. when the host delivers frames
  // under our ID.
  const bool local = IsLoad(origin) || IsUndo(origin) || d.author == cfg_.Me;
  const RemoteOrigin* remote = AsRemote(origin);
  const bool host = cfg_.Me == cfg_.Host;
  for (const auto& k : keys) {
    auto value = d.obj->Get(k);
    if (value) {
      auto e = DecodeEntry(value);
      if (!e) continue;  // undecodable entries are neither shown nor indexed
      e->obj.ID = k;
      // On the host, a learner's object that arrives straight from that learner and fails Accept
      // is neither shown nor indexed. It is queued, and after the lock is released reject deletes
      // it from the learner's document.
      if (remote && d.author != cfg_.Host && host && cfg_.Accept && remote->from != cfg_.Host &&
          !cfg_.Accept(d.author, e->page)) {
        outReject_.emplace_back(d.author, k);
        continue;
      }
      std::string layer = e->layer;
      // Host document and temp layers are shown as educator. Learner entries are forced to the
      // learner layer with the author as Owner, whatever they claim.
      if (d.author == cfg_.Host) {
        if (layer == board::kLayerDocument || layer == board::kLayerTemp) layer = std::string(board::kLayerEducator);
      } else {
        layer = std::string(board::kLayerLearner);
        e->obj.Owner = d.author;
      }
      std::string kind = std::string(board::kOpAdd);
      // A move yields a delete on the old page and then an add on the new one, e.g. o1 from p1 to
      // p2 gives Delete(p1,o1) and Add(p2,o1). The same page yields an update, and an unindexed
      // key yields an add.
      if (auto w = d.where.find(k); w != d.where.end()) {
        if (w->second != e->page) {
          board::Op del;
          del.Kind = std::string(board::kOpDelete);
          del.From = d.author;
          del.PageID = w->second;
          del.Obj.ID = k;
          del.Local = local;
          outOps_.push_back(std::move(del));
        } else {
          kind = std::string(board::kOpUpdate);
        }
      }
      d.where[k] = e->page;
      board::Op op;
      op.Kind = std::move(kind);
      op.From = d.author;
      op.PageID = e->page;
      op.LayerKind = std::move(layer);
      op.Obj = std::move(e->obj);
      op.Local = local;
      outOps_.push_back(std::move(op));
    } else if (auto w = d.where.find(k); w != d.where.end()) {
      board::Op del;
      del.Kind = std::string(board::kOpDelete);
      del.From = d.author;
      del.PageID = w->second;
      del.Obj.ID = k;
      del.Local = local;
      d.where.erase(w);
      outOps_.push_back(std::move(del));
    }
  }
}

bool Engine::Has(const std::string& author, const std::string& id) const {
  Lock lk(mu_);
  auto it = docs_.find(author);
  return it != docs_.end() && it->second->where.count(id) > 0;
}

// Runs from flush after the lock is released and takes it again. The own-ID origin makes onUpdate
// emit the deletion as a frame in the learner's document.
void Engine::reject(const std::string& author, const std::string& id) {
  Lock lk(mu_);
  if (auto it = docs_.find(author); it != docs_.end()) {
    AuthorDoc& d = *it->second;
    d.doc->Transact(cfg_.Me, [&] { d.obj->Delete(id); });
  }
  flush(lk);
}

// The queues are swapped out before unlocking, so callbacks may re-enter the engine. The order is
// store, then send, then emit, then rejects, and each reject runs its own flush.
void Engine::flush(Lock& lk) {
  auto ops = std::move(outOps_);
  auto sends = std::move(outSend_);
  auto persists = std::move(outPersist_);
  auto rejects = std::move(outReject_);
  // Moved-from vectors are valid but unspecified, so clear guarantees empty queues.
  outOps_.clear();
  outSend_.clear();
  outPersist_.clear();
  outReject_.clear();
  lk.unlock();
  if (cfg_.Persist) {
    for (const auto& [author, frame] : persists) cfg_.Persist(author, frame);
  }
  if (cfg_.Send) {
    for (const auto& [frame, skip] : sends) cfg_.Send(frame, skip);
  }
  if (cfg_.Emit) {
    for (const auto& op : ops) cfg_.Emit(op);
  }
  for (const auto& [author, id] : rejects) reject(author, id);
}

}  // namespace kivora::boardsync
