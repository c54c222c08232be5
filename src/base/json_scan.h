// JSON reading for hot paths: one pass over the text, no tree, no allocation
// for plain members. The relay decodes every envelope it forwards, and a tree
// of maps and strings per message cost more than the rest of the decoding.
//
// The scanner accepts the texts nlohmann::json::parse accepts (RFC 8259 with
// UTF-8 checked, \u escapes paired into whole code points, no comments, a
// number that overflows a double refused), so records read either way keep
// the same verdicts, with two exceptions that nlohmann lets through and the
// scanner refuses: a leading byte-order mark, and anything after a NUL byte
// that follows the value (nlohmann stops reading there, so a record could
// carry hidden bytes that every reader ignores but relays pass on).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kivora {

// The whole text is one valid JSON value.
bool JsonValid(std::string_view text);

// Validates `text` as one JSON object and calls `fn(key, raw)` for each member
// in order, repeated keys included: `key` unescaped (valid only during the
// call), `raw` the value's exact text. False when the text is not one valid
// object; `fn` may then have seen the members before the fault.
template <class Fn>
bool ScanJsonObject(std::string_view text, Fn&& fn);

// Reads of a raw member value as ScanJsonObject hands it over, with the rules
// of the tree readers in base/json_read.h: an absent member (empty `raw`) or
// null leaves `out` unchanged and succeeds; a value of another type fails.
bool ReadRawString(std::string_view raw, std::string& out);
// An integer without fraction or exponent that fits in 64 signed bits.
bool ReadRawInt(std::string_view raw, int64_t& out);
// A string of padded standard base64.
bool ReadRawBase64(std::string_view raw, Bytes& out);

// The value of a valid JSON string token (quotes included).
void JsonUnquote(std::string_view token, std::string& out);

namespace json_detail {
using MemberFn = void (*)(void* ctx, std::string_view key, std::string_view raw);
bool ScanObject(std::string_view text, MemberFn fn, void* ctx);
}  // namespace json_detail

template <class Fn>
bool ScanJsonObject(std::string_view text, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  return json_detail::ScanObject(
      text, [](void* ctx, std::string_view key, std::string_view raw) { (*static_cast<F*>(ctx))(key, raw); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace kivora
