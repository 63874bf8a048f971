// UTF-8 checks at the edges: every text that reaches JSON or the store is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orlix_base::utf8 {

bool valid(std::string_view s);

// Each maximal invalid subsequence becomes one U+FFFD (the Unicode "best practice").
std::string make_valid(std::string_view s);

// Appends make_valid(s) to out.
void append_valid(std::string& out, std::string_view s);

// Length in bytes of the valid sequence starting at s[i], or 0 when it is invalid there.
std::size_t sequence_length(std::string_view s, std::size_t i);

// Length of the maximal ill-formed subsequence at s[i] (at least 1), which one U+FFFD replaces.
std::size_t invalid_length(std::string_view s, std::size_t i);

// Length of the valid sequence at s[i] when it encodes a White_Space character, else 0.
std::size_t white_space_at(std::string_view s, std::size_t i);
// Length of the valid White_Space sequence that ends at s[end - 1], else 0.
std::size_t white_space_before(std::string_view s, std::size_t end);
// s without the White_Space characters at both ends; ill-formed bytes are never trimmed.
std::string_view trim_white_space(std::string_view s);

// Appends the UTF-8 encoding of a code point (surrogates and out-of-range become U+FFFD).
void append_code_point(std::string& out, char32_t cp);

}  // namespace orlix_base::utf8
