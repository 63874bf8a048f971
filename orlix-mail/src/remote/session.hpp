// The IMAP session under Remote: tagged commands over one Stream, their arguments quoted or
// sent as literals, and the responses read through the framing reader.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_mail/net.hpp"
#include "orlix_mail/remote.hpp"
#include "wire.hpp"

namespace orlix_mail::remote {

Error io_failure(const net::IoError& e);
// A tagged NO or BAD as the error that carries its text and response code.
Error status_error(const wire::StatusText& st);

// One command: protocol text we make ourselves, and arguments that go quoted or as literals.
class Command {
 public:
  explicit Command(std::string_view name);
  // Protocol text made by this client (numbers, uid sets, checked keywords), sent as is.
  Command& raw(std::string_view text);
  // A string argument (astring): quoted when it can be, else a literal. NUL cannot travel at
  // all; a secret argument is never repeated in the error sentence.
  Command& string(std::string_view value, bool secret = false);
  // Bytes that always go as a literal (a message to append).
  Command& literal(std::string_view bytes);

  struct Chunk {
    bool literal = false;
    std::string bytes;
  };
  const std::vector<Chunk>& chunks() const { return chunks_; }
  const std::optional<Error>& invalid() const { return invalid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<Chunk> chunks_;
  std::optional<Error> invalid_;
};

// Every response that is not the tagged completion of the running command.
using Untagged = std::function<void(const wire::Response&, const wire::Framed&)>;

struct Remote::Conn {
  Conn(net::Stream s, const Options& o, std::string h);

  // Reads in slices of Timing::idle_slice while a closing flag is given, so that setting it
  // ends the wait.
  class StreamSource : public wire::Source {
   public:
    StreamSource(net::Stream& s, const Options& o)
        : s_(s), closing_(o.closing), slice_(o.timing.idle_slice) {}
    Result<std::size_t, net::IoError> read_some(char* buf, std::size_t len,
                                                std::chrono::milliseconds wait) override;

   private:
    net::Stream& s_;
    std::shared_ptr<const std::atomic<bool>> closing_;
    std::chrono::milliseconds slice_;
  };

  net::Stream stream;
  StreamSource source;
  wire::Reader reader;
  Options opts;
  std::string host;
  std::set<std::string> caps;
  std::optional<std::string> selected;
  std::optional<std::uint32_t> selected_uidvalidity;  // what the selected folder's SELECT said
  bool literal_plus = false;                          // non-synchronising literals may be sent
  bool broken = false;  // the stream is out of step or gone: every command fails
  bool trace = false;
  unsigned next_tag = 1;
  // The answer of a SELECT sent behind a folder sync's last command, for the sync of that
  // folder; it holds until the next command is sent.
  struct Ahead {
    std::string path;
    Result<Mailbox> box;
  };
  std::optional<Ahead> ahead;

  // Runs a command to its tagged completion. cap bounds each literal of the answer (0: the
  // small cap of Limits::literal). OK gives its text; NO and BAD give Error::No/Bad.
  Result<wire::StatusText, Error> run(const Command& cmd, const Untagged& on_untagged = {},
                                      std::size_t cap = 0);

  // Sends the command and gives its tag; with sync literals waits for each "+".
  Result<std::string, Error> send(const Command& cmd, const Untagged& on_untagged);
  // Reads responses up to the completion tagged `tag`.
  Result<wire::StatusText, Error> complete(const std::string& tag, const Untagged& on_untagged,
                                           std::size_t cap);
  // Reads one response (with its framing and parse), within `wait`.
  Result<wire::Framed, Error> read_framed(std::size_t cap, std::chrono::milliseconds wait);

  Result<void, Error> write_line(std::string_view line);  // CR LF added
  Result<void, Error> write_raw(std::string_view bytes);

  void trace_out(std::string_view prefix, std::string_view bytes);
  std::size_t small_cap() const { return opts.limits.literal; }
};

// The prefixes of a NAMESPACE response.
struct Namespaces {
  std::vector<std::string> personal;
  std::vector<std::string> foreign;  // other users' and shared
  bool operator==(const Namespaces&) const = default;
};

// Folder roles and labels from LIST answers, in the server's order. Folders of other users'
// and shared namespaces are listed without a role. When one of those has the empty prefix, only
// INBOX and its children, and folders under a non-empty personal prefix, are the account's own;
// with an empty personal prefix as well, only INBOX, its children and special-use folders are.
std::vector<ListedFolder> folders_from_list(const std::vector<wire::ListEntry>& entries,
                                            const Namespaces& namespaces = {});
Namespaces foreign_namespaces(std::string_view bytes, int depth);

// SELECT or EXAMINE; forgets the selected folder first and remembers it after a SELECT.
// Fails with "Could not open {}: {}"; *error (when given) gets the IMAP error.
Result<Mailbox> select_mailbox(Remote::Conn& c, std::string_view verb, std::string_view path,
                               Error* error);
// A SELECT in two halves, for one sent behind other commands: sent (the selected folder
// forgotten), then its answer read as select_mailbox reads it. It can go among other commands
// only when no literal of it waits for the server's go-ahead.
bool select_goes_at_once(const Remote::Conn& c, std::string_view path);
Result<std::string, Error> send_select(Remote::Conn& c, std::string_view path);
Result<Mailbox> select_answer(Remote::Conn& c, std::string_view path, const std::string& tag);

// The UIDs of the selected folder's messages whose Message-ID is exactly `id`.
Result<std::vector<std::uint32_t>, Error> with_message_id(Remote::Conn& c, std::string_view id);

// The encryption of a connection: "tls", "starttls" or "none" as given, else by the port.
std::string_view security_mode(std::string_view security, std::uint16_t port);

// Uids in decimal joined by ",".
std::string uid_set(const std::vector<std::uint32_t>& uids);

}  // namespace orlix_mail::remote
