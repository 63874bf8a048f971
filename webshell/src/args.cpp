/*
 * Turns members of a command's JSON arguments into C++ values, or into an error text naming the
 * command and key. The mandatory readers go through required first, so an absent member is
 * reported before its type is looked at. The optional ones look the member up themselves, because
 * absence is no failure there. Both integer readers share ranged for the kind and bounds checks.
 */
#include "webshell/args.hpp"

#include <fmt/format.h>

#include <cmath>

namespace webshell::args {

using orlix_base::fail;

std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string wrong_type(std::string_view command, std::string_view key, const Value& found,
                       std::string_view wanted) {
  std::string shown = found.dump();
  // Keeps the message short: a dump of 41 bytes shows its first 40 and "...", one of 40 is shown
  // whole.
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {} `{}`, expected {}", key,
                     command, found.type_name(), shown, wanted);
}

Result<const Value*> required(const Value& args, std::string_view command, std::string_view key) {
  // Arguments that are not an object count as lacking the key, so find is called on objects only.
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v) return fail(missing(command, key));
  return v;
}

Result<std::string> text(const Value& args, std::string_view command, std::string_view key) {
  ORLIX_TRY_ASSIGN(const Value* v, required(args, command, key));
  if (!v->is_string()) return fail(wrong_type(command, key, *v, "a string"));
  return v->as_string();
}

Result<double> number(const Value& args, std::string_view command, std::string_view key) {
  ORLIX_TRY_ASSIGN(const Value* v, required(args, command, key));
  switch (v->kind()) {
    case Value::Kind::Int:
      // A double holds integers exactly only up to 2^53; beyond that the result may be rounded, as
      // 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v->as_int());
    case Value::Kind::Uint:
      return static_cast<double>(v->as_uint());
    case Value::Kind::Float:
      return v->as_float();
    default:
      return fail(wrong_type(command, key, *v, "a number"));
  }
}

Result<bool> boolean(const Value& args, std::string_view command, std::string_view key) {
  ORLIX_TRY_ASSIGN(const Value* v, required(args, command, key));
  if (!v->is_bool()) return fail(wrong_type(command, key, *v, "a boolean"));
  return v->as_bool();
}

namespace {
// Both bounds are inclusive. A value of kind Float is refused even when it is whole, and a wrong
// kind and a number out of range give the same error text.
Result<std::int64_t> ranged(const Value& v, std::string_view command, std::string_view key,
                            std::int64_t lo, std::int64_t hi) {
  std::string wanted = fmt::format("an integer from {} to {}", lo, hi);
  if (v.kind() == Value::Kind::Int && v.as_int() >= lo && v.as_int() <= hi) return v.as_int();
  // hi must be known not to be negative before the cast: -1 would turn into the largest unsigned
  // value and let every number through.
  if (v.kind() == Value::Kind::Uint && hi >= 0 && v.as_uint() <= static_cast<std::uint64_t>(hi) &&
      lo <= 0)
    return static_cast<std::int64_t>(v.as_uint());
  return fail(wrong_type(command, key, v, wanted));
}
}  // namespace

Result<std::int64_t> integer(const Value& args, std::string_view command, std::string_view key,
                             std::int64_t lo, std::int64_t hi) {
  ORLIX_TRY_ASSIGN(const Value* v, required(args, command, key));
  return ranged(*v, command, key, lo, hi);
}

Result<std::optional<std::int64_t>> optional_integer(const Value& args, std::string_view command,
                                                     std::string_view key, std::int64_t lo,
                                                     std::int64_t hi) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  // A member that is present but unsuitable is still an error; it does not fall back to none.
  ORLIX_TRY_ASSIGN(std::int64_t i, ranged(*v, command, key, lo, hi));
  return std::optional<std::int64_t>(i);
}

Result<std::optional<std::string>> optional_text(const Value& args, std::string_view command,
                                                 std::string_view key) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(wrong_type(command, key, *v, "a string"));
  return std::optional<std::string>(v->as_string());
}

Result<Value> any(const Value& args, std::string_view command, std::string_view key) {
  // No kind check follows, so a null member comes back as a JSON null.
  ORLIX_TRY_ASSIGN(const Value* v, required(args, command, key));
  return *v;
}

}  // namespace webshell::args
