// The JSON writer behind every signed or stored record. Signatures cover these
// exact bytes, so the rules never change: members in the order the caller writes
// them, byte strings as padded standard base64 (null when absent), durations as
// integer nanoseconds, times as RFC 3339 with fraction, map keys sorted (the
// caller iterates an ordered map), "<" ">" "&" escaped as \u003c \u003e \u0026,
// floats in their shortest round-trip form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/timefmt.h"

namespace kivora {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Float64(double v);
  JsonWriter& Float32(float v);
  // Padded standard base64 text.
  JsonWriter& Base64(ByteView b);
  // A byte string that may be absent: null when it is.
  JsonWriter& Base64OrNull(const std::optional<Bytes>& b);
  // A fixed-size byte array: a JSON array of numbers.
  JsonWriter& ByteArray(ByteView b);
  JsonWriter& Duration(std::chrono::nanoseconds d) { return Int(d.count()); }
  JsonWriter& Time(TimePoint t) { return String(FormatRFC3339Nano(t)); }
  // Embedded JSON text, written compacted and with the same escapes as strings;
  // an empty text is written as null.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);
// Shortest round-trip forms, switching to exponent form below 1e-6 and from 1e21.
std::string FormatJsonFloat64(double v);
std::string FormatJsonFloat32(float v);
// Compacts JSON text (whitespace outside strings removed, escapes applied).
std::string CompactJson(std::string_view json);
// Re-indents compact JSON text: one member per line, `indent` per level,
// "key": value with one blank, empty containers kept as {} and [].
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace kivora
