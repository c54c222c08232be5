// The JSON forms of Object and Awareness. Writers follow the classic rules of
// base/json_writer.h; readers accept null for any member (it leaves the zero
// value) and ignore unknown keys, but refuse members of the wrong type.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "board/board.h"

namespace kivora::board {
namespace {

using nlohmann::json;

const Error kErrObject = Error::New("board: geçersiz nesne");
const Error kErrAwareness = Error::New("board: geçersiz farkındalık kaydı");

// The reader turns null back into an empty vector, so Points round-trips.
void WriteFloats32(JsonWriter& w, const std::vector<float>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (float f : v) w.Float32(f);
  w.EndArray();
}

// Typed readers: false when the member has the wrong type. A missing or null
// member leaves `out` unchanged.
bool Get(const json& j, const char* key, std::string& out) { return ReadString(j, key, out); }
bool Get(const json& j, const char* key, bool& out) { return ReadBool(j, key, out); }
bool Get(const json& j, const char* key, int64_t& out) { return ReadInt(j, key, out); }

// Accepts integers from 0 to UINT32_MAX, whether stored signed or unsigned. Values nlohmann stores
// as floating, such as 1.5 or 1.0, are refused.
bool Get(const json& j, const char* key, uint32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Get(const json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Integer or floating JSON numbers are both accepted and converted to double.
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// Numbers beyond the 32-bit range are refused rather than turned into infinity.
bool ToFloat32(const json& v, float& out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  // 1e39 is refused; values in range are narrowed to float.
  if (std::fabs(d) > std::numeric_limits<float>::max()) return false;
  out = static_cast<float>(d);
  return true;
}

bool Get(const json& j, const char* key, float& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  return ToFloat32(*it, out);
}

bool Get(const json& j, const char* key, std::vector<float>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Cleared only after the type check. A bad element returns false with a partly filled vector,
  // and the whole record is then refused.
  out.clear();
  out.reserve(it->size());
  for (const auto& v : *it) {
    float f;
    if (!ToFloat32(v, f)) return false;
    out.push_back(f);
  }
  return true;
}

bool Get(const json& j, const char* key, std::map<std::string, std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out.clear();
  for (auto m = it->begin(); m != it->end(); ++m) {
    // A null value is kept as an empty string; any other non-string value refuses the map.
    if (m.value().is_null()) {
      out[m.key()] = "";
      continue;
    }
    if (!m.value().is_string()) return false;
    out[m.key()] = m.value().get<std::string>();
  }
  return true;
}

}  // namespace

std::string ObjectToJson(const Object& o) {
  JsonWriter w;
  w.BeginObject();
  // Keys come in a fixed order. Transform and the numeric Style members are always written.
  w.Key("ID").String(o.ID).Key("Kind").String(o.Kind).Key("Owner").String(o.Owner);
  w.Key("Z").Int(o.Z).Key("Step").Int(o.Step).Key("Locked").Bool(o.Locked);
  w.Key("Transform").BeginObject();
  w.Key("X").Float64(o.Transform.X).Key("Y").Float64(o.Transform.Y);
  w.Key("ScaleX").Float64(o.Transform.ScaleX).Key("ScaleY").Float64(o.Transform.ScaleY);
  w.Key("Rot").Float64(o.Transform.Rot).EndObject();
  const Style& s = o.Style;
  w.Key("Style").BeginObject();
  w.Key("Color").Uint(s.Color).Key("Width").Float64(s.Width).Key("Fill").Uint(s.Fill);
  w.Key("FontSize").Float64(s.FontSize).Key("Opacity").Float64(s.Opacity);
  // Omitted text and flag members read back as their defaults.
  if (!s.Dash.empty()) w.Key("Dash").String(s.Dash);
  if (!s.Font.empty()) w.Key("Font").String(s.Font);
  if (s.Bold) w.Key("Bold").Bool(true);
  if (s.Italic) w.Key("Italic").Bool(true);
  if (s.Under) w.Key("Under").Bool(true);
  if (!s.Align.empty()) w.Key("Align").String(s.Align);
  w.EndObject();
  w.Key("CreatedAt").Time(o.CreatedAt);
  w.Key("Points");
  WriteFloats32(w, o.Points);
  w.Key("Text").String(o.Text).Key("Ref").String(o.Ref).Key("Widget").String(o.Widget);
  w.Key("Params");
  // Empty Params is written as null, like empty Points.
  if (o.Params.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : o.Params) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<Object> ObjectFromJson(std::string_view text) {
  auto parsed = ParseJsonObject(text, kErrObject);
  if (!parsed) return parsed.error();
  return ObjectFromJsonValue(*parsed);
}

Result<Object> ObjectFromJsonValue(const nlohmann::json& j) {
  if (!j.is_object()) return kErrObject;
  Object o;
  // The chain stops at the first reader returning false, and the object is refused as a whole.
  bool ok = Get(j, "ID", o.ID) && Get(j, "Kind", o.Kind) && Get(j, "Owner", o.Owner) && Get(j, "Z", o.Z) &&
            Get(j, "Step", o.Step) && Get(j, "Locked", o.Locked) && ReadTime(j, "CreatedAt", o.CreatedAt) &&
            Get(j, "Points", o.Points) && Get(j, "Text", o.Text) && Get(j, "Ref", o.Ref) &&
            Get(j, "Widget", o.Widget) && Get(j, "Params", o.Params);
  if (ok) {
    // A missing or null Transform or Style keeps the zero struct; one present but not an object is
    // refused.
    if (auto t = j.find("Transform"); t != j.end() && !t->is_null()) {
      ok = t->is_object() && Get(*t, "X", o.Transform.X) && Get(*t, "Y", o.Transform.Y) &&
           Get(*t, "ScaleX", o.Transform.ScaleX) && Get(*t, "ScaleY", o.Transform.ScaleY) &&
           Get(*t, "Rot", o.Transform.Rot);
    }
  }
  if (ok) {
    if (auto s = j.find("Style"); s != j.end() && !s->is_null()) {
      Style& st = o.Style;
      ok = s->is_object() && Get(*s, "Color", st.Color) && Get(*s, "Width", st.Width) && Get(*s, "Fill", st.Fill) &&
           Get(*s, "FontSize", st.FontSize) && Get(*s, "Opacity", st.Opacity) && Get(*s, "Dash", st.Dash) &&
           Get(*s, "Font", st.Font) && Get(*s, "Bold", st.Bold) && Get(*s, "Italic", st.Italic) &&
           Get(*s, "Under", st.Under) && Get(*s, "Align", st.Align);
    }
  }
  if (!ok) return kErrObject;
  return o;
}

std::string AwarenessToJson(const Awareness& a) {
  JsonWriter w;
  w.BeginObject();
  w.Key("p").String(a.Peer).Key("pg").String(a.PageID);
  w.Key("cx").Float32(a.CursorX).Key("cy").Float32(a.CursorY);
  w.Key("vx").Float32(a.ViewX).Key("vy").Float32(a.ViewY).Key("z").Float32(a.Zoom);
  // vw, vh and ls are left out at zero or empty; the reader then keeps them zero or empty.
  if (a.ViewW != 0) w.Key("vw").Float32(a.ViewW);
  if (a.ViewH != 0) w.Key("vh").Float32(a.ViewH);
  w.Key("l").Bool(a.Laser);
  if (!a.LiveStroke.empty()) {
    w.Key("ls");
    WriteFloats32(w, a.LiveStroke);
  }
  w.Key("st").Int(a.Step);
  w.EndObject();
  return w.Take();
}

Result<Awareness> AwarenessFromJson(std::string_view text) {
  auto parsed = ParseJsonObject(text, kErrAwareness);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  Awareness a;
  // One wrong-typed member refuses the record; keys outside this list are never looked up.
  bool ok = Get(j, "p", a.Peer) && Get(j, "pg", a.PageID) && Get(j, "cx", a.CursorX) && Get(j, "cy", a.CursorY) &&
            Get(j, "vx", a.ViewX) && Get(j, "vy", a.ViewY) && Get(j, "z", a.Zoom) && Get(j, "vw", a.ViewW) &&
            Get(j, "vh", a.ViewH) && Get(j, "l", a.Laser) && Get(j, "ls", a.LiveStroke) && Get(j, "st", a.Step);
  if (!ok) return kErrAwareness;
  return a;
}

}  // namespace kivora::board
