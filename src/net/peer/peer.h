// One WebRTC connection between two instances: four data channels ("control",
// "board", "aware", "file"), six send-and-receive media tracks carrying media
// that we encode ourselves (Opus on "ses", VP8 on the five video tracks), and
// Google congestion control whose estimate tells the media encoders how much
// they may send. The WebRTC stack stays behind this header: nothing outside
// net/peer includes its headers.
//
// Threads: the stack calls the handlers on its own threads. Handlers must not
// block for long; they may call any method of the same Peer, including Close
// and the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora::peer {

inline const Error kErrNotOpen = Error::New("peer: kanal henüz açık değil");
inline const Error kErrNoAudio = Error::New("peer: ses izi yok");
inline const Error kErrNoVideo = Error::New("peer: video izi yok");
// A single message larger than the stack can carry on a channel without the
// board's fragmentation.
inline const Error kErrTooLarge = Error::New("peer: ileti çok büyük");
// Sending would overflow the stack's channel queue, which would close the channel.
inline const Error kErrQueueFull = Error::New("peer: kanal kuyruğu dolu");
inline const Error kErrClosed = Error::New("peer: bağlantı kapalı");

// Channel labels, in the order the offerer creates them.
inline constexpr std::string_view kControl = "control";
inline constexpr std::string_view kBoard = "board";
inline constexpr std::string_view kAware = "aware";
inline constexpr std::string_view kFile = "file";

// Media track IDs. Every track belongs to the stream "kivora".
inline constexpr std::string_view kStreamID = "kivora";
inline constexpr std::string_view kAudioTrack = "ses";
inline constexpr std::string_view kVideoTracks[] = {"kamera", "sahne1", "sahne2", "sahne3", "ekran"};
bool IsVideoTrack(std::string_view id);

// The file channel sends only while at most this much waits in its queue.
inline constexpr uint64_t kFileWindow = 1 << 20;
// Keyframe requests for one track leave at most this often.
inline constexpr std::chrono::milliseconds kKeyframeInterval{250};

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
  std::string username;           // TURN only
  std::string credential;         // TURN only
};

// A DTLS certificate: an ECDSA P-256 key and its self-signed certificate.
// Opaque; a fresh one is made for every connection.
class Certificate {
 public:
  struct Impl;
  Certificate() = default;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }
  // The SHA-256 fingerprint as SDP shows it ("AB:CD:..."); empty when unset.
  std::string Fingerprint() const;

 private:
  std::shared_ptr<const Impl> impl_;
};
Result<Certificate> NewCertificate();

// A complete session description (all candidates included: there is no trickle).
struct SDP {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

enum class State { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view StateName(State s);

// The candidate types of the selected ICE pair ("host", "srflx", "prflx", "relay").
struct CandidatePair {
  std::string local;
  std::string remote;
};

struct Options {
  std::vector<IceServer> ice_servers;
  Certificate certificate;  // required
  bool offerer = false;
  // Gather and accept only loopback candidates. For tests and tools that must
  // keep every packet on this machine.
  bool loopback_only = false;
  // Upper bound for candidate gathering before a description is returned; an
  // unreachable STUN or TURN server must not hold up the join.
  std::chrono::milliseconds gather_limit{10000};
};

class Peer {
 public:
  using BytesHandler = std::function<void(ByteView)>;
  using LabelHandler = std::function<void(std::string_view label)>;
  using AudioHandler = std::function<void(ByteView opus, uint16_t seq)>;
  using VideoHandler = std::function<void(std::string_view track, ByteView frame, bool keyframe)>;
  using TrackHandler = std::function<void(std::string_view track)>;
  using StateHandler = std::function<void(State)>;

  // Builds the connection: codecs, congestion control, the six tracks, and on
  // the offerer the four channels.
  static Result<std::unique_ptr<Peer>> New(Options opts);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Handlers are looked up when an event arrives, so they may be installed or
  // replaced at any time.
  void SetOnCtl(BytesHandler fn);
  void SetOnBoard(BytesHandler fn);  // whole board messages, reassembled
  void SetOnAware(BytesHandler fn);
  void SetOnFile(BytesHandler fn);
  void SetOnOpen(LabelHandler fn);
  void SetOnAudio(AudioHandler fn);
  void SetOnVideo(VideoHandler fn);
  // The far side asked for a keyframe on one of our video tracks.
  void SetOnKeyframeRequest(TrackHandler fn);
  void SetOnState(StateHandler fn);

  Result<SDP> Offer();
  Result<SDP> Answer(const SDP& remote_offer);
  Error Accept(const SDP& remote_answer);

  // `json` is one encoded control message, sent as a text message.
  Error SendCtl(std::string_view json);
  // Board messages of any size; large ones travel in fragments.
  Error SendBoard(ByteView msg);
  // One awareness record as a text message (unordered, never retransmitted).
  Error SendAware(std::string_view json);
  // Waits while more than kFileWindow bytes are queued on "file" (at most 20 s).
  Error SendFile(ByteView frame);
  // Frames in order under the same window, several per trip into the stack.
  // A frame over the message limit refuses the whole call before anything is
  // sent; any other error ends it with the frames before it sent.
  Error SendFile(const std::vector<Bytes>& frames);
  // True when nothing is queued on "control" any more, waiting at most `limit`.
  bool FlushCtl(std::chrono::milliseconds limit);
  bool IsOpen(std::string_view label) const;

  // One Opus packet of 20 ms.
  Error WriteAudio(ByteView opus);
  // One VP8 frame as our encoder produced it.
  Error WriteVideo(std::string_view track, ByteView frame, std::chrono::microseconds duration);
  // Asks the far side for a keyframe on one of its video tracks (throttled).
  void RequestKeyframe(std::string_view track);

  // The congestion controller's target send rate in kbit/s; 0 before it exists.
  int64_t SendEstimate() const;
  State ConnState() const;
  // Nothing until ICE has selected a pair.
  std::optional<CandidatePair> SelectedPair();

  // Closes the connection, its channels and tracks. Never blocks for long; no
  // handler runs once it has returned (except the one that called it).
  Error Close();

  struct Impl;

 private:
  explicit Peer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::peer
