// One side of the peer tests: a real Peer driven by text commands, reporting
// what it sees as text events. The same code runs in the test process and in
// the far-side process (peer_agent), so both directions are exercised alike.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opus/opus.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "base/bytes.h"
#include "base/task.h"
#include "net/peer/peer.h"

namespace kivora::peertest {

uint64_t Fnv(ByteView b);
std::string Hex(uint64_t v);
// Deterministic bytes for a seed, so both sides can check contents by hash.
Bytes Pattern(uint64_t seed, size_t n);
std::vector<std::string> Split(const std::string& line);

// Real VP8 frames of a moving test picture.
class Vp8Encoder {
 public:
  Vp8Encoder(int w, int h);
  ~Vp8Encoder();
  Bytes Encode(bool force_key);

 private:
  vpx_codec_ctx_t ctx_{};
  vpx_image_t img_{};
  int w_, h_;
  int n_ = 0;
};

class Vp8Decoder {
 public:
  Vp8Decoder();
  ~Vp8Decoder();
  bool Decode(ByteView frame);  // true when libvpx decodes it to a picture

 private:
  vpx_codec_ctx_t ctx_{};
};

// 20 ms Opus packets of a tone.
class OpusEncoder {
 public:
  OpusEncoder();
  ~OpusEncoder();
  Bytes Encode();

 private:
  ::OpusEncoder* enc_ = nullptr;
  int n_ = 0;
};

class Endpoint {
 public:
  using Emit = std::function<void(const std::string&)>;
  explicit Endpoint(Emit emit);
  ~Endpoint();

  // Builds the Peer (loopback only) and installs the reporting handlers.
  Error Start(bool offerer);
  peer::Peer& P() { return *peer_; }
  // Runs one command line; long ones (file, media) run in a task and report
  // when done.
  void Command(const std::string& line);
  // Closes and destroys the Peer; reports how long it took.
  void Shutdown();

 private:
  void Install();
  void Media(int frames);
  // `batch` chunks per call (the frame-list form of SendFile when above 1).
  void File(size_t total, size_t chunk, uint64_t seed, size_t batch);

  Emit emit_;
  std::unique_ptr<peer::Peer> peer_;
  std::mutex mu_;  // decoders, file totals, keyframe wishes
  std::map<std::string, std::unique_ptr<Vp8Decoder>> dec_;
  std::map<std::string, bool> want_key_;
  uint64_t file_bytes_ = 0;
  uint64_t file_hash_ = 1469598103934665603ULL;
  CancelSource stop_;
  TaskGroup tasks_;
};

// Event lines from one side, with waiting.
class EventLog {
 public:
  void Add(const std::string& line);
  std::vector<std::string> Lines();
  // Waits until a line starts with `prefix`; true when one did.
  bool WaitFor(const std::string& prefix, int timeout_ms);
  // Waits until `pred` holds over all lines.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred, int timeout_ms);
  std::vector<std::vector<std::string>> Find(const std::string& kind);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kivora::peertest
