// Capabilities, the room policy and the host's permission requests: who may
// talk, show the camera, share the screen or draw, by policy or by a
// time-limited grant, and the small state machine every request goes through.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace kivora::authz {

// The 18 capabilities; any other name is refused.
inline constexpr std::array<std::string_view, 18> kCaps = {
    "mic",          "cam",         "screen.share", "screen.view", "control.remote", "board.draw",
    "board.page",   "board.import", "board.lock",  "file.send",   "file.receive",   "chat",
    "hand.raise",   "record",      "invite",       "moderate",    "grant",          "host.transfer"};
bool ValidCap(std::string_view cap);

// How a role holds a capability.
enum class Mode : uint8_t {
  kNever = 0,
  kAlways = 1,
  kByGrant = 2,        // while an active grant asked of the host exists
  kByGrantAlways = 3,  // like kByGrant, even for the host
};

inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleEducator = "educator";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleLearner = "learner";
inline constexpr std::string_view kRoleObserver = "observer";

// Request states; the last five are final.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kTimedOut = "timedout";
inline constexpr std::string_view kRevoked = "revoked";

inline constexpr auto kPendingTimeout = std::chrono::seconds(60);
inline constexpr std::string_view kFloorNote = "söz verildi";
inline constexpr std::string_view kBoardCallNote = "board.call";

struct Policy {
  std::string Name;
  Mode LearnerMic = Mode::kNever;
  Mode LearnerCam = Mode::kNever;
  Mode LearnerDraw = Mode::kNever;
  bool LearnerChat = false;
  bool Breakout = false;
  bool operator==(const Policy&) const = default;
};

// The two presets: lecture (the default) and free lesson.
Policy Lecture();   // "Anlatım"
Policy FreeLesson();  // "Serbest ders"

struct Request {
  std::string ID;
  std::string Cap;
  std::string From;     // who asked
  std::string To;       // the only one who may answer
  std::string Subject;  // who receives the capability
  std::chrono::nanoseconds Duration{0};  // 0: no end
  std::string State;
  TimePoint CreatedAt = kZeroTime;
  TimePoint ActiveAt = kZeroTime;
  TimePoint ExpiresAt = kZeroTime;
  std::string Note;
  bool operator==(const Request&) const = default;
};

struct Event {
  std::string Kind;  // request, approve, reject, cancel, expire, timeout, revoke
  Request Req;
};

extern const Error kErrNoRequest;   // "authz: istek yok"
extern const Error kErrTransition;  // "authz: geçersiz durum geçişi"
extern const Error kErrNotAddressee;

Mode DefaultMode(std::string_view role, bool is_host, std::string_view cap, const Policy& policy);

class Manager {
 public:
  using Clock = std::function<TimePoint()>;
  explicit Manager(Clock clock = SystemClock);

  bool Allowed(std::string_view role, bool is_host, const std::string& subject, std::string_view cap,
               const Policy& policy) const;

  Request NewRequest(const std::string& cap, const std::string& from, const std::string& to,
                     const std::string& subject, std::chrono::nanoseconds duration, const std::string& note);
  Result<Request> Approve(const std::string& id, std::chrono::nanoseconds duration);
  Result<Request> ApproveAs(const std::string& id, const std::string& by, std::chrono::nanoseconds duration);
  Result<Request> RejectAs(const std::string& id, const std::string& by);
  // The addressee ends a pending or active request: nothing happens (nullopt)
  // when the request is unknown, addressed to someone else or already final.
  std::optional<Request> CancelAs(const std::string& id, const std::string& by);
  std::optional<Request> Get(const std::string& id) const;

  std::vector<Event> Tick(TimePoint now);
  std::vector<Event> RevokeSubject(const std::string& subject, std::string_view cap);
  Request GiveFloorTo(const std::string& subject, const std::string& by, std::chrono::nanoseconds duration);
  void LowerHand(const std::string& person);
  std::vector<std::string> Hands() const;

  static TimePoint SystemClock();

 private:
  Result<Request> ApproveLocked(const std::string& id, std::chrono::nanoseconds duration);
  Result<Request> Transition(const std::string& id, std::initializer_list<std::string_view> from,
                             std::string_view to);
  Request NewRequestLocked(const std::string& cap, const std::string& from, const std::string& to,
                           const std::string& subject, std::chrono::nanoseconds duration, const std::string& note);

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Request> reqs_;
  std::vector<std::string> hands_;
};

// JSON forms (field names as keys): carried in control messages.
std::string PolicyToJson(const Policy& p);
Result<Policy> PolicyFromJson(std::string_view json);
std::string RequestToJson(const Request& r);
Result<Request> RequestFromJson(std::string_view json);

}  // namespace kivora::authz
