// The CRDT benchmark workloads, shared in spirit with bench/yjs_bench.js: the
// same keys and the same ~300-byte JSON strings that board objects are stored as.
#pragma once

#include <string>

namespace kivora::bench {

inline constexpr int kObjects = 20000;      // objects on a full page
inline constexpr int kBaseObjects = 1000;   // objects before the single-key updates
inline constexpr int kKeyUpdates = 10000;   // single-key updates applied one by one
inline constexpr int kDiffUpdates = 1000;   // updates a peer misses before a diff

inline std::string ObjectKey(int i) { return "obj-" + std::to_string(i); }

// A board entry as the engine writes it: page, layer and the object's JSON.
inline std::string ObjectJson(int i, int rev) {
  std::string pts;
  for (int k = 0; k < 45; ++k) {
    if (k) pts += ',';
    pts += std::to_string((i * 7 + k * 13 + rev) % 1000);
  }
  return "{\"p\":\"p0\",\"l\":\"educator\",\"o\":{\"ID\":\"" + ObjectKey(i) +
         "\",\"Kind\":\"stroke\",\"Owner\":\"host\",\"Color\":\"#1e88e5\",\"Width\":3,\"Rev\":" + std::to_string(rev) +
         ",\"Points\":[" + pts + "]}}";
}

// Which object the j-th single-key update rewrites.
inline int UpdatedObject(int j) { return static_cast<int>((static_cast<long long>(j) * 7919) % kBaseObjects); }

}  // namespace kivora::bench
