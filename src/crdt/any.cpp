/*
 * Converts Any values to and from the lib0 binary form and JSON text. Encode writes a tag byte and
 * then the payload, recursing into arrays and objects. Decode reads the same tags back and Skip
 * walks them without building values; both refuse nesting beyond kMaxDepth. ToJson and FromJson go
 * through nlohmann::json, and Sanitized repairs strings before they are written.
 */
#include "crdt/any.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kivora::crdt {

void Any::Encode(lib0::Encoder& e) const {
  struct V {
    lib0::Encoder& e;
    void operator()(const Undefined&) { e.Byte(127); }
    void operator()(std::nullptr_t) { e.Byte(126); }
    void operator()(bool b) { e.Byte(b ? 120 : 121); }
    void operator()(double d) {
      // Whole numbers within the 32-bit signed range go as variable-length integers, e.g. 5.0 is
      // tag 125 then 5; the extra flag carries -0.0, which would otherwise read back as 0.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 2147483647.0) {
        e.Byte(125);
        e.VarInt(static_cast<int64_t>(d), std::signbit(d) && d == 0);
      } else if (std::isnan(d) ? false : static_cast<double>(static_cast<float>(d)) == d) {
        e.Byte(124);
        e.Float32(static_cast<float>(d));
      } else {
        e.Byte(123);
        e.Float64(d);
      }
    }
    void operator()(const BigInt& b) {
      e.Byte(122);
      e.BigInt64(b.v);
    }
    void operator()(const std::string& s) {
      e.Byte(119);
      e.VarString(s);
    }
    void operator()(const Object& o) {
      e.Byte(118);
      e.VarUint(o.size());
      for (const auto& [k, v] : o) {
        e.VarString(k);
        v.Encode(e);
      }
    }
    void operator()(const Array& a) {
      e.Byte(117);
      e.VarUint(a.size());
      for (const auto& v : a) v.Encode(e);
    }
    void operator()(const Bytes& b) {
      e.Byte(116);
      e.VarBytes(b);
    }
  };
  std::visit(V{e}, v_);
}

Any Any::Decode(lib0::Decoder& d, int depth) {
  // depth counts enclosing arrays and objects; each nested value is read with depth + 1.
  if (depth > kMaxDepth) throw lib0::DecodeError("value nested too deeply");
  uint8_t t = d.Byte();
  switch (t) {
    case 127: return Any();
    case 126: return Any(nullptr);
    case 125: {
      bool nz = false;
      int64_t v = d.VarInt(&nz);
      // The flag restores the negative zero written by Encode.
      return Any(nz ? -0.0 : static_cast<double>(v));
    }
    case 124: return Any(static_cast<double>(d.Float32()));
    case 123: return Any(d.Float64());
    case 122: return Any(BigInt{d.BigInt64()});
    case 121: return Any(false);
    case 120: return Any(true);
    case 119: return Any(std::string(d.VarString()));
    case 118: {
      uint64_t n = d.Count();
      Object o;
      o.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        std::string k(d.VarString());
        Any v = Decode(d, depth + 1);
        // A JavaScript object keeps one value per key: the last one wins.
        bool replaced = false;
        // The replaced value keeps the position of the first occurrence of its key, e.g. keys a,
        // b, a give a then b, with a's second value.
        for (auto& [ek, ev] : o) {
          if (ek == k) {
            ev = std::move(v);
            replaced = true;
            break;
          }
        }
        if (!replaced) o.emplace_back(std::move(k), std::move(v));
      }
      return Any(std::move(o));
    }
    case 117: {
      uint64_t n = d.Count();
      Array a;
      a.reserve(n);
      for (uint64_t i = 0; i < n; ++i) a.push_back(Decode(d, depth + 1));
      return Any(std::move(a));
    }
    case 116: {
      // The bytes are copied out of the view, so the result does not refer to the decoder's
      // buffer.
      std::string_view b = d.VarBytesView();
      return Any(Bytes(b.begin(), b.end()));
    }
    default: throw lib0::DecodeError("unknown value type");
  }
}

// Reads exactly what Decode would, so the decoder ends at the same position.
void Any::Skip(lib0::Decoder& d, int depth) {
  if (depth > kMaxDepth) throw lib0::DecodeError("value nested too deeply");
  uint8_t t = d.Byte();
  switch (t) {
    case 127:
    case 126:
    case 121:
    case 120: return;
    case 125: d.VarInt(); return;
    case 124: d.Float32(); return;
    case 123: d.Float64(); return;
    case 122: d.BigInt64(); return;
    case 119: d.VarString(); return;
    case 118: {
      uint64_t n = d.Count();
      for (uint64_t i = 0; i < n; ++i) {
        d.VarString();
        Skip(d, depth + 1);
      }
      return;
    }
    case 117: {
      uint64_t n = d.Count();
      for (uint64_t i = 0; i < n; ++i) Skip(d, depth + 1);
      return;
    }
    case 116: d.VarBytesView(); return;
    default: throw lib0::DecodeError("unknown value type");
  }
}

namespace {

nlohmann::json ToNl(const Any& a) {
  struct V {
    nlohmann::json operator()(const Any::Undefined&) { return nullptr; }
    nlohmann::json operator()(std::nullptr_t) { return nullptr; }
    nlohmann::json operator()(bool b) { return b; }
    nlohmann::json operator()(double d) {
      // NaN and infinities become null, as JSON.stringify writes them.
      if (!std::isfinite(d)) return nullptr;
      // Whole numbers below 2^53 in size are emitted as integers so they print without a fraction,
      // e.g. 3.0 as 3 and -0.0 as 0.
      if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
      return d;
    }
    nlohmann::json operator()(const Any::BigInt& b) { return b.v; }
    nlohmann::json operator()(const std::string& s) { return s; }
    nlohmann::json operator()(const Any::Object& o) {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : o) {
        // Undefined members are left out; undefined array elements reach the Undefined case and
        // become null.
        if (!v.IsUndefined()) j[k] = ToNl(v);
      }
      return j;
    }
    nlohmann::json operator()(const Any::Array& a) {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& v : a) j.push_back(ToNl(v));
      return j;
    }
    nlohmann::json operator()(const Bytes& b) {
      nlohmann::json j = nlohmann::json::object();
      // Each byte becomes a member named by its index, e.g. bytes {1,2} give {"0":1,"1":2}.
      for (size_t i = 0; i < b.size(); ++i) j[std::to_string(i)] = b[i];
      return j;
    }
  };
  return std::visit(V{}, a.storage());
}

Any FromNl(const nlohmann::json& j, int depth) {
  if (depth > Any::kMaxDepth) throw lib0::DecodeError("value nested too deeply");
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Any(nullptr);
    case nlohmann::json::value_t::boolean: return Any(j.get<bool>());
    // Every JSON number becomes a double, so integers beyond 2^53 lose precision.
    case nlohmann::json::value_t::number_integer: return Any(static_cast<double>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return Any(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return Any(j.get<double>());
    case nlohmann::json::value_t::string: return Any(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Any::Array a;
      for (const auto& v : j) a.push_back(FromNl(v, depth + 1));
      return Any(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Any::Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), FromNl(it.value(), depth + 1));
      return Any(std::move(o));
    }
    // Any other json kind reads as undefined.
    default: return Any();
  }
}

}  // namespace

std::string Any::ToJson() const {
  if (IsUndefined()) return "undefined";
  return ToNl(*this).dump();
}

Any Any::FromJson(std::string_view text) {
  // Only the exact text "undefined" maps to undefined; surrounding spaces make it a parse error.
  if (text == "undefined") return Any();
  try {
    return FromNl(nlohmann::json::parse(text), 0);
  } catch (const nlohmann::json::exception&) {
    // Depth errors from FromNl are already DecodeError and pass through unchanged.
    throw lib0::DecodeError("invalid JSON content");
  }
}

Any Any::Sanitized() const {
  // Strings, array elements, object keys and object values are repaired recursively; every other
  // kind, binary included, is returned as it is.
  if (const auto* s = std::get_if<std::string>(&v_)) return Any(lib0::SanitizeUtf8(*s));
  if (const auto* a = std::get_if<Array>(&v_)) {
    Array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(v.Sanitized());
    return Any(std::move(out));
  }
  if (const auto* o = std::get_if<Object>(&v_)) {
    Object out;
    out.reserve(o->size());
    for (const auto& [k, v] : *o) out.emplace_back(lib0::SanitizeUtf8(k), v.Sanitized());
    return Any(std::move(out));
  }
  return *this;
}

}  // namespace kivora::crdt
