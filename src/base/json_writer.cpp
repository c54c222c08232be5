/*
 * Produces the exact JSON text of signed and stored records. AppendJsonString escapes strings,
 * FormatFloat renders numbers, and JsonWriter appends tokens to one buffer, calling Separate
 * before each key or value to place commas from a stack of per-container flags. AppendCompactJson
 * drops white space outside strings and applies the same HTML and line-separator escapes inside
 * them, serving both Raw and CompactJson. IndentJson lays compact text back out with one member
 * per line.
 */
#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/encoding.h"

namespace kivora {
namespace {

// Bytes that end a plain run: outside strings white space and the quote,
// inside strings the quote, the escape and what the classic rules escape.
constexpr std::array<bool, 256> kOutsideStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '"'}) t[c] = true;
  return t;
}();
constexpr std::array<bool, 256> kInsideStop = [] {
  std::array<bool, 256> t{};
  // 0xE2 stops a run because U+2028 and U+2029 both start with it; any other sequence starting
  // with that byte is copied back one byte at a time.
  for (unsigned char c : {'"', '\\', '<', '>', '&', '\xE2'}) t[c] = true;
  return t;
}();

// Bytes a JSON string cannot carry as they are: controls, the quote, the
// escape, the HTML-unsafe three, and everything outside ASCII (checked as UTF-8).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

// Compacted JSON text appended to `out`; plain runs are copied whole, since
// bodies of signed envelopes pass through here on every check.
void AppendCompactJson(std::string& out, std::string_view json) {
  const size_t n = json.size();
  auto stop = [&](const std::array<bool, 256>& table, size_t i) {
    while (i < n && !table[static_cast<unsigned char>(json[i])]) ++i;
    return i;
  };
  size_t i = 0;
  while (i < n) {
    size_t j = stop(kOutsideStop, i);
    out.append(json.substr(i, j - i));
    if (j >= n) break;
    // Steps past the stop byte itself: dropped when it is white space, pushed again below when it
    // opens a string.
    i = j + 1;
    if (json[j] != '"') continue;  // white space
    // Copy the string, applying the HTML-safe escapes to its raw characters.
    out.push_back('"');
    for (;;) {
      j = stop(kInsideStop, i);
      out.append(json.substr(i, j - i));
      i = j;
      if (i >= n) break;
      char d = json[i];
      if (d == '\\' && i + 1 < n) {
        out.append(json.substr(i, 2));
        i += 2;
      } else if (d == '"') {
        ++i;
        break;
      } else if (d == '<' || d == '>' || d == '&') {
        out += d == '<' ? "\\u003c" : d == '>' ? "\\u003e" : "\\u0026";
        ++i;
      } else if (d == '\xE2' && i + 2 < n && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
        out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.push_back(d);
        ++i;
      }
    }
    out.push_back('"');
  }
}


// Length of the valid UTF-8 sequence at s[i], or 0 if it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 with a second byte below 90 would be an overlong form, and F4 with 90 or above would lie
    // beyond U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string FormatFloat(double abs_check, bool is32, double v64, float v32) {
  if (std::isnan(v64) || std::isinf(v64)) return "null";  // JSON has no such numbers
  // Zero never takes exponent form; 1e-7 is below 1e-6 and is written in scientific form, 123.25
  // is written fixed, and 1e21 is written in scientific form.
  bool exp = abs_check != 0 && (abs_check < 1e-6 || abs_check >= 1e21);
  char buf[64];
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (is32) {
    // Formatting the float itself gives the shortest text that round-trips as a float, so 0.1f is
    // written 0.1 rather than the digits of its double widening.
    r = std::to_chars(buf, buf + sizeof buf, v32, fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v64, fmt);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // "e-07" is written "e-7", as other JSON encoders do.
    size_t n = s.size();
    // Example: to_chars writes 1e-07, the test finds 'e', '-', '0' before the last digit, and
    // erasing the '0' gives 1e-7; 1e-10 and positive exponents stay as written.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs that need no escape are copied whole.
    size_t run = i;
    while (run < s.size() && !kStringStop[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string FormatJsonFloat64(double v) { return FormatFloat(std::fabs(v), false, v, 0); }
std::string FormatJsonFloat32(float v) { return FormatFloat(std::fabs(static_cast<double>(v)), true, v, v); }

// A value right after a key takes no comma, the first item in a container takes none, and every
// later item gets one first. Example: BeginObject, Key a, Int 1, Key b writes {"a":1,"b": with the
// comma added when Key b finds the flag already false.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  // Closing writes no separator; each End must pair with an open Begin, since it pops that
  // container's flag.
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Float64(double v) {
  Separate();
  out_ += FormatJsonFloat64(v);
  return *this;
}
JsonWriter& JsonWriter::Float32(float v) {
  Separate();
  out_ += FormatJsonFloat32(v);
  return *this;
}
JsonWriter& JsonWriter::Base64(ByteView b) { return String(Base64Encode(b)); }
JsonWriter& JsonWriter::Base64OrNull(const std::optional<Bytes>& b) { return b ? Base64(*b) : Null(); }
JsonWriter& JsonWriter::ByteArray(ByteView b) {
  BeginArray();
  for (uint8_t v : b) Uint(v);
  return EndArray();
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  size_t at = out_.size();
  AppendCompactJson(out_, json);
  // When compaction appends nothing, as for an empty or all-white-space text, null is written so
  // that a preceding key still has a value.
  if (out_.size() == at) out_ += "null";
  return *this;
}

std::string CompactJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  AppendCompactJson(out, json);
  return out;
}

std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  // Expects text with no white space between tokens, as CompactJson produces, because bytes other
  // than the handled punctuation are copied as they are. Example: {"a":[1,2],"b":{}} gives "a": [
  // on level one, then 1, and 2 on level two, then ], and "b": {} on level one, then } at level
  // zero.
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace kivora
