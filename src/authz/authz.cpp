/*
 * Decides whether a participant may use a capability and keeps the requests that grant by-grant
 * capabilities. DefaultMode maps role, host flag and room policy to a Mode; Allowed settles
 * kAlways and kNever at once and otherwise looks for an active matching request. Manager holds the
 * requests, keyed by ID, and the raised-hand queue behind mu_; the public methods lock it, while
 * the Locked helpers and Transition expect it already held. Requests leave pending by approval,
 * rejection, cancellation or timeout, and leave active by cancellation, expiry or revocation.
 */
#include "authz/authz.h"

#include <algorithm>

#include "base/id.h"

namespace kivora::authz {

const Error kErrNoRequest = Error::New("authz: istek yok");
const Error kErrTransition = Error::New("authz: geçersiz durum geçişi");
const Error kErrNotAddressee = Error::New("authz: bu isteği yalnızca muhatabı yanıtlayabilir");

bool ValidCap(std::string_view cap) { return std::find(kCaps.begin(), kCaps.end(), cap) != kCaps.end(); }

// Fields follow Policy's order; the lecture preset puts learner mic, camera and drawing behind
// grants and keeps chat open.
Policy Lecture() { return {"Anlatım", Mode::kByGrant, Mode::kByGrant, Mode::kByGrant, true, false}; }
Policy FreeLesson() { return {"Serbest ders", Mode::kAlways, Mode::kAlways, Mode::kAlways, true, false}; }

Mode DefaultMode(std::string_view role, bool is_host, std::string_view cap, const Policy& policy) {
  auto in = [&](std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), cap) != set.end();
  };
  // The host test comes first, so a host's role is ignored: screen.view and control.remote still
  // need a grant, and every other capability is allowed.
  if (is_host) return in({"screen.view", "control.remote"}) ? Mode::kByGrantAlways : Mode::kAlways;
  if (role == kRoleOwner || role == kRoleEducator || role == kRoleAssistant) {
    if (in({"grant", "invite", "record", "moderate", "host.transfer"})) return Mode::kNever;
    if (in({"board.lock", "board.page", "board.import"})) return Mode::kByGrant;
    if (in({"screen.view", "control.remote"})) return Mode::kByGrantAlways;
    return Mode::kAlways;
  }
  if (role == kRoleLearner) {
    // Under Lecture a learner's mic is kByGrant; under FreeLesson it is kAlways.
    if (cap == "mic") return policy.LearnerMic;
    if (cap == "cam") return policy.LearnerCam;
    if (cap == "board.draw") return policy.LearnerDraw;
    if (cap == "chat") return policy.LearnerChat ? Mode::kAlways : Mode::kNever;
    if (in({"file.send", "file.receive", "hand.raise"})) return Mode::kAlways;
    if (cap == "screen.share") return Mode::kByGrant;
    return Mode::kNever;
  }
  if (role == kRoleObserver) return cap == "chat" ? Mode::kByGrant : Mode::kNever;
  return Mode::kNever;
}

TimePoint Manager::SystemClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Manager::Manager(Clock clock) : clock_(std::move(clock)) {}

bool Manager::Allowed(std::string_view role, bool is_host, const std::string& subject, std::string_view cap,
                      const Policy& policy) const {
  // Both grant modes fall through to the search below. A grant counts while its state is active,
  // so one past its ExpiresAt still counts until Tick marks it expired.
  Mode m = DefaultMode(role, is_host, cap, policy);
  if (m == Mode::kAlways) return true;
  if (m == Mode::kNever) return false;
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : reqs_) {
    if (r.State == kActive && r.Cap == cap && r.Subject == subject) return true;
  }
  return false;
}

// Caller holds mu_. A hand.raise request also appends its asker to the hand queue, without
// checking for an earlier entry.
Request Manager::NewRequestLocked(const std::string& cap, const std::string& from, const std::string& to,
                                  const std::string& subject, std::chrono::nanoseconds duration,
                                  const std::string& note) {
  Request r;
  r.ID = id::New();
  r.Cap = cap;
  r.From = from;
  r.To = to;
  r.Subject = subject;
  r.Duration = duration;
  r.State = kPending;
  r.CreatedAt = clock_();
  r.Note = note;
  reqs_[r.ID] = r;
  if (cap == "hand.raise") hands_.push_back(from);
  return r;
}

Request Manager::NewRequest(const std::string& cap, const std::string& from, const std::string& to,
                            const std::string& subject, std::chrono::nanoseconds duration, const std::string& note) {
  std::lock_guard lock(mu_);
  return NewRequestLocked(cap, from, to, subject, duration, note);
}

// Caller holds mu_. The state changes only when the current state is one of from; the updated
// request is returned as a copy.
Result<Request> Manager::Transition(const std::string& id, std::initializer_list<std::string_view> from,
                                    std::string_view to) {
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return kErrNoRequest;
  if (std::find(from.begin(), from.end(), it->second.State) == from.end()) return kErrTransition;
  it->second.State = to;
  return it->second;
}

// Caller holds mu_. A positive duration overrides the one asked for: a request for 0 approved with
// 10 minutes expires at ActiveAt plus 10 minutes, while 0 and 0 leave ExpiresAt at kZeroTime,
// which Tick treats as no end.
Result<Request> Manager::ApproveLocked(const std::string& id, std::chrono::nanoseconds duration) {
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return kErrNoRequest;
  Request& r = it->second;
  if (r.State != kPending) return kErrTransition;
  if (duration.count() > 0) r.Duration = duration;
  r.State = kActive;
  r.ActiveAt = clock_();
  if (r.Duration.count() > 0) r.ExpiresAt = r.ActiveAt + r.Duration;
  return r;
}

Result<Request> Manager::Approve(const std::string& id, std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  return ApproveLocked(id, duration);
}

// The addressee check and the approval share one lock, so the request cannot change between them.
Result<Request> Manager::ApproveAs(const std::string& id, const std::string& by, std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return kErrNoRequest;
  if (it->second.To != by) return kErrNotAddressee;
  return ApproveLocked(id, duration);
}

Result<Request> Manager::RejectAs(const std::string& id, const std::string& by) {
  std::lock_guard lock(mu_);
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return kErrNoRequest;
  if (it->second.To != by) return kErrNotAddressee;
  return Transition(id, {kPending}, kRejected);
}

std::optional<Request> Manager::CancelAs(const std::string& id, const std::string& by) {
  std::lock_guard lock(mu_);
  auto it = reqs_.find(id);
  if (it == reqs_.end() || it->second.To != by) return std::nullopt;
  auto r = Transition(id, {kPending, kActive}, kCancelled);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<Request> Manager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return std::nullopt;
  return it->second;
}

// Pending requests time out only past 60 seconds: created at t, one survives a Tick at t+60s and
// times out at t+61s. Active grants expire only when now is strictly after a non-zero ExpiresAt.
std::vector<Event> Manager::Tick(TimePoint now) {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (auto& [id, r] : reqs_) {
    if (r.State == kActive && r.ExpiresAt != kZeroTime && now > r.ExpiresAt) {
      r.State = kExpired;
      out.push_back({"expire", r});
    } else if (r.State == kPending && now - r.CreatedAt > kPendingTimeout) {
      r.State = kTimedOut;
      out.push_back({"timeout", r});
    }
  }
  return out;
}

std::vector<Event> Manager::RevokeSubject(const std::string& subject, std::string_view cap) {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (auto& [id, r] : reqs_) {
    if (r.State == kActive && r.Cap == cap && r.Subject == subject) {
      r.State = kRevoked;
      out.push_back({"revoke", r});
    }
  }
  return out;
}

// Creates and approves a mic grant under one lock, so it is never seen pending; the subject both
// asks and receives, with by as addressee. Because the cap is mic, no hand is queued, and
// approving a request just made cannot fail.
Request Manager::GiveFloorTo(const std::string& subject, const std::string& by, std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  hands_.erase(std::remove(hands_.begin(), hands_.end(), subject), hands_.end());
  Request r = NewRequestLocked("mic", subject, by, subject, duration, std::string(kFloorNote));
  return *ApproveLocked(r.ID, duration);
}

// Removes every queued entry for the person, duplicates included.
void Manager::LowerHand(const std::string& person) {
  std::lock_guard lock(mu_);
  hands_.erase(std::remove(hands_.begin(), hands_.end(), person), hands_.end());
}

std::vector<std::string> Manager::Hands() const {
  std::lock_guard lock(mu_);
  return hands_;
}

}  // namespace kivora::authz
