// The version 1 update format: decoding (complete and checked before anything
// is applied), state vectors, whole-state and diff encoding, and the encoding
// of a state in pieces under a byte budget.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "crdt/lib0.h"
#include "crdt/ydoc.h"

namespace kivora::crdt::y {

using lib0::DecodeError;

// One client's structs to write: items of the store, pending refs, and
// skipped clock ranges, in clock order.
struct StreamEntry {
  // Exactly one of item and ref is set for a struct; when neither is set, the entry is a skip of
  // `skip` clock units.
  const Item* item = nullptr;
  const Ref* ref = nullptr;
  uint64_t skip = 0;
  // offset counts the leading units of the struct that the receiver already has, so only the rest
  // is written; it is always below the struct's length.
  uint64_t offset = 0;
  uint64_t clock = 0;  // first clock this entry writes
};
// One client's entries, written as a single block headed by the first entry's clock, so entries
// must be non-empty and contiguous in clock.
struct ClientStream {
  uint64_t client = 0;
  std::vector<StreamEntry> entries;
};

namespace {

// Flag bits of the info byte; the low five bits carry the content ref number, read back with the
// 0x1f mask.
constexpr uint8_t kBitOrigin = 0x80;
constexpr uint8_t kBitRightOrigin = 0x40;
constexpr uint8_t kBitParentSub = 0x20;

void CheckJson(std::string_view s) {
  if (!nlohmann::json::accept(s)) throw DecodeError("invalid JSON content");
}

// Returns the clock after a struct. Zero length is rejected, and so is any sum past
// lib0::kMaxSafeInteger, e.g. clock kMaxSafeInteger - 3 with length 5.
uint64_t AddClock(uint64_t clock, uint64_t len) {
  if (len == 0) throw DecodeError("empty struct");
  if (len > lib0::kMaxSafeInteger - clock) throw DecodeError("clock out of range");
  return clock + len;
}

// len receives the struct's length in clock units: the element count for JSON and any content,
// UTF-16 code units for strings (a character outside the BMP takes 2), and 1 for the single-valued
// kinds.
Content ReadContent(lib0::Decoder& d, uint8_t ref, uint64_t& len) {
  switch (ref) {
    case 1: {  // deleted
      len = d.VarUint();
      return std::monostate{};
    }
    case 2: {  // JSON
      uint64_t n = d.Count();
      std::vector<std::string> v;
      v.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        std::string_view s = d.VarString();
        // The literal undefined is kept without JSON validation; every other element must be valid
        // JSON.
        if (s != "undefined") CheckJson(s);
        v.emplace_back(s);
      }
      len = n;
      return std::make_unique<std::vector<std::string>>(std::move(v));
    }
    case 3: {  // binary
      std::string_view b = d.VarBytesView();
      len = 1;
      return std::make_unique<Bytes>(b.begin(), b.end());
    }
    case 4: {  // string
      std::string_view s = d.VarString();
      std::u16string u = lib0::Utf8To16(s);
      len = u.size();
      return std::make_unique<std::u16string>(std::move(u));
    }
    case 5: {  // embed
      std::string_view s = d.VarString();
      CheckJson(s);
      len = 1;
      return std::make_unique<std::string>(s);
    }
    case 6: {  // format
      auto f = std::make_unique<FormatContent>();
      f->key = std::string(d.VarString());
      std::string_view v = d.VarString();
      CheckJson(v);
      f->value_json = std::string(v);
      len = 1;
      return f;
    }
    case 7: {  // type
      uint64_t tr = d.VarUint();
      // Type refs above 6 are rejected. Only XmlElement and XmlHook carry a name.
      if (tr > 6) throw DecodeError("unknown type reference");
      auto t = std::make_unique<Type>();
      t->ref = static_cast<TypeRef>(tr);
      if (t->ref == TypeRef::XmlElement || t->ref == TypeRef::XmlHook) t->name = std::string(d.VarString());
      len = 1;
      return t;
    }
    case 8: {  // any: checked, and kept in its encoding
      uint64_t n = d.Count();
      const uint8_t* start = d.pos();
      // Each value is skipped, which checks its encoding, and the raw bytes are kept instead of
      // the decoded values.
      for (uint64_t i = 0; i < n; ++i) Any::Skip(d);
      len = n;
      return AnyContent(start, static_cast<size_t>(d.pos() - start), n);
    }
    case 9: {  // sub-document
      auto doc = std::make_unique<DocContent>();
      doc->guid = std::string(d.VarString());
      doc->opts = Any::Decode(d);
      len = 1;
      return doc;
    }
    default: throw DecodeError("unknown content type");
  }
}

// Writes content from offset on. Counted kinds write the count minus offset and the remaining
// elements, and strings write their tail from the offset-th UTF-16 unit. The single-unit kinds can
// only have offset 0 and are written whole.
void WriteContent(lib0::Encoder& e, const Content& c, uint64_t length, uint64_t offset) {
  switch (c.index()) {
    case 0: e.VarUint(length - offset); break;
    case 1: {
      const auto& s = *std::get<Box<std::u16string>>(c);
      e.VarString16(offset ? std::u16string_view(s).substr(offset) : std::u16string_view(s));
      break;
    }
    case 2: {
      const auto& v = std::get<AnyContent>(c);
      e.VarUint(v.count() - offset);
      // OffsetOf locates the encoded byte where the offset-th value starts, so the tail is copied
      // without re-encoding.
      size_t at = offset ? v.OffsetOf(offset) : 0;
      e.Raw(v.bytes() + at, v.size() - at);
      break;
    }
    case 3: {
      const auto& v = *std::get<Box<std::vector<std::string>>>(c);
      e.VarUint(v.size() - offset);
      for (size_t i = offset; i < v.size(); ++i) e.VarString(v[i]);
      break;
    }
    case 4: e.VarBytes(*std::get<Box<Bytes>>(c)); break;
    case 5: e.VarString(*std::get<Box<std::string>>(c)); break;
    case 6: {
      const auto& f = *std::get<std::unique_ptr<FormatContent>>(c);
      e.VarString(f.key);
      e.VarString(f.value_json);
      break;
    }
    case 7: {
      const auto& t = *std::get<Box<Type>>(c);
      e.VarUint(static_cast<uint64_t>(t.ref));
      if (t.ref == TypeRef::XmlElement || t.ref == TypeRef::XmlHook) e.VarString(t.name);
      break;
    }
    default: {
      const auto& d = *std::get<std::unique_ptr<DocContent>>(c);
      e.VarString(d.guid);
      d.opts.Encode(e);
      break;
    }
  }
}

void WriteItem(lib0::Encoder& e, const Item* it, uint64_t offset) {
  // Collected items are written as ref 0 with only their remaining length.
  if (it->gc()) {
    e.Byte(0);
    e.VarUint(it->length - offset);
    return;
  }
  // A struct written from an offset takes as its origin the unit just before that offset in the
  // same item. For example, an item at clock 10 with offset 2 is written starting at 12, with
  // origin clock 11.
  bool has_origin = offset > 0 || it->has_origin();
  ID origin = offset > 0 ? ID{it->id.client, it->id.clock + offset - 1} : it->origin;
  uint8_t info = static_cast<uint8_t>(static_cast<uint8_t>(RefOf(it->content)) | (has_origin ? kBitOrigin : 0) |
                                      (it->has_right_origin() ? kBitRightOrigin : 0) |
                                      (it->parent_sub ? kBitParentSub : 0));
  e.Byte(info);
  if (has_origin) {
    e.VarUint(origin.client);
    e.VarUint(origin.clock);
  }
  if (it->has_right_origin()) {
    e.VarUint(it->right_origin.client);
    e.VarUint(it->right_origin.clock);
  }
  // Parent and key are written only when there is no origin at all; with an origin the receiver
  // can take them from the neighbour. A root parent is written as 1 and its name, a nested one as
  // 0 and the ID of the item holding it.
  if (!has_origin && !it->has_right_origin()) {
    const Type* p = it->parent;
    if (p->is_root()) {
      e.VarUint(1);
      e.VarString(p->name);
    } else {
      e.VarUint(0);
      e.VarUint(p->item->id.client);
      e.VarUint(p->item->id.clock);
    }
    if (it->parent_sub) e.VarString(it->parent_sub->first);
  }
  WriteContent(e, it->content, it->length, offset);
}

// Mirrors WriteItem for a pending ref, taking the parent data from the fields it was decoded with.
void WriteRef(lib0::Encoder& e, const Ref& r, uint64_t offset) {
  if (r.gc) {
    e.Byte(0);
    e.VarUint(r.length - offset);
    return;
  }
  bool has_origin = offset > 0 || r.has_origin;
  ID origin = offset > 0 ? ID{r.id.client, r.id.clock + offset - 1} : r.origin;
  uint8_t info = static_cast<uint8_t>(static_cast<uint8_t>(RefOf(r.content)) | (has_origin ? kBitOrigin : 0) |
                                      (r.has_right_origin ? kBitRightOrigin : 0) |
                                      (r.has_parent_sub ? kBitParentSub : 0));
  e.Byte(info);
  if (has_origin) {
    e.VarUint(origin.client);
    e.VarUint(origin.clock);
  }
  if (r.has_right_origin) {
    e.VarUint(r.right_origin.client);
    e.VarUint(r.right_origin.clock);
  }
  if (!has_origin && !r.has_right_origin) {
    if (r.parent_kind == Ref::kRootParent) {
      e.VarUint(1);
      e.VarString(r.parent_name);
    } else {
      e.VarUint(0);
      e.VarUint(r.parent_id.client);
      e.VarUint(r.parent_id.clock);
    }
    if (r.has_parent_sub) e.VarString(r.parent_sub);
  }
  WriteContent(e, r.content, r.length, offset);
}

void WriteEntry(lib0::Encoder& e, const StreamEntry& en) {
  if (en.item) {
    WriteItem(e, en.item, en.offset);
  } else if (en.ref) {
    WriteRef(e, *en.ref, en.offset);
  } else {
    // A skip entry: ref 10 and the number of clock units that have no data.
    e.Byte(10);
    e.VarUint(en.skip);
  }
}

// About what an entry takes encoded, so that a whole state is written into
// one allocation.
size_t SizeHint(const StreamEntry& en) {
  // An estimate only: a fixed base per entry plus the content size. Strings count 3 bytes per
  // UTF-16 unit, the most one unit takes in UTF-8, and each JSON string adds 4 for its length
  // prefix.
  const Content* c = en.item ? &en.item->content : en.ref ? &en.ref->content : nullptr;
  size_t n = 24;
  if (!c) return n;
  switch (c->index()) {
    case 1: return n + std::get<Box<std::u16string>>(*c)->size() * 3;
    case 2: return n + std::get<AnyContent>(*c).size();
    case 3:
      for (const auto& s : *std::get<Box<std::vector<std::string>>>(*c)) n += s.size() + 4;
      return n;
    case 4: return n + std::get<Box<Bytes>>(*c)->size();
    case 5: return n + std::get<Box<std::string>>(*c)->size();
    default: return n + 16;
  }
}

// Per update, the layout is the number of client blocks, then for each block the entry count,
// client, first clock and the entries. The size estimate is reserved first so the buffer grows
// once.
void WriteStreams(lib0::Encoder& e, const std::vector<ClientStream>& streams) {
  size_t hint = 16;
  for (const auto& s : streams) {
    for (const auto& en : s.entries) hint += SizeHint(en);
  }
  e.Reserve(e.size() + hint);
  e.VarUint(streams.size());
  for (const auto& s : streams) {
    e.VarUint(s.entries.size());
    e.VarUint(s.client);
    e.VarUint(s.entries.front().clock);
    for (const auto& en : s.entries) WriteEntry(e, en);
  }
}

// Clients go in SortedClients order, each with its range count and its (clock, length) pairs.
void WriteDeleteSet(lib0::Encoder& e, const IdSet& ds) {
  std::vector<uint64_t> clients = ds.SortedClients();
  e.VarUint(clients.size());
  for (uint64_t c : clients) {
    const auto& ranges = *ds.Find(c);
    e.VarUint(c);
    e.VarUint(ranges.size());
    for (const auto& r : ranges) {
      e.VarUint(r.clock);
      e.VarUint(r.len);
    }
  }
}

// Bytes a VarUint takes at 7 bits per byte: 127 needs 1, 128 needs 2, and 300 needs 2.
size_t VarUintSize(uint64_t n) {
  size_t s = 1;
  while (n > 0x7f) {
    n >>= 7;
    ++s;
  }
  return s;
}

}  // namespace

// Everything is decoded and checked before the result is returned, so a malformed update yields an
// Error and no partial result. Decoder failures arrive as DecodeError and are turned into that
// Error here.
Result<DecodedUpdate> DecodeUpdate(ByteView update) {
  try {
    lib0::Decoder d(update);
    DecodedUpdate u;
    uint64_t nclients = d.Count();
    u.clients.reserve(nclients);
    for (uint64_t ci = 0; ci < nclients; ++ci) {
      uint64_t nstructs = d.Count();
      uint64_t client = d.VarUint();
      uint64_t clock = d.VarUint();
      std::vector<Ref> refs;
      // The reservation is capped so that a large declared count does not allocate before its
      // structs are actually read.
      refs.reserve(std::min<uint64_t>(nstructs, 4096));
      for (uint64_t si = 0; si < nstructs; ++si) {
        uint8_t info = d.Byte();
        uint8_t ref = info & 0x1f;
        // Skips only advance the clock, so a client's refs can have gaps between them.
        if (ref == 10) {  // skip: nothing to apply
          clock = AddClock(clock, d.VarUint());
          continue;
        }
        Ref r;
        r.id = ID{client, clock};
        if (ref == 0) {
          r.gc = true;
          r.length = d.VarUint();
        } else {
          auto read_id = [&](ID& id) {
            id.client = d.VarUint();
            id.clock = d.VarUint();
            // A struct can only refer to earlier structs of its own client.
            if (id.client == client && id.clock >= clock) throw DecodeError("struct refers to its own future");
          };
          if (info & kBitOrigin) {
            r.has_origin = true;
            read_id(r.origin);
          }
          if (info & kBitRightOrigin) {
            r.has_right_origin = true;
            read_id(r.right_origin);
          }
          if ((info & (kBitOrigin | kBitRightOrigin)) == 0) {
            if (d.VarUint() == 1) {
              r.parent_kind = Ref::kRootParent;
              r.parent_name = std::string(d.VarString());
            } else {
              r.parent_kind = Ref::kIdParent;
              read_id(r.parent_id);
            }
            if (info & kBitParentSub) {
              r.has_parent_sub = true;
              r.parent_sub = std::string(d.VarString());
            }
          }
          r.content = ReadContent(d, ref, r.length);
        }
        // E.g. a struct at clock 5 of length 3 moves clock to 8 for the next struct.
        clock = AddClock(clock, r.length);
        refs.push_back(std::move(r));
      }
      // The same client twice in one update: keep all, in clock order.
      bool merged = false;
      // A client already seen gets the new refs appended and re-sorted by clock; stable_sort keeps
      // equal clocks in arrival order.
      for (auto& [c, existing] : u.clients) {
        if (c != client) continue;
        for (auto& r : refs) existing.push_back(std::move(r));
        std::stable_sort(existing.begin(), existing.end(),
                         [](const Ref& a, const Ref& b) { return a.id.clock < b.id.clock; });
        merged = true;
        break;
      }
      if (!merged) u.clients.emplace_back(client, std::move(refs));
    }
    uint64_t ndel = d.Count();
    for (uint64_t ci = 0; ci < ndel; ++ci) {
      uint64_t client = d.VarUint();
      uint64_t n = d.Count();
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t clock = d.VarUint();
        uint64_t len = d.VarUint();
        // Each range is checked for overflow as it is read; overlapping or adjacent ranges are
        // merged by Normalize afterwards.
        if (len > lib0::kMaxSafeInteger - clock) throw DecodeError("clock out of range");
        u.ds.Add(client, clock, len);
      }
    }
    u.ds.Normalize();
    return u;
  } catch (const DecodeError& e) {
    return Error::New(e.what());
  }
}

Result<StateVector> DecodeStateVector(ByteView sv) {
  try {
    lib0::Decoder d(sv);
    StateVector out;
    uint64_t n = d.Count();
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t client = d.VarUint();
      // A client listed twice keeps its last clock.
      out[client] = d.VarUint();
    }
    return out;
  } catch (const DecodeError& e) {
    return Error::New(e.what());
  }
}

Bytes EncodeStateVector(const StateVector& sv) {
  std::vector<std::pair<uint64_t, uint64_t>> v(sv.begin(), sv.end());
  // Clients are written in descending order, like the struct blocks.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  lib0::Encoder e;
  e.VarUint(v.size());
  for (const auto& [c, clock] : v) {
    e.VarUint(c);
    e.VarUint(clock);
  }
  return e.Take();
}

// Builds the blocks to write. For each client, these are the store's structs from the first clock
// the receiver lacks (given by from_of), then optionally the pending refs beyond them, all in
// clock order.
std::vector<ClientStream> Doc::Streams(FunctionRef<uint64_t(uint64_t)> from_of, bool with_pending) const {
  std::vector<ClientStream> out;
  auto build = [&](uint64_t client) {
    ClientStream s;
    s.client = client;
    uint64_t from = from_of(client);
    uint64_t state = GetState(client);
    uint64_t cur = from;
    if (state > from) {
      const auto& structs = clients_.at(client).structs;
      // FindIndex gives the struct containing clock `from`; the first entry starts inside it, at
      // offset from minus that struct's clock.
      size_t idx = FindIndex(structs, from);
      s.entries.reserve(structs.size() - idx);
      s.entries.push_back(StreamEntry{structs[idx], nullptr, 0, from - structs[idx]->id.clock, from});
      for (size_t i = idx + 1; i < structs.size(); ++i) {
        s.entries.push_back(StreamEntry{structs[i], nullptr, 0, 0, structs[i]->id.clock});
      }
      cur = state;
    }
    if (with_pending) {
      if (auto p = pending_.find(client); p != pending_.end()) {
        for (const Ref& r : p->second) {
          // Pending refs wholly below cur are already covered; one that overlaps is written from
          // offset cur minus its clock. A gap before a ref becomes a skip entry, except at the
          // start of a block, whose first clock is then the ref's own. Example: store state 10 and
          // a pending ref at 15 of length 3 give a skip of 5 at 10, the ref at 15, and cur 18.
          if (r.end() <= cur) continue;
          if (r.id.clock > cur) {
            if (!s.entries.empty()) s.entries.push_back(StreamEntry{nullptr, nullptr, r.id.clock - cur, 0, cur});
            cur = r.id.clock;
          }
          s.entries.push_back(StreamEntry{nullptr, &r, 0, cur - r.id.clock, cur});
          cur = r.end();
        }
      }
    }
    if (!s.entries.empty()) out.push_back(std::move(s));
  };
  for (const auto& [client, cs] : clients_) build(client);
  if (with_pending) {
    for (const auto& [client, refs] : pending_) {
      // Clients that have only pending refs get blocks too.
      if (!clients_.count(client)) build(client);
    }
  }
  std::sort(out.begin(), out.end(), [](const ClientStream& a, const ClientStream& b) { return a.client > b.client; });
  return out;
}

IdSet Doc::DeleteSetFromStore() const {
  IdSet ds;
  for (const auto& [client, cs] : clients_) {
    const auto& s = cs.structs;
    for (size_t i = 0; i < s.size(); ++i) {
      // Adjacent deleted structs merge into one range, e.g. deleted structs at 0 (length 3) and at
      // 3 (length 2) give (0, 5); a live struct ends the run.
      if (!s[i]->deleted()) continue;
      uint64_t clock = s[i]->id.clock;
      uint64_t len = s[i]->length;
      while (i + 1 < s.size() && s[i + 1]->deleted()) len += s[++i]->length;
      ds.Add(client, clock, len);
    }
  }
  return ds;
}

Bytes Doc::EncodeStateAsUpdate(const StateVector& sv) const {
  lib0::Encoder e;
  WriteStreams(e, Streams(
                     [&](uint64_t c) {
                       // A client missing from sv starts at 0, so it is sent in full. Pending refs
                       // and pending deletions are included.
                       auto f = sv.find(c);
                       return f == sv.end() ? uint64_t{0} : f->second;
                     },
                     true));
  IdSet ds = DeleteSetFromStore();
  if (!pending_ds_.Empty()) ds.Merge(pending_ds_);
  WriteDeleteSet(e, ds);
  return e.Take();
}

Bytes Doc::EncodeTransactionUpdate(const Transaction& tr) const {
  lib0::Encoder e;
  // Writes only what this transaction added, measured from its before-state, together with its own
  // delete set; pending refs are left out.
  WriteStreams(e, Streams([&](uint64_t c) { return tr.before_state().Get(c); }, false));
  WriteDeleteSet(e, tr.delete_set());
  return e.Take();
}

std::vector<Bytes> Doc::EncodeStatePieces(size_t budget) const {
  // Splits the full state into updates of about budget bytes, each decodable on its own. A
  // client's entries that cross a piece boundary continue in a new block starting at the next
  // entry's clock, and delete ranges are split the same way.
  std::vector<ClientStream> streams = Streams([](uint64_t) { return uint64_t{0}; }, true);
  // Every entry encoded once; pieces copy byte ranges of this buffer.
  lib0::Encoder blob;
  struct Span {
    size_t off, len;
    uint64_t clock;
  };
  struct Segment {
    uint64_t client;
    std::vector<Span> spans;
  };
  struct Piece {
    std::vector<Segment> segments;
    std::vector<std::pair<uint64_t, std::vector<IdSet::Range>>> ds;
    // Starts with a reserve for the two counts that each piece writes.
    size_t bytes = 4;
  };
  // Reserve for the three VarUints that head each block: entry count, client and first clock.
  constexpr size_t kSegmentHeader = 3 * 9;
  std::vector<Piece> pieces(1);
  // Opens a new piece when need would pass the budget, unless the current piece is still empty, so
  // an entry larger than the budget gets a piece of its own. Example: with budget 100 and a piece
  // at 90, an entry of 20 moves to a new piece.
  auto room = [&](size_t need) {
    Piece& p = pieces.back();
    if (p.bytes + need > budget && (!p.segments.empty() || !p.ds.empty())) pieces.emplace_back();
  };
  for (const auto& s : streams) {
    Segment* seg = nullptr;
    size_t piece_index = SIZE_MAX;
    for (const auto& en : s.entries) {
      size_t off = blob.size();
      WriteEntry(blob, en);
      Span span{off, blob.size() - off, en.clock};
      // A block continues only if it was opened in the current piece. After a new piece opens, the
      // client's entries start a fresh block and pay its header.
      bool open = seg && piece_index == pieces.size() - 1;
      room(span.len + (open ? 0 : kSegmentHeader));
      if (!seg || piece_index != pieces.size() - 1) {
        pieces.back().segments.push_back(Segment{s.client, {}});
        pieces.back().bytes += kSegmentHeader;
        seg = &pieces.back().segments.back();
        piece_index = pieces.size() - 1;
      }
      seg->spans.push_back(span);
      pieces.back().bytes += span.len;
    }
  }
  IdSet ds = DeleteSetFromStore();
  if (!pending_ds_.Empty()) ds.Merge(pending_ds_);
  for (uint64_t client : ds.SortedClients()) {
    std::vector<IdSet::Range>* cur = nullptr;
    size_t piece_index = SIZE_MAX;
    for (const auto& r : *ds.Find(client)) {
      // Delete ranges are counted exactly, plus a reserve for the client and range count when a
      // client's list opens in a piece.
      size_t need = VarUintSize(r.clock) + VarUintSize(r.len);
      bool open = cur && piece_index == pieces.size() - 1;
      room(need + (open ? 0 : 2 * 9));
      if (!cur || piece_index != pieces.size() - 1) {
        pieces.back().ds.emplace_back(client, std::vector<IdSet::Range>{});
        pieces.back().bytes += 2 * 9;
        cur = &pieces.back().ds.back().second;
        piece_index = pieces.size() - 1;
      }
      cur->push_back(r);
      pieces.back().bytes += need;
    }
  }
  std::vector<Bytes> out;
  out.reserve(pieces.size());
  // Each piece writes its blocks and then its delete ranges, copying entry bytes from the shared
  // buffer. An empty document still yields one piece with zero blocks and no ranges.
  const Bytes& all = blob.bytes();
  for (const auto& p : pieces) {
    lib0::Encoder e;
    e.Reserve(p.bytes);
    e.VarUint(p.segments.size());
    for (const auto& seg : p.segments) {
      e.VarUint(seg.spans.size());
      e.VarUint(seg.client);
      e.VarUint(seg.spans.front().clock);
      for (const auto& sp : seg.spans) e.Raw(all.data() + sp.off, sp.len);
    }
    e.VarUint(p.ds.size());
    for (const auto& [client, ranges] : p.ds) {
      e.VarUint(client);
      e.VarUint(ranges.size());
      for (const auto& r : ranges) {
        e.VarUint(r.clock);
        e.VarUint(r.len);
      }
    }
    out.push_back(e.Take());
  }
  return out;
}

}  // namespace kivora::crdt::y
