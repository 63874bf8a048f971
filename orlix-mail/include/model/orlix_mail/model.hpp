// The records that cross between the engine and the page, their JSON readers and writers,
// and the message identifier scheme.
//
// Readers take a JSON object by key (exact, case-sensitive key match; unknown keys skipped;
// a known key repeated in one object refused) or a JSON array in declaration order (each
// record with its own minimum length; longer than the field list refused). Null is taken
// only for optional fields. Writers are compact, keep declaration order and never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail {

// ---- Account configuration ----

struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::string security;  // "tls", "starttls", "none" or empty (default rule by port)
  bool operator==(const Server&) const = default;
};

struct Person {
  std::string name;
  std::string address;
  bool operator==(const Person&) const = default;
};

struct AccountConfig {
  std::string email;
  std::string name;
  std::string label;
  std::string color;
  std::string backend;  // "imap" or "thunderbird"
  Server imap;
  Server smtp;
  std::string user;
  std::string password;  // from the page only; never stored with the configuration
  std::string auth;      // "oauth" or empty
  std::optional<std::string> provider;
  std::optional<std::string> thunderbird;
  std::optional<std::string> identity;
  bool operator==(const AccountConfig&) const = default;
};

struct AccountPatch {
  std::optional<std::string> label;
  std::optional<std::string> color;
  std::optional<std::string> name;
  std::optional<std::string> user;
  std::optional<Server> imap;
  std::optional<Server> smtp;
  std::optional<std::string> password;
  bool operator==(const AccountPatch&) const = default;
};

// ---- Server outcomes ----

// A server outcome as the queues see it, with what a queue does next: drop the change,
// keep it, or reconnect.
enum class FailureKind { Refused, Temporary, Connection };

struct Failure {
  FailureKind kind = FailureKind::Temporary;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// ---- Server-side flags (the form queued flag changes are stored in) ----

struct RemoteFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  std::vector<std::string> labels;
  bool operator==(const RemoteFlags&) const = default;
};

// ---- Work records from the page ----

struct Scope {
  std::optional<std::string> role;
  std::optional<std::string> folder;
  std::optional<std::vector<std::string>> accounts;
  bool operator==(const Scope&) const = default;
};

struct Target {
  std::optional<std::string> role;
  std::optional<std::string> folder;
  bool operator==(const Target&) const = default;
};

struct Flags {
  std::optional<bool> seen;
  std::optional<bool> flagged;
  std::optional<bool> answered;
  std::optional<std::vector<std::string>> labels;
  bool operator==(const Flags&) const = default;

  // The flags a message has after this change; labels, when given, sorted by bytes.
  RemoteFlags applied_to(const RemoteFlags& current) const;
};

struct DraftFile {
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  std::optional<std::string> data;  // standard base64 with padding
  std::optional<std::string> from_message;
  std::optional<std::string> file_id;
  bool operator==(const DraftFile&) const = default;
};

struct Draft {
  std::string account;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::vector<Person> bcc;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::vector<DraftFile> files;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> draft_of;
  bool operator==(const Draft&) const = default;
};

struct View {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string query;
  bool operator==(const View&) const = default;
};

// ---- Answer records ----

// What the engine has told the user of an account's mail, until its own end.
struct AccountNotice {
  std::string id;
  std::string text;
  bool dismissable = false;  // ended by the user (Mail::dismiss_notice)
  bool operator==(const AccountNotice&) const = default;
};

struct Account {
  std::string id;
  std::string email;
  std::string name;
  std::string label;
  std::string color;
  std::string backend;
  std::optional<std::string> provider;  // null when absent
  std::vector<std::string> aliases;
  std::optional<std::string> error;    // left out when absent
  std::vector<AccountNotice> notices;  // oldest first, shown beside the error
  bool needs_password = false;
  bool needs_sign_in = false;  // an OAuth account whose sign-in was refused; left out when false
  std::optional<Server> imap;  // left out when absent
  std::optional<Server> smtp;  // left out when absent
  std::string user;
  bool operator==(const Account&) const = default;
};

struct FolderInfo {
  std::optional<std::string> role;
  std::string name;
  std::string path;
  std::int64_t total = 0;
  std::int64_t unread = 0;
  bool operator==(const FolderInfo&) const = default;
};

struct AccountFolders {
  std::string account;
  std::vector<FolderInfo> folders;
  // Thunderbird accounts only, written into each folder's record as "thunderbirdCount": per
  // folder path, how many messages Thunderbird counts in a folder whose last sync listed none
  // (it lists only what it has downloaded). A folder missing here, or with none, has no known
  // count, as a folder that listed messages.
  std::optional<std::map<std::string, std::optional<std::int64_t>>> thunderbird_counts;
  bool operator==(const AccountFolders&) const = default;
};

struct Summary {
  std::string id;
  std::string account;
  std::optional<std::string> role;
  std::string folder;
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string subject;
  std::string preview;
  std::int64_t date = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  std::uint32_t attachments = 0;
  bool list = false;
  std::vector<std::string> labels;
  std::optional<std::int64_t> snoozed_until;
  std::optional<std::string> message_id;
  bool operator==(const Summary&) const = default;
};

struct FileInfo {
  std::string id;
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  bool inline_ = false;
  std::optional<std::string> cid;
  std::optional<std::string> url;
  bool operator==(const FileInfo&) const = default;
};

struct Attendee {
  std::string name;
  std::string address;
  std::string status;
  bool operator==(const Attendee&) const = default;
};

struct Invitation {
  std::string method;
  std::string uid;
  std::string title;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::string location;
  Person organizer;
  std::vector<Attendee> attendees;
  bool cancelled = false;
  std::optional<std::string> repeats;  // left out when absent
  bool operator==(const Invitation&) const = default;
};

struct Message {
  Summary summary;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<FileInfo> files;
  std::vector<Person> reply_to;
  std::vector<std::string> references;
  std::vector<Invitation> invites;
  bool operator==(const Message&) const = default;
};

struct PersonSeen {
  std::string name;
  std::string address;
  std::uint32_t count = 0;
  std::int64_t last = 0;
  bool operator==(const PersonSeen&) const = default;
};

struct State {
  std::vector<Account> accounts;
  std::vector<AccountFolders> folders;
  std::vector<View> views;
  std::vector<std::string> agenda;              // each entry already JSON text
  std::map<std::string, std::string> settings;  // key -> JSON text; written in key byte order
  std::string secret_store;                     // "keyring" or "file"
};

// ---- What a backend reports of its folders (an IMAP server, or Thunderbird's add-on) ----

// A folder as its backend lists it.
struct ListedFolder {
  // What the backend knows the folder by: its full path on an IMAP server (as the server spells
  // it, modified UTF-7 included), or the add-on's folder id for Thunderbird.
  std::string name;
  std::string label;                // display name
  std::optional<std::string> role;  // "inbox", "sent", ..., or another role such as "all"
  bool operator==(const ListedFolder&) const = default;
};

// A message of the window that is not known locally.
struct NewMessage {
  Summary summary;
  std::uint32_t uid = 0;  // the IMAP UID, or Thunderbird's message id
  std::uint64_t size = 0;
  bool operator==(const NewMessage&) const = default;
};

// A folder's state on its backend: the newest messages' flags and what is new of them.
struct FolderState {
  // UIDVALIDITY when the server gave it; for Thunderbird always the add-on's session number
  // (0 included), so that a restarted add-on renumbers the folder.
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;  // UIDNEXT when the server gave it; never for Thunderbird
  // The window, one entry per message, in the order the backend answered: the server's FETCH
  // order for IMAP, newest first for Thunderbird.
  std::vector<std::pair<std::uint32_t, RemoteFlags>> flags;
  std::vector<NewMessage> messages;  // the window's messages not known locally, in flags' order
  std::vector<std::pair<std::uint32_t, std::string>> calendars;  // UID, iCalendar text (IMAP)
  bool operator==(const FolderState&) const = default;
};

// Where a move put messages, as the server told it (COPYUID, RFC 4315): each source UID's UID in
// the destination, valid under the destination's `uidvalidity`. Empty when the server said
// nothing, or nothing that could be read.
struct CopyUids {
  std::optional<std::uint32_t> uidvalidity;
  std::map<std::uint32_t, std::uint32_t> uids;  // source UID -> destination UID
  bool operator==(const CopyUids&) const = default;
};

// UIDs of one folder with the UIDVALIDITY they were learned under: they name the same messages
// only while the folder's SELECT answers that UIDVALIDITY. None where the server gives none
// (its UIDs are then taken as they are).
struct UidsAt {
  std::optional<std::uint32_t> uidvalidity;
  std::vector<std::uint32_t> uids;
  bool operator==(const UidsAt&) const = default;
};

// ---- Readers ----
// From a parsed JSON value (command arguments, list elements).
Result<Server> read_server(const json::Value& v);
Result<Person> read_person(const json::Value& v);
Result<AccountConfig> read_account_config(const json::Value& v);
Result<AccountPatch> read_account_patch(const json::Value& v);
Result<RemoteFlags> read_remote_flags(const json::Value& v);
Result<Scope> read_scope(const json::Value& v);
Result<Target> read_target(const json::Value& v);
Result<Flags> read_flags(const json::Value& v);
Result<DraftFile> read_draft_file(const json::Value& v);
Result<Draft> read_draft(const json::Value& v);
Result<View> read_view(const json::Value& v);

// From stored JSON text: exactly one value, only white space after it.
Result<AccountConfig> account_config_from_text(std::string_view text);
Result<Person> person_from_text(std::string_view text);
Result<std::vector<Person>> persons_from_text(std::string_view text);
Result<RemoteFlags> remote_flags_from_text(std::string_view text);
Result<View> view_from_text(std::string_view text);

// ---- Writers (compact JSON, never fail) ----
void write(json::Writer& w, const Server& v);
void write(json::Writer& w, const Person& v);
void write(json::Writer& w, const DraftFile& v);
void write(json::Writer& w, const Draft& v);
void write(json::Writer& w, const RemoteFlags& v);
void write(json::Writer& w, const View& v);
void write(json::Writer& w, const Account& v);
void write(json::Writer& w, const FolderInfo& v);
void write(json::Writer& w, const AccountFolders& v);
void write(json::Writer& w, const Summary& v);
void write(json::Writer& w, const FileInfo& v);
void write(json::Writer& w, const Attendee& v);
void write(json::Writer& w, const Invitation& v);
void write(json::Writer& w, const PersonSeen& v);
// The Summary's nineteen keys, then the message's six, as one flat object.
void write(json::Writer& w, const Message& v);
void write(json::Writer& w, const State& v);

template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}
template <class T>
std::string to_json(const std::vector<T>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : list) write(w, v);
  w.end_array();
  return w.take();
}

// The stored configuration: never a password; "auth", "provider", "thunderbird" and
// "identity" only when set.
std::string stored_config_json(const AccountConfig& c);

// Answer writers: the record is taken over and released once it is written.
std::string write_state_answer(State&& s);
std::string write_message_answer(Message&& m);

namespace store {

using ::orlix_mail::RemoteFlags;

// "{account}:{folder row id}:{uid}".
std::string message_id(std::string_view account, std::int64_t folder, std::uint32_t uid);
// The same identifier appended to `out`.
void append_message_id(std::string& out, std::string_view account, std::int64_t folder,
                       std::uint32_t uid);

struct SplitId {
  std::string account;
  std::int64_t folder = 0;
  std::uint32_t uid = 0;
  bool operator==(const SplitId&) const = default;
};
// Parsed from the right, so the account id may hold ":"; no blanks, optional sign as allowed.
std::optional<SplitId> split_id(std::string_view id);

}  // namespace store

}  // namespace orlix_mail
