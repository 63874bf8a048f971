// Reading a command's keyed arguments, with the framework's own error texts:
//   invalid args `{key}` for command `{command}`: command {command} missing required key {key}
//   invalid args `{key}` for command `{command}`: invalid type: {found}, expected {wanted}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_base/json.hpp"
#include "orlix_base/result.hpp"

namespace webshell::args {

using orlix_base::Result;
using orlix_base::json::Value;

std::string missing(std::string_view command, std::string_view key);
std::string wrong_type(std::string_view command, std::string_view key, const Value& found,
                       std::string_view wanted);

// The member under key; a missing member is an error, a null one is returned as it is.
Result<const Value*> required(const Value& args, std::string_view command, std::string_view key);

Result<std::string> text(const Value& args, std::string_view command, std::string_view key);
Result<double> number(const Value& args, std::string_view command, std::string_view key);
Result<bool> boolean(const Value& args, std::string_view command, std::string_view key);
// An integer in [lo, hi].
Result<std::int64_t> integer(const Value& args, std::string_view command, std::string_view key,
                             std::int64_t lo, std::int64_t hi);
// Missing or null reads as none.
Result<std::optional<std::int64_t>> optional_integer(const Value& args, std::string_view command,
                                                     std::string_view key, std::int64_t lo,
                                                     std::int64_t hi);
Result<std::optional<std::string>> optional_text(const Value& args, std::string_view command,
                                                 std::string_view key);
// Any JSON value, null included; only a missing member fails.
Result<Value> any(const Value& args, std::string_view command, std::string_view key);

}  // namespace webshell::args
