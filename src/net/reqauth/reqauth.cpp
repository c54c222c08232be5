/*
 * Signs and checks HTTP requests with a device key. Sign builds the text label, method, path and
 * Unix seconds joined by newlines, signs it, and sets the base64url certificate, the decimal time
 * and the base64url signature as headers. Verify undoes this in order: it decodes and checks the
 * certificate, parses the time and checks the window, decodes the signature, reduces the target to
 * its decoded path, and checks the signature over the rebuilt text. Any failure gives kErrInvalid;
 * success gives the fingerprint of the certificate's person key.
 */
#include "net/reqauth/reqauth.h"

#include <charconv>

#include "base/encoding.h"

namespace kivora::reqauth {
namespace {

// Opens every signed request text so that no other signature of the device can
// be replayed as a request signature. Shared by all clients and servers.
constexpr std::string_view kLabel = "KVREQ-v1";
// Upper bound on the decoded certificate JSON; anything larger is rejected before parsing.
constexpr size_t kMaxCert = 4096;

boost::beast::string_view BV(std::string_view s) { return boost::beast::string_view(s.data(), s.size()); }

const Error kErrSign = Error::New("reqauth: imzalanamadı");

// Example: method "GET", path "/x", t 1000 give "KVREQ-v1\nGET\n/x\n1000"; Sign and Verify must
// build this identically.
std::string SignedText(std::string_view method, std::string_view path, int64_t t) {
  std::string s;
  s.append(kLabel).append("\n").append(method).append("\n").append(path).append("\n").append(std::to_string(t));
  return s;
}

// floor rounds toward earlier times, so 0.5 s before the epoch gives -1, not 0.
int64_t UnixSeconds(TimePoint now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Unpadded base64url only.
Result<Bytes> DecodeRaw(std::string_view s) {
  // Any '=' fails, so padded base64url is refused even when it would decode.
  if (s.find('=') != std::string_view::npos) return kErrInvalid;
  return Base64UrlDecode(s);
}

// A signed decimal integer: optional sign, at least one digit, nothing else.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects a lone sign and a second sign such as "+-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // A negative value may reach 2^63 so that INT64_MIN parses; 0 - mag wraps in unsigned
    // arithmetic before the cast.
    if (mag > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

// The URL path of a request target: the query and fragment dropped, an
// absolute form reduced to its path, percent escapes decoded.
bool TargetPath(std::string_view target, std::string& out) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.empty() && target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  out.clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    // A '%' needs two characters after it: "/a%4" fails here. A decoded "%2F" becomes '/', so
    // escaped and plain slashes verify alike.
    if (i + 2 >= target.size()) return false;
    auto hex = HexDecode(target.substr(i + 1, 2));
    if (!hex.ok()) return false;
    out.push_back(static_cast<char>((*hex)[0]));
    i += 2;
  }
  return true;
}

}  // namespace

Error Sign(boost::beast::http::fields& headers, const identity::Device& dev, std::string_view method,
           std::string_view path, TimePoint now) {
  int64_t t = UnixSeconds(now);
  // An empty signature is how a failed device signing shows here.
  Bytes sig = dev.Sign(AsBytes(SignedText(method, path, t)));
  if (sig.empty()) return kErrSign;
  headers.set(BV(kCertHeader), Base64UrlEncode(AsBytes(identity::EncodeCert(dev.Cert))));
  headers.set(BV(kTimeHeader), std::to_string(t));
  headers.set(BV(kSigHeader), Base64UrlEncode(sig));
  return {};
}

Result<std::string> Verify(const boost::beast::http::fields& headers, std::string_view method, std::string_view target,
                           TimePoint now) {
  auto get = [&](std::string_view name) -> std::string_view {
    auto it = headers.find(BV(name));
    return it == headers.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
  };
  auto certJson = DecodeRaw(get(kCertHeader));
  // Empty or oversized certificate JSON is rejected before parsing.
  if (!certJson.ok() || certJson->empty() || certJson->size() > kMaxCert) return kErrInvalid;
  auto cert = identity::ParseCert(AsChars(*certJson));
  if (!cert.ok() || !identity::VerifyDeviceCert(*cert)) return kErrInvalid;

  int64_t t = 0;
  if (!ParseInt64(get(kTimeHeader), t)) return kErrInvalid;
  int64_t age = 0;
  // The subtraction is overflow-checked for extreme times; age may be negative, so a clock up to
  // 300 s ahead or behind still passes.
  if (__builtin_sub_overflow(UnixSeconds(now), t, &age) || age < -kWindow.count() || age > kWindow.count()) {
    return kErrInvalid;
  }

  auto sig = DecodeRaw(get(kSigHeader));
  if (!sig.ok()) return kErrInvalid;
  std::string path;
  if (!TargetPath(target, path)) return kErrInvalid;
  // The signed text uses the decoded path, so the signer must sign the unescaped path.
  if (!identity::VerifySignature(cert->DevicePub, AsBytes(SignedText(method, path, t)), *sig)) return kErrInvalid;
  return identity::Fingerprint(cert->PersonPub);
}

Result<std::string> Verify(const boost::beast::http::request_header<>& req, TimePoint now) {
  auto method = req.method_string();
  auto target = req.target();
  return Verify(req, std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()),
                now);
}

}  // namespace kivora::reqauth
