// The JSON forms of Policy and Request: field names as keys, classic writer.
#include <nlohmann/json.hpp>

#include "authz/authz.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace kivora::authz {
namespace {

using nlohmann::json;

const Error kErrPolicy = Error::New("authz: geçersiz politika");
const Error kErrRequest = Error::New("authz: geçersiz istek");

// Each reader leaves the value alone for a missing or null member and fails on
// a member of the wrong type.
bool ReadMode(const json& j, const char* k, Mode& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  // Only unsigned integers up to 255 are accepted; a negative number, a fraction or a string fails
  // the whole read, and the value is stored as its numeric code.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 255) return false;
  out = static_cast<Mode>(it->get<uint64_t>());
  return true;
}

bool ReadDuration(const json& j, const char* k, std::chrono::nanoseconds& out) {
  // Seeded with the current count, so whatever ReadInt leaves untouched keeps the existing
  // duration.
  int64_t ns = out.count();
  if (!ReadInt(j, k, ns)) return false;
  out = std::chrono::nanoseconds(ns);
  return true;
}

void WritePolicy(JsonWriter& w, const Policy& p) {
  w.BeginObject();
  w.Key("Name").String(p.Name);
  // Modes go out as their numeric codes, kByGrant as 2, which is the form ReadMode reads back.
  w.Key("LearnerMic").Uint(static_cast<uint8_t>(p.LearnerMic));
  w.Key("LearnerCam").Uint(static_cast<uint8_t>(p.LearnerCam));
  w.Key("LearnerDraw").Uint(static_cast<uint8_t>(p.LearnerDraw));
  w.Key("LearnerChat").Bool(p.LearnerChat).Key("Breakout").Bool(p.Breakout);
  w.EndObject();
}

}  // namespace

std::string PolicyToJson(const Policy& p) {
  JsonWriter w;
  WritePolicy(w, p);
  return w.Take();
}

Result<Policy> PolicyFromJson(std::string_view text) {
  auto j = ParseJsonObject(text, kErrPolicy);
  if (!j) return j.error();
  Policy p;
  // The reads stop at the first failing member, and any failure is reported as the same kErrPolicy
  // whichever field it was; members already read are discarded with p.
  if (!ReadString(*j, "Name", p.Name) || !ReadMode(*j, "LearnerMic", p.LearnerMic) ||
      !ReadMode(*j, "LearnerCam", p.LearnerCam) || !ReadMode(*j, "LearnerDraw", p.LearnerDraw) ||
      !ReadBool(*j, "LearnerChat", p.LearnerChat) || !ReadBool(*j, "Breakout", p.Breakout)) {
    return kErrPolicy;
  }
  return p;
}

std::string RequestToJson(const Request& r) {
  JsonWriter w;
  w.BeginObject();
  // Keys are the field names, spelled exactly as RequestFromJson looks them up.
  w.Key("ID").String(r.ID).Key("Cap").String(r.Cap).Key("From").String(r.From).Key("To").String(r.To);
  w.Key("Subject").String(r.Subject).Key("Duration").Duration(r.Duration).Key("State").String(r.State);
  w.Key("CreatedAt").Time(r.CreatedAt).Key("ActiveAt").Time(r.ActiveAt).Key("ExpiresAt").Time(r.ExpiresAt);
  w.Key("Note").String(r.Note);
  w.EndObject();
  return w.Take();
}

Result<Request> RequestFromJson(std::string_view text) {
  auto j = ParseJsonObject(text, kErrRequest);
  if (!j) return j.error();
  Request r;
  // Like the policy reader, this stops at the first failing member and reports only kErrRequest.
  if (!ReadString(*j, "ID", r.ID) || !ReadString(*j, "Cap", r.Cap) || !ReadString(*j, "From", r.From) ||
      !ReadString(*j, "To", r.To) || !ReadString(*j, "Subject", r.Subject) ||
      !ReadDuration(*j, "Duration", r.Duration) || !ReadString(*j, "State", r.State) ||
      !ReadTime(*j, "CreatedAt", r.CreatedAt) || !ReadTime(*j, "ActiveAt", r.ActiveAt) ||
      !ReadTime(*j, "ExpiresAt", r.ExpiresAt) || !ReadString(*j, "Note", r.Note)) {
    return kErrRequest;
  }
  return r;
}

}  // namespace kivora::authz
