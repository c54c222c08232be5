// The control message bodies that carry permission records: the host's welcome
// (room policy and host name) and a permission event for its participant.
#pragma once

#include <string>
#include <string_view>

#include "authz/authz.h"
#include "base/error.h"

namespace kivora::authz {

struct WelcomeBody {
  authz::Policy Policy;  // "policy"
  std::string HostName;  // "host_name"
  std::string Json() const;
  static Result<WelcomeBody> Parse(std::string_view json);
};

struct AuthzBody {
  std::string Kind;  // "kind": the event kind
  Request Req;       // "req"
  std::string Json() const;
  static Result<AuthzBody> Parse(std::string_view json);
};

}  // namespace kivora::authz
