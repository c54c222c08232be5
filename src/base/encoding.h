// Base32 (RFC 4648 alphabet A-Z2-7), standard base64 and URL-safe base64.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kivora {

std::string Base32Encode(ByteView data, bool pad);
// Accepts upper- or lower-case letters; padding optional.
Result<Bytes> Base32Decode(std::string_view text);

std::string Base64Encode(ByteView data);       // standard alphabet, '=' padding
Result<Bytes> Base64Decode(std::string_view text);  // padding required
std::string Base64UrlEncode(ByteView data);    // '-' '_' alphabet, no padding
Result<Bytes> Base64UrlDecode(std::string_view text);  // padding optional

std::string HexEncode(ByteView data);  // lower case
Result<Bytes> HexDecode(std::string_view text);  // either case, even length

}  // namespace kivora
