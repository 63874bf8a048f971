// Writers of the records: compact JSON, keys in declaration order.
#include "orlix_mail/model.hpp"

namespace orlix_mail {
namespace {

// Writes the key in either case, with null for an unset value. Members that should vanish when
// unset are instead guarded by an if around the key, so the choice between the two decides what a
// consumer sees.
void opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

// An empty list is written as [], not as null or a missing key.
void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// The write overload is chosen by T when the template is instantiated, so a new record type needs
// its own write in the namespace of T.
template <class T>
void records(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.key(key).begin_array();
  for (const auto& v : list) write(w, v);
  w.end_array();
}

// Writes members without the braces, so the caller must have an object open. Both the Summary and
// the Message writer use it: a key added here appears in both, and must not repeat one that the
// Message writer adds itself.
void summary_members(json::Writer& w, const Summary& s) {
  w.key("id").string(s.id);
  w.key("account").string(s.account);
  opt_string(w, "role", s.role);
  w.key("folder").string(s.folder);
  w.key("from");
  write(w, s.from);
  records(w, "to", s.to);
  records(w, "cc", s.cc);
  w.key("subject").string(s.subject);
  w.key("preview").string(s.preview);
  w.key("date").integer(s.date);
  w.key("seen").boolean(s.seen);
  w.key("flagged").boolean(s.flagged);
  w.key("answered").boolean(s.answered);
  w.key("draft").boolean(s.draft);
  w.key("attachments").unsigned_integer(s.attachments);
  w.key("list").boolean(s.list);
  strings(w, "labels", s.labels);
  // An unset time is written as null, so the key is present for messages that are not snoozed as
  // well.
  w.key("snoozedUntil");
  if (s.snoozed_until)
    w.integer(*s.snoozed_until);
  else
    w.null();
  opt_string(w, "messageId", s.message_id);
}

}  // namespace

void write(json::Writer& w, const Server& v) {
  w.begin_object();
  w.key("host").string(v.host);
  w.key("port").unsigned_integer(v.port);
  w.key("security").string(v.security);
  w.end_object();
}

void write(json::Writer& w, const Person& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("address").string(v.address);
  w.end_object();
}

// What read_draft_file reads back: absent members stay absent.
void write(json::Writer& w, const DraftFile& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("type").string(v.type);
  w.key("size").unsigned_integer(v.size);
  // Null would read back as unset too; these keys are dropped instead, so the output holds only
  // the ones in use.
  if (v.data) w.key("data").string(*v.data);
  if (v.from_message) w.key("fromMessage").string(*v.from_message);
  if (v.file_id) w.key("fileId").string(*v.file_id);
  w.end_object();
}

// What read_draft reads back.
void write(json::Writer& w, const Draft& v) {
  w.begin_object();
  w.key("account").string(v.account);
  records(w, "to", v.to);
  records(w, "cc", v.cc);
  records(w, "bcc", v.bcc);
  w.key("subject").string(v.subject);
  w.key("text").string(v.text);
  // Written as null when unset, and opt_text in read_draft turns that back into an empty optional,
  // so the round trip keeps the difference between no html and empty html.
  opt_string(w, "html", v.html);
  records(w, "files", v.files);
  opt_string(w, "inReplyTo", v.in_reply_to);
  opt_string(w, "draftOf", v.draft_of);
  w.end_object();
}

// Every key is written even when false, because the booleans in read_remote_flags are plain and
// have no null form. Labels go out in the order held; sorting happens in Flags::applied_to.
void write(json::Writer& w, const RemoteFlags& v) {
  w.begin_object();
  w.key("seen").boolean(v.seen);
  w.key("flagged").boolean(v.flagged);
  w.key("answered").boolean(v.answered);
  w.key("draft").boolean(v.draft);
  strings(w, "labels", v.labels);
  w.end_object();
}

// An unset icon or color is left out, while id, name and query are written even when empty.
void write(json::Writer& w, const View& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  if (v.icon) w.key("icon").string(*v.icon);
  if (v.color) w.key("color").string(*v.color);
  w.key("query").string(v.query);
  w.end_object();
}

// Unset members take two forms here: provider becomes null, whereas error, imap and smtp lose
// their key.
void write(json::Writer& w, const Account& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("email").string(v.email);
  w.key("name").string(v.name);
  w.key("label").string(v.label);
  w.key("color").string(v.color);
  w.key("backend").string(v.backend);
  opt_string(w, "provider", v.provider);
  strings(w, "aliases", v.aliases);
  if (v.error) w.key("error").string(*v.error);
  w.key("notices").begin_array();
  for (const auto& n : v.notices) {
    w.begin_object();
    w.key("id").string(n.id);
    w.key("text").string(n.text);
    w.key("dismissable").boolean(n.dismissable);
    w.end_object();
  }
  w.end_array();
  w.key("needsPassword").boolean(v.needs_password);
  // Written only when true, so a missing key means false; needsPassword, by contrast, is written
  // either way.
  if (v.needs_sign_in) w.key("needsSignIn").boolean(true);
  if (v.imap) {
    w.key("imap");
    write(w, *v.imap);
  }
  if (v.smtp) {
    w.key("smtp");
    write(w, *v.smtp);
  }
  w.key("user").string(v.user);
  w.end_object();
}

// A folder's record; with `count`, a Thunderbird folder's "thunderbirdCount" too (null when it
// holds none).
static void folder_record(json::Writer& w, const FolderInfo& v,
                          const std::optional<std::int64_t>* count) {
  w.begin_object();
  opt_string(w, "role", v.role);
  w.key("name").string(v.name);
  w.key("path").string(v.path);
  w.key("total").integer(v.total);
  w.key("unread").integer(v.unread);
  // The pointer to an optional carries three cases: a null pointer leaves the key out, a pointer
  // to an empty optional writes null, and a pointer to a value writes the number.
  if (count) {
    w.key("thunderbirdCount");
    if (*count)
      w.integer(**count);
    else
      w.null();
  }
  w.end_object();
}

void write(json::Writer& w, const FolderInfo& v) {
  folder_record(w, v, nullptr);
}

// Without a map of counts the folders are written plainly. With one, every folder gets
// "thunderbirdCount", looked up by its path: given {"INBOX": 12}, INBOX gets 12 and a folder
// missing from the map gets null.
void write(json::Writer& w, const AccountFolders& v) {
  w.begin_object();
  w.key("account").string(v.account);
  if (!v.thunderbird_counts) {
    records(w, "folders", v.folders);
  } else {
    // Gives a failed lookup something to point at, so that it is not confused with the null
    // pointer that drops the key.
    static const std::optional<std::int64_t> unknown;
    w.key("folders").begin_array();
    for (const auto& f : v.folders) {
      const auto it = v.thunderbird_counts->find(f.path);
      folder_record(w, f, it == v.thunderbird_counts->end() ? &unknown : &it->second);
    }
    w.end_array();
  }
  w.end_object();
}

void write(json::Writer& w, const Summary& v) {
  w.begin_object();
  summary_members(w, v);
  w.end_object();
}

void write(json::Writer& w, const FileInfo& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("type").string(v.type);
  w.key("size").unsigned_integer(v.size);
  // The member has a trailing underscore because inline is a C++ keyword; the JSON key has none.
  w.key("inline").boolean(v.inline_);
  opt_string(w, "cid", v.cid);
  opt_string(w, "url", v.url);
  w.end_object();
}

void write(json::Writer& w, const Attendee& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("address").string(v.address);
  w.key("status").string(v.status);
  w.end_object();
}

// The start and end go out as the plain integers held, with no conversion of unit or zone, also
// when allDay is true. An unset repeats is left out rather than written as null.
void write(json::Writer& w, const Invitation& v) {
  w.begin_object();
  w.key("method").string(v.method);
  w.key("uid").string(v.uid);
  w.key("title").string(v.title);
  w.key("start").integer(v.start);
  w.key("end").integer(v.end);
  w.key("allDay").boolean(v.all_day);
  w.key("location").string(v.location);
  w.key("organizer");
  write(w, v.organizer);
  records(w, "attendees", v.attendees);
  w.key("cancelled").boolean(v.cancelled);
  if (v.repeats) w.key("repeats").string(*v.repeats);
  w.end_object();
}

void write(json::Writer& w, const PersonSeen& v) {
  w.begin_object();
  w.key("name").string(v.name);
  w.key("address").string(v.address);
  w.key("count").unsigned_integer(v.count);
  w.key("last").integer(v.last);
  w.end_object();
}

// The summary's members are placed directly in the message object and not under a key of their
// own, so code that reads a Summary finds the same keys here. An unset text or html is written as
// null.
void write(json::Writer& w, const Message& v) {
  w.begin_object();
  summary_members(w, v.summary);
  opt_string(w, "text", v.text);
  opt_string(w, "html", v.html);
  records(w, "files", v.files);
  records(w, "replyTo", v.reply_to);
  strings(w, "references", v.references);
  records(w, "invites", v.invites);
  w.end_object();
}

void write(json::Writer& w, const State& v) {
  w.begin_object();
  records(w, "accounts", v.accounts);
  records(w, "folders", v.folders);
  records(w, "views", v.views);
  w.key("agenda").begin_array();
  // Entries go through raw, not string, so each must already be JSON text. The same holds for the
  // settings values below: a plain word needs its quotes in the stored text.
  for (const auto& entry : v.agenda) w.raw(entry);
  w.end_array();
  w.key("settings").begin_object();
  for (const auto& [k, value] : v.settings) w.key(k).raw(value);
  w.end_object();
  w.key("secretStore").string(v.secret_store);
  w.end_object();
}

// The password is not written, so the returned text never carries it; keep it that way when adding
// members. An empty auth and the unset optionals are left out, but other empty strings are
// written. Both servers are always present, unlike in the Account writer.
std::string stored_config_json(const AccountConfig& c) {
  json::Writer w;
  w.begin_object();
  w.key("email").string(c.email);
  w.key("name").string(c.name);
  w.key("label").string(c.label);
  w.key("color").string(c.color);
  w.key("backend").string(c.backend);
  w.key("imap");
  write(w, c.imap);
  w.key("smtp");
  write(w, c.smtp);
  w.key("user").string(c.user);
  if (!c.auth.empty()) w.key("auth").string(c.auth);
  if (c.provider) w.key("provider").string(*c.provider);
  if (c.thunderbird) w.key("thunderbird").string(*c.thunderbird);
  if (c.identity) w.key("identity").string(*c.identity);
  w.end_object();
  return w.take();
}

std::string write_state_answer(State&& s) {
  // Taking the argument by && moves nothing by itself; this line does. The contents then belong to
  // this function and are freed on return, instead of living on in the caller's object beside the
  // finished text.
  const State taken = std::move(s);
  json::Writer w(128);
  write(w, taken);
  return w.take();
}

std::string write_message_answer(Message&& m) {
  // As in write_state_answer, takes over the contents so that bodies and lists are freed when this
  // returns.
  const Message taken = std::move(m);
  json::Writer w(128);
  write(w, taken);
  return w.take();
}

}  // namespace orlix_mail
