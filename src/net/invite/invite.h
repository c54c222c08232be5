// Invites: a short text that names a room, carries a single-use admission token
// and names the host. The room ID inside it is also the room's shared secret
// (see seal.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace kivora::invite {

inline const Error kErrInvalid = Error::New("invite: geçersiz davet");

inline constexpr std::string_view kLinkPrefix = "kivora://join/";
inline constexpr std::string_view kRoleLearner = "learner";

// 16 random bytes as lower-case base32 (26 characters of a-z and 2-7).
std::string NewRoomID();

// Held only in the host's memory, never serialised.
struct Invite {
  std::string RoomID;
  std::string Token;  // fresh random ID
  std::string Short;  // six digits for people to read out; not part of the code
  TimePoint ExpiresAt;
  std::string Role;    // what the invite grants; "learner"
  std::string UsedBy;  // person ID of the redeemer; empty until redeemed

  // "kivora://join/<room>/<token>/<host person ID>"
  std::string URL(std::string_view hostID) const;
  // Succeeds once: unused, now <= ExpiresAt, token equal (constant time) and a
  // redeemer given. Every failure is kErrInvalid.
  Error Redeem(std::string_view token, std::string_view redeemer, TimePoint now);
};

Invite New(std::string roomID, std::string role, std::chrono::nanoseconds validity, TimePoint now);
Invite New(std::string roomID, std::string role, std::chrono::nanoseconds validity);

// The three parts of an invite code "<room>/<token>/<host person ID>".
struct Code {
  std::string RoomID;
  std::string Token;
  std::string HostID;
};

// Accepts the code or the link, with white space around it; kErrInvalid otherwise.
Result<Code> Parse(std::string_view text);
// The code form only.
Result<Code> ParseCode(std::string_view text);

}  // namespace kivora::invite
