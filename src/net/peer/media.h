// Internal to net/peer: the pieces that let our own Opus and VP8 pass through
// the WebRTC stack unchanged, and the hook that reads the congestion
// controller's estimate. Includes the stack's headers: only net/peer's own
// sources include this file, and they are compiled without NDEBUG.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/frame_transformer_interface.h"
#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/transport/network_control.h"
#include "api/video/recordable_encoded_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "base/bytes.h"
#include "media/base/video_broadcaster.h"
#include "pc/video_track_source.h"

namespace kivora::peer::media {

// The congestion controller's latest target rate; 0 until the stack has made
// the controller (which happens once the transport is up).
struct Estimate {
  std::atomic<int64_t> target_bps{0};
};
std::unique_ptr<webrtc::NetworkControllerFactoryInterface> NewEstimatingGoogCc(std::shared_ptr<Estimate> out);

// Opus packets waiting for the pass-through encoder. Bounded: packets written
// while the stream is not sending yet must not pile up as delay.
class OpusQueue {
 public:
  void Push(ByteView pkt);
  bool Pop(Bytes& out);
  void Clear();

 private:
  static constexpr size_t kMax = 3;
  std::mutex mu_;
  std::deque<Bytes> q_;
};

// Advertises Opus 48 kHz/2 ("minptime=10;useinbandfec=1") and makes encoders
// that emit the queued packets instead of encoding the (silent) input.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> NewPassAudioEncoderFactory(std::shared_ptr<OpusQueue> q);

// The local audio track's source: feeds 10 ms of silence per half packet so that
// the stack's send pipeline asks the encoder for the next packet.
class SilenceSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  static constexpr int kRate = 48000;
  static constexpr size_t kChunk = kRate / 100;
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;
  // Two chunks: one 20 ms packet.
  void Feed20ms();

 private:
  std::mutex mu_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  int16_t zeros_[kChunk] = {};
};

// A "frame" that carries one VP8 frame already encoded by us.
class PassFrame : public webrtc::VideoFrameBuffer {
 public:
  PassFrame(Bytes data, bool key, uint64_t seq, int track, int width, int height)
      : data_(std::move(data)), key_(key), seq_(seq), track_(track), w_(width), h_(height) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  // Only reached if the stack wants pixels, which the pass-through encoder never does.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const Bytes& data() const { return data_; }
  bool key() const { return key_; }
  uint64_t seq() const { return seq_; }
  int track() const { return track_; }

 private:
  Bytes data_;
  bool key_;
  uint64_t seq_;
  int track_;
  int w_, h_;
};

// The source of one local video track; WriteVideo pushes PassFrames into it.
class PassVideoSource : public webrtc::VideoTrackSource {
 public:
  PassVideoSource() : webrtc::VideoTrackSource(/*remote=*/false) {}
  void Push(const webrtc::VideoFrame& f) { bc_.OnFrame(f); }

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &bc_; }

 private:
  rtc::VideoBroadcaster bc_;
};

// Video encoders that forward PassFrames. `on_key_request` gets the track index
// when the stack asks for a keyframe (PLI/FIR from the far side, or frames the
// stack dropped before sending) and the frame at hand is not one.
std::unique_ptr<webrtc::VideoEncoderFactory> NewPassVideoEncoderFactory(std::function<void(int track)> on_key_request);
// VP8 decoders that decode nothing: received frames are taken, still encoded,
// from the receive stream's encoded sink.
std::unique_ptr<webrtc::VideoDecoderFactory> NewNullVideoDecoderFactory();

// Receives the encoded frames of one remote video track.
class EncodedSink : public rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame> {
 public:
  using Fn = std::function<void(ByteView frame, bool key)>;
  explicit EncodedSink(Fn fn) : fn_(std::move(fn)) {}
  void OnFrame(const webrtc::RecordableEncodedFrame& f) override;

 private:
  Fn fn_;
};

// Takes received Opus packets (payload and RTP sequence number) before the
// stack's decoder; they are not decoded here, our voice engine does that.
class AudioTap : public webrtc::FrameTransformerInterface {
 public:
  using Fn = std::function<void(ByteView payload, uint16_t seq)>;
  explicit AudioTap(Fn fn) : fn_(std::move(fn)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;

 private:
  Fn fn_;
};

// Width and height from a VP8 keyframe header; nothing for an inter frame or a
// malformed one.
bool VP8KeyframeSize(ByteView frame, int& width, int& height);
inline bool VP8IsKeyframe(ByteView frame) { return !frame.empty() && (frame[0] & 1) == 0; }

}  // namespace kivora::peer::media
