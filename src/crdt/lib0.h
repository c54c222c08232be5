// The lib0 binary primitives that the Yjs update format is built from:
// variable-length integers, length-prefixed strings and byte arrays, and
// big-endian floats. The decoder checks every length against the bytes that
// remain, so a hostile length never makes it read or allocate past its input.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kivora::crdt::lib0 {

// JavaScript numbers carry integers exactly up to 2^53 - 1; lib0 refuses more.
inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

// Raised by the decoder on malformed input; caught at the library's boundary.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Encoder {
 public:
  void Byte(uint8_t b) { buf_.push_back(b); }
  void VarUint(uint64_t n) {
    if (n < 0x80) {
      buf_.push_back(static_cast<uint8_t>(n));
      return;
    }
    while (n > 0x7f) {
      buf_.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    buf_.push_back(static_cast<uint8_t>(n));
  }
  // Sign in bit 6 of the first byte, six value bits there, seven in the rest.
  void VarInt(int64_t n, bool negative_zero = false);
  void Raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
  }
  void VarString(std::string_view s) {
    VarUint(s.size());
    Raw(s.data(), s.size());
  }
  // UTF-16 text written as UTF-8; lone surrogates become U+FFFD like a
  // browser's TextEncoder.
  void VarString16(std::u16string_view s);
  void VarBytes(ByteView b) {
    VarUint(b.size());
    Raw(b.data(), b.size());
  }
  void Float32(float f);
  void Float64(double d);
  void BigInt64(int64_t v);

  size_t size() const { return buf_.size(); }
  Bytes& bytes() { return buf_; }
  Bytes Take() { return std::move(buf_); }
  void Reserve(size_t n) { buf_.reserve(n); }

 private:
  Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(ByteView data) : p_(data.data()), end_(data.data() + data.size()) {}

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  bool Done() const { return p_ == end_; }

  uint8_t Byte() {
    if (p_ == end_) throw DecodeError("unexpected end of input");
    return *p_++;
  }
  uint64_t VarUint() {
    uint64_t num = 0;
    unsigned shift = 0;
    while (p_ != end_) {
      uint8_t r = *p_++;
      num |= static_cast<uint64_t>(r & 0x7f) << shift;
      if (r < 0x80) {
        if (num > kMaxSafeInteger) throw DecodeError("integer out of range");
        return num;
      }
      shift += 7;
      if (shift > 53) throw DecodeError("integer out of range");
    }
    throw DecodeError("unexpected end of input");
  }
  // A count of things that each take at least one more byte of input.
  uint64_t Count() {
    uint64_t n = VarUint();
    if (n > Remaining()) throw DecodeError("count larger than the input");
    return n;
  }
  // Returns the value and whether it was a negative zero.
  int64_t VarInt(bool* negative_zero = nullptr);
  std::string_view VarBytesView() {
    uint64_t n = VarUint();
    if (n > Remaining()) throw DecodeError("length larger than the input");
    std::string_view v(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return v;
  }
  // A string that must be valid UTF-8, as a strict TextDecoder requires.
  std::string_view VarString();
  float Float32();
  double Float64();
  int64_t BigInt64();

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Strict UTF-8 validation (no overlongs, no surrogates, at most U+10FFFF).
bool ValidUtf8(std::string_view s);
// Replaces invalid sequences with U+FFFD; valid input is returned unchanged.
std::string SanitizeUtf8(std::string_view s);
// Conversions between UTF-8 and the UTF-16 units that JavaScript strings and
// Yjs text positions count in. The input of Utf8To16 must be valid UTF-8.
std::u16string Utf8To16(std::string_view s);
std::string Utf16To8(std::u16string_view s);
// Number of UTF-16 units of valid UTF-8 text.
size_t Utf16Length(std::string_view s);

}  // namespace kivora::crdt::lib0
