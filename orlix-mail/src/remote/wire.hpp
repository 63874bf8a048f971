// The IMAP response reader and parser: pure functions over bytes.
//
// Framing (Reader) cuts the stream into complete responses: a line, and when it ends with a
// literal announcement {N} the N bytes and the line that follows, and so on. Parsing
// (parse_response) turns one complete response into a typed Response. Strings are bytes: a
// quoted string or literal keeps whatever the server sent, 8-bit bytes included (Dovecot sends
// raw 8-bit bytes inside BODYSTRUCTURE and ENVELOPE literals); text is decoded only where text
// is needed.
//
// Everything is bounded: a line longer than Limits::line is a framing error, a literal above
// the caller's cap is read in chunks and dropped (the item reads as NIL and the response is
// marked oversized), and lists nested deeper than Limits::depth are kept as opaque text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_mail/net.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::remote::wire {

// ---- Items ----

struct Value {
  enum class Kind { Nil, Atom, String, List, Opaque };
  Kind kind = Kind::Nil;
  std::string bytes;         // Atom text, String bytes, Opaque raw text
  std::vector<Value> items;  // List
  bool is_nil() const { return kind == Kind::Nil; }
  bool is_list() const { return kind == Kind::List; }
  // A string, or an atom where a lenient reader takes one for a string.
  bool is_text() const { return kind == Kind::String || kind == Kind::Atom; }
};

enum class AtomMode { Plain, FetchName };

// Parses one item at s[pos]; on success pos is just past it. depth_left counts the list
// levels still allowed; a list met at 0 is skipped whole and kept as Kind::Opaque.
Result<Value, std::string> parse_value(std::string_view s, std::size_t& pos, int depth_left,
                                       AtomMode mode = AtomMode::Plain);

std::optional<std::uint64_t> number(std::string_view digits);
std::optional<std::uint32_t> number32(std::string_view digits);

// The arguments of a COPYUID response code ("38505 304,319:320 3956:3958"), paired in order.
// Empty when they cannot be read, when the two sets differ in size, or when they name more than
// `most` messages (a move of `most` UIDs cannot have placed more).
CopyUids copy_uids(std::string_view args, std::size_t most);

// ---- Responses ----

enum class Status { Ok, No, Bad, Bye, Preauth };

struct StatusText {
  Status status = Status::Ok;
  std::string code;       // response code name in upper case ("UIDVALIDITY"), or empty
  std::string code_args;  // what follows the name inside the brackets
  std::string text;       // everything after the status word, the bracketed code included
};

struct ListEntry {
  std::vector<std::string> attributes;
  std::optional<std::string> delimiter;
  std::string name;
};

struct FetchItem {
  std::string name;  // upper case, section included: "BODY[1.2]<0>"
  Value value;
};

struct Fetch {
  std::uint32_t seq = 0;
  std::vector<FetchItem> items;
  bool damaged = false;  // items after the first unreadable one are missing
  const Value* find(std::string_view name) const;
};

struct Response {
  enum class Kind {
    Continuation,
    Status,
    Capability,
    List,
    Search,
    Flags,
    Exists,
    Recent,
    Expunge,
    Fetch,
    Other
  };
  Kind kind = Kind::Other;
  std::string tag;                     // empty for untagged responses and continuations
  StatusText status;                   // Status; Continuation (its text)
  std::vector<std::string> words;      // Capability, Flags
  ListEntry list;                      // List
  std::vector<std::uint32_t> numbers;  // Search
  std::uint32_t number = 0;            // Exists, Recent, Expunge
  Fetch fetch;                         // Fetch
  std::string name;                    // Other: the response's name, upper case
  bool tagged() const { return !tag.empty(); }
};

// Parses one complete response (as Reader::next gives it, CR LF at the end).
Result<Response, std::string> parse_response(std::string_view bytes, int depth = 40);

// A short printable rendering of a response for error texts.
std::string render(std::string_view bytes);

// ---- Typed FETCH items ----

struct BodyNode {
  enum class Kind { Multipart, Leaf, Message, Opaque };
  Kind kind = Kind::Opaque;
  std::string type;     // as sent
  std::string subtype;  // as sent
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> id;
  std::string encoding;
  std::uint32_t size = 0;
  std::optional<std::string> disposition;  // Content-Disposition type
  std::vector<BodyNode> children;
};

std::optional<std::uint32_t> fetch_uid(const Fetch& f);
// FLAGS as atoms; none when absent or unreadable.
std::optional<std::vector<std::string>> fetch_flags(const Fetch& f);
std::optional<std::uint64_t> fetch_size(const Fetch& f);
// INTERNALDATE as milliseconds since the epoch.
std::optional<std::int64_t> fetch_internaldate(const Fetch& f);
// BODYSTRUCTURE; none when absent. Set *bad when present but unreadable.
std::optional<BodyNode> fetch_structure(const Fetch& f, bool* bad = nullptr);
// BODY[section] data (section as sent in the request, "" for the whole message); none when
// absent or NIL.
std::optional<std::string> fetch_body(const Fetch& f, std::string_view section);
// The raw Message-ID bytes of ENVELOPE; none when absent or NIL.
std::optional<std::string> fetch_envelope_message_id(const Fetch& f);

Result<BodyNode, std::string> body_structure(const Value& v);
std::optional<std::int64_t> parse_internaldate(std::string_view text);

// ---- Framing ----

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t, net::IoError> read_some(char* buf, std::size_t len,
                                                      std::chrono::milliseconds wait) = 0;
};

struct Framed {
  std::string bytes;
  std::uint64_t oversized = 0;  // size of the largest literal dropped for its cap, 0 when none
};

struct ReadError {
  enum class Kind { Io, Closed, Framing } kind = Kind::Io;
  net::IoError io;
  std::string text;  // Framing: the sentence
};

class Reader {
 public:
  Reader(Source& source, const Limits& limits) : src_(source), limits_(limits) {}

  // The next complete response. A read that times out (WouldBlock) leaves whatever part of a
  // response was read in place, so the next call goes on with it.
  Result<Framed, ReadError> next(std::size_t literal_cap, std::chrono::milliseconds wait);

  // Bytes received but not yet handed out (a partial response, or the start of the next).
  bool has_buffered() const { return begin_ < buf_.size() || !cur_.bytes.empty(); }

 private:
  Result<void, ReadError> fill(std::chrono::milliseconds wait);
  // Steps of next: the literal being read, as much of it as has come; the next line into the
  // response (none while it has not all come); a literal the line announced, `announcement`
  // its bytes from the "{" to the line's end.
  Result<void, ReadError> take_literal(std::chrono::milliseconds wait);
  Result<std::optional<std::string_view>, ReadError> take_line(std::size_t literal_cap,
                                                               std::chrono::milliseconds wait);
  Result<void, ReadError> start_literal(std::uint64_t size, std::size_t announcement,
                                        std::size_t literal_cap);
  Source& src_;
  Limits limits_;
  std::string buf_;
  std::size_t begin_ = 0;  // start of unconsumed bytes in buf_
  std::size_t scan_ = 0;   // where to look for the next LF
  Framed cur_;             // the response so far
  std::uint64_t literal_left_ = 0;
  bool dropping_ = false;  // the current literal is over its cap and not kept
};

}  // namespace orlix_mail::remote::wire
