/*
 * Builds and parses the JSON bodies of the welcome and permission messages. Json embeds the text
 * from PolicyToJson or RequestToJson unchanged; Parse reads each member only when present and
 * non-null, re-serializes nested objects and hands them to PolicyFromJson or RequestFromJson, so
 * absent members keep their defaults.
 */
#include "authz/bodies.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace kivora::authz {
namespace {

using nlohmann::json;

const Error kErrBody = Error::New("authz: geçersiz gövde");

Result<json> Object(std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // check just as an array or number does.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return kErrBody;
  return j;
}

}  // namespace

std::string WelcomeBody::Json() const {
  JsonWriter w;
  w.BeginObject().Key("policy").Raw(PolicyToJson(Policy)).Key("host_name").String(HostName).EndObject();
  return w.Take();
}

Result<WelcomeBody> WelcomeBody::Parse(std::string_view text) {
  auto j = Object(text);
  if (!j) return j.error();
  WelcomeBody b;
  if (auto p = j->find("policy"); p != j->end() && !p->is_null()) {
    auto pol = PolicyFromJson(p->dump());
    if (!pol) return pol.error();
    b.Policy = *pol;
  }
  if (auto h = j->find("host_name"); h != j->end() && !h->is_null()) {
    if (!h->is_string()) return kErrBody;
    b.HostName = h->get<std::string>();
  }
  return b;
}

std::string AuthzBody::Json() const {
  JsonWriter w;
  w.BeginObject().Key("kind").String(Kind).Key("req").Raw(RequestToJson(Req)).EndObject();
  return w.Take();
}

Result<AuthzBody> AuthzBody::Parse(std::string_view text) {
  auto j = Object(text);
  if (!j) return j.error();
  AuthzBody b;
  if (auto k = j->find("kind"); k != j->end() && !k->is_null()) {
    if (!k->is_string()) return kErrBody;
    b.Kind = k->get<std::string>();
  }
  if (auto r = j->find("req"); r != j->end() && !r->is_null()) {
    auto req = RequestFromJson(r->dump());
    if (!req) return req.error();
    b.Req = *req;
  }
  return b;
}

}  // namespace kivora::authz
