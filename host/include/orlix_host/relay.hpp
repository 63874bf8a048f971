// The bridge host program's relay: WebExtensions native messaging with Thunderbird on one side
// (a 32-bit length in native byte order, then that many bytes of JSON), JSON lines on the
// program's private socket on the other. One thread, one poll loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_base/json.hpp"
#include "orlix_base/result.hpp"

namespace orlix_host {

// The most the frame reader's room grows by in one step.
inline constexpr std::size_t kMaxQueue = 256u * 1024 * 1024;
// Far above what the program opens: two per Thunderbird account and one for a lookup.
inline constexpr std::size_t kMaxConnections = 64;
// A line not yet whole is dropped past this: the longest request and a margin.
inline constexpr std::size_t kMaxLine = (40u + 1) * 1024 * 1024;
// The bytes queued toward all connections together: above the largest answer (a whole message
// at the longest request is about 1.4 times that request in Base64). The unfinished lines of all
// connections together are held to it too; past it the connection with the largest one goes.
inline constexpr std::size_t kMaxQueued = 128u * 1024 * 1024;
// Raw bytes of a request in one piece; in Base64 with its members it stays under one native
// message.
inline constexpr std::size_t kPieceBytes = 720u * 1024;

// Native messages out of a byte stream.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole message, or nothing until more bytes come.
  std::optional<std::string> next();
  // Bytes of a message begun but not whole.
  bool partial() const { return buf_.size() > begin_; }
  // The room the buffer holds now.
  std::size_t room() const { return buf_.capacity(); }

 private:
  // Where the message begun ends in the buffer, once its length has come.
  std::optional<std::size_t> message_end() const;

  std::vector<char> buf_;  // reserves exactly what it is asked, unlike std::string
  std::size_t begin_ = 0;
};

// A native message: the length in native byte order, then the bytes.
std::string frame(std::string_view message);

// The native messages that carry `message`, the request as the add-on reads it with the
// host's `id`: itself when it fits one, else numbered pieces {"id", "piece" (from 1), "pieces",
// "data": Base64 of a part of its bytes}.
std::vector<std::string> pieces(std::string message, std::uint64_t id);

// A client's request line: an object with a positive integer "id" and a text "method".
struct Request {
  orlix_base::json::Value id;       // the client's own
  orlix_base::json::Value message;  // the whole object
};
std::optional<Request> read_request(std::string_view line);

// The object with its "id" member's value replaced; `reserve`: the text's expected size.
std::string with_id(const orlix_base::json::Value& message, const orlix_base::json::Value& id,
                    std::size_t reserve = 256);

// Makes the socket's folders, checks them and listens; a sentence when it cannot.
orlix_base::Result<int> listen_socket(std::string& path);

// Relays until `in` ends; removes the socket then. Answers the exit status.
int relay(int in, int out, int listener, const std::string& path);

}  // namespace orlix_host
