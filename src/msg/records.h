// The records that travel on the bus between the interface and the Core.
// Plain values; the topic each travels on is noted beside it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "authz/authz.h"
#include "base/bytes.h"
#include "board/board.h"

namespace kivora::msg {

// ---- interface -> Core, topic "ui" ----

// One interface command; Kind is one of the "ui.*" names.
struct Command {
  std::string Kind;
  std::string Arg;
  std::string Opt;
};

// A file to send to the listed peers (empty: everyone).
struct FileSend {
  std::string Name;
  Bytes Data;
  std::vector<std::string> To;
};

// A picture to publish as a board media blob.
struct MediaOut {
  std::string Ref;
  Bytes RGBA;
  int W = 0;
  int H = 0;
};

// ---- Core -> interface, topic "room" ----

// What a lesson screen is built from.
struct LessonConfig {
  std::string Me;      // the user's fingerprint
  std::string HostID;  // the room owner's fingerprint; empty when the user owns the room
  bool IsHost = false;
  std::string Role;    // "owner" for the room owner, else the role the Core gives
  authz::Policy Policy;
  board::Board Board;
  std::map<std::string, std::string> Names;  // fingerprint -> display name
};

// The room's policy and host, sent by the host after joining.
struct Welcome {
  authz::Policy Policy;
  std::string HostID;
  std::string HostName;
};

// Switch to the lesson screen after joining.
struct Enter {
  LessonConfig Lesson;
};

struct PeerInfo {
  std::string ID;
  std::string Name;
  bool Up = false;
  std::string Gone;  // reason word; empty while present
};

struct Roster {
  std::vector<PeerInfo> People;
};

struct JoinResult {
  std::string Err;  // catalogue key
};

struct InviteReady {
  std::string Desktop;
  bool Copied = false;
  std::string Err;
};

struct InviteLink {
  std::string Link;
};

struct ShowWindow {};

struct RoomLock {
  bool On = false;
};

struct StageState {
  std::array<std::string, 3> IDs;
};

struct FileOffer {
  std::string ID;
  std::string From;
  std::string Name;
  int64_t Size = 0;
  bool Risky = false;
};

struct FileStatus {
  std::string ID;
  std::string Peer;
  std::string Name;
  bool Out = false;
  std::string State;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Path;
  std::string Err;
};

struct FilePicked {
  std::string Name;
  Bytes Data;
  std::string Err;
};

struct DocPicked {
  std::string Name;
  Bytes Data;
  std::string Err;
};

struct MediaReady {
  std::string Ref;
  Bytes RGBA;
  int W = 0;
  int H = 0;
};

struct InstallResult {
  std::string Err;
  std::string Detail;
};

struct UninstallProgress {
  double Frac = 0;
};

// ---- Core -> interface, topic "net" ----

struct NetStatus {
  std::string State;  // connecting, waiting, direct, relay, offline, ended
  int UploadKbps = 0;
};

// ---- Core -> interface, topic "media" ----

struct MediaState {
  bool Mic = false;
  std::string Err;
};

struct MicLevel {
  double DBFS = 0;
};

struct QualityState {
  int Level = 0;
};

struct ScreenState {
  std::string Sharer;
  bool Me = false;
};

struct ScreenFrame {
  Bytes RGBA;
  int W = 0;
  int H = 0;
};

struct CameraFrame {
  std::string ID;  // "me" for the own preview
  Bytes RGBA;      // empty removes the tile
  int W = 0;
  int H = 0;
};

struct CameraState {
  bool On = false;
};

// ---- Core -> interface, topic "board" ----

// A learner's permitted document move, for the host to apply.
struct DocMove {
  std::string From;
  std::string Page;
  std::string ID;
  double X = 0, Y = 0, W = 0, H = 0;
};

}  // namespace kivora::msg
