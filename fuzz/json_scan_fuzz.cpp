// The one-pass JSON scanner against nlohmann's parser: the same verdict on
// every text, the same members, strings and integers. Valid JSON never holds a
// raw NUL byte, so a text with one that nlohmann accepts has bytes after the
// value that nlohmann did not read; the scanner refuses those, and a leading
// byte-order mark.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "base/json_scan.h"

using namespace kivora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  bool bom = s.substr(0, 3) == "\xEF\xBB\xBF";
  bool nul = s.find('\0') != std::string_view::npos;
  bool valid = JsonValid(s);
  if (valid != (!bom && !nul && nlohmann::json::accept(s))) __builtin_trap();

  std::map<std::string, std::string, std::less<>> last;  // key -> raw value, the last one
  bool object = ScanJsonObject(s, [&](std::string_view k, std::string_view raw) { last[std::string(k)] = raw; });
  if (object != (valid && nlohmann::json::parse(s).is_object())) __builtin_trap();
  if (!object) return 0;
  auto tree = nlohmann::json::parse(s);
  if (tree.size() != last.size()) __builtin_trap();
  for (const auto& [k, raw] : last) {
    auto it = tree.find(k);
    if (it == tree.end() || *it != nlohmann::json::parse(raw)) __builtin_trap();
    std::string str, want_str;
    int64_t n = 0, want_n = 0;
    Bytes b, want_b;
    if (ReadRawString(raw, str) != ReadString(tree, k, want_str) || str != want_str) __builtin_trap();
    if (ReadRawInt(raw, n) != ReadInt(tree, k, want_n) || n != want_n) __builtin_trap();
    if (ReadRawBase64(raw, b) != ReadBase64(tree, k, want_b) || b != want_b) __builtin_trap();
  }
  return 0;
}
