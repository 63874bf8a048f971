// Text helpers of the listener, which stands apart from the mail engine's own.
#pragma once

#include <string>
#include <string_view>

namespace orlix_signin::text {

bool valid_utf8(std::string_view s);

// Each maximal invalid subsequence becomes one U+FFFD.
std::string make_valid_utf8(std::string_view s);

// The n-th (from 0) run of characters that are not Unicode white space, or empty.
std::string_view nth_word(std::string_view s, std::size_t n);

// A query value: "+" is a space, "%" and two hexadecimal digits a byte, any other "%" itself.
std::string decode_query_value(std::string_view v);

}  // namespace orlix_signin::text
