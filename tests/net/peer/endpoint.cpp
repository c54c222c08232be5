/*
 * Helpers, codec wrappers, the command-driven Endpoint and the EventLog for the peer tests.
 * Command splits a text line and either calls the Peer directly or starts File or Media on tasks_.
 * The handlers set up by Install turn everything the Peer delivers into event lines passed to
 * emit_. mu_ guards the decoders, the running file hash and the keyframe wishes, which handler
 * threads and the Media task share. Command does nothing until Start has built the Peer, and
 * teardown cancels stop_ before it waits for tasks and destroys the Peer.
 */
#include "net/peer/endpoint.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

namespace kivora::peertest {

using Clock = std::chrono::steady_clock;

// FNV-1a over 64 bits: each byte is XORed in, then the state is multiplied by the prime. An empty
// input returns the starting value unchanged.
uint64_t Fnv(ByteView b) {
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Always 16 lowercase digits, zero-padded; the 17th byte holds the terminator.
std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The +1 means seed 0 starts from state 1 and not 0, since a xorshift state of 0 would give only
// zero bytes. Each output byte is bits 24 to 31 of the state after three shifts.
Bytes Pattern(uint64_t seed, size_t n) {
  Bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Splits on whitespace, so a ctl or aware payload can't contain spaces. An empty line gives an
// empty vector.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

// ---- codecs ----

Vp8Encoder::Vp8Encoder(int w, int h) : w_(w), h_(h) {
  // The timebase is milliseconds and lag is zero, so each Encode call returns its own frame at
  // once. With automatic keyframes off, only frame 0 and forced frames are keys.
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_timebase = {1, 1000};
  cfg.rc_target_bitrate = 300;
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;
  cfg.kf_mode = VPX_KF_DISABLED;  // keyframes only when asked
  vpx_codec_enc_init(&ctx_, vpx_codec_vp8_cx(), &cfg, 0);
  vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, 16);
  // I420 chroma planes are half size in each dimension, which matches the w_/2 and h_/2 loops in
  // Encode.
  vpx_img_alloc(&img_, VPX_IMG_FMT_I420, w, h, 16);
}

Vp8Encoder::~Vp8Encoder() {
  vpx_img_free(&img_);
  vpx_codec_destroy(&ctx_);
}

// Luma wraps modulo 256; for example, with n_ = 2, pixel (1,1) gets 1+1+6 = 8. Chroma planes are
// flat at 128+p*n_.
Bytes Vp8Encoder::Encode(bool force_key) {
  // A diagonal gradient that moves with the frame number.
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) img_.planes[0][y * img_.stride[0] + x] = static_cast<uint8_t>(x + y + 3 * n_);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < h_ / 2; ++y)
      for (int x = 0; x < w_ / 2; ++x) img_.planes[p][y * img_.stride[p] + x] = static_cast<uint8_t>(128 + p * n_);
  // The pts is n_*40 ms with duration 40, which is 25 frames/s. The first frame is always a key.
  vpx_codec_encode(&ctx_, &img_, n_ * 40, 40, force_key || n_ == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  ++n_;
  Bytes out;
  vpx_codec_iter_t it = nullptr;
  // Only frame packets are concatenated; other packet kinds are skipped.
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_, &it)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    auto* d = static_cast<const uint8_t*>(pkt->data.frame.buf);
    out.insert(out.end(), d, d + pkt->data.frame.sz);
  }
  return out;
}

Vp8Decoder::Vp8Decoder() { vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0); }
Vp8Decoder::~Vp8Decoder() { vpx_codec_destroy(&ctx_); }

bool Vp8Decoder::Decode(ByteView f) {
  if (vpx_codec_decode(&ctx_, f.data(), static_cast<unsigned>(f.size()), nullptr, 0) != VPX_CODEC_OK) return false;
  vpx_codec_iter_t it = nullptr;
  return vpx_codec_get_frame(&ctx_, &it) != nullptr;
}

OpusEncoder::OpusEncoder() {
  int err = 0;
  enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
}
OpusEncoder::~OpusEncoder() { opus_encoder_destroy(enc_); }

// 960 samples at 48 kHz make 20 ms. n_ carries the phase across calls, so the 440 Hz tone has no
// jumps between packets.
Bytes OpusEncoder::Encode() {
  int16_t pcm[960];
  for (int i = 0; i < 960; ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin((n_ * 960 + i) * 2 * M_PI * 440 / 48000));
  ++n_;
  Bytes out(1500);
  int len = opus_encode(enc_, pcm, 960, out.data(), static_cast<opus_int32>(out.size()));
  // A negative opus_encode result, which is an error, leaves an empty packet.
  out.resize(len > 0 ? len : 0);
  return out;
}

// ---- endpoint ----

Endpoint::Endpoint(Emit emit) : emit_(std::move(emit)) {}

// Cancelling first stops the File and Media loops. The tasks use peer_, so they must end before it
// is destroyed.
Endpoint::~Endpoint() {
  stop_.Cancel();
  tasks_.Wait();
  peer_.reset();
}

// On a certificate or Peer::New failure that error is returned and peer_ stays unset. An empty
// Error means success.
Error Endpoint::Start(bool offerer) {
  auto cert = peer::NewCertificate();
  if (!cert) return cert.error();
  peer::Options o;
  o.certificate = *cert;
  o.offerer = offerer;
  o.loopback_only = true;
  auto p = peer::Peer::New(std::move(o));
  if (!p) return p.error();
  peer_ = std::move(*p);
  Install();
  return Error();
}

void Endpoint::Install() {
  auto& p = *peer_;
  p.SetOnOpen([this](std::string_view label) { emit_("open " + std::string(label)); });
  p.SetOnState([this](peer::State s) { emit_("state " + std::string(peer::StateName(s))); });
  p.SetOnCtl([this](ByteView b) { emit_("ctl " + std::string(AsChars(b))); });
  p.SetOnAware([this](ByteView b) { emit_("aware " + std::string(AsChars(b))); });
  p.SetOnBoard([this](ByteView b) { emit_("board " + std::to_string(b.size()) + " " + Hex(Fnv(b))); });
  // The hash continues across chunks, so after the whole stream the line shows the same value as
  // Fnv over all its bytes. The line is emitted after the lock is released.
  p.SetOnFile([this](ByteView b) {
    std::string line;
    {
      std::lock_guard lk(mu_);
      for (uint8_t c : b) file_hash_ = (file_hash_ ^ c) * 1099511628211ULL;
      file_bytes_ += b.size();
      line = "file " + std::to_string(file_bytes_) + " " + Hex(file_hash_);
    }
    emit_(line);
  });
  p.SetOnAudio([this](ByteView b, uint16_t seq) {
    emit_("audio " + std::to_string(seq) + " " + Hex(Fnv(b)));
  });
  // Each track gets its own decoder on its first frame and keeps it, so inter frames decode
  // against earlier ones.
  p.SetOnVideo([this](std::string_view track, ByteView frame, bool key) {
    bool ok;
    {
      std::lock_guard lk(mu_);
      auto& d = dec_[std::string(track)];
      if (!d) d = std::make_unique<Vp8Decoder>();
      ok = d->Decode(frame);
    }
    emit_("video " + std::string(track) + " " + (key ? "1" : "0") + " " + Hex(Fnv(frame)) + " " + (ok ? "ok" : "bad"));
  });
  // The wish stays set until Media's next frame on that track reads and clears it.
  p.SetOnKeyframeRequest([this](std::string_view track) {
    {
      std::lock_guard lk(mu_);
      want_key_[std::string(track)] = true;
    }
    emit_("keyreq " + std::string(track));
  });
}

void Endpoint::Command(const std::string& line) {
  auto t = Split(line);
  // Commands are ignored when the line is empty or no Peer exists. A wrong argument count falls
  // through all branches and does nothing.
  if (t.empty() || !peer_) return;
  auto& p = *peer_;
  auto report = [&](const std::string& what, const Error& e) {
    std::string name = !e                           ? "ok"
                       : e.Is(peer::kErrNotOpen)    ? "notopen"
                       : e.Is(peer::kErrTooLarge)   ? "toolarge"
                       : e.Is(peer::kErrQueueFull)  ? "queuefull"
                       : e.Is(peer::kErrClosed)     ? "closed"
                                                    : "other";
    emit_("result " + what + " " + name);
  };
  if (t[0] == "ctl" && t.size() == 2) {
    report("ctl", p.SendCtl(t[1]));
  } else if (t[0] == "aware" && t.size() == 2) {
    report("aware", p.SendAware(t[1]));
  } else if (t[0] == "board" && t.size() == 3) {
    // The form is "board <size> <seed>": size comes first and seed second.
    report("board", p.SendBoard(Pattern(std::stoull(t[2]), std::stoull(t[1]))));
  } else if (t[0] == "file" && (t.size() == 4 || t.size() == 5)) {
    size_t total = std::stoull(t[1]), chunk = std::stoull(t[2]);
    uint64_t seed = std::stoull(t[3]);
    size_t batch = t.size() == 5 ? std::stoull(t[4]) : 1;
    // Arguments are captured by value because the task outlives this call.
    tasks_.Go([this, total, chunk, seed, batch] { File(total, chunk, seed, batch); });
  } else if (t[0] == "media" && t.size() == 2) {
    int frames = std::stoi(t[1]);
    tasks_.Go([this, frames] { Media(frames); });
  } else if (t[0] == "reqkey" && t.size() == 2) {
    p.RequestKeyframe(t[1]);
  } else if (t[0] == "estimate") {
    emit_("estimate " + std::to_string(p.SendEstimate()));
  } else if (t[0] == "flush") {
    emit_(std::string("flush ") + (p.FlushCtl(std::chrono::milliseconds(2000)) ? "1" : "0"));
  } else if (t[0] == "route") {
    auto pair = p.SelectedPair();
    emit_("route " + (pair ? pair->local + " " + pair->remote : std::string("none")));
  } else if (t[0] == "close") {
    Shutdown();
  }
}

// The first number is the time Close took; the second also includes waiting for tasks, for example
// "closed 12 40".
void Endpoint::Shutdown() {
  stop_.Cancel();
  auto t0 = Clock::now();
  if (peer_) peer_->Close();
  auto t1 = Clock::now();
  tasks_.Wait();
  peer_.reset();
  auto ms = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  emit_("closed " + ms(t1 - t0) + " " + ms(Clock::now() - t0));
}

void Endpoint::File(size_t total, size_t chunk, uint64_t seed, size_t batch) {
  Bytes data = Pattern(seed, total);
  auto t0 = Clock::now();
  Error err;
  std::vector<Bytes> frames;
  // Cancellation is checked before each chunk.
  for (size_t off = 0; off < total && !stop_.Token().Cancelled(); off += chunk) {
    size_t n = std::min(chunk, total - off);
    if (batch <= 1) {
      err = peer_->SendFile(ByteView(data).subspan(off, n));
    } else {
      // Chunks are copied into frames and sent when batch of them are gathered or the last chunk
      // is reached. For example, total 10, chunk 4, batch 2 sends {4,4} at off 4 and then {2} at
      // off 8.
      frames.emplace_back(data.begin() + static_cast<ptrdiff_t>(off), data.begin() + static_cast<ptrdiff_t>(off + n));
      if (frames.size() < batch && off + n < total) continue;
      err = peer_->SendFile(frames);
      frames.clear();
    }
    if (err) break;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // The hash is of the whole pattern even if the loop stopped early; err is the last send's
  // result.
  emit_("filesent " + std::to_string(total) + " " + Hex(Fnv(data)) + " " + std::to_string(ms) + " " +
        (err ? "err" : "ok"));
}

void Endpoint::Media(int frames) {
  // Video at 25 frames/s on every track, audio every 20 ms; "ekran" starts
  // with an inter frame, as a sender does after losing its first keyframe.
  std::map<std::string, std::unique_ptr<Vp8Encoder>> enc;
  // One encoder per track keeps each track's own frame count and keyframe state.
  for (auto track : peer::kVideoTracks) enc[std::string(track)] = std::make_unique<Vp8Encoder>(160, 120);
  OpusEncoder opus;
  auto tok = stop_.Token();
  auto next = Clock::now();
  for (int tick = 0; tick < frames * 2 && !tok.Cancelled(); ++tick) {
    Bytes pkt = opus.Encode();
    // asent is emitted only when WriteAudio returns no error.
    if (!peer_->WriteAudio(pkt)) emit_("asent " + Hex(Fnv(pkt)));
    if (tick % 2 == 0) {
      for (auto track : peer::kVideoTracks) {
        std::string id(track);
        bool force;
        {
          std::lock_guard lk(mu_);
          force = want_key_[id];
          want_key_[id] = false;
        }
        // The ekran frame at tick 0 is still encoded, using up that encoder's first keyframe, so
        // its first frame actually sent is an inter frame.
        Bytes f = enc[id]->Encode(force);
        if (id == "ekran" && tick == 0) continue;
        // In the VP8 frame tag, bit 0 is clear for keyframes.
        bool key = !f.empty() && (f[0] & 1) == 0;
        if (!peer_->WriteVideo(id, f, std::chrono::milliseconds(40)))
          emit_("vsent " + id + " " + (key ? "1" : "0") + " " + Hex(Fnv(f)));
      }
    }
    // Advancing an absolute deadline keeps the 20 ms pace from drifting. WaitFor returns early
    // once stop_ is cancelled.
    next += std::chrono::milliseconds(20);
    tok.WaitFor(next - Clock::now());
  }
  emit_("mediadone");
}

// ---- event log ----

void EventLog::Add(const std::string& line) {
  {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }
  // Waiters are woken after the lock is released, and each re-checks its predicate under mu_.
  cv_.notify_all();
}

// Returns a copy, so callers can iterate without holding mu_.
std::vector<std::string> EventLog::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

// pred runs with mu_ held, so it must not call Lines or Find. The result is false when the timeout
// passes with pred still false.
bool EventLog::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred, int timeout_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(lines_); });
}

bool EventLog::WaitFor(const std::string& prefix, int timeout_ms) {
  return WaitUntil(
      [&](const std::vector<std::string>& ls) {
        for (const auto& l : ls)
          if (l.rfind(prefix, 0) == 0) return true;
        return false;
      },
      timeout_ms);
}

// Lines whose first token equals kind, already tokenised, in arrival order.
std::vector<std::vector<std::string>> EventLog::Find(const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  for (const auto& l : Lines()) {
    auto t = Split(l);
    if (!t.empty() && t[0] == kind) out.push_back(t);
  }
  return out;
}

}  // namespace kivora::peertest
