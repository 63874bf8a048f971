// IMAP access of an account: one signed-in connection (`Remote`) and the records it gives the
// mail service.
//
// A Remote is owned by one thread at a time (the account's worker, or its inbox watcher); it is
// movable, never copied, and nothing here takes a lock or starts a thread. Every operation
// blocks its thread for its exchange with the server, bounded by the time-outs in `Timing`.
// Every failure is one finished sentence for the user, or a `Failure` (kind and message) where
// a queue acts on the outcome. Names, user names, passwords and Message-IDs always travel
// quoted or as literals, never raw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_mail/login.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/net.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::remote {

using ::orlix_mail::Failure;
using ::orlix_mail::FailureKind;

// The folder records every backend reports in (orlix_mail/model.hpp).
using ::orlix_mail::FolderState;
using ::orlix_mail::ListedFolder;
using ::orlix_mail::NewMessage;

// How an account proves itself: a password (LOGIN) or an OAuth 2.0 access token (XOAUTH2).
using ::orlix_mail::Login;

// Every time limit of a connection, in one value that tests shrink.
struct Timing {
  std::chrono::milliseconds connect{15000};      // per resolved address
  std::chrono::milliseconds read_signin{30000};  // from the TCP connect to the end of the sign-in
  std::chrono::milliseconds read{90000};         // every later command
  std::chrono::milliseconds write{60000};        // the whole life of the connection
  std::chrono::milliseconds idle_slice{250};     // how often an IDLE wait looks at its stop flag
  std::chrono::milliseconds idle_max{29 * 60 * 1000};  // one IDLE command at most (RFC 2177)
};

// Bounds on what a server may send: nothing it announces is reserved up front.
struct Limits {
  std::size_t line = 1 << 20;     // one line outside literals
  std::size_t literal = 8 << 20;  // any literal but a whole message
  std::size_t body = 64 << 20;    // a whole message (fetch); a larger one is refused
  // A literal above its cap is read through and dropped up to this size; a larger one cannot
  // be waited out, so it ends the connection at once.
  std::uint64_t through = std::uint64_t{1} << 30;
  std::size_t response = 16 << 20;  // lines and literals of one response beyond its largest literal
  int depth = 40;                   // nesting of parenthesised lists; deeper ones stay opaque
};

struct Options {
  Timing timing;
  Limits limits;
  // A CA file trusted besides the system store (tests give their own CA here).
  std::string extra_ca_file;
  // The TLS settings shared by the owner's connections; without them each builds its own.
  std::shared_ptr<net::TlsContexts> tls_contexts;
  // Where the trace goes when ORLIX_MAIL_DEBUG is set; diag() lines on standard error when empty.
  std::function<void(std::string_view line)> trace_sink;
  // Once set (from any thread), every wait for the server ends within Timing::idle_slice and
  // the connection is given up: how an owner that is shutting down ends a blocked read.
  std::shared_ptr<const std::atomic<bool>> closing;
};

// The I/O error kinds an IMAP error can carry: the transport's own.
using net::IoKind;

// An IMAP client error, as `friendly` and `failure` classify it.
struct Error {
  enum class Kind {
    Io,
    Bad,
    No,
    Bye,
    ConnectionLost,
    ParseStatus,  // a status response that cannot be read
    ParseAuth,    // an authentication challenge that cannot be read
    ParseUtf8,
    Parse,            // any other response that cannot be read; text says which
    InvalidArgument,  // text is the whole sentence
    AppendFailed,
    Unexpected,  // text is a rendering of the response
    MissingStatus,
    TagMismatch,  // text is a rendering of the expected and received tags
    TooLarge,     // text is the whole sentence
  };
  Kind kind = Kind::Io;
  IoKind io = IoKind::Other;
  std::string text;
  std::optional<std::string> code;  // BAD/NO response code, upper case ("TRYCREATE")
};

// One finished English sentence for the user.
std::string friendly(const Error& e);
// The sentence together with what a queue does next.
Failure failure(const Error& e);

// What SELECT reported.
struct Mailbox {
  std::uint32_t exists = 0;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
};

// Pure helpers (no network).
std::string decode_utf7(std::string_view part);
std::string keyword(std::string_view label);
RemoteFlags flags_of(const std::vector<std::string>& flags);
bool only_ours(const std::vector<std::uint32_t>& found, const std::vector<std::uint32_t>& given);

class Remote {
 public:
  // Connects, sets up encryption, signs in and reads the capabilities.
  static Result<Remote> connect(const Server& server, std::string_view user, const Login& login,
                                const Options& options = {});

  Remote(Remote&&) noexcept;
  Remote& operator=(Remote&&) noexcept;
  ~Remote();  // drops the connection without LOGOUT

  // Sends LOGOUT, reads its completion and closes; reports nothing.
  static void logout(Remote remote);

  // One text per announced capability: "IMAP4REV1", AUTH("XOAUTH2"), ATOM("IDLE").
  const std::set<std::string>& capabilities() const;
  // Whether the server announced exactly this capability (see orlix_mail/capability.hpp).
  bool has_capability(std::string_view word) const;
  const std::optional<std::string>& selected() const;

  // Folder list and selection.
  Result<std::vector<ListedFolder>> folders();
  // The first personal namespace's prefix as NAMESPACE gives it ("INBOX." on a server in its
  // legacy layout, its delimiter included); empty without the capability.
  Result<std::string> personal_prefix();
  Result<Mailbox> select(std::string_view path);
  Result<void, Failure> select_checked(std::string_view path);
  // Whether LIST names exactly this folder, as one that can be opened.
  Result<bool, Failure> listed(std::string_view path);

  // Folder sync: the newest `window` messages' flags, and what is new of them. `next`, the
  // folder the caller syncs right after this one: its SELECT goes behind this folder's last
  // command, and its answer serves the next sync of that folder if no other command comes
  // between.
  Result<FolderState> sync_folder(std::string_view path,
                                  const std::map<std::uint32_t, RemoteFlags>& known,
                                  std::size_t window, std::string_view account,
                                  std::optional<std::string_view> next = std::nullopt);

  // Message changes. A label of `labels_before` still in the change is left alone; one gone
  // is removed under its text as the server listed it, or, when that is no keyword we write,
  // in a STORE of its own after the others whose refusal is logged and leaves that label; a new
  // label is added under its keyword.
  Result<void, Failure> store_checked(std::string_view path, const std::vector<std::uint32_t>& uids,
                                      const Flags& change,
                                      const std::vector<std::string>& labels_before);
  Result<void, Failure> store_checked(std::string_view path, const std::vector<std::uint32_t>& uids,
                                      const Flags& change, const RemoteFlags& before);
  // Answers where the server said the messages went (COPYUID), when it said.
  Result<CopyUids, Failure> move_checked(std::string_view path,
                                         const std::vector<std::uint32_t>& uids,
                                         std::string_view destination, bool careful);
  // The uids of `uids` whose Message-ID is not already in `destination` (the careful check).
  Result<std::vector<std::uint32_t>, Error> not_copied(std::string_view path,
                                                       const std::vector<std::uint32_t>& uids,
                                                       std::string_view destination);
  // What the folder's SELECT answered for UIDVALIDITY (selecting it when it is not).
  Result<std::optional<std::uint32_t>, Failure> uidvalidity(std::string_view path);
  // The UIDs of the folder's messages whose Message-ID is exactly `message_id`.
  Result<std::vector<std::uint32_t>, Failure> uids_with_message_id(std::string_view path,
                                                                   std::string_view message_id);
  // Marks the messages \Deleted and expunges them ("delete" in the service's words).
  Result<void> delete_messages(std::string_view path, const std::vector<std::uint32_t>& uids);
  Result<std::string> fetch(std::string_view path, std::uint32_t uid);
  // The kind tells a lost connection (or a server that stopped answering) from a refusal: the
  // message may then be on the server or not.
  Result<void, Failure> append(std::string_view path, std::string_view message, bool seen,
                               bool draft);

  // Waits in IDLE on the folder: true when the server announced a change, false after `limit`
  // of silence (every line restarts it), after Timing::idle_max, or once `stop` is set. After
  // a quiet wait, a folder that SELECT finds changed before the next one (mail that came
  // between the two) answers true at once.
  Result<bool> idle(std::string_view path, std::chrono::seconds limit,
                    const std::atomic<bool>& stop);
  Result<bool> idle(std::string_view path, std::chrono::milliseconds limit,
                    const std::atomic<bool>& stop);

  // Raw commands for the worker; their errors go through `friendly`.
  Result<void, Error> noop();
  Result<void, Error> create(std::string_view path);

  struct Conn;  // the connection's internals (src/remote)

 private:
  explicit Remote(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c_;
  // The folder as the last quiet IDLE wait selected it.
  struct Quiet {
    std::string path;
    Mailbox box;
  };
  std::optional<Quiet> quiet_;
};

}  // namespace orlix_mail::remote
