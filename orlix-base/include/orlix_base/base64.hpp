// Base64 with the standard alphabet (RFC 4648 section 4) and "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "orlix_base/result.hpp"

namespace orlix_base::base64 {

std::string encode(std::string_view bytes);

// Strict: length a multiple of 4, padding only at the end, no white space, unused bits zero.
Result<std::string> decode(std::string_view text);

// base64url without padding (RFC 4648 section 5), as OAuth PKCE wants it.
std::string encode_url(std::string_view bytes);

}  // namespace orlix_base::base64
