/*
 * Turns the relay's TURN credential JSON into one ICE server per URL, attaching the shared
 * username and password only to URLs that begin with "turn:". A missing field, a non-array "urls"
 * or any non-string URL discards the whole list.
 */
#include "net/netsync/turncred.h"

#include "base/json_read.h"

namespace kivora::netsync {

std::vector<peer::IceServer> ParseTurnCred(std::string_view body) {
  auto j = ParseJson(body);
  if (!j || !j->is_object()) return {};
  std::string user, pass;
  if (!ReadString(*j, "username", user) || !ReadString(*j, "password", pass)) return {};
  auto urls = j->find("urls");
  if (urls == j->end() || !urls->is_array()) return {};
  std::vector<peer::IceServer> out;
  for (const auto& u : *urls) {
    if (!u.is_string()) return {};
    peer::IceServer s;
    s.urls.push_back(u.get<std::string>());
    if (s.urls[0].rfind("turn:", 0) == 0) {
      s.username = user;
      s.credential = pass;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kivora::netsync
