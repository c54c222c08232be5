// One live room seen from one instance. The host listens on the signalling
// transports for join offers, admits or refuses each joiner (returning people,
// the lock, the room's capacity, single-use invites) and keeps one Peer per
// participant; a participant sends one offer, keeps a single Peer to the host
// and rejoins on its own when that connection fails. Rooms are a star: the host
// relays awareness and board traffic between participants.
//
// Threads. Every member has three session tasks that run, each in arrival
// order, what that member's connection delivers except media: one for channel
// openings, control and awareness messages, keyframe requests and the end of
// the connection; one for board frames; one for file messages. Those callbacks
// may use any session operation except Close.
// OnAudio and OnVideo run on the WebRTC stack's own threads to keep media
// latency low; there only SendAudio, SendVideo, SendBudget, Peers and PeerIDs
// may be used (anything else would block one connection's thread on another's,
// which the stack treats as a fatal cycle).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "board/board.h"
#include "boardsync/engine.h"
#include "identity/ctl.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "net/http/http.h"
#include "net/invite/invite.h"
#include "net/nostr/pool.h"
#include "net/peer/peer.h"
#include "net/signal/transport.h"

namespace kivora::netsync {

// Without any signalling channel Join fails with signal::kErrNotConfigured
// ("netsync: relay adresi ayarlı değil").
inline const Error kErrNoAnswer =
    Error::New("netsync: host yanıt vermedi (davet geçersiz, süresi dolmuş ya da host çevrimdışı)");
inline const Error kErrFull = Error::New("netsync: oda dolu");
inline const Error kErrLocked = Error::New("netsync: oda, oda sahibi tarafından kilitlendi");
inline const Error kErrNotConnected = Error::New("netsync: eş bağlı değil");
inline const Error kErrNotHost = Error::New("netsync: yalnızca host davet üretir");

inline constexpr size_t kMaxPeople = 6;  // the host and five participants
inline constexpr size_t kMaxSDP = 49152;
inline constexpr size_t kMaxName = 64;  // characters
inline constexpr size_t kMaxCtl = 65536;
inline constexpr size_t kMaxAware = 262144;
inline constexpr size_t kMaxEarly = 33554432;
inline constexpr std::chrono::milliseconds kDefaultJoinTimeout{30000};
inline constexpr std::chrono::milliseconds kRejoinFirst{1000};
inline constexpr std::chrono::milliseconds kRejoinMax{30000};
inline constexpr size_t kMaxTurnCred = 16384;

// Refusal reasons on the wire.
inline constexpr std::string_view kReasonFull = "full";
inline constexpr std::string_view kReasonLocked = "locked";

// Route names.
inline constexpr std::string_view kRouteRelay = "relay";
inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteConnecting = "connecting";

// Two public STUN servers, used when no relay gives TURN credentials.
std::vector<std::string> DefaultSTUN();

// The wait before the next rejoin attempt: doubled, at most kRejoinMax.
std::chrono::milliseconds NextRejoinDelay(std::chrono::milliseconds d);

struct Config {
  std::string Relay;               // relay server base URL; may be empty
  std::vector<std::string> Nostr;  // Nostr relay URLs; may be empty
  std::string Firebase;            // database base URL; may be empty
  identity::Person Me;
  std::string Name;  // own display name, sent with a join offer
  Logger Log;

  std::function<void(const std::string& from, const identity::Ctl& ctl)> OnCtl;
  std::function<void(const board::Awareness& a)> OnAware;
  // A member's control channel opened (up) or its connection ended (down).
  std::function<void(const std::string& id, const std::string& name, bool up)> OnPeer;
  // Host only: may this participant change the board? Unset allows everybody.
  std::function<bool(const std::string& id)> AllowBoard;
  std::function<void(const std::string& from, ByteView opus, uint16_t seq)> OnAudio;
  std::function<void(const std::string& from, std::string_view track, ByteView frame, bool keyframe)> OnVideo;
  // A member asked for a keyframe on one of our tracks.
  std::function<void(const std::string& from, std::string_view track)> OnKeyframeRequest;
  std::function<void(const std::string& from, ByteView msg)> OnFile;

  // Used for the TURN credential request. The limit keeps a stalled relay from
  // holding up a join beyond its own time limit.
  http::Client HTTP{std::chrono::milliseconds(10000)};
  // Limit for one join attempt; 0 or less means kDefaultJoinTimeout.
  std::chrono::milliseconds JoinTimeout{0};
  // ICE servers when the relay gives no TURN credentials (one entry); empty for none.
  std::vector<std::string> STUN = DefaultSTUN();
  // Gather and accept only loopback candidates (tests and tools on one machine).
  bool LoopbackOnly = false;
  nostr::PoolOptions NostrOptions;

  bool HasSignalling() const { return !Relay.empty() || !Nostr.empty() || !Firebase.empty(); }
};

class Session {
 public:
  // Host side: opens the transports for the room and starts listening for offers.
  static Result<std::unique_ptr<Session>> Host(const CancelToken& ctx, const std::string& room, Config cfg);
  // Participant side: returns once the control channel to the host is open.
  static Result<std::unique_ptr<Session>> Join(const CancelToken& ctx, std::string_view code, Config cfg);

  ~Session();  // Close
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Room() const { return room_; }
  const std::string& HostID() const { return hostID_; }
  bool IsHost() const { return isHost_; }

  // Host only: a single-use invite kept in the session's table, and its link.
  Result<std::pair<invite::Invite, std::string>> NewInvite(std::chrono::nanoseconds validity);
  // Host only: people admitted by an earlier session of this room (a restarted
  // host), let back in like anyone admitted here.
  void Readmit(const std::vector<std::string>& ids);

  // Attaches the board engine and applies the frames that arrived before it.
  void Attach(std::shared_ptr<boardsync::Engine> eng);

  void SetLocked(bool on) { locked_.store(on); }
  bool Locked() const { return locked_.load(); }

  // To `to`, or to every member when empty; kErrNotConnected when nobody took it.
  Error SendCtl(const std::string& to, identity::Ctl ctl);
  // To every member, with Peer set to the own ID; failures are ignored.
  void SendAware(board::Awareness a);
  // A board frame to every member except `skip` (the engine's send function).
  void BroadcastBoard(const Bytes& frame, const std::string& skip);
  // Frames in order with the file channel's flow control; the first error.
  Error SendFile(const std::string& to, const std::vector<Bytes>& frames);
  // One 20 ms Opus packet: on the host to `to` only, on a participant to the host.
  void SendAudio(const std::string& to, ByteView opus);
  // To every member except `skip`; on the host only to `to` when it is named.
  void SendVideo(const std::string& to, const std::string& skip, std::string_view track, ByteView frame,
                 std::chrono::microseconds duration);
  void RequestKeyframe(const std::string& id, std::string_view track);
  // The smallest positive congestion estimate among the members in kbit/s; 0 when none.
  int64_t SendBudget() const;

  std::map<std::string, std::string> Peers() const;  // person ID -> name
  std::vector<std::string> PeerIDs() const;
  // "relay", "direct" or "connecting".
  std::string Route(const std::string& id) const;

  // Says "bye" to every member and waits until `wait` from now for it to leave.
  void Bye(std::string_view reason, std::chrono::milliseconds wait);
  // Closes that member's connection and reports it down.
  void Drop(const std::string& id);
  // Ends the session: every task, connection and the transports. Not from a
  // session callback.
  void Close();

 private:
  struct Member;
  struct Inbox;
  enum class Admission { kAdmitted, kLocked, kFull, kInvalid };

  Session(Config cfg, std::string room, std::string hostID, bool isHost);

  Error openTransport(const CancelToken& ctx);
  void signalLoop();
  void onOffer(identity::Envelope env);
  Admission admit(const std::string& who, const std::string& token);
  Error connect(const CancelToken& ctx);
  void rejoin();
  // `reserved`: the admission counted this person as pending until now.
  Result<std::shared_ptr<Member>> newPeer(const CancelToken& ctx, const std::string& id, const std::string& name,
                                          bool offerer, bool reserved);
  std::vector<peer::IceServer> relayICE(const CancelToken& ctx);
  void install(const std::shared_ptr<Member>& m);
  void onOpen(const std::shared_ptr<Member>& m, const std::string& label);
  void onCtl(const std::shared_ptr<Member>& m, const Bytes& msg);
  void onAware(const std::shared_ptr<Member>& m, const Bytes& msg);
  void onBoard(const std::shared_ptr<Member>& m, Bytes frame);
  void applyBoard(boardsync::Engine& eng, const std::string& from, ByteView frame, bool early);
  void onGone(const std::shared_ptr<Member>& m, bool rejoinAfter);
  bool removeMember(const std::shared_ptr<Member>& m);
  void closeMember(const std::shared_ptr<Member>& m);
  void sendFrames(const std::shared_ptr<Member>& m, const std::vector<Bytes>& frames);
  std::shared_ptr<Member> member(const std::string& id) const;
  std::vector<std::shared_ptr<Member>> members() const;

  Config cfg_;
  const std::string room_;
  const std::string hostID_;
  const bool isHost_;
  std::string me_;
  std::string token_;  // participant: the invite token used to join

  CancelSource ctx_;
  TaskGroup tasks_;
  std::unique_ptr<signal::Transport> tr_;
  std::atomic<bool> locked_{false};
  std::atomic<bool> rejoining_{false};
  std::unique_ptr<Inbox> inbox_;  // participant: the answer and refusal queues

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Member>> peers_;
  std::map<std::string, invite::Invite> invites_;
  std::set<std::string> admitted_;
  std::set<std::string> resync_;
  bool closed_ = false;
  size_t pending_ = 0;  // admitted joiners whose connection is being built
  std::shared_ptr<boardsync::Engine> eng_;
  std::vector<std::pair<std::string, Bytes>> early_;
  size_t earlyBytes_ = 0;
  bool draining_ = false;  // Attach is applying early frames; later ones queue behind them
};

}  // namespace kivora::netsync
