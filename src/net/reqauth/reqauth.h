// Signed HTTP requests: a client proves its person ID to the relay server with
// three headers, the device certificate, the time and a device signature over
// the method, the URL path and that time. Valid for 300 s either way; there is
// no nonce, so the same headers work again for the same method and path while
// the window lasts. Host, query string and body are not covered.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/error.h"
#include "base/timefmt.h"
#include "identity/identity.h"

namespace kivora::reqauth {

inline const Error kErrInvalid = Error::New("reqauth: istek imzası geçersiz");

inline constexpr std::string_view kCertHeader = "X-Kivora-Cert";  // certificate JSON, base64url
inline constexpr std::string_view kTimeHeader = "X-Kivora-Time";  // Unix seconds
inline constexpr std::string_view kSigHeader = "X-Kivora-Sig";    // signature, base64url
inline constexpr std::chrono::seconds kWindow{300};

// Adds the three headers; `path` is the URL path without query (unescaped).
// Fails only when the device key is malformed.
Error Sign(boost::beast::http::fields& headers, const identity::Device& dev, std::string_view method,
           std::string_view path, TimePoint now);

// The person ID of a correctly signed request, else kErrInvalid. `target` is
// the request target as received; its query string is ignored.
Result<std::string> Verify(const boost::beast::http::fields& headers, std::string_view method, std::string_view target,
                           TimePoint now);
Result<std::string> Verify(const boost::beast::http::request_header<>& req, TimePoint now);

}  // namespace kivora::reqauth
