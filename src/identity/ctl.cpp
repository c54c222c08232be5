/*
 * Encodes and decodes control messages. Each message is a JSON object with string fields t, id and
 * from, plus an optional payload p that is kept as raw JSON text. ParseCtl stores that text
 * compacted, so it can later be handed to the Parse of ByeBody, RosterBody or RequestBody. Each of
 * those body types writes and reads one payload shape. Through BodyObject, each one accepts either
 * an object or null.
 */
#include "identity/ctl.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace kivora::identity {
namespace {

const Error kErrCtl = Error::New("identity: geçersiz kontrol mesajı");

std::optional<nlohmann::json> BodyObject(std::string_view json) {
  auto j = ParseJson(json);
  // Null is let through alongside objects, so each body's Parse decides what a null payload means.
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return j;
}

}  // namespace

Ctl NewCtl(std::string_view type, std::string payload) {
  Ctl c;
  c.T = std::string(type);
  c.Payload = std::move(payload);
  return c;
}

std::string Ctl::Json() const {
  JsonWriter w;
  w.BeginObject().Key("t").String(T).Key("id").String(ID).Key("from").String(From);
  // Payload is inserted unchanged and must already be valid JSON; an empty payload omits p
  // entirely.
  if (!Payload.empty()) w.Key("p").Raw(Payload);
  return w.EndObject().Take();
}

Result<Ctl> ParseCtl(std::string_view json) {
  auto j = ParseJson(json);
  if (!j || !j->is_object()) return kErrCtl;
  auto raw = JsonRawMembers(json);
  if (!raw.ok()) return kErrCtl;
  Ctl c;
  if (!ReadString(*j, "t", c.T) || !ReadString(*j, "id", c.ID) || !ReadString(*j, "from", c.From)) return kErrCtl;
  // A null p is treated like an absent one, so re-encoding the result drops it; any other value is
  // stored in compacted form.
  if (auto p = raw->find("p"); p != raw->end() && p->second != "null") c.Payload = CompactJson(p->second);
  return c;
}

std::string ByeBody::Json() const {
  return JsonWriter().BeginObject().Key("reason").String(Reason).EndObject().Take();
}

Result<ByeBody> ByeBody::Parse(std::string_view json) {
  auto j = BodyObject(json);
  ByeBody b;
  if (!j || !ReadString(*j, "reason", b.Reason)) return kErrCtl;
  return b;
}

std::string RosterBody::Json() const {
  JsonWriter w;
  w.BeginObject().Key("people").BeginArray();
  for (const auto& p : People) w.BeginObject().Key("id").String(p.ID).Key("name").String(p.Name).EndObject();
  return w.EndArray().EndObject().Take();
}

Result<RosterBody> RosterBody::Parse(std::string_view json) {
  auto j = BodyObject(json);
  if (!j) return kErrCtl;
  RosterBody r;
  // A null body parses as an empty roster.
  if (!j->is_object()) return r;
  auto people = j->find("people");
  if (people == j->end() || people->is_null()) return r;
  if (!people->is_array()) return kErrCtl;
  for (const auto& e : *people) {
    // Null entries become empty entries rather than being skipped, so the list keeps its length
    // and positions.
    if (e.is_null()) {
      r.People.emplace_back();
      continue;
    }
    RosterEntry entry;
    if (!e.is_object() || !ReadString(e, "id", entry.ID) || !ReadString(e, "name", entry.Name)) return kErrCtl;
    r.People.push_back(std::move(entry));
  }
  return r;
}

std::string RequestBody::Json() const {
  JsonWriter w;
  w.BeginObject();
  if (!Cap.empty()) w.Key("cap").String(Cap);
  if (!ID.empty()) w.Key("id").String(ID);
  // A zero duration is left out; Parse reads d back as a count of nanoseconds.
  if (D.count() != 0) w.Key("d").Duration(D);
  if (!Note.empty()) w.Key("note").String(Note);
  return w.EndObject().Take();
}

Result<RequestBody> RequestBody::Parse(std::string_view json) {
  auto j = BodyObject(json);
  RequestBody r;
  int64_t d = 0;
  if (!j || !ReadString(*j, "cap", r.Cap) || !ReadString(*j, "id", r.ID) || !ReadInt(*j, "d", d) ||
      !ReadString(*j, "note", r.Note)) {
    return kErrCtl;
  }
  r.D = std::chrono::nanoseconds(d);
  return r;
}

}  // namespace kivora::identity
