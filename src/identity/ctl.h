// Control messages: one JSON object per message on the peer-to-peer "control"
// channel. They are not signed (the channel is already authenticated); the room
// session fills in From on receipt.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kivora::identity {

// Control types; the comment names the body carried in "p".
inline constexpr std::string_view kCtlHello = "hello";              // none
inline constexpr std::string_view kCtlWelcome = "welcome";          // WelcomeBody (permissions)
inline constexpr std::string_view kCtlRoster = "roster";            // RosterBody
inline constexpr std::string_view kCtlBye = "bye";                  // ByeBody
inline constexpr std::string_view kCtlBoardSync = "board.sync";     // none
inline constexpr std::string_view kCtlRequest = "request";          // RequestBody: cap, d, note
inline constexpr std::string_view kCtlHandRaise = "hand.raise";     // none
inline constexpr std::string_view kCtlHandLower = "hand.lower";     // none
inline constexpr std::string_view kCtlApprove = "approve";          // RequestBody: id, d
inline constexpr std::string_view kCtlReject = "reject";            // RequestBody: id
inline constexpr std::string_view kCtlCancel = "cancel";            // RequestBody: id
inline constexpr std::string_view kCtlAuthz = "authz";              // AuthzBody (permissions)
inline constexpr std::string_view kCtlBoardErase = "board.erase";   // EraseBody (board)
inline constexpr std::string_view kCtlBoardDocMove = "board.docmove";  // DocMoveBody (board)
inline constexpr std::string_view kCtlFileOffer = "file.offer";     // file offer (file transfer)
inline constexpr std::string_view kCtlFileAccept = "file.accept";   // FileAnswerBody (file transfer)
inline constexpr std::string_view kCtlMediaWant = "media.want";     // MediaWantBody (board media)
inline constexpr std::string_view kCtlStage = "stage";              // StageBody (stage)
inline constexpr std::string_view kCtlScreen = "screen";            // ScreenBody (screen sharing)

inline constexpr std::string_view kByeEnd = "end";      // the host ends the lesson
inline constexpr std::string_view kByeLeave = "leave";  // someone leaves

struct Ctl {
  std::string T;        // "t"
  std::string ID;       // "id": carried, always sent empty
  std::string From;     // "from": filled in by the receiving session
  std::string Payload;  // "p": compact JSON text; the key is omitted when empty
  std::string Json() const;
};

// A control message of `type` to send; the session fills in the rest.
Ctl NewCtl(std::string_view type, std::string payload = {});

// Decodes a control message; the payload keeps the sender's JSON (compacted).
Result<Ctl> ParseCtl(std::string_view json);

struct ByeBody {
  std::string Reason;  // "reason"
  std::string Json() const;
  static Result<ByeBody> Parse(std::string_view json);
};

struct RosterEntry {
  std::string ID;    // "id": person ID
  std::string Name;  // "name"
};

// Everybody in the room, host first.
struct RosterBody {
  std::vector<RosterEntry> People;  // "people"
  std::string Json() const;
  static Result<RosterBody> Parse(std::string_view json);
};

// Each member is omitted when empty or zero.
struct RequestBody {
  std::string Cap;                  // "cap"
  std::string ID;                   // "id"
  std::chrono::nanoseconds D{0};    // "d": integer nanoseconds
  std::string Note;                 // "note"
  std::string Json() const;
  static Result<RequestBody> Parse(std::string_view json);
};

}  // namespace kivora::identity
