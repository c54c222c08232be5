// The values a shared map or array holds: the JSON-like "Any" values of Yjs
// (undefined, null, booleans, numbers, big integers, strings, arrays, objects
// with ordered keys, and binary), with their lib0 encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "crdt/lib0.h"

namespace kivora::crdt {

class Any {
 public:
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  struct BigInt {
    int64_t v;
    bool operator==(const BigInt&) const = default;
  };
  using Array = std::vector<Any>;
  using Object = std::vector<std::pair<std::string, Any>>;
  using Storage = std::variant<Undefined, std::nullptr_t, bool, double, BigInt, std::string, Array, Object, Bytes>;

  Any() = default;
  Any(std::nullptr_t) : v_(nullptr) {}                       // NOLINT
  Any(bool b) : v_(b) {}                                     // NOLINT
  Any(double d) : v_(d) {}                                   // NOLINT
  Any(int i) : v_(static_cast<double>(i)) {}                 // NOLINT
  Any(int64_t i) : v_(static_cast<double>(i)) {}             // NOLINT
  Any(BigInt b) : v_(b) {}                                   // NOLINT
  Any(std::string s) : v_(std::move(s)) {}                   // NOLINT
  Any(std::string_view s) : v_(std::string(s)) {}            // NOLINT
  Any(const char* s) : v_(std::string(s)) {}                 // NOLINT
  Any(Array a) : v_(std::move(a)) {}                         // NOLINT
  Any(Object o) : v_(std::move(o)) {}                        // NOLINT
  Any(Bytes b) : v_(std::move(b)) {}                         // NOLINT

  bool IsUndefined() const { return std::holds_alternative<Undefined>(v_); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsNumber() const { return std::holds_alternative<double>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsArray() const { return std::holds_alternative<Array>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }
  bool IsBinary() const { return std::holds_alternative<Bytes>(v_); }

  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  const Bytes& AsBinary() const { return std::get<Bytes>(v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Any& o) const { return v_ == o.v_; }

  // lib0 "writeAny" / "readAny". Nesting deeper than kMaxDepth is refused.
  static constexpr int kMaxDepth = 256;
  void Encode(lib0::Encoder& e) const;
  static Any Decode(lib0::Decoder& d, int depth = 0);
  // Reads past one value, checking it like Decode, without building it.
  static void Skip(lib0::Decoder& d, int depth = 0);

  // JSON text as JavaScript's JSON.stringify writes it (undefined inside an
  // object is left out, binary becomes an object of its bytes); for tests and
  // for the legacy JSON contents.
  std::string ToJson() const;
  // Parses JSON text (the legacy JSON content kind); "undefined" reads as
  // undefined. Throws lib0::DecodeError on bad input.
  static Any FromJson(std::string_view text);

  // Strings made of invalid UTF-8 are repaired (U+FFFD) so that no peer refuses
  // what this one writes.
  Any Sanitized() const;

 private:
  Storage v_;
};

}  // namespace kivora::crdt
