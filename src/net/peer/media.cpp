/*
 * Lets the WebRTC stack carry Opus and VP8 that were encoded elsewhere, unchanged. A wrapper
 * around Google congestion control copies each new target rate into a shared Estimate. For sending
 * audio, SilenceSource feeds silence so that the stack keeps calling PassAudioEncoder, which pops
 * ready Opus packets from an OpusQueue instead of encoding. For receiving audio, AudioTap takes
 * payloads before the stack decodes them. For video, PassFrame buffers carry VP8 bytes through the
 * stack, and PassVideoEncoder forwards them and asks for keyframes. The decoders do nothing, and
 * EncodedSink hands over the received encoded frames.
 */
#include "net/peer/media.h"

#include <algorithm>

#include "api/audio_codecs/audio_encoder.h"
#include "api/transport/goog_cc_factory.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/codecs/interface/common_constants.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "absl/strings/match.h"
#include "rtc_base/time_utils.h"

namespace kivora::peer::media {

// ---- congestion control -------------------------------------------------

namespace {

// Forwards everything to Google congestion control and keeps its target rate.
class EstimatingController : public webrtc::NetworkControllerInterface {
 public:
  EstimatingController(std::unique_ptr<webrtc::NetworkControllerInterface> inner, std::shared_ptr<Estimate> out)
      : inner_(std::move(inner)), out_(std::move(out)) {}

// Each override passes the message to the wrapped GCC controller and returns its update after Note
// has looked at it.
#define KIVORA_FORWARD(Method, Arg)                                \
  webrtc::NetworkControlUpdate Method(Arg msg) override {          \
    return Note(inner_->Method(msg));                              \
  }
  KIVORA_FORWARD(OnNetworkAvailability, webrtc::NetworkAvailability)
  KIVORA_FORWARD(OnNetworkRouteChange, webrtc::NetworkRouteChange)
  KIVORA_FORWARD(OnProcessInterval, webrtc::ProcessInterval)
  KIVORA_FORWARD(OnRemoteBitrateReport, webrtc::RemoteBitrateReport)
  KIVORA_FORWARD(OnRoundTripTimeUpdate, webrtc::RoundTripTimeUpdate)
  KIVORA_FORWARD(OnSentPacket, webrtc::SentPacket)
  KIVORA_FORWARD(OnReceivedPacket, webrtc::ReceivedPacket)
  KIVORA_FORWARD(OnStreamsConfig, webrtc::StreamsConfig)
  KIVORA_FORWARD(OnTargetRateConstraints, webrtc::TargetRateConstraints)
  KIVORA_FORWARD(OnTransportLossReport, webrtc::TransportLossReport)
  KIVORA_FORWARD(OnTransportPacketsFeedback, webrtc::TransportPacketsFeedback)
  KIVORA_FORWARD(OnNetworkStateEstimate, webrtc::NetworkStateEstimate)
#undef KIVORA_FORWARD

 private:
  webrtc::NetworkControlUpdate Note(webrtc::NetworkControlUpdate u) {
    // Only updates that carry a target rate change the stored value, so readers see the latest
    // rate GCC announced.
    if (u.target_rate) out_->target_bps.store(u.target_rate->target_rate.bps(), std::memory_order_relaxed);
    return u;
  }
  std::unique_ptr<webrtc::NetworkControllerInterface> inner_;
  std::shared_ptr<Estimate> out_;
};

class EstimatingFactory : public webrtc::NetworkControllerFactoryInterface {
 public:
  explicit EstimatingFactory(std::shared_ptr<Estimate> out) : out_(std::move(out)) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override {
    // Every controller this factory makes writes into the same Estimate, so the most recent update
    // wins.
    return std::make_unique<EstimatingController>(inner_.Create(config), out_);
  }
  // The interval comes from the GCC factory, so the stack's periodic OnProcessInterval calls keep
  // the cadence GCC expects.
  webrtc::TimeDelta GetProcessInterval() const override { return inner_.GetProcessInterval(); }

 private:
  webrtc::GoogCcNetworkControllerFactory inner_;
  std::shared_ptr<Estimate> out_;
};

}  // namespace

std::unique_ptr<webrtc::NetworkControllerFactoryInterface> NewEstimatingGoogCc(std::shared_ptr<Estimate> out) {
  return std::make_unique<EstimatingFactory>(std::move(out));
}

// ---- audio --------------------------------------------------------------

void OpusQueue::Push(ByteView pkt) {
  std::lock_guard lk(mu_);
  // With kMax 3 and one 20 ms packet per pop, the backlog is at most 60 ms. When the queue is
  // full, the oldest packet is discarded first.
  if (q_.size() >= kMax) q_.pop_front();
  q_.emplace_back(pkt.begin(), pkt.end());
}

bool OpusQueue::Pop(Bytes& out) {
  std::lock_guard lk(mu_);
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

void OpusQueue::Clear() {
  std::lock_guard lk(mu_);
  q_.clear();
}

namespace {

const webrtc::SdpAudioFormat& OpusFormat() {
  // The SDP names two channels, as Opus's RTP format always does, while the encoder itself reports
  // one.
  static const webrtc::SdpAudioFormat f("opus", 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}});
  return f;
}

// Emits one queued packet per 20 ms of input; the input itself is silence and
// is ignored.
class PassAudioEncoder : public webrtc::AudioEncoder {
 public:
  PassAudioEncoder(int payload_type, std::shared_ptr<OpusQueue> q) : pt_(payload_type), q_(std::move(q)) {}
  int SampleRateHz() const override { return 48000; }
  size_t NumChannels() const override { return 1; }
  int RtpTimestampRateHz() const override { return 48000; }
  // Two 10 ms frames make one packet, which is why EncodeImpl counts chunks before emitting.
  size_t Num10MsFramesInNextPacket() const override { return 2; }
  size_t Max10MsFramesInAPacket() const override { return 2; }
  int GetTargetBitrate() const override { return 32000; }
  void Reset() override { chunks_ = 0; }
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
    return std::make_pair(webrtc::TimeDelta::Millis(20), webrtc::TimeDelta::Millis(20));
  }

 protected:
  // The stack calls this once per 10 ms chunk. The first call only records the timestamp; the
  // second pops a packet and stamps it with that first timestamp. For example, calls at 960 and
  // 1440 send one packet stamped 960.
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, rtc::ArrayView<const int16_t>, rtc::Buffer* encoded) override {
    if (chunks_ == 0) first_ts_ = rtp_timestamp;
    if (++chunks_ < 2) return EncodedInfo();
    chunks_ = 0;
    EncodedInfo info;
    // An empty queue or an empty packet gives an EncodedInfo with zero bytes, so nothing is sent
    // for that 20 ms. pkt_ is reused between calls.
    if (!q_->Pop(pkt_) || pkt_.empty()) return info;
    encoded->AppendData(pkt_.data(), pkt_.size());
    info.encoded_bytes = pkt_.size();
    info.encoded_timestamp = first_ts_;
    info.payload_type = pt_;
    info.speech = true;
    return info;
  }

 private:
  int pt_;
  std::shared_ptr<OpusQueue> q_;
  int chunks_ = 0;
  uint32_t first_ts_ = 0;
  Bytes pkt_;
};

class PassAudioEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  explicit PassAudioEncoderFactory(std::shared_ptr<OpusQueue> q) : q_(std::move(q)) {}
  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override { return {{OpusFormat(), Info()}}; }
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override {
    if (absl::EqualsIgnoreCase(format.name, "opus")) return Info();
    return absl::nullopt;
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(int payload_type, const webrtc::SdpAudioFormat& format,
                                                         absl::optional<webrtc::AudioCodecPairId>) override {
    if (!absl::EqualsIgnoreCase(format.name, "opus")) return nullptr;
    return std::make_unique<PassAudioEncoder>(payload_type, q_);
  }

 private:
  static webrtc::AudioCodecInfo Info() {
    // The codec info declares 48 kHz mono, a default of 32 kb/s and a range of 6 to 510 kb/s.
    // Comfort noise and network adaptation are off, because the queued packets are fixed before
    // they arrive here.
    webrtc::AudioCodecInfo info(48000, 1, 32000, 6000, 510000);
    info.allow_comfort_noise = false;
    info.supports_network_adaption = false;
    return info;
  }
  std::shared_ptr<OpusQueue> q_;
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioEncoderFactory> NewPassAudioEncoderFactory(std::shared_ptr<OpusQueue> q) {
  return rtc::make_ref_counted<PassAudioEncoderFactory>(std::move(q));
}

void SilenceSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lk(mu_);
  sinks_.push_back(sink);
}

void SilenceSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lk(mu_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void SilenceSource::Feed20ms() {
  // Under the lock: the stack wants one caller at a time, and a sink must not
  // be removed while it is being fed.
  std::lock_guard lk(mu_);
  // Each pass gives every sink kChunk (480) zero samples, 16-bit mono. The two passes are the two
  // 10 ms chunks that PassAudioEncoder gathers into one packet.
  for (int i = 0; i < 2; ++i) {
    for (auto* s : sinks_) s->OnData(zeros_, 16, kRate, 1, kChunk, absl::nullopt);
  }
}

void AudioTap::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  // Attached to audio receivers only, so every frame is an audio frame. The
  // frame is not handed back: the stack's own decoder and playout stay idle.
  auto* audio = static_cast<webrtc::TransformableAudioFrameInterface*>(frame.get());
  auto data = audio->GetData();
  // Frames with no payload are dropped without calling fn_.
  if (data.empty()) return;
  fn_(ByteView(data.data(), data.size()), audio->GetHeader().sequenceNumber);
}

// ---- video --------------------------------------------------------------

rtc::scoped_refptr<webrtc::I420BufferInterface> PassFrame::ToI420() {
  // A black I420 buffer of the frame's size is returned, since the buffer holds no pixels.
  auto b = webrtc::I420Buffer::Create(w_, h_);
  webrtc::I420Buffer::SetBlack(b.get());
  return b;
}

bool VP8KeyframeSize(ByteView f, int& width, int& height) {
  // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
  if (f.size() < 10 || (f[0] & 1) != 0) return false;
  if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return false;
  // Little-endian, with the top two scale bits masked off. For bytes 80 02 e0 01, width is 0x0280
  // = 640 and height is 0x01e0 = 480.
  width = (f[6] | (f[7] << 8)) & 0x3fff;
  height = (f[8] | (f[9] << 8)) & 0x3fff;
  return width > 0 && height > 0;
}

namespace {

class PassVideoEncoder : public webrtc::VideoEncoder {
 public:
  explicit PassVideoEncoder(std::function<void(int)> on_key) : on_key_(std::move(on_key)) {}

  // Frames arrive already encoded, so there is nothing to configure and rate settings are ignored.
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* cb) override {
    cb_ = cb;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    // Once cb_ is cleared, Encode returns without sending until a callback is registered again.
    cb_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    auto buf = frame.video_frame_buffer();
    // Black frames from a disabled track are the only other kind: nothing to send.
    if (!cb_ || buf->type() != webrtc::VideoFrameBuffer::Type::kNative) return WEBRTC_VIDEO_CODEC_OK;
    // Any native buffer reaching this encoder is taken to be a PassFrame.
    auto* pf = static_cast<PassFrame*>(buf.get());
    if (have_last_ && pf->seq() == last_seq_) return WEBRTC_VIDEO_CODEC_OK;  // a repeat of the last frame
    // Only the first requested frame type is checked, since there is one stream with no simulcast.
    bool wanted_key = types && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kVideoFrameKey;
    // Frames the stack dropped before us (congestion, queueing) break the
    // reference chain of every later inter frame: hold them until a keyframe.
    if (have_last_ && pf->seq() != last_seq_ + 1 && !pf->key()) broken_ = true;
    have_last_ = true;
    last_seq_ = pf->seq();
    if (pf->key()) broken_ = false;
    if (!pf->key() && (wanted_key || broken_)) {
      int64_t now = rtc::TimeMillis();
      // An explicit request from the stack calls on_key_ at once. A broken chain alone asks at
      // most once per 250 ms, so a long gap does not flood the track with requests.
      if (wanted_key || now - last_ask_ms_ >= 250) {
        last_ask_ms_ = now;
        on_key_(pf->track());
      }
    }
    // While the chain is broken, every delta frame is withheld.
    if (broken_) return WEBRTC_VIDEO_CODEC_OK;

    webrtc::EncodedImage img;
    // The frame's bytes are copied into the stack's buffer, along with timestamps taken from the
    // VideoFrame that carried them.
    img.SetEncodedData(webrtc::EncodedImageBuffer::Create(pf->data().data(), pf->data().size()));
    img._encodedWidth = pf->width();
    img._encodedHeight = pf->height();
    img.SetTimestamp(frame.timestamp());
    img.capture_time_ms_ = frame.render_time_ms();
    img.ntp_time_ms_ = frame.ntp_time_ms();
    img._frameType = pf->key() ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    img.rotation_ = webrtc::kVideoRotation_0;

    // Describes a single-layer VP8 stream: no temporal or key index, every frame a reference, and
    // each frame a whole picture.
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecVP8;
    info.codecSpecific.VP8.nonReference = false;
    info.codecSpecific.VP8.temporalIdx = webrtc::kNoTemporalIdx;
    info.codecSpecific.VP8.layerSync = false;
    info.codecSpecific.VP8.keyIdx = webrtc::kNoKeyIdx;
    info.codecSpecific.VP8.useExplicitDependencies = false;
    info.end_of_picture = true;
    auto r = cb_->OnEncodedImage(img, &info);
    return r.error == webrtc::EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    // Native handles let PassFrame reach Encode without conversion to I420. Scaling is off so the
    // stack does not ask for a smaller resolution.
    info.supports_native_handle = true;
    info.has_trusted_rate_controller = true;  // no frame dropper on top of our own rate control
    info.is_hardware_accelerated = false;
    info.scaling_settings = ScalingSettings::kOff;
    info.implementation_name = "kivora-pass";
    info.supports_simulcast = false;
    return info;
  }

 private:
  std::function<void(int)> on_key_;
  webrtc::EncodedImageCallback* cb_ = nullptr;
  bool have_last_ = false;
  uint64_t last_seq_ = 0;
  bool broken_ = false;
  // Starts far in the past so that the first ask for a broken chain passes the 250 ms check.
  int64_t last_ask_ms_ = -1000000;
};

class PassVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit PassVideoEncoderFactory(std::function<void(int)> on_key) : on_key_(std::move(on_key)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {webrtc::SdpVideoFormat("VP8")}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    // Only VP8 is made; any other format gets a null encoder.
    if (!absl::EqualsIgnoreCase(format.name, "VP8")) return nullptr;
    return std::make_unique<PassVideoEncoder>(on_key_);
  }

 private:
  std::function<void(int)> on_key_;
};

// Accepts every frame and returns success without output. No decode callback is kept, so nothing
// is ever rendered.
class NullVideoDecoder : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings&) override { return true; }
  int32_t Decode(const webrtc::EncodedImage&, bool, int64_t) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
};

class NullVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {webrtc::SdpVideoFormat("VP8")}; }
  // A null decoder is returned for whatever format is asked.
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<NullVideoDecoder>();
  }
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> NewPassVideoEncoderFactory(std::function<void(int)> on_key_request) {
  return std::make_unique<PassVideoEncoderFactory>(std::move(on_key_request));
}

std::unique_ptr<webrtc::VideoDecoderFactory> NewNullVideoDecoderFactory() {
  return std::make_unique<NullVideoDecoderFactory>();
}

void EncodedSink::OnFrame(const webrtc::RecordableEncodedFrame& f) {
  auto buf = f.encoded_buffer();
  // Frames with no buffer or an empty one are skipped; the others reach fn_ with their bytes and
  // keyframe flag.
  if (!buf || buf->size() == 0) return;
  fn_(ByteView(buf->data(), buf->size()), f.is_key_frame());
}

}  // namespace kivora::peer::media
