// The program's end of the Thunderbird bridge socket: where the socket lies, the checks that it
// and its folders belong to the user alone, and one connection speaking JSON lines (requests
// with ids, their answers, and the add-on's change events). The host program shares the place
// rules and the size limit. A `Bridge` is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_mail/fd.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::bridge {

// Thunderbird takes at most this many bytes in one native message from the host; the host
// cuts a longer request into pieces, which the add-on joins.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;
// The longest request line, room for the composer's largest message with its files in Base64.
inline constexpr std::size_t kMaxRequest = 40u * 1024 * 1024;
// Room for the host's own id, which takes the place of the connection's in the request.
inline constexpr std::size_t kIdMargin = 64;

inline constexpr const char* kNotRunning =
    "Thunderbird is not running with the OrlixMail add-on. Open Thunderbird, and if the add-on "
    "is not installed yet, install it from OrlixMail's settings.";
inline constexpr const char* kTooLarge =
    "This message is too large to send through Thunderbird, which takes about 30 MB of files "
    "from OrlixMail. Attach large files in Thunderbird itself.";

// A send that got no answer by its deadline: Thunderbird may be holding it behind a question of
// its own, and may still send it.
inline constexpr const char* kSendUnanswered =
    "Thunderbird did not answer in time, and it may still send the message. Look in Sent before "
    "sending it again.";

struct Place {
  std::string path;               // the socket
  std::vector<std::string> dirs;  // folders that must be the user's alone, outermost first
};

// From the environment only; never fails.
Place socket_place();

// Nothing, or the sentence naming the first folder that is not the user's alone.
Status check_dirs(const std::vector<std::string>& dirs);

struct Timing {
  std::chrono::milliseconds read{180'000};  // each read of an answer
  // The whole wait for a send's answer, from the request: the add-on answers within 60 s and
  // 10 s a MiB of the request from its arrival, the tries of the steps before its hand-over to
  // Thunderbird's send included; the program waits 30 s more.
  std::chrono::milliseconds send{90'000};
  std::chrono::milliseconds send_per_mib{10'000};
};

// The whole wait for the answer to a send of a request of `bytes`.
inline std::chrono::milliseconds send_wait(const Timing& t, std::size_t bytes) {
  return t.send + std::chrono::milliseconds(
                      static_cast<std::int64_t>(static_cast<double>(t.send_per_mib.count()) *
                                                static_cast<double>(bytes) / (1024.0 * 1024.0)));
}

// Lines off a socket: a buffer that grows by doubling, so a line has no length limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(8192, '\0') {}
  enum class Got { Line, End, Timeout, Error };
  // One line without its line feed into `line`; `error` holds the system's text on Error.
  Got read_line(std::chrono::milliseconds timeout, std::string& line, int& error);

 private:
  int fd_;
  std::string buf_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t scan_ = 0;   // bytes before this hold no line feed
};

// Writes `params` (and every object in it) with its members in key order, compactly.
std::string sorted_json(const json::Value& value);

class Bridge {
 public:
  static Result<Bridge> connect(const Timing& timing = {});

  // One request and its answer's "result" (null when it has none). With `sending`, the whole
  // call waits send_wait for the request's size, however many events come meanwhile and however
  // short the bound of one read, and then fails with kSendUnanswered.
  Result<json::Value, Failure> call_checked(std::string_view method, const json::Value& params,
                                            bool sending = false);
  // The "data" of one change event, nothing when the wait ran out or another line came, or a
  // sentence. `timeout` must be above zero.
  Result<std::optional<json::Value>> next_event(std::chrono::milliseconds timeout);
  // Whether a call skipped an event line since the last look; looking clears it.
  bool take_change_seen();

 private:
  Bridge(Fd read, Fd write, const Timing& timing);
  Fd read_;
  Fd write_;
  LineReader reader_;
  Timing timing_;
  std::uint64_t next_id_ = 0;
  bool change_seen_ = false;
};

}  // namespace orlix_mail::bridge
