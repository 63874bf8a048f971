/*
 * Holds a JSON value as a tree and converts it from and to text. parse() lets nlohmann's parser
 * drive a Builder, whose events place values in the tree and stop the parse by returning false;
 * the first error recorded becomes the message. Writing goes through Writer, which appends to one
 * string and lets comma() decide on separators, while append_quoted() escapes strings and replaces
 * invalid UTF-8. Begin and end calls must pair up, and inside an object each value needs a key()
 * before it.
 */
#include "orlix_base/json.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orlix_base/utf8.hpp"

namespace orlix_base::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}
// Kind::Uint is thus left for values from 9223372036854775808 up, and code that reads numbers has
// to handle both kinds.
Value Value::unsigned_integer(std::uint64_t u) {
  // Small unsigned values are ordinary integers: one form for one number.
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return integer(static_cast<std::int64_t>(u));
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// A linear search in member order: of duplicate keys the first wins, though all of them stay in
// the tree and are written by dump(). The pointer is into this value, so changing the members can
// invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

const char* Value::type_name() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Int:
    case Kind::Uint:
      return "an integer";
    case Kind::Float:
      return "a floating-point number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

std::string Value::dump() const {
  Writer w;
  w.value(*this);
  return w.take();
}

namespace {

// Builds our Value tree from nlohmann's SAX events (its parser is iterative, so depth is
// bounded only by our own check).
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value::null()); }
  bool boolean(bool b) override { return put(Value::boolean(b)); }
  bool number_integer(number_integer_t i) override { return put(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value::floating(d)); }
  bool string(string_t& s) override { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return fail_at("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  // Adds the member with a null value at once; slot() then hands out that value for the event that
  // follows the key.
  bool key(string_t& k) override {
    stack_.back()->members().emplace_back(std::move(k), Value());
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = clean(ex.what());
    return false;
  }

  Value root;
  std::string error_;

 private:
  static std::string clean(std::string_view what) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful text.
    if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json."))
      what.remove_prefix(p + 2);
    return utf8::make_valid(what);
  }
  bool fail_at(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  // Where the next value goes: the root, a new array item, or the value of the last key. For
  // {"a":[1]} the object goes to root, the array into the member "a", and 1 into a new item of
  // that array.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->is_array()) return &top->items().emplace_back();
    return &top->members().back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    // Tested before slot(), so a refused container adds nothing; with kMaxDepth containers open,
    // the next one fails.
    if (static_cast<int>(stack_.size()) >= kMaxDepth)
      return fail_at("the JSON text is nested too deeply");
    // The stack needs the address inside the tree, not that of v, because later events fill the
    // container through it.
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Pointers stay valid: a container is only appended to while it is the top of the stack.
  std::vector<Value*> stack_;
};

const char kHex[] = "0123456789abcdef";

}  // namespace

// Strict parsing also refuses text after the first complete value. An exception that escapes the
// parser becomes an ordinary failure, its message made valid UTF-8 since it can quote the bad
// input.
Result<Value> parse(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(utf8::make_valid(e.what()));
  }
  if (!ok) return fail(b.error_.empty() ? "the JSON text could not be read" : b.error_);
  return std::move(b.root);
}

namespace {

// True when none of the eight bytes needs more than a copy: no control character, no quote,
// no backslash, no byte of a multi-byte sequence. Exact as a whole, though it cannot tell
// which byte it was; long texts are mostly such runs.
bool copied_as_is(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte borrows and sets its high bit; ~v drops bytes that had that bit
  // already. The borrow can also mark a 0x01 byte just above a zero one, which is why only the
  // whole result counts.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same with 0x20: 0x1F - 0x20 wraps to 0xFF and is marked, 0x20 - 0x20 is 0 and is not.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  // XOR with a repeated character turns the bytes equal to it into zero, which has_zero then
  // finds.
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) ==
         0;
}

}  // namespace

// Bytes from run up to i are pending and need no change; flush() copies them in one go before each
// replacement. For a"b it copies a, appends \" and sets run to 2, and the last flush copies b.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(run, i - run)); };
  std::size_t i = 0;
  while (i < s.size()) {
    // On a word that needs care the scan goes on by single characters, and tries whole words again
    // after each one. memcpy allows any alignment.
    for (std::uint64_t w = 0; i + sizeof w <= s.size(); i += sizeof w) {
      std::memcpy(&w, s.data() + i, sizeof w);
      if (!copied_as_is(w)) break;
    }
    // The word loop can end exactly at the end of the text, where s[i] must not be read.
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(s, i);
      // A valid sequence stays in the pending run and is copied unescaped.
      if (n != 0) {
        i += n;
        continue;
      }
      flush(i);
      out.append("\xEF\xBF\xBD");
      i += utf8::invalid_length(s, i);
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
    run = i;
  }
  flush(i);
  out.push_back('"');
}

// Runs before each key and value. A value right after its key takes no comma, nor does one outside
// any container; otherwise first_ tells, for the innermost open container, whether something was
// already written there. In [1,2] the 1 clears the flag and the 2 gets the comma.
void Writer::comma() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back())
    first_.back() = false;
  else
    out_.push_back(',');
}

Writer& Writer::begin_object() {
  comma();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // Drops back to the enclosing container's flag; without a matching begin_object() there would be
  // nothing to pop.
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  comma();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  comma();
  append_quoted(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  comma();
  append_quoted(out_, s);
  return *this;
}
Writer& Writer::integer(std::int64_t i) {
  comma();
  fmt::format_to(std::back_inserter(out_), "{}", i);
  return *this;
}
Writer& Writer::unsigned_integer(std::uint64_t u) {
  comma();
  fmt::format_to(std::back_inserter(out_), "{}", u);
  return *this;
}
Writer& Writer::boolean(bool b) {
  comma();
  out_.append(b ? "true" : "false");
  return *this;
}
Writer& Writer::null() {
  comma();
  out_.append("null");
  return *this;
}
// The text is neither escaped nor checked, so it has to be one complete JSON value.
Writer& Writer::raw(std::string_view t) {
  comma();
  out_.append(t);
  return *this;
}

// Recurses once per nesting level, so the depth of the tree is the depth of the call stack.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(v.as_bool());
    case Value::Kind::Int:
      return integer(v.as_int());
    case Value::Kind::Uint:
      return unsigned_integer(v.as_uint());
    case Value::Kind::Float: {
      // Reuse nlohmann's shortest round-trip formatting for doubles.
      comma();
      // nlohmann writes NaN and the infinities as null, which keeps the output valid JSON.
      out_.append(nlohmann::json(v.as_float()).dump());
      return *this;
    }
    case Value::Kind::String:
      return string(v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, item] : v.members()) {
        key(k);
        value(item);
      }
      return end_object();
  }
  return *this;
}

}  // namespace orlix_base::json
