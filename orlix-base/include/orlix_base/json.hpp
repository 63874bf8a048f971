// JSON for the engine: a reader that keeps every object member (so repeated keys can be
// refused) and tells integer tokens from float tokens, and a streaming writer that never fails.
//
// Thread-safety: values and writers are plain objects; use one per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_base/result.hpp"

namespace orlix_base::json {

// A parsed JSON value. Objects keep their members in text order, duplicates included.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  // An integer token (no fraction, no exponent) that fits in 64 bits.
  bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::Uint; }

  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }    // valid for Kind::Int
  std::uint64_t as_uint() const { return u_; }  // valid for Kind::Uint
  double as_float() const { return d_; }
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The first member with this key, or nullptr.
  const Value* find(std::string_view key) const;

  // "a string", "an integer", ... for error texts.
  const char* type_name() const;

  // Compact JSON text of the value (members in their own order).
  std::string dump() const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses exactly one JSON value; only white space may follow it. Nesting deeper than
// kMaxDepth is refused. Strings must be valid UTF-8.
inline constexpr int kMaxDepth = 256;
Result<Value> parse(std::string_view text);

// Compact streaming writer: no white space, commas placed by the writer. Strings that are
// not valid UTF-8 are written with U+FFFD in place of each bad sequence, so writing never fails.
class Writer {
 public:
  explicit Writer(std::size_t reserve = 128) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& boolean(bool b);
  Writer& null();
  // A value that is already JSON text, copied unchanged.
  Writer& raw(std::string_view json_text);
  Writer& value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void comma();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends s as a quoted JSON string (escaping as JSON requires, invalid UTF-8 as U+FFFD).
void append_quoted(std::string& out, std::string_view s);

}  // namespace orlix_base::json
