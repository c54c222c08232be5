#include "net/peer/peer.h"

#include <net/if.h>

#include <array>
#include <map>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/bitrate_settings.h"
#include "api/field_trials_view.h"
#include "system_wrappers/include/clock.h"
#include "base/task.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_device/include/audio_device.h"
#include "net/peer/fragment.h"
#include "net/peer/media.h"
#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/network.h"
#include "rtc_base/rtc_certificate_generator.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/ssl_fingerprint.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace kivora::peer {

struct Certificate::Impl {
  rtc::scoped_refptr<rtc::RTCCertificate> cert;
};

namespace {

constexpr size_t kMaxMessage = 256 * 1024;  // the stack's and browsers' SCTP message limit
// The stack closes a channel whose queue would grow beyond 16 MiB; stay below.
constexpr uint64_t kQueueCap = 15 * 1024 * 1024;
constexpr auto kFileWait = std::chrono::seconds(20);
constexpr size_t kPerTrip = 16;  // messages per blocking call into the signaling thread
constexpr auto kStepLimit = std::chrono::seconds(10);  // one create/set step of the stack

const std::array<std::string_view, 4> kLabels = {kControl, kBoard, kAware, kFile};
enum { kCtlIdx = 0, kBoardIdx = 1, kAwareIdx = 2, kFileIdx = 3 };

int LabelIndex(std::string_view label) {
  for (size_t i = 0; i < kLabels.size(); ++i)
    if (kLabels[i] == label) return static_cast<int>(i);
  return -1;
}

int VideoIndex(std::string_view id) {
  for (size_t i = 0; i < std::size(kVideoTracks); ++i)
    if (kVideoTracks[i] == id) return static_cast<int>(i);
  return -1;
}

// Handler calls running on this thread; lets Close be called from a handler.
thread_local int tl_handler_depth = 0;

// A Peer destroyed on one of its own stack threads is torn down here instead:
// a thread cannot stop itself.
TaskGroup& Reaper() {
  static TaskGroup g;
  return g;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    rtc::LogMessage::LogTimestamps(false);
    rtc::InitializeSSL();
  });
}

// The loopback-only mode keeps remote candidates on this machine too.
std::string KeepLoopbackCandidates(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate:", 0) == 0) {
      std::istringstream f(line);
      std::string tok, addr;
      for (int i = 0; i < 5 && f >> tok; ++i) addr = tok;
      if (addr.rfind("127.", 0) != 0 && addr != "::1") continue;
    }
    out += line;
    out += '\n';
  }
  return out;
}

// The far side names its tracks in the msid lines of its description; the
// stack gives remote tracks IDs of its own, so the name is looked up by mid.
std::map<std::string, std::string> TrackIDsByMid(const std::string& sdp) {
  std::map<std::string, std::string> out;
  std::istringstream in(sdp);
  std::string line, mid, track;
  auto flush = [&] {
    if (!mid.empty() && !track.empty()) out[mid] = track;
    mid.clear();
    track.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      flush();
    } else if (line.rfind("a=mid:", 0) == 0) {
      mid = line.substr(6);
    } else if (line.rfind("a=msid:", 0) == 0) {
      auto sp = line.find(' ');
      if (sp != std::string::npos) track = line.substr(sp + 1);
    }
  }
  flush();
  return out;
}

// Settings the stack reads as field trials:
// - it uses an injected congestion controller factory (ours, which wraps
//   Google congestion control to read its estimate) only behind a trial;
// - the default UDP receive buffer overflows during bulk transfers on a busy
//   machine, and every lost SCTP packet stalls all channels for a
//   retransmission timeout: ask for 2 MiB (the kernel caps it at rmem_max);
// - every UDP packet sent, SCTP included, is reported to the transport
//   controller; on its own task queue that is a task and a thread wake-up per
//   packet, which cost more than half the CPU of a file transfer. On the
//   worker thread, which is also our network thread, the report runs inline.
class Trials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view key) const override {
    if (key == "WebRTC-Bwe-InjectedCongestionController") return "Enabled";
    if (key == "WebRTC-SetSocketReceiveBuffer") return "Enabled-2097152";
    if (key == "WebRTC-SendPacketsOnWorkerThread") return "Enabled";
    return "";
  }
};

// The SCTP association's receive window: the far side keeps at most this much
// unacknowledged data in flight towards us. The packaged stack (built with its
// debug checks on) walks all of its in-flight data for every chunk sent and
// every acknowledgement, so on a short path, where nothing else limits the
// flight, the default 5 MiB made a bulk transfer spend most of its CPU there
// (on loopback the sender's CPU per 50 MiB: 5 MiB about 2.6 s, 1 MiB 1.4 s,
// 512 KiB 1.15 s, this 1 s). The price is a ceiling of one window
// per round trip: about 26 Mbit/s at 100 ms, 52 Mbit/s at 50 ms. It must stay
// above the largest message (256 KiB), which is reassembled inside it: a
// message that does not fit ends the association.
constexpr size_t kSctpReceiveWindow = 320 * 1024;

class SctpSocketFactory : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions o = options;
    o.max_receiver_window_buffer_size = kSctpReceiveWindow;
    return dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(packet_observer), o);
  }
};

// The stack's own SCTP transport, with our socket options.
class SctpFactory : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit SctpFactory(rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal* channel) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, channel, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<SctpSocketFactory>());
  }

 private:
  rtc::Thread* const network_;
};

template <typename T>
class Waiter {
 public:
  void Set(T v) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      v_ = std::move(v);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::optional<T> Wait(std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return done_; })) return std::nullopt;
    return std::move(v_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  T v_{};
};

struct CreateResult {
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc;
  std::string err;
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override { w.Set(CreateResult{std::unique_ptr<webrtc::SessionDescriptionInterface>(d), {}}); }
  void OnFailure(webrtc::RTCError e) override { w.Set(CreateResult{nullptr, std::string(e.message())}); }
  Waiter<CreateResult> w;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { w.Set(e.ok() ? "" : std::string(e.message()) + " "); }
  Waiter<std::string> w;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { w.Set(e.ok() ? "" : std::string(e.message()) + " "); }
  Waiter<std::string> w;
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override { w.Set(r); }
  Waiter<rtc::scoped_refptr<const webrtc::RTCStatsReport>> w;
};

State MapState(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return State::kNew;
    case S::kConnecting: return State::kConnecting;
    case S::kConnected: return State::kConnected;
    case S::kDisconnected: return State::kDisconnected;
    case S::kFailed: return State::kFailed;
    case S::kClosed: return State::kClosed;
  }
  return State::kNew;
}

}  // namespace

bool IsVideoTrack(std::string_view id) { return VideoIndex(id) >= 0; }

std::string_view StateName(State s) {
  switch (s) {
    case State::kNew: return "new";
    case State::kConnecting: return "connecting";
    case State::kConnected: return "connected";
    case State::kDisconnected: return "disconnected";
    case State::kFailed: return "failed";
    case State::kClosed: return "closed";
  }
  return "?";
}

std::string Certificate::Fingerprint() const {
  if (!impl_ || !impl_->cert) return "";
  auto fp = rtc::SSLFingerprint::CreateFromCertificate(*impl_->cert);
  return fp ? fp->GetRfc4572Fingerprint() : "";
}

Result<Certificate> NewCertificate() {
  InitOnce();
  auto cert = rtc::RTCCertificateGenerator::GenerateCertificate(rtc::KeyParams::ECDSA(rtc::EC_NIST_P256), absl::nullopt);
  if (!cert) return Error::New("peer: sertifika üretilemedi");
  auto impl = std::make_shared<Certificate::Impl>();
  impl->cert = cert;
  return Certificate(std::move(impl));
}

struct Peer::Impl : public webrtc::PeerConnectionObserver {
  // ---- one data channel ----
  struct Channel;
  class ChannelObserver : public webrtc::DataChannelObserver {
   public:
    ChannelObserver(Impl* impl, Channel* ch) : impl_(impl), ch_(ch) {}
    void OnStateChange() override { impl_->OnChannelState(*ch_); }
    void OnMessage(const webrtc::DataBuffer& b) override { impl_->OnChannelMessage(*ch_, b); }
    void OnBufferedAmountChange(uint64_t) override { impl_->OnChannelBuffered(*ch_); }

   private:
    Impl* impl_;
    Channel* ch_;
  };
  struct Channel {
    int idx = 0;
    // Set and cleared on the signaling thread; read elsewhere under mu.
    rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
    std::unique_ptr<ChannelObserver> obs;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t buffered = 0;
    bool open = false;
    std::mutex send_mu;  // one board message's fragments at a time
    Reassembler reasm;   // signaling thread only
  };

  struct Handlers {
    BytesHandler ctl, board, aware, file;
    LabelHandler open;
    AudioHandler audio;
    VideoHandler video;
    TrackHandler keyreq;
    StateHandler state;
  };

  struct VideoOut {
    std::mutex mu;
    rtc::scoped_refptr<media::PassVideoSource> src;
    uint64_t seq = 0;
    int64_t last_us = 0;
    int width = 640, height = 480;
  };

  struct VideoIn {
    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> src;
    std::unique_ptr<media::EncodedSink> sink;
    int64_t last_request_ms = -1;
    bool synced = false;  // decode queue only
  };

  Options opts;
  // The network thread is the stack's worker thread too (see Trials).
  std::unique_ptr<rtc::Thread> network, signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::shared_ptr<media::Estimate> estimate = std::make_shared<media::Estimate>();
  std::shared_ptr<media::OpusQueue> opus = std::make_shared<media::OpusQueue>();
  rtc::scoped_refptr<media::SilenceSource> audio_src;
  std::mutex audio_mu;
  std::array<VideoOut, 5> video_out;
  std::array<Channel, 4> ch;
  // Bytes waiting in the control channel's own queue. Bulk senders ("file",
  // large board states) hold back while control waits, or a control message
  // could sit behind megabytes of bulk data for seconds.
  std::atomic<uint64_t> ctl_queued{0};

  std::mutex media_mu;  // video_in, remote_tracks
  std::array<VideoIn, 5> video_in;
  std::map<std::string, std::string> remote_tracks;  // mid -> the far side's track ID
  rtc::scoped_refptr<media::AudioTap> tap;

  std::mutex hmu;
  Handlers h;

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int active = 0;
  bool closed = false;

  std::mutex gather_mu;
  std::condition_variable gather_cv;
  bool gathered = false;

  std::atomic<State> state{State::kNew};

  Impl() {
    for (size_t i = 0; i < ch.size(); ++i) ch[i].idx = static_cast<int>(i);
  }

  ~Impl() override { Teardown(); }

  // The stack refuses a blocking call into the thread that makes it.
  template <typename F>
  auto OnSignaling(F&& f) {
    if (signaling->IsCurrent()) return f();
    return signaling->BlockingCall(std::forward<F>(f));
  }

  bool OnStackThread() const {
    return (signaling && signaling->IsCurrent()) || (network && network->IsCurrent());
  }

  // ---- handler dispatch ----
  template <typename Fn, typename... Args>
  void Call(Fn Handlers::*field, Args&&... args) {
    Fn fn;
    {
      std::lock_guard lk(hmu);
      fn = h.*field;
    }
    if (!fn) return;
    {
      std::lock_guard lk(gate_mu);
      if (closed) return;
      ++active;
    }
    ++tl_handler_depth;
    fn(std::forward<Args>(args)...);
    --tl_handler_depth;
    {
      std::lock_guard lk(gate_mu);
      --active;
    }
    gate_cv.notify_all();
  }

  // ---- building ----
  Error Build() {
    InitOnce();
    network = rtc::Thread::CreateWithSocketServer();
    signaling = rtc::Thread::Create();
    network->SetName("kv-net", nullptr);
    signaling->SetName("kv-sig", nullptr);
    if (!network->Start() || !signaling->Start()) return Error::New("peer: iş parçacıkları başlatılamadı");

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network.get();
    deps.worker_thread = network.get();
    deps.signaling_thread = signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    deps.trials = std::make_unique<Trials>();
    deps.sctp_factory = std::make_unique<SctpFactory>(network.get());
    deps.network_controller_factory = media::NewEstimatingGoogCc(estimate);
    if (opts.loopback_only) {
      auto nm = std::make_unique<rtc::BasicNetworkManager>(network->socketserver());
      std::vector<std::string> ignore;
      if (auto* names = if_nameindex()) {
        for (auto* n = names; n->if_index != 0 && n->if_name; ++n)
          if (std::string_view(n->if_name) != "lo") ignore.emplace_back(n->if_name);
        if_freenameindex(names);
      }
      nm->set_network_ignore_list(ignore);
      deps.network_manager = std::move(nm);
    }

    cricket::MediaEngineDependencies m;
    m.task_queue_factory = deps.task_queue_factory.get();
    m.adm = network->BlockingCall([&] {
      return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, deps.task_queue_factory.get());
    });
    m.audio_encoder_factory = media::NewPassAudioEncoderFactory(opus);
    m.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>();
    m.video_encoder_factory = media::NewPassVideoEncoderFactory([this](int track) {
      Call(&Handlers::keyreq, std::string_view(kVideoTracks[track]));
    });
    m.video_decoder_factory = media::NewNullVideoDecoderFactory();
    m.trials = deps.trials.get();
    deps.media_engine = cricket::CreateMediaEngine(std::move(m));
    factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory) return Error::New("peer: WebRTC fabrikası kurulamadı");
    if (opts.loopback_only) {
      webrtc::PeerConnectionFactoryInterface::Options fo;
      fo.network_ignore_mask = 0;
      factory->SetOptions(fo);
    }

    webrtc::PeerConnectionInterface::RTCConfiguration cfg;
    cfg.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : opts.ice_servers) {
      webrtc::PeerConnectionInterface::IceServer is;
      is.urls = s.urls;
      is.username = s.username;
      is.password = s.credential;
      cfg.servers.push_back(is);
    }
    if (!opts.certificate.impl() || !opts.certificate.impl()->cert) return Error::New("peer: sertifika yok");
    cfg.certificates.push_back(opts.certificate.impl()->cert);
    cfg.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    cfg.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    cfg.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;

    webrtc::PeerConnectionDependencies pdeps(this);
    auto created = factory->CreatePeerConnectionOrError(cfg, std::move(pdeps));
    if (!created.ok()) return Error::New(std::string("peer: bağlantı kurulamadı: ") + created.error().message());
    pc = created.MoveValue();

    webrtc::BitrateSettings br;
    br.min_bitrate_bps = 150000;
    br.start_bitrate_bps = 4000000;
    br.max_bitrate_bps = 20000000;
    pc->SetBitrate(br);

    if (Error e = AddMedia(); e) return e;
    if (opts.offerer) {
      for (auto label : kLabels) {
        webrtc::DataChannelInit init;
        init.ordered = label != kAware;
        if (label == kAware) init.maxRetransmits = 0;
        auto dc = pc->CreateDataChannelOrError(std::string(label), &init);
        if (!dc.ok()) return Error::New(std::string("peer: kanal açılamadı: ") + dc.error().message());
        auto v = dc.MoveValue();
        OnSignaling([&] { Bind(v); });
      }
    }
    return Error();
  }

  Error AddMedia() {
    const std::vector<std::string> streams = {std::string(kStreamID)};
    audio_src = rtc::make_ref_counted<media::SilenceSource>();
    auto at = factory->CreateAudioTrack(std::string(kAudioTrack), audio_src.get());
    auto added = pc->AddTrack(at, streams);
    if (!added.ok()) return Error::New(std::string("peer: ses izi eklenemedi: ") + added.error().message());
    tap = rtc::make_ref_counted<media::AudioTap>([this](ByteView payload, uint16_t seq) {
      Call(&Handlers::audio, payload, seq);
    });
    for (size_t i = 0; i < std::size(kVideoTracks); ++i) {
      // Video sources belong to the signaling thread.
      auto src = OnSignaling([] { return rtc::make_ref_counted<media::PassVideoSource>(); });
      video_out[i].src = src;
      auto vt = factory->CreateVideoTrack(std::string(kVideoTracks[i]), src.get());
      auto sender = pc->AddTrack(vt, streams);
      if (!sender.ok()) return Error::New(std::string("peer: video izi eklenemedi: ") + sender.error().message());
      // Frames are already encoded: the stack must neither scale nor drop for adaptation.
      auto params = sender.value()->GetParameters();
      params.degradation_preference = webrtc::DegradationPreference::DISABLED;
      sender.value()->SetParameters(params);
    }
    return Error();
  }

  // Signaling thread.
  void Bind(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
    int idx = LabelIndex(dc->label());
    if (idx < 0 || ch[idx].dc) {
      dc->Close();
      return;
    }
    Channel& c = ch[idx];
    c.obs = std::make_unique<ChannelObserver>(this, &c);
    {
      std::lock_guard lk(c.mu);
      c.dc = dc;
    }
    dc->RegisterObserver(c.obs.get());
    OnChannelState(c);  // it may have opened before the observer was in place
  }

  // ---- PeerConnectionObserver (signaling thread) ----
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    if (opts.offerer) {  // only the offerer makes channels
      dc->Close();
      return;
    }
    Bind(dc);
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    {
      std::lock_guard lk(gather_mu);
      gathered = true;
    }
    gather_cv.notify_all();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    state = MapState(s);
    Call(&Handlers::state, MapState(s));
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) override {
    auto receiver = t->receiver();
    auto track = receiver->track();
    if (!track) return;
    if (track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
      receiver->SetDepacketizerToDecoderFrameTransformer(tap);
      return;
    }
    std::string id;
    {
      std::lock_guard lk(media_mu);
      auto mid = t->mid();
      auto it = mid ? remote_tracks.find(*mid) : remote_tracks.end();
      if (it != remote_tracks.end()) id = it->second;
    }
    int idx = VideoIndex(id);
    if (idx < 0) return;  // unknown tracks reach the null decoder and end there
    auto src = rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>(
        static_cast<webrtc::VideoTrackInterface*>(track.get())->GetSource());
    auto sink = std::make_unique<media::EncodedSink>([this, idx](ByteView frame, bool key) { OnRemoteFrame(idx, frame, key); });
    // The stack is called without media_mu: adding a sink waits on the decode
    // queue, which may be waiting for media_mu in RequestKeyframe.
    media::EncodedSink* added = sink.get();
    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> old_src;
    std::unique_ptr<media::EncodedSink> old_sink;
    {
      std::lock_guard lk(media_mu);
      VideoIn& in = video_in[idx];
      old_src = std::move(in.src);
      old_sink = std::move(in.sink);
      in.src = src;
      in.sink = std::move(sink);
    }
    if (old_src && old_sink) old_src->RemoveEncodedSink(old_sink.get());
    src->AddEncodedSink(added);
  }

  // Decode queue of the track's receive stream.
  void OnRemoteFrame(int idx, ByteView frame, bool key) {
    VideoIn& in = video_in[idx];
    if (!in.synced && !key) {
      RequestKeyframe(idx);
      return;
    }
    in.synced = true;
    Call(&Handlers::video, std::string_view(kVideoTracks[idx]), frame, key);
  }

  void RequestKeyframe(int idx) {
    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> src;
    {
      std::lock_guard lk(media_mu);
      VideoIn& in = video_in[idx];
      int64_t now = rtc::TimeMillis();
      if (!in.src) return;
      if (in.last_request_ms >= 0 && now - in.last_request_ms < kKeyframeInterval.count()) return;
      in.last_request_ms = now;
      src = in.src;
    }
    src->GenerateKeyFrame();
  }

  // ---- channel events (signaling thread) ----
  void OnChannelState(Channel& c) {
    auto st = c.dc->state();
    bool opened = false;
    {
      std::lock_guard lk(c.mu);
      if (st == webrtc::DataChannelInterface::kOpen && !c.open) {
        c.open = opened = true;
      } else if (st == webrtc::DataChannelInterface::kClosing || st == webrtc::DataChannelInterface::kClosed) {
        c.open = false;
      }
      c.buffered = c.dc->buffered_amount();
    }
    Buffered(c);
    if (opened) Call(&Handlers::open, kLabels[c.idx]);
  }

  void OnChannelBuffered(Channel& c) {
    {
      std::lock_guard lk(c.mu);
      c.buffered = c.dc->buffered_amount();
    }
    Buffered(c);
  }

  // Wakes the senders waiting on `c`, and on a change of the control queue the
  // bulk senders too (under their locks, so no wake-up is lost).
  void Buffered(Channel& c) {
    if (c.idx == kCtlIdx) {
      {
        std::lock_guard lk(c.mu);
        ctl_queued = c.buffered;
      }
      for (int i : {kBoardIdx, kFileIdx}) {
        { std::lock_guard lk(ch[i].mu); }
        ch[i].cv.notify_all();
      }
    }
    c.cv.notify_all();
  }

  void OnChannelMessage(Channel& c, const webrtc::DataBuffer& b) {
    // A message can come before the channel's state event; a handler that
    // answers at once must find the channel open.
    bool known;
    {
      std::lock_guard lk(c.mu);
      known = c.open;
    }
    if (!known) OnChannelState(c);
    ByteView data(b.data.cdata(), b.data.size());
    switch (c.idx) {
      case kCtlIdx: Call(&Handlers::ctl, data); break;
      case kAwareIdx: Call(&Handlers::aware, data); break;
      case kFileIdx: Call(&Handlers::file, data); break;
      case kBoardIdx:
        if (auto msg = c.reasm.Push(data)) Call(&Handlers::board, ByteView(*msg));
        break;
    }
  }

  // ---- sending ----
  Error Send(int idx, ByteView data, bool binary, bool window) {
    return SendAll(idx, 1, [&](size_t) { return data; }, binary, window);
  }

  // Sends messages 0..n (`at(i)` gives one) in order. Each trip onto the
  // signaling thread sends as many as the window allows, up to kPerTrip, so a
  // bulk sender does not pay a thread hop per message and a control message
  // from another thread waits for one short trip at most.
  template <typename At>
  Error SendAll(int idx, size_t n, At at, bool binary, bool window) {
    Channel& c = ch[idx];
    for (size_t i = 0; i < n; ++i)
      if (at(i).size() > kMaxMessage) return kErrTooLarge;
    size_t next = 0;
    while (next < n) {
      {
        std::unique_lock lk(c.mu);
        if (!c.dc || !c.open) return kErrNotOpen;
        auto room = [&] { return c.buffered <= kFileWindow && ctl_queued.load() == 0; };
        if (window && !room()) {
          // On a stack thread waiting would stop the very events we wait for.
          if (OnStackThread()) return kErrNotOpen;
          // Woken by the stack's buffered-amount events, not by polling.
          c.cv.wait_for(lk, kFileWait, [&] { return !c.open || room(); });
          if (!c.open || !room()) return kErrNotOpen;
        }
      }
      Error err;
      OnSignaling([&] {
        auto dc = c.dc;
        if (!dc || dc->state() != webrtc::DataChannelInterface::kOpen) {
          err = kErrNotOpen;
          return;
        }
        // At least one message per trip: the window was open a moment ago.
        for (size_t sent = 0; next < n && sent < kPerTrip; ++sent) {
          if (sent > 0 && window && (dc->buffered_amount() > kFileWindow || ctl_queued.load() != 0)) break;
          ByteView data = at(next);
          if (dc->buffered_amount() + data.size() > kQueueCap) {
            err = kErrQueueFull;
            break;
          }
          if (!dc->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary))) {
            err = kErrNotOpen;
            break;
          }
          ++next;
        }
        {
          std::lock_guard lk(c.mu);
          c.buffered = dc->buffered_amount();
        }
        if (c.idx == kCtlIdx) Buffered(c);
      });
      if (err) return err;
    }
    return Error();
  }

  bool Closed() {
    std::lock_guard lk(gate_mu);
    return closed;
  }

  // ---- descriptions ----
  Result<SDP> CreateAndGather(bool offer) {
    auto obs = rtc::make_ref_counted<CreateObserver>();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions o;
    if (offer) {
      pc->CreateOffer(obs.get(), o);
    } else {
      pc->CreateAnswer(obs.get(), o);
    }
    auto created = obs->w.Wait(kStepLimit);
    if (!created) return Error::New("peer: oturum tanımı üretilemedi: zaman aşımı");
    if (!created->desc) return Error::New("peer: oturum tanımı üretilemedi: " + created->err);
    {
      std::lock_guard lk(gather_mu);
      gathered = false;
    }
    auto set = rtc::make_ref_counted<SetLocalObserver>();
    pc->SetLocalDescription(std::move(created->desc), set);
    auto r = set->w.Wait(kStepLimit);
    if (!r) return Error::New("peer: yerel tanım ayarlanamadı: zaman aşımı");
    if (!r->empty()) return Error::New("peer: yerel tanım ayarlanamadı: " + *r);
    // A later description of a connection whose gathering has ended gathers
    // nothing new and hears no further event.
    bool done = OnSignaling(
        [&] { return pc->ice_gathering_state() == webrtc::PeerConnectionInterface::kIceGatheringComplete; });
    if (!done) {
      std::unique_lock lk(gather_mu);
      gather_cv.wait_for(lk, opts.gather_limit, [&] { return gathered; });
    }
    SDP out;
    bool ok = OnSignaling([&] {
      const auto* d = pc->local_description();
      if (!d) return false;
      out.type = d->type();
      return d->ToString(&out.sdp);
    });
    if (!ok) return Error::New("peer: yerel tanım okunamadı");
    return out;
  }

  Error SetRemote(const SDP& remote, webrtc::SdpType want) {
    auto type = webrtc::SdpTypeFromString(remote.type);
    if (!type || *type != want) return Error::New("peer: beklenmeyen tanım türü: " + remote.type);
    webrtc::SdpParseError perr;
    auto desc = webrtc::CreateSessionDescription(
        *type, opts.loopback_only ? KeepLoopbackCandidates(remote.sdp) : remote.sdp, &perr);
    if (!desc) return Error::New("peer: uzak tanım çözülemedi: " + perr.description);
    {
      std::lock_guard lk(media_mu);
      remote_tracks = TrackIDsByMid(remote.sdp);
    }
    auto obs = rtc::make_ref_counted<SetRemoteObserver>();
    pc->SetRemoteDescription(std::move(desc), obs);
    auto r = obs->w.Wait(kStepLimit);
    if (!r) return Error::New("peer: uzak tanım ayarlanamadı: zaman aşımı");
    if (!r->empty()) return Error::New("peer: uzak tanım ayarlanamadı: " + *r);
    return Error();
  }

  // ---- closing ----
  void Close() {
    {
      std::unique_lock lk(gate_mu);
      if (closed) return;
      closed = true;
      // Handlers already running elsewhere finish first; a bounded wait keeps
      // Close from hanging on a handler that blocks.
      int own = tl_handler_depth;
      gate_cv.wait_for(lk, std::chrono::seconds(5), [&] { return active <= own; });
    }
    for (auto& c : ch) {
      {
        std::lock_guard lk(c.mu);
        c.open = false;
      }
      c.cv.notify_all();
    }
    if (!pc) return;
    if (network->IsCurrent()) {
      // A blocking call into the signaling thread could wait on this thread.
      signaling->PostTask([p = pc] { p->Close(); });
      return;
    }
    OnSignaling([&] { pc->Close(); });
  }

  // Releases every proxy while the stack's threads still run, then stops them.
  void Teardown() {
    Close();
    if (!signaling) return;
    OnSignaling([&] {
      if (pc) pc->Close();
      for (auto& c : ch) {
        rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
        {
          std::lock_guard lk(c.mu);
          dc = std::move(c.dc);
        }
        if (dc) dc->UnregisterObserver();
      }
      std::array<rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>, 5> srcs;
      {
        std::lock_guard lk(media_mu);
        for (size_t i = 0; i < video_in.size(); ++i) srcs[i] = std::move(video_in[i].src);
      }
      for (size_t i = 0; i < video_in.size(); ++i)
        if (srcs[i] && video_in[i].sink) srcs[i]->RemoveEncodedSink(video_in[i].sink.get());
      pc = nullptr;
      tap = nullptr;
      for (auto& v : video_out) {
        std::lock_guard lk(v.mu);
        v.src = nullptr;
      }
      {
        std::lock_guard lk(audio_mu);
        audio_src = nullptr;
      }
      factory = nullptr;
    });
    for (auto& in : video_in) in.sink.reset();
    for (auto& c : ch) c.obs.reset();
    // The network thread is stopped last: the others post work to it.
    signaling->Stop();
    network->Stop();
    signaling.reset();
    network.reset();
  }
};

// ---- Peer ----

Peer::Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Peer::~Peer() {
  if (!impl_) return;
  if (impl_->OnStackThread()) {
    impl_->Close();
    std::shared_ptr<Impl> sp(std::move(impl_));
    Reaper().Go([sp = std::move(sp)]() mutable { sp.reset(); });
    return;
  }
  impl_.reset();
}

Result<std::unique_ptr<Peer>> Peer::New(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  if (Error e = impl->Build(); e) return e;  // ~Impl tears down what was built
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

#define KIVORA_SETTER(Name, Field, Type)   \
  void Peer::Name(Type fn) {               \
    std::lock_guard lk(impl_->hmu);        \
    impl_->h.Field = std::move(fn);        \
  }
KIVORA_SETTER(SetOnCtl, ctl, BytesHandler)
KIVORA_SETTER(SetOnBoard, board, BytesHandler)
KIVORA_SETTER(SetOnAware, aware, BytesHandler)
KIVORA_SETTER(SetOnFile, file, BytesHandler)
KIVORA_SETTER(SetOnOpen, open, LabelHandler)
KIVORA_SETTER(SetOnAudio, audio, AudioHandler)
KIVORA_SETTER(SetOnVideo, video, VideoHandler)
KIVORA_SETTER(SetOnKeyframeRequest, keyreq, TrackHandler)
KIVORA_SETTER(SetOnState, state, StateHandler)
#undef KIVORA_SETTER

Result<SDP> Peer::Offer() {
  if (impl_->Closed()) return kErrClosed;
  return impl_->CreateAndGather(true);
}

Result<SDP> Peer::Answer(const SDP& remote_offer) {
  if (impl_->Closed()) return kErrClosed;
  if (Error e = impl_->SetRemote(remote_offer, webrtc::SdpType::kOffer); e) return e;
  return impl_->CreateAndGather(false);
}

Error Peer::Accept(const SDP& remote_answer) {
  if (impl_->Closed()) return kErrClosed;
  return impl_->SetRemote(remote_answer, webrtc::SdpType::kAnswer);
}

Error Peer::SendCtl(std::string_view json) { return impl_->Send(kCtlIdx, AsBytes(json), false, false); }

Error Peer::SendAware(std::string_view json) { return impl_->Send(kAwareIdx, AsBytes(json), false, false); }

Error Peer::SendFile(ByteView frame) { return impl_->Send(kFileIdx, frame, true, true); }

Error Peer::SendFile(const std::vector<Bytes>& frames) {
  return impl_->SendAll(kFileIdx, frames.size(), [&](size_t i) { return ByteView(frames[i]); }, true, true);
}

Error Peer::SendBoard(ByteView msg) {
  auto& c = impl_->ch[kBoardIdx];
  std::lock_guard lk(c.send_mu);
  Error err;
  SplitBoardMessage(msg, [&](ByteView wire) {
    err = impl_->Send(kBoardIdx, wire, true, true);
    return err.ok();
  });
  return err;
}

bool Peer::FlushCtl(std::chrono::milliseconds limit) {
  auto& c = impl_->ch[kCtlIdx];
  std::unique_lock lk(c.mu);
  if (!c.open) return false;
  if (!impl_->OnStackThread()) c.cv.wait_for(lk, limit, [&] { return !c.open || c.buffered == 0; });
  return c.buffered == 0;
}

bool Peer::IsOpen(std::string_view label) const {
  int idx = LabelIndex(label);
  if (idx < 0) return false;
  auto& c = impl_->ch[idx];
  std::lock_guard lk(c.mu);
  return c.open;
}

Error Peer::WriteAudio(ByteView opus) {
  std::lock_guard lk(impl_->audio_mu);
  if (!impl_->audio_src) return kErrNoAudio;
  if (impl_->Closed()) return kErrClosed;
  impl_->opus->Push(opus);
  impl_->audio_src->Feed20ms();
  return Error();
}

Error Peer::WriteVideo(std::string_view track, ByteView frame, std::chrono::microseconds duration) {
  int idx = VideoIndex(track);
  if (idx < 0) return kErrNoVideo;
  auto& v = impl_->video_out[idx];
  std::lock_guard lk(v.mu);
  if (!v.src) return kErrNoVideo;
  if (impl_->Closed()) return kErrClosed;
  if (frame.empty()) return Error();
  bool key = media::VP8IsKeyframe(frame);
  if (key) media::VP8KeyframeSize(frame, v.width, v.height);
  // Capture times follow the given durations while the caller keeps pace with
  // the clock, and snap back to the clock when it does not. They must grow by
  // at least a millisecond: the stack drops frames with a repeated time.
  int64_t now = rtc::TimeMicros();
  int64_t ts = v.last_us + std::max<int64_t>(duration.count(), 0);
  if (v.last_us == 0 || ts < now - 200000 || ts > now + 200000) ts = now;
  ts = std::max(ts, v.last_us + 1000);
  v.last_us = ts;
  auto buf = rtc::make_ref_counted<media::PassFrame>(Bytes(frame.begin(), frame.end()), key, ++v.seq, idx, v.width,
                                                      v.height);
  v.src->Push(webrtc::VideoFrame::Builder()
                  .set_video_frame_buffer(buf)
                  .set_timestamp_us(ts)
                  .set_rotation(webrtc::kVideoRotation_0)
                  .build());
  return Error();
}

void Peer::RequestKeyframe(std::string_view track) {
  int idx = VideoIndex(track);
  if (idx >= 0) impl_->RequestKeyframe(idx);
}

int64_t Peer::SendEstimate() const { return impl_->estimate->target_bps.load(std::memory_order_relaxed) / 1000; }

State Peer::ConnState() const { return impl_->state.load(); }

std::optional<CandidatePair> Peer::SelectedPair() {
  if (impl_->Closed() || impl_->OnStackThread()) return std::nullopt;
  auto obs = rtc::make_ref_counted<StatsObserver>();
  impl_->pc->GetStats(obs.get());
  auto report = obs->w.Wait(std::chrono::seconds(5));
  if (!report || !*report) return std::nullopt;
  const auto& r = **report;
  for (const auto* t : r.GetStatsOfType<webrtc::RTCTransportStats>()) {
    if (!t->selected_candidate_pair_id.is_defined()) continue;
    const auto* pair = r.GetAs<webrtc::RTCIceCandidatePairStats>(*t->selected_candidate_pair_id);
    if (!pair || !pair->local_candidate_id.is_defined() || !pair->remote_candidate_id.is_defined()) continue;
    const auto* l = r.GetAs<webrtc::RTCLocalIceCandidateStats>(*pair->local_candidate_id);
    const auto* rm = r.GetAs<webrtc::RTCRemoteIceCandidateStats>(*pair->remote_candidate_id);
    if (!l || !rm || !l->candidate_type.is_defined() || !rm->candidate_type.is_defined()) continue;
    return CandidatePair{*l->candidate_type, *rm->candidate_type};
  }
  return std::nullopt;
}

Error Peer::Close() {
  impl_->Close();
  return Error();
}

}  // namespace kivora::peer
