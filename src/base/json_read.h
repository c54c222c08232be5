// Reading JSON records that arrive from outside. Values are parsed with
// nlohmann/json without exceptions; members that carry embedded JSON (signed
// bodies, control payloads) are taken as the exact text the sender wrote,
// because signatures cover those bytes and a re-serialisation would not match.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace kivora {

// `text` as JSON, or nothing on any syntax error (never throws).
std::optional<nlohmann::json> ParseJson(std::string_view text);
// `text` as a JSON object; otherwise `err`, wrapped with the parser's message
// when the text is not JSON at all.
Result<nlohmann::json> ParseJsonObject(std::string_view text, const Error& err);

// The members of the JSON object `text`, each with the raw text of its value;
// for a repeated key the last one counts. Fails unless `text` is exactly one
// valid JSON object.
Result<std::map<std::string, std::string_view>> JsonRawMembers(std::string_view text);

// Member reads with the usual decoding rules: an absent or null member leaves
// `out` unchanged and succeeds; a member of the wrong type fails.
bool ReadString(const nlohmann::json& obj, std::string_view key, std::string& out);
bool ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out);
bool ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);
// RFC 3339 text (the zero time included).
bool ReadTime(const nlohmann::json& obj, std::string_view key, TimePoint& out);
// Padded standard base64 text.
bool ReadBase64(const nlohmann::json& obj, std::string_view key, Bytes& out);
// A fixed-size byte array written as numbers: exactly out.size() of 0..255.
bool ReadByteArray(const nlohmann::json& obj, std::string_view key, std::span<uint8_t> out);

}  // namespace kivora
