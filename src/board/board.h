// The whiteboard model: a board of ordered pages, each with layers of objects,
// and the rules by which one operation changes it. The interface keeps one for
// display; the synchronisation engine turns the same operations into CRDT
// changes and back.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace kivora::board {

inline constexpr size_t kMaxPages = 500;
inline constexpr size_t kMaxObjectsPerPage = 20000;

// Backgrounds (seven; any other text is not a background).
inline constexpr std::string_view kBackgrounds[] = {"blank", "grid", "lined", "dots", "axes", "guide", "staff"};
bool ValidBackground(std::string_view bg);

// Layer kinds.
inline constexpr std::string_view kLayerDocument = "document";
inline constexpr std::string_view kLayerEducator = "educator";
inline constexpr std::string_view kLayerLearner = "learner";
inline constexpr std::string_view kLayerTemp = "temp";

// Object kinds, set by the interface; the model does not interpret them.
inline constexpr std::string_view kKinds[] = {"stroke", "shape", "text", "sticky",
                                              "image",  "docpage", "formula", "widget"};

// Operation kinds.
inline constexpr std::string_view kOpAdd = "add";
inline constexpr std::string_view kOpUpdate = "update";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpPageAdd = "page.add";
inline constexpr std::string_view kOpPageBg = "page.bg";
inline constexpr std::string_view kOpPagePractice = "page.practice";

struct Op;

struct Transform {
  double X = 0, Y = 0, ScaleX = 0, ScaleY = 0, Rot = 0;
  bool operator==(const Transform&) const = default;
};

struct Style {
  uint32_t Color = 0;  // 0xRRGGBBAA
  double Width = 0;
  uint32_t Fill = 0;
  double FontSize = 0;
  double Opacity = 0;
  std::string Dash, Font;
  bool Bold = false, Italic = false, Under = false;
  std::string Align;
  bool operator==(const Style&) const = default;
};

struct Object {
  std::string ID;
  std::string Kind;
  std::string Owner;
  int64_t Z = 0;
  int64_t Step = 0;  // 0: always shown; otherwise shown from that reveal step on
  bool Locked = false;
  kivora::board::Transform Transform;
  kivora::board::Style Style;
  TimePoint CreatedAt = kZeroTime;
  std::vector<float> Points;  // strokes: x, y, per-point value triples
  std::string Text;
  std::string Ref;
  std::string Widget;
  std::map<std::string, std::string> Params;
  bool operator==(const Object&) const = default;
};

struct Layer {
  std::string ID;
  std::string Kind;
  std::string Owner;
  std::vector<Object> Objects;  // later objects lie above earlier ones
  bool Hidden = false;
};

struct Page {
  std::string ID;
  int64_t Seq = 0;
  bool Infinite = false;
  double W = 0, H = 0;
  std::string Background;
  std::vector<Layer> Layers;
  int64_t MaxStep = 0;

  size_t ObjectCount() const;
  // Where the object with that ID lies: {layer, index}, or {-1, -1}.
  std::pair<int, int> Find(const std::string& id) const;
  // Objects of the visible layers shown at reveal step `step` (0: all).
  std::vector<Object> Visible(int64_t step) const;
  // A practice copy for one learner: every document and educator layer copied
  // with locked objects, plus an empty layer of the learner's own.
  Page Distribute(const std::string& learner) const;

  // Object ID -> layer, so that adds need not scan the page. Kept by Apply;
  // rebuilt whenever the object count shows the layers were changed directly.
  mutable std::unordered_map<std::string, int> idIndex;
  mutable size_t indexedCount = SIZE_MAX;
};

struct Board {
  std::string ID;
  std::string RoomID;
  std::string Title;
  std::vector<Page> Pages;  // sorted by Seq, stable
  std::string Template;
  TimePoint Created = kZeroTime;

  // Applies one operation; true when the board changed.
  bool Apply(const Op& op, const std::string& me);
  Page* FindPage(std::string_view id);
};

struct Op {
  std::string Kind;  // "op": add, update, delete, page.add, page.bg
  std::string From;
  std::string PageID;
  std::string LayerKind;
  Object Obj;
  std::string Bg;
  int64_t Seq = 0;
  // Marks an operation shown for display though it is the own author's: loaded
  // state, undo/redo, or changes made on the author's behalf.
  bool Local = false;
};

// Transient presence of one participant.
struct Awareness {
  std::string Peer;
  std::string PageID;
  float CursorX = 0, CursorY = 0;
  float ViewX = 0, ViewY = 0;
  float Zoom = 0;
  float ViewW = 0, ViewH = 0;
  bool Laser = false;
  std::vector<float> LiveStroke;
  int64_t Step = 0;
  bool operator==(const Awareness&) const = default;
};

Board NewBoard(const std::string& room, const std::string& title);
Page NewPage(bool infinite, const std::string& background);

bool ValidTransform(const Transform& t);

// Ramer-Douglas-Peucker over (x, y, value) triples: keeps the first and last
// triple and every one farther than `tolerance` from the simplified line.
std::vector<float> Simplify(const std::vector<float>& points, double tolerance);

// JSON forms: stored inside CRDT entries and sent between peers, so their
// bytes are a wire format.
std::string ObjectToJson(const Object& o);
Result<Object> ObjectFromJson(std::string_view json);
// The same from an already parsed value (an object embedded in a larger record).
Result<Object> ObjectFromJsonValue(const nlohmann::json& json);
std::string AwarenessToJson(const Awareness& a);
Result<Awareness> AwarenessFromJson(std::string_view json);

}  // namespace kivora::board
