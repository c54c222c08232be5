// Editing and reading the shared types: maps, arrays and texts, with the
// positions Yjs gives new items so that concurrent edits resolve alike.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "crdt/lib0.h"
#include "crdt/ydoc.h"

namespace kivora::crdt::y {

namespace {

// The value at position `i` of an item's content, as Yjs's getContent() gives it.
Any ContentValue(const Doc& doc, const Item* it, uint64_t i, int depth = 0) {
  const Content& c = it->content;
  switch (c.index()) {
    case 1: {
      const auto& s = *std::get<Box<std::u16string>>(c);
      // Strings are addressed per UTF-16 code unit, so `i` picks one unit and only that unit is
      // converted to UTF-8.
      return Any(lib0::Utf16To8(std::u16string_view(s).substr(i, 1)));
    }
    case 2: return std::get<AnyContent>(c).At(i);
    case 3: {
      try {
        // Each element is a JSON string; one that fails to parse yields an empty Any instead of an
        // error.
        return Any::FromJson((*std::get<Box<std::vector<std::string>>>(c))[i]);
      } catch (const std::exception&) {
        return Any();
      }
    }
    case 4: return Any(*std::get<Box<Bytes>>(c));
    case 5: {
      try {
        return Any::FromJson(*std::get<Box<std::string>>(c));
      } catch (const std::exception&) {
        return Any();
      }
    }
    // Nested types are converted recursively. Past Any::kMaxDepth levels the value becomes an
    // empty Any, which bounds the recursion on deeply nested documents.
    case 7: return depth >= Any::kMaxDepth ? Any() : doc.ToAny(std::get<Box<Type>>(c).get(), depth + 1);
    default: return Any();
  }
}

// Variant index 6 holds format markers. Both helpers rely on that index, and FormatOf must only be
// called on an item for which IsFormat is true.
bool IsFormat(const Item* it) { return it->content.index() == 6; }
const FormatContent& FormatOf(const Item* it) { return *std::get<std::unique_ptr<FormatContent>>(it->content); }

// Parses without exceptions; malformed text becomes JSON null, so a broken value compares like an
// absent one.
nlohmann::json ParseOrNull(const std::string& s) {
  auto j = nlohmann::json::parse(s, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

}  // namespace

// The key's current item, if any, becomes the left origin with no right, so the new item lands
// after it in the key's chain and supersedes it. Binary values become byte content; everything
// else is sanitized and stored as a one-element AnyContent.
void Doc::MapSet(Transaction& tr, Type* t, std::string_view key, const Any& value) {
  MapEntry* sub = Intern(t, key);
  Item* left = sub->second.item;
  Content content;
  if (value.IsBinary()) {
    content = std::make_unique<Bytes>(value.AsBinary());
  } else {
    content = AnyContent::Of({value.Sanitized()});
  }
  InsertItem(tr, left, nullptr, t, sub, std::move(content));
}

// A missing or never-set key is a no-op.
void Doc::MapDelete(Transaction& tr, Type* t, std::string_view key) {
  MapEntry* f = t->map.Find(key);
  if (f && f->second.item) DeleteItem(tr, f->second.item);
}

// The visible value is the item's last unit, at index length - 1, so an item of length 1 reads
// index 0.
std::optional<Any> Doc::MapGet(const Type* t, std::string_view key) const {
  const MapEntry* f = t->map.Find(key);
  const Item* it = f ? f->second.item : nullptr;
  if (!it || it->deleted()) return std::nullopt;
  return ContentValue(*this, it, it->length - 1);
}

// Keys come out in the map's iteration order; keys whose current item is deleted are left out.
std::vector<std::string> Doc::MapKeys(const Type* t) const {
  std::vector<std::string> keys;
  for (const MapEntry& e : t->map) {
    const Item* it = e.second.item;
    if (it && !it->deleted()) keys.push_back(e.first);
  }
  return keys;
}

void Doc::ArrayInsert(Transaction& tr, Type* t, uint64_t index, const std::vector<Any>& values) {
  if (values.empty()) return;
  index = std::min(index, t->length);
  Item* left = nullptr;
  // Finds the item holding the index-th visible unit. Example: visible items of lengths 2 and 4
  // with index 3: the first reduces idx to 1, then the second is split after its first unit and
  // that first part becomes left. When idx equals n->length, the insert goes right after n with no
  // split.
  if (index > 0) {
    uint64_t idx = index;
    for (Item* n = t->start; n; n = n->right) {
      if (n->deleted() || !n->countable()) continue;
      if (idx <= n->length) {
        if (idx < n->length) ItemCleanStart(tr, ID{n->id.client, n->id.clock + idx});
        left = n;
        break;
      }
      idx -= n->length;
    }
  }
  // right stays fixed for the whole run while left advances to each new item, so all values land
  // contiguously and in order.
  Item* right = left ? left->right : t->start;
  std::vector<Any> pack;
  // Consecutive non-binary values share one AnyContent item; a binary value flushes the pending
  // pack and takes a byte item of its own. Example: [1, bytes, 2, 3] gives three items: [1],
  // [bytes], [2, 3].
  auto flush = [&] {
    if (pack.empty()) return;
    left = InsertItem(tr, left, right, t, nullptr, AnyContent::Of(pack));
    pack = {};
  };
  for (const Any& v : values) {
    if (v.IsBinary()) {
      flush();
      left = InsertItem(tr, left, right, t, nullptr, std::make_unique<Bytes>(v.AsBinary()));
    } else {
      pack.push_back(v.Sanitized());
    }
  }
  flush();
}

// The first loop passes index visible units and splits where the range starts, so that n->right is
// the first unit to delete. The second loop deletes items, splitting the last one so that only
// count units go.
void Doc::ArrayDelete(Transaction& tr, Type* t, uint64_t index, uint64_t count) {
  if (count == 0) return;
  Item* n = t->start;
  for (; n && index > 0; n = n->right) {
    if (!n->deleted() && n->countable()) {
      if (index < n->length) ItemCleanStart(tr, ID{n->id.client, n->id.clock + index});
      index -= std::min(index, n->length);
    }
  }
  while (count > 0 && n) {
    if (!n->deleted()) {
      if (count < n->length) ItemCleanStart(tr, ID{n->id.client, n->id.clock + count});
      DeleteItem(tr, n);
      count -= std::min(count, n->length);
    }
    n = n->right;
  }
}

std::optional<Any> Doc::ArrayGet(const Type* t, uint64_t index) const {
  for (const Item* n = t->start; n; n = n->right) {
    if (n->deleted() || !n->countable()) continue;
    if (index < n->length) return ContentValue(*this, n, index);
    index -= n->length;
  }
  return std::nullopt;
}

std::vector<Any> Doc::ArrayValues(const Type* t) const {
  std::vector<Any> out;
  for (const Item* n = t->start; n; n = n->right) {
    if (n->deleted() || !n->countable()) continue;
    for (uint64_t i = 0; i < n->length; ++i) out.push_back(ContentValue(*this, n, i));
  }
  return out;
}

void Doc::TextInsert(Transaction& tr, Type* t, uint64_t index, std::string_view utf8) {
  // index counts UTF-16 units of live, non-format items; an index past the end inserts at the end.
  std::u16string text = lib0::Utf8To16(lib0::SanitizeUtf8(utf8));
  if (text.empty()) return;
  // Walk to the position, tracking the formatting attributes in force.
  Item* left = nullptr;
  Item* right = t->start;
  std::map<std::string, std::string> attrs;
  // Steps one item right. A live format item updates attrs, and a "null" value removes the key, so
  // attrs always holds the formatting in force at left.
  auto forward = [&] {
    if (!right->deleted() && IsFormat(right)) {
      const auto& f = FormatOf(right);
      if (f.value_json == "null") {
        attrs.erase(f.key);
      } else {
        attrs[f.key] = f.value_json;
      }
    }
    left = right;
    right = right->right;
  };
  uint64_t count = index;
  while (right && count > 0) {
    if (!right->deleted() && !IsFormat(right)) {
      if (count < right->length) ItemCleanStart(tr, ID{right->id.client, right->id.clock + count});
      count -= std::min(count, right->length);
    }
    forward();
  }
  // The new text keeps the attributes in force; skip deleted items and
  // formats that would not change them, as Yjs does.
  const auto wanted = attrs;
  while (right) {
    if (right->deleted()) {
      forward();
      continue;
    }
    if (IsFormat(right)) {
      const auto& f = FormatOf(right);
      auto w = wanted.find(f.key);
      // A key absent from wanted counts as null. Both sides are parsed, so JSON that differs only
      // in spacing compares equal.
      nlohmann::json want = w == wanted.end() ? nlohmann::json() : ParseOrNull(w->second);
      if (want == ParseOrNull(f.value_json)) {
        forward();
        continue;
      }
    }
    break;
  }
  InsertItem(tr, left, right, t, nullptr, std::make_unique<std::u16string>(std::move(text)));
}

void Doc::TextDelete(Transaction& tr, Type* t, uint64_t index, uint64_t count) {
  if (count == 0) return;
  Item* right = t->start;
  uint64_t pos = index;
  // Formats are not counted when finding the start, matching how TextInsert indexes.
  while (right && pos > 0) {
    if (!right->deleted() && !IsFormat(right)) {
      if (pos < right->length) ItemCleanStart(tr, ID{right->id.client, right->id.clock + pos});
      pos -= std::min(pos, right->length);
    }
    right = right->right;
  }
  while (count > 0 && right) {
    if (!right->deleted()) {
      auto k = right->content.index();
      // Only string, embed and type content is counted and deleted; format items inside the range
      // are passed over and stay.
      if (k == 1 || k == 5 || k == 7) {
        if (count < right->length) ItemCleanStart(tr, ID{right->id.client, right->id.clock + count});
        count -= std::min(count, right->length);
        DeleteItem(tr, right);
      }
    }
    right = right->right;
  }
}

// Only string content contributes; embeds, nested types and formats are left out of the result.
std::string Doc::TextString(const Type* t) const {
  std::u16string s;
  for (const Item* n = t->start; n; n = n->right) {
    if (!n->deleted() && n->content.index() == 1) s += *std::get<Box<std::u16string>>(n->content);
  }
  return lib0::Utf16To8(s);
}

// Maps yield an object of their live keys, each with its entry's last value. Both text kinds
// flatten to their string, and every other type is read as an array of its countable live units.
// depth is passed on so that ContentValue can stop nested recursion.
Any Doc::ToAny(const Type* t, int depth) const {
  switch (t->ref) {
    case TypeRef::Map: {
      Any::Object o;
      for (const MapEntry& e : t->map) {
        const Item* it = e.second.item;
        if (it && !it->deleted()) o.emplace_back(e.first, ContentValue(*this, it, it->length - 1, depth));
      }
      return Any(std::move(o));
    }
    case TypeRef::Text:
    case TypeRef::XmlText: return Any(TextString(t));
    default: {
      Any::Array out;
      for (const Item* n = t->start; n; n = n->right) {
        if (n->deleted() || !n->countable()) continue;
        for (uint64_t i = 0; i < n->length; ++i) out.push_back(ContentValue(*this, n, i, depth));
      }
      return Any(std::move(out));
    }
  }
}

}  // namespace kivora::crdt::y
