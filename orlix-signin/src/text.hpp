// Text helpers of the listener's request line.
#pragma once

#include <string>
#include <string_view>

namespace orlix_signin::text {

// The n-th (from 0) run of characters that are not Unicode white space, or empty.
std::string_view nth_word(std::string_view s, std::size_t n);

// A query value: "+" is a space, "%" and two hexadecimal digits a byte, any other "%" itself.
std::string decode_query_value(std::string_view v);

}  // namespace orlix_signin::text
