/*
 * Turns single JSON values into C++ types, or into an error text naming the key, the type found
 * and what was expected. Readers check the value's kind first and do not convert between kinds, so
 * a number is not read from a string. The opt_ readers turn null into an empty optional and pass
 * the rest to their plain reader, which keeps the error texts the same. Range checks for unsigned
 * numbers meet in unsigned_in. No state is shared between calls.
 */
#include "orlix_mail/record.hpp"

namespace orlix_mail::record {

std::string wrong_type(std::string_view key, std::string_view expected, const Value& found) {
  return fmt::format("invalid type for \"{}\": {}, expected {}", key, found.type_name(), expected);
}

Result<std::string> text(const Value& v, std::string_view key) {
  if (!v.is_string()) return fail(wrong_type(key, "a string", v));
  return v.as_string();
}

Result<std::optional<std::string>> opt_text(const Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>{};
  ORLIX_TRY_ASSIGN(auto s, text(v, key));
  return std::optional<std::string>(std::move(s));
}

Result<bool> boolean(const Value& v, std::string_view key) {
  if (!v.is_bool()) return fail(wrong_type(key, "a boolean", v));
  return v.as_bool();
}

Result<std::optional<bool>> opt_bool(const Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<bool>{};
  ORLIX_TRY_ASSIGN(bool b, boolean(v, key));
  return std::optional<bool>(b);
}

namespace {

// Integer tokens only: 80 is read, 80.0 and "80" are not.
Result<std::uint64_t> unsigned_in(const Value& v, std::string_view key, std::uint64_t max,
                                  std::string_view expected) {
  // A non-negative number may be held as Int or as Uint, so both are tried. The sign is tested
  // before the cast: -1 would otherwise become the largest uint64 and pass for u64. A number out
  // of range gets the same error as a wrong type.
  if (v.kind() == Value::Kind::Int && v.as_int() >= 0 &&
      static_cast<std::uint64_t>(v.as_int()) <= max)
    return static_cast<std::uint64_t>(v.as_int());
  if (v.kind() == Value::Kind::Uint && v.as_uint() <= max) return v.as_uint();
  return fail(wrong_type(key, expected, v));
}

}  // namespace

Result<std::uint16_t> u16(const Value& v, std::string_view key) {
  ORLIX_TRY_ASSIGN(auto n, unsigned_in(v, key, UINT16_MAX, "an integer from 0 to 65535"));
  // Loses nothing, since unsigned_in has already capped n at 65535.
  return static_cast<std::uint16_t>(n);
}

Result<std::uint32_t> u32(const Value& v, std::string_view key) {
  ORLIX_TRY_ASSIGN(auto n, unsigned_in(v, key, UINT32_MAX, "an integer from 0 to 4294967295"));
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> u64(const Value& v, std::string_view key) {
  return unsigned_in(v, key, UINT64_MAX, "a non-negative integer");
}

Result<std::int64_t> i64(const Value& v, std::string_view key) {
  // Only the Int kind is accepted; a value held as Uint is refused whatever its size.
  if (v.kind() == Value::Kind::Int) return v.as_int();
  return fail(wrong_type(key, "a signed 64-bit integer", v));
}

Result<std::optional<std::int64_t>> opt_i64(const Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  ORLIX_TRY_ASSIGN(auto n, i64(v, key));
  return std::optional<std::int64_t>(n);
}

Result<std::vector<std::string>> text_list(const Value& v, std::string_view key) {
  if (!v.is_array()) return fail(wrong_type(key, "an array of strings", v));
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    // Passes the item and not the array, so the message names the type of the element that is
    // wrong. The first such element ends the read.
    if (!item.is_string()) return fail(wrong_type(key, "an array of strings", item));
    out.push_back(item.as_string());
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> opt_text_list(const Value& v,
                                                              std::string_view key) {
  // Null and [] stay distinct, which Flags::applied_to relies on to tell "leave the labels" from
  // "remove them all".
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  ORLIX_TRY_ASSIGN(auto l, text_list(v, key));
  return std::optional<std::vector<std::string>>(std::move(l));
}

}  // namespace orlix_mail::record
