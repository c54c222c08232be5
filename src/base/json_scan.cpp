/*
 * Validates JSON text strictly with a hand-written scanner, and walks a top-level object's members
 * without building a tree. Scanner moves a cursor over the bytes and checks strings through a
 * byte-class table, including escapes, surrogate pairs and UTF-8 form. It checks numbers so that
 * they would load as finite values. JsonValid runs one Value over the whole text. ScanObject reads
 * keys and values itself and passes each key, with the raw text of its value, to a callback. The
 * Read helpers then decode raw texts the scanner has already accepted.
 */
#include "base/json_scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/text.h"

namespace kivora {
namespace {

// Byte classes inside a string: plain, the closing quote, an escape, a control
// character (never allowed raw), the first byte of a UTF-8 sequence.
enum : uint8_t { kPlain = 0, kQuote, kEscape, kControl, kMulti };

// Built at compile time. Bytes 0x20 to 0x7F other than the quote and backslash stay kPlain, so
// String can pass over runs of them in one tight loop.
constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
  return t;
}();

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  // p_ and base_ view the same bytes, as unsigned and as char. The scanner neither owns nor copies
  // the text.
  explicit Scanner(std::string_view s)
      : p_(reinterpret_cast<const uint8_t*>(s.data())), n_(s.size()), base_(s.data()) {}

  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= n_; }
  // Returns 0 at the end, a byte that begins no valid token.
  uint8_t Peek() const { return i_ < n_ ? p_[i_] : 0; }
  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) ++i_;
  }
  bool Eat(uint8_t c) {
    if (i_ < n_ && p_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Takes offsets from pos(), so each slice points into the caller's text.
  std::string_view Slice(size_t from, size_t to) const { return {base_ + from, to - from}; }

  // A string token at the current position; `escaped` tells whether it holds
  // any escape, so that plain keys need no decoding.
  bool String(bool& escaped) {
    if (!Eat('"')) return false;
    escaped = false;
    for (;;) {
      while (i_ < n_ && kStringClass[p_[i_]] == kPlain) ++i_;
      // Reaching the end before the closing quote fails.
      if (i_ >= n_) return false;
      switch (kStringClass[p_[i_]]) {
        case kQuote:
          ++i_;
          return true;
        case kEscape:
          escaped = true;
          if (!Escape()) return false;
          break;
        case kControl:
          return false;
        // Bytes from 0x80 up must begin a valid UTF-8 sequence; a stray continuation byte fails in
        // Utf8.
        default:
          if (!Utf8()) return false;
      }
    }
  }

  // Any value, nested ones without recursion so that depth costs no stack.
  bool Value() {
    // The string doubles as the nesting stack, so a deep input only grows this heap string.
    // Example for [1,{"a":2}]: '[' is pushed, 1 completes and ',' breaks out, '{' reads key "a"
    // and is pushed, 2 completes, and then '}' and ']' each pop until the stack is empty.
    std::string open;  // '{' or '[' per level still open
    for (;;) {
      SkipSpace();
      if (i_ >= n_) return false;
      uint8_t c = p_[i_];
      bool done = true;  // a complete value was read
      if (c == '{') {
        ++i_;
        SkipSpace();
        if (!Eat('}')) {
          // The key and colon are consumed together with '{', so the next pass of the loop always
          // starts at a value.
          if (!Key()) return false;
          open.push_back('{');
          done = false;
        }
      } else if (c == '[') {
        ++i_;
        SkipSpace();
        if (!Eat(']')) {
          open.push_back('[');
          done = false;
        }
      } else if (c == '"') {
        bool escaped;
        if (!String(escaped)) return false;
      } else if (c == '-' || IsDigit(c)) {
        if (!Number()) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else {
        return false;
      }
      if (!done) continue;
      // Close what ends here; a comma leads to the next member or element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (i_ >= n_) return false;
        c = p_[i_++];
        // After a comma inside an object, the next key is read here for the same reason. A
        // trailing comma fails: in [1,] the ']' is not a value, and in {"a":1,} the '}' is not a
        // key.
        if (c == ',') {
          if (open.back() == '{') {
            SkipSpace();
            if (!Key()) return false;
          }
          break;
        }
        // A closer that does not match the innermost opener, as in [1}, fails.
        if (c != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  // A member's key and its colon.
  bool Key() {
    bool escaped;
    if (!String(escaped)) return false;
    SkipSpace();
    return Eat(':');
  }

  bool Hex4(uint32_t& cp) {
    // Fails when fewer than four bytes remain or any of them is not a hex digit.
    if (n_ - i_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexValue(p_[i_ + k]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  bool Escape() {
    ++i_;  // the backslash
    if (i_ >= n_) return false;
    uint8_t c = p_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        uint32_t cp;
        if (!Hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate needs its low half right after it.
          if (!Eat('\\') || !Eat('u') || !Hex4(cp)) return false;
          return cp >= 0xDC00 && cp <= 0xDFFF;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // One UTF-8 sequence of two to four bytes, shortest form, no surrogates,
  // nothing beyond U+10FFFF.
  bool Utf8() {
    uint8_t c = p_[i_];
    // lo and hi narrow the range of the second byte. E0 needs A0 or more (no overlong 3-byte
    // form), ED allows at most 9F (excludes surrogates), F0 needs 90 or more, and F4 allows at
    // most 8F (stays within U+10FFFF). C0, C1 and F5 upward are refused outright.
    uint8_t lo = 0x80, hi = 0xBF;
    int more;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2, lo = 0xA0;
    } else if (c == 0xED) {
      more = 2, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      more = 2;
    } else if (c == 0xF0) {
      more = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte is at i_, so at least `more` bytes must follow it; hence the <= comparison.
    if (n_ - i_ <= static_cast<size_t>(more)) return false;
    uint8_t d = p_[i_ + 1];
    if (d < lo || d > hi) return false;
    for (int k = 2; k <= more; ++k) {
      d = p_[i_ + k];
      if (d < 0x80 || d > 0xBF) return false;
    }
    i_ += 1 + more;
    return true;
  }

  bool Literal(std::string_view word) {
    // Compares the exact bytes only. A word glued to following letters, as in truex, fails
    // afterwards because the next byte is neither a separator nor the end of the text.
    if (n_ - i_ < word.size() || std::string_view(base_ + i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Number() {
    size_t start = i_;
    // Follows JSON number grammar: no leading '+', and a single leading zero, so "01" stops after
    // "0" and the '1' then fails as a stray byte. A fraction or exponent needs at least one digit.
    Eat('-');
    if (i_ >= n_) return false;
    size_t int_start = i_;
    if (p_[i_] == '0') {
      ++i_;
    } else if (IsDigit(p_[i_])) {
      while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    } else {
      return false;
    }
    size_t int_digits = i_ - int_start;
    bool fraction = false;
    if (Eat('.')) {
      fraction = true;
      if (i_ >= n_ || !IsDigit(p_[i_])) return false;
      while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      fraction = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_ || !IsDigit(p_[i_])) return false;
      while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    }
    // Short integers always fit; anything else is read as nlohmann reads it:
    // an integer that fits 64 bits, otherwise a double that must be finite.
    if (!fraction && int_digits < 19) return true;
    return FiniteNumber(Slice(start, i_), fraction);
  }

  // Integer tokens first try int64 (negative) or uint64. Example: "18446744073709551615" fits
  // uint64, while "18446744073709551616" falls through to a finite double and is accepted. "1e400"
  // overflows and is refused, while "1e-400" underflows and is accepted.
  static bool FiniteNumber(std::string_view tok, bool fraction) {
    const char* b = tok.data();
    const char* e = b + tok.size();
    if (!fraction) {
      if (tok[0] == '-') {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return true;
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return true;
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc()) return !std::isinf(d);
    if (r.ec != std::errc::result_out_of_range) return false;
    // Out of range is overflow or underflow; only overflow is refused. The
    // decimal exponent of the leading digit tells them apart.
    return LeadingExponent(tok) < 0;
  }

  // The power of ten of the first non-zero digit of a number token (saturated).
  static int64_t LeadingExponent(std::string_view tok) {
    size_t i = tok[0] == '-' ? 1 : 0;
    int64_t lead = 0;
    bool found = false;
    size_t int_start = i;
    while (i < tok.size() && IsDigit(tok[i])) ++i;
    size_t int_end = i;
    for (size_t k = int_start; k < int_end; ++k) {
      if (tok[k] != '0') {
        lead = static_cast<int64_t>(int_end - k) - 1;
        found = true;
        break;
      }
    }
    if (i < tok.size() && tok[i] == '.') {
      ++i;
      for (int64_t pos = 1; i < tok.size() && IsDigit(tok[i]); ++i, ++pos) {
        if (!found && tok[i] != '0') {
          lead = -pos;
          found = true;
        }
      }
    }
    // An all-zero mantissa returns the minimum, so zero with any exponent counts as underflow and
    // is accepted.
    if (!found) return std::numeric_limits<int64_t>::min();
    int64_t exp = 0;
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
      ++i;
      bool neg = false;
      if (tok[i] == '+' || tok[i] == '-') neg = tok[i++] == '-';
      // Saturating at 2^40 keeps a huge exponent from overflowing int64.
      for (; i < tok.size(); ++i) exp = std::min<int64_t>(exp * 10 + (tok[i] - '0'), int64_t{1} << 40);
      if (neg) exp = -exp;
    }
    return lead + exp;
  }

  const uint8_t* p_;
  size_t n_;
  const char* base_;
  // The cursor: the index of the next unread byte, from 0 to n_.
  size_t i_ = 0;
};

// Assumes four valid hex digits, so it is used only on tokens the scanner has already accepted.
uint32_t ReadHex4(std::string_view s, size_t at) {
  uint32_t cp = 0;
  for (size_t k = 0; k < 4; ++k) cp = cp << 4 | static_cast<uint32_t>(HexValue(static_cast<uint8_t>(s[at + k])));
  return cp;
}

}  // namespace

// After one value, only white space may follow.
bool JsonValid(std::string_view text) {
  Scanner s(text);
  if (!s.Value()) return false;
  s.SkipSpace();
  return s.AtEnd();
}

namespace json_detail {

// Calls `fn` once per member in text order, repeated keys included, as soon as the member's value
// is read. If a later part of the text fails, the callback has already seen the earlier members.
bool ScanObject(std::string_view text, MemberFn fn, void* ctx) {
  Scanner s(text);
  // Reused for each escaped key. The view passed for such a key points into this buffer and is
  // valid only during that call.
  std::string key;  // for the rare escaped key
  s.SkipSpace();
  if (!s.Eat('{')) return false;
  s.SkipSpace();
  if (!s.Eat('}')) {
    for (;;) {
      size_t kstart = s.pos();
      bool escaped;
      if (!s.String(escaped)) return false;
      std::string_view ktok = s.Slice(kstart, s.pos());
      s.SkipSpace();
      if (!s.Eat(':')) return false;
      s.SkipSpace();
      size_t vstart = s.pos();
      if (!s.Value()) return false;
      std::string_view raw = s.Slice(vstart, s.pos());
      if (escaped) {
        key.clear();
        JsonUnquote(ktok, key);
        fn(ctx, key, raw);
      } else {
        // An unescaped key is passed as a view into `text` with its quotes dropped.
        fn(ctx, ktok.substr(1, ktok.size() - 2), raw);
      }
      s.SkipSpace();
      if (s.Eat('}')) break;
      if (!s.Eat(',')) return false;
      s.SkipSpace();
    }
  }
  s.SkipSpace();
  return s.AtEnd();
}

}  // namespace json_detail

// Appends to `out` without clearing it, and expects a scanner-validated token including its
// quotes. Text without a backslash is copied in one step.
void JsonUnquote(std::string_view token, std::string& out) {
  std::string_view in = token.substr(1, token.size() - 2);
  size_t at = in.find('\\');
  if (at == std::string_view::npos) {
    out.append(in);
    return;
  }
  out.reserve(out.size() + in.size());
  out.append(in.substr(0, at));
  for (size_t i = at; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = in[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = ReadHex4(in, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = ReadHex4(in, i + 3);
          i += 6;
          // Joins a surrogate pair. Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600. The low half is read at i + 3, past the backslash and 'u', and i += 6 leaves
          // i on its last hex digit.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out.push_back(e);  // '"', '\\', '/'
    }
  }
}

bool ReadRawString(std::string_view raw, std::string& out) {
  // An empty or null raw value leaves `out` unchanged. Any other non-string value fails, and a
  // string replaces the previous contents.
  if (raw.empty() || raw == "null") return true;
  if (raw[0] != '"') return false;
  out.clear();
  JsonUnquote(raw, out);
  return true;
}

bool ReadRawInt(std::string_view raw, int64_t& out) {
  if (raw.empty() || raw == "null") return true;
  // A number with a fraction or exponent, even "1.0", fails. A quoted number fails too, because
  // from_chars must consume the whole text.
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t v;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

bool ReadRawBase64(std::string_view raw, Bytes& out) {
  if (raw.empty() || raw == "null") return true;
  if (raw[0] != '"') return false;
  Result<Bytes> b = [&] {
    // The unescaping copy is skipped when the token has no backslash.
    if (raw.find('\\') == std::string_view::npos) return Base64Decode(raw.substr(1, raw.size() - 2));
    std::string text;
    JsonUnquote(raw, text);
    return Base64Decode(text);
  }();
  if (!b.ok()) return false;
  out = std::move(*b);
  return true;
}

}  // namespace kivora
