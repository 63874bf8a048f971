// The record-reading framework: a record is a table of fields; an object is read by key,
// an array by position. Every reader in the engine goes through read_record so that the
// rules (exact keys, repeated known keys refused, unknown keys skipped, null only where a
// field is optional, array lengths) hold the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orlix_mail/json.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::record {

using json::Value;

std::string wrong_type(std::string_view key, std::string_view expected, const Value& found);

// Value readers: each names the key in its error.
Result<std::string> text(const Value& v, std::string_view key);
Result<std::optional<std::string>> opt_text(const Value& v, std::string_view key);
Result<bool> boolean(const Value& v, std::string_view key);
Result<std::optional<bool>> opt_bool(const Value& v, std::string_view key);
Result<std::uint16_t> u16(const Value& v, std::string_view key);
Result<std::uint32_t> u32(const Value& v, std::string_view key);
Result<std::uint64_t> u64(const Value& v, std::string_view key);
Result<std::int64_t> i64(const Value& v, std::string_view key);
Result<std::optional<std::int64_t>> opt_i64(const Value& v, std::string_view key);
Result<std::vector<std::string>> text_list(const Value& v, std::string_view key);
Result<std::optional<std::vector<std::string>>> opt_text_list(const Value& v, std::string_view key);

template <class T>
Result<std::vector<T>> list_of(const Value& v, std::string_view key,
                               Result<T> (*element)(const Value&)) {
  if (!v.is_array()) return fail(wrong_type(key, "an array", v));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    ORLIX_TRY_ASSIGN(auto e, element(item));
    out.push_back(std::move(e));
  }
  return out;
}

template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Value&, R&)> read;
};

// A field read by `reader` into `member`.
template <class R, class T>
Field<R> field(std::string_view key, T R::*member,
               Result<T> (*reader)(const Value&, std::string_view), bool required = false) {
  return Field<R>{key, required, [key, member, reader](const Value& v, R& r) -> Status {
                    ORLIX_TRY_ASSIGN(r.*member, reader(v, key));
                    return {};
                  }};
}

// A field holding a nested record (or list of records) read by a whole-record reader.
template <class R, class T>
Field<R> nested(std::string_view key, T R::*member, Result<T> (*reader)(const Value&),
                bool required = false) {
  return Field<R>{key, required, [member, reader](const Value& v, R& r) -> Status {
                    ORLIX_TRY_ASSIGN(r.*member, reader(v));
                    return {};
                  }};
}

// min_len..fields.size() elements are accepted in the array form; fields past the end of a
// short array keep the value they have in `init` (their defaults).
template <class R>
Result<R> read_record(const Value& v, std::string_view name, std::span<const Field<R>> fields,
                      std::size_t min_len, R init = R{}) {
  R r = std::move(init);
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [k, item] : v.members()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != k) continue;
        if (seen[i]) return fail(fmt::format("duplicate field \"{}\" in {}", k, name));
        seen[i] = true;
        ORLIX_TRY(fields[i].read(item, r));
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return fail(fmt::format("missing field \"{}\" in {}", fields[i].key, name));
    return r;
  }
  if (v.is_array()) {
    const auto n = v.items().size();
    if (n < min_len || n > fields.size()) {
      if (min_len == fields.size())
        return fail(
            fmt::format("invalid length {}, expected {} elements for {}", n, min_len, name));
      return fail(fmt::format("invalid length {}, expected {} to {} elements for {}", n, min_len,
                              fields.size(), name));
    }
    for (std::size_t i = 0; i < n; ++i) ORLIX_TRY(fields[i].read(v.items()[i], r));
    return r;
  }
  return fail(
      fmt::format("invalid type: {}, expected {} as an object or an array", v.type_name(), name));
}

// Parses stored text (exactly one value) and reads it with `reader`.
template <class T>
Result<T> from_text(std::string_view text, Result<T> (*reader)(const Value&)) {
  ORLIX_TRY_ASSIGN(auto v, json::parse(text));
  return reader(v);
}

}  // namespace orlix_mail::record
