/*
 * Parses JSON with nlohmann/json and reads typed members out of parsed objects. It also splits an
 * object's text into the raw text of each member's value. JsonRawMembers lets the library validate
 * the whole text first, then walks it with small skip helpers that only find where each key and
 * value ends. The Read functions share one lookup, Member, which treats an absent or null member
 * as nothing to read, so they return true and leave the output untouched.
 */
#include "base/json_read.h"

#include "base/encoding.h"

namespace kivora {
namespace {

const Error kErrJson = Error::New("json: geçersiz nesne");

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End (one past) of the string that starts with the quote at s[i].
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// End (one past) of the value that starts at s[i]; the text is known to be valid.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // Example: for {"a":[1]}, depth becomes 1 at '{', 2 at '[', returns to 1 at ']', and reaches 0
    // at '}', so the result is the index after '}'.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

// Returns null both for a missing key and for an explicit JSON null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<nlohmann::json> ParseJson(std::string_view text) {
  // With exceptions disabled, a syntax error yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Result<std::map<std::string, std::string_view>> JsonRawMembers(std::string_view text) {
  // Validating first lets the walk below rely on balanced brackets and well-formed strings. The
  // '{' check is still needed because any JSON value passes accept.
  if (!nlohmann::json::accept(text)) return kErrJson;
  std::map<std::string, std::string_view> out;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return kErrJson;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    size_t kend = SkipString(text, i);
    if (kend == std::string_view::npos) return kErrJson;
    auto key = ParseJson(text.substr(i, kend - i));
    if (!key || !key->is_string()) return kErrJson;
    i = SkipSpace(text, kend);
    if (i >= text.size() || text[i] != ':') return kErrJson;
    i = SkipSpace(text, i + 1);
    size_t vend = SkipValue(text, i);
    if (vend == std::string_view::npos) return kErrJson;
    // Assignment keeps the last of any repeated keys. Each stored view points into `text`, which
    // must outlive the map.
    out[key->get<std::string>()] = text.substr(i, vend - i);
    i = SkipSpace(text, vend);
    if (i >= text.size()) return kErrJson;
    if (text[i] == '}') return out;
    if (text[i] != ',') return kErrJson;
    i = SkipSpace(text, i + 1);
  }
  return kErrJson;
}

bool ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return true;
  // Non-negative integers may be stored as unsigned, so those are read as uint64 and refused above
  // INT64_MAX. Floating-point values fail.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool ReadBase64(const nlohmann::json& obj, std::string_view key, Bytes& out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return true;
  if (!m->is_string()) return false;
  // The decode failure itself is dropped, and only false is returned, with `out` unchanged.
  auto b = Base64Decode(m->get_ref<const std::string&>());
  if (!b.ok()) return false;
  out = std::move(*b);
  return true;
}

// Elements may be signed or unsigned integers; negatives and values above 255 fail. Elements
// before a failing one have already been written to `out`.
bool ReadByteArray(const nlohmann::json& obj, std::string_view key, std::span<uint8_t> out) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return true;
  if (!m->is_array() || m->size() != out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& v = (*m)[i];
    if (!v.is_number_unsigned() && !v.is_number_integer()) return false;
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) return false;
    uint64_t n = v.get<uint64_t>();
    if (n > 255) return false;
    out[i] = static_cast<uint8_t>(n);
  }
  return true;
}

// This parse throws. A syntax error wraps `err` with the library's message, while valid JSON that
// is not an object returns `err` itself.
Result<nlohmann::json> ParseJsonObject(std::string_view text, const Error& err) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return err;
    return j;
  } catch (const nlohmann::json::exception& e) {
    return Error::Wrap(err, err.Text() + ": " + e.what());
  }
}

bool ReadTime(const nlohmann::json& obj, std::string_view key, TimePoint& out) {
  std::string text;
  // Absence is checked here, before ReadString, so an absent or null member returns true and never
  // reaches ParseRFC3339.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!ReadString(obj, key, text)) return false;
  auto t = ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace kivora
