#include "net/invite/invite.h"

#include <sodium.h>

#include <vector>

#include "base/encoding.h"
#include "base/id.h"
#include "base/text.h"
#include "identity/identity.h"
#include "identity/sodium.h"

namespace kivora::invite {
namespace {

// ^[A-Za-z0-9_-]{1,64}$
bool IsCodePart(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string TrimUnicodeSpace(std::string_view s) {
  // Decoding to code points lets non-ASCII spaces, such as a no-break space pasted with a link, be
  // trimmed too.
  std::u32string u = DecodeUtf8(s);
  size_t b = 0, e = u.size();
  while (b < e && IsUnicodeSpace(u[b])) ++b;
  while (e > b && IsUnicodeSpace(u[e - 1])) --e;
  return EncodeUtf8(std::u32string_view(u).substr(b, e - b));
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two characters after '%'; a truncated one such as "%4" fails the whole
    // decode.
    if (i + 2 >= in.size()) return false;
    auto b = HexDecode(in.substr(i + 1, 2));
    if (!b.ok()) return false;
    // Decoded bytes may be anything, including '/' or control characters, so Parse checks control
    // characters afterwards.
    out.push_back(static_cast<char>((*b)[0]));
    i += 2;
  }
  return true;
}

Result<Code> CodeFromParts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    // Splits on every slash, so "a/b/c/d" yields four parts and empty parts such as "a//c" fail
    // IsCodePart.
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || !IsCodePart(parts[0]) || !IsCodePart(parts[1]) || !identity::IsPersonID(parts[2])) {
    return kErrInvalid;
  }
  return Code{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::string NewRoomID() { return id::New(); }

std::string Invite::URL(std::string_view hostID) const {
  std::string s(kLinkPrefix);
  s.append(RoomID).append("/").append(Token).append("/").append(hostID);
  return s;
}

Error Invite::Redeem(std::string_view token, std::string_view redeemer, TimePoint now) {
  // A non-empty UsedBy makes the invite single-use; the expiry itself is still accepted because
  // only now after ExpiresAt fails.
  if (!UsedBy.empty() || redeemer.empty() || now > ExpiresAt || !identity::SodiumReady()) return kErrInvalid;
  // sodium_memcmp compares in constant time but needs equal lengths, so the size check comes
  // first.
  if (token.size() != Token.size() || sodium_memcmp(token.data(), Token.data(), Token.size()) != 0) {
    return kErrInvalid;
  }
  // Recording the redeemer is what makes every later Redeem call fail.
  UsedBy = std::string(redeemer);
  return {};
}

Invite New(std::string roomID, std::string role, std::chrono::nanoseconds validity, TimePoint now) {
  Invite inv;
  inv.RoomID = std::move(roomID);
  inv.Token = id::New();
  inv.Short = id::Short();
  inv.ExpiresAt = now + validity;
  inv.Role = std::move(role);
  return inv;
}

Invite New(std::string roomID, std::string role, std::chrono::nanoseconds validity) {
  return New(std::move(roomID), std::move(role), validity, Now());
}

Result<Code> ParseCode(std::string_view text) { return CodeFromParts(TrimUnicodeSpace(text)); }

Result<Code> Parse(std::string_view text) {
  std::string t = TrimUnicodeSpace(text);
  size_t colon = t.find(':');
  // Text without a colon can only be the bare code form.
  if (colon == std::string::npos) return CodeFromParts(t);

  // The link: scheme "kivora" in any case, host exactly "join", a path and
  // nothing else (no user, port, query or fragment).
  std::string scheme = t.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "kivora") return kErrInvalid;
  std::string_view rest = std::string_view(t).substr(colon + 1);
  if (rest.find_first_of("?#") != std::string_view::npos) return kErrInvalid;
  if (rest.substr(0, 2) != "//") return kErrInvalid;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (host != "join") return kErrInvalid;
  std::string path;
  if (slash == std::string_view::npos || !PercentDecode(rest.substr(slash), path)) return kErrInvalid;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return kErrInvalid;
  }
  return CodeFromParts(TrimSlashes(path));
}

}  // namespace kivora::invite
