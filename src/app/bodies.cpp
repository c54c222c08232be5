/*
 * Encodes and decodes the Core's control bodies as JSON objects. Each Parse first requires the
 * text to be a JSON object, then reads its keys in turn and returns kErrBody as soon as one reader
 * fails. The local readers ReadStrings and ReadFloat leave a missing or null key at the field's
 * default and fail on a wrong type. Json writes every field, including empty strings and arrays.
 */
#include "app/bodies.h"

#include <cmath>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace kivora::app {
namespace {

// Elements are appended, not assigned. For {"ids":["a",1]} "a" is pushed before the 1 fails, but
// Parse then discards the whole body.
bool ReadStrings(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// Integers are accepted and converted to double. A non-finite result fails, although out has
// already been overwritten by then.
bool ReadFloat(const nlohmann::json& j, std::string_view key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return std::isfinite(out);
}

}  // namespace

std::string EraseBody::Json() const {
  JsonWriter w;
  w.BeginObject().Key("page").String(Page).Key("ids").BeginArray();
  for (const auto& id : IDs) w.String(id);
  w.EndArray().EndObject();
  return w.Take();
}

Result<EraseBody> EraseBody::Parse(std::string_view json) {
  auto j = ParseJsonObject(json, kErrBody);
  if (!j) return j.error();
  EraseBody b;
  // A present but non-string "page" fails the body; an "ids" that is absent or null leaves IDs
  // empty.
  if (!ReadString(*j, "page", b.Page) || !ReadStrings(*j, "ids", b.IDs)) return kErrBody;
  return b;
}

std::string DocMoveBody::Json() const {
  JsonWriter w;
  w.BeginObject()
      .Key("page").String(Page)
      .Key("id").String(ID)
      .Key("x").Float64(X)
      .Key("y").Float64(Y)
      .Key("w").Float64(W)
      .Key("h").Float64(H)
      .EndObject();
  return w.Take();
}

Result<DocMoveBody> DocMoveBody::Parse(std::string_view json) {
  auto j = ParseJsonObject(json, kErrBody);
  if (!j) return j.error();
  DocMoveBody b;
  // The reads stop at the first failure, so later fields keep their defaults in a body that is
  // discarded anyway.
  if (!ReadString(*j, "page", b.Page) || !ReadString(*j, "id", b.ID) || !ReadFloat(*j, "x", b.X) ||
      !ReadFloat(*j, "y", b.Y) || !ReadFloat(*j, "w", b.W) || !ReadFloat(*j, "h", b.H)) {
    return kErrBody;
  }
  return b;
}

std::string FileAnswerBody::Json() const {
  JsonWriter w;
  w.BeginObject().Key("id").String(ID).Key("accept").Bool(Accept).EndObject();
  return w.Take();
}

Result<FileAnswerBody> FileAnswerBody::Parse(std::string_view json) {
  auto j = ParseJsonObject(json, kErrBody);
  if (!j) return j.error();
  FileAnswerBody b;
  // Both keys are read through the shared readers, so what a missing "accept" does is decided by
  // ReadBool.
  if (!ReadString(*j, "id", b.ID) || !ReadBool(*j, "accept", b.Accept)) return kErrBody;
  return b;
}

std::string MediaWantBody::Json() const {
  JsonWriter w;
  w.BeginObject().Key("refs").BeginArray();
  for (const auto& r : Refs) w.String(r);
  w.EndArray().EndObject();
  return w.Take();
}

Result<MediaWantBody> MediaWantBody::Parse(std::string_view json) {
  auto j = ParseJsonObject(json, kErrBody);
  if (!j) return j.error();
  MediaWantBody b;
  // A body without "refs" parses to an empty list, not an error.
  if (!ReadStrings(*j, "refs", b.Refs)) return kErrBody;
  return b;
}

}  // namespace kivora::app
