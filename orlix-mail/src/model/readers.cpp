// Readers of the records the page and the store hand to the engine.
#include <array>

#include "orlix_mail/model.hpp"
#include "orlix_mail/record.hpp"

namespace orlix_mail {

using record::Field;
using record::field;
using record::nested;
using record::read_record;

namespace {

// Lends the array without copying it. The span points into the array, so the tables passed here
// are function statics, built once on the first call.
template <class R, std::size_t N>
std::span<const Field<R>> table(const std::array<Field<R>, N>& a) {
  return {a.data(), a.size()};
}

// Null is passed on to read_server like any other value; opt_server is the variant that takes it
// as unset.
Result<Server> server_field(const json::Value& v) {
  return read_server(v);
}

// Null gives an empty optional; any other value must read as a whole Server, and an error from
// read_server is passed up unchanged.
Result<std::optional<Server>> opt_server(const json::Value& v) {
  if (v.is_null()) return std::optional<Server>{};
  ORLIX_TRY_ASSIGN(auto s, read_server(v));
  return std::optional<Server>(std::move(s));
}

// Errors name the list's own key ("to", "cc", ...), so the page learns which one is wrong.
Result<std::vector<Person>> person_list_at(const json::Value& v, std::string_view key) {
  return record::list_of<Person>(v, key, &read_person);
}

// A list that stands alone has no key of its own, so its errors say "recipients" instead.
Result<std::vector<Person>> person_list(const json::Value& v) {
  return person_list_at(v, "recipients");
}

// Works as person_list_at does, with the key passed through so that errors name it.
Result<std::vector<DraftFile>> file_list(const json::Value& v, std::string_view key) {
  return record::list_of<DraftFile>(v, key, &read_draft_file);
}

}  // namespace

// The port goes through record::u16, so 993 is read while "993" and 70000 are refused; 0 passes.
// The security text is taken as it comes and is not compared with a list of known values here.
Result<Server> read_server(const json::Value& v) {
  static const std::array<Field<Server>, 3> f{
      field("host", &Server::host, &record::text, true),
      field("port", &Server::port, &record::u16, true),
      field("security", &Server::security, &record::text),
  };
  return read_record<Server>(v, "Server", table(f), 2);
}

// The address is any string; its syntax is not checked at this point.
Result<Person> read_person(const json::Value& v) {
  static const std::array<Field<Person>, 2> f{
      field("name", &Person::name, &record::text),
      field("address", &Person::address, &record::text, true),
  };
  return read_record<Person>(v, "Person", table(f), 2);
}

// Members read with record::text refuse null, while provider, thunderbird and identity take it as
// unset. Apart from password, which stored_config_json leaves out, the keys are the same as the
// ones written there, so a renamed key has to change in both places.
Result<AccountConfig> read_account_config(const json::Value& v) {
  static const std::array<Field<AccountConfig>, 13> f{
      field("email", &AccountConfig::email, &record::text, true),
      field("name", &AccountConfig::name, &record::text),
      field("label", &AccountConfig::label, &record::text),
      field("color", &AccountConfig::color, &record::text),
      field("backend", &AccountConfig::backend, &record::text),
      nested("imap", &AccountConfig::imap, &server_field),
      nested("smtp", &AccountConfig::smtp, &server_field),
      field("user", &AccountConfig::user, &record::text),
      field("password", &AccountConfig::password, &record::text),
      field("auth", &AccountConfig::auth, &record::text),
      field("provider", &AccountConfig::provider, &record::opt_text),
      field("thunderbird", &AccountConfig::thunderbird, &record::opt_text),
      field("identity", &AccountConfig::identity, &record::opt_text),
  };
  return read_record<AccountConfig>(v, "AccountConfig", table(f), 1);
}

// Null reads as unset in each member, so a patch cannot use it to clear a value. An empty string
// is a set value and stays distinct from null. The servers go through opt_server, which means a
// patch carries a whole Server and not just its changed port.
Result<AccountPatch> read_account_patch(const json::Value& v) {
  static const std::array<Field<AccountPatch>, 7> f{
      field("label", &AccountPatch::label, &record::opt_text),
      field("color", &AccountPatch::color, &record::opt_text),
      field("name", &AccountPatch::name, &record::opt_text),
      field("user", &AccountPatch::user, &record::opt_text),
      nested("imap", &AccountPatch::imap, &opt_server),
      nested("smtp", &AccountPatch::smtp, &opt_server),
      field("password", &AccountPatch::password, &record::opt_text),
  };
  return read_record<AccountPatch>(v, "AccountPatch", table(f), 7);
}

// The members are plain, not optional, so null is refused for each of them. The keys match those
// in the RemoteFlags writer. Labels keep their order and duplicates as read.
Result<RemoteFlags> read_remote_flags(const json::Value& v) {
  static const std::array<Field<RemoteFlags>, 5> f{
      field("seen", &RemoteFlags::seen, &record::boolean, true),
      field("flagged", &RemoteFlags::flagged, &record::boolean, true),
      field("answered", &RemoteFlags::answered, &record::boolean, true),
      field("draft", &RemoteFlags::draft, &record::boolean, true),
      field("labels", &RemoteFlags::labels, &record::text_list, true),
  };
  return read_record<RemoteFlags>(v, "RemoteFlags", table(f), 5);
}

// For accounts, null and [] differ: null gives no list, [] gives a list that is present and empty.
// The table does not relate role and folder to each other, so both or neither may come back set.
Result<Scope> read_scope(const json::Value& v) {
  static const std::array<Field<Scope>, 3> f{
      field("role", &Scope::role, &record::opt_text),
      field("folder", &Scope::folder, &record::opt_text),
      field("accounts", &Scope::accounts, &record::opt_text_list),
  };
  return read_record<Scope>(v, "Scope", table(f), 3);
}

// As in read_scope, role and folder are read independently, and null leaves either one unset.
Result<Target> read_target(const json::Value& v) {
  static const std::array<Field<Target>, 2> f{
      field("role", &Target::role, &record::opt_text),
      field("folder", &Target::folder, &record::opt_text),
  };
  return read_record<Target>(v, "Target", table(f), 2);
}

// Produces the patch that Flags::applied_to uses: null leaves a flag as it was, false turns it
// off, and [] for labels removes them all. There is no "draft" key, because the patch has no such
// member.
Result<Flags> read_flags(const json::Value& v) {
  static const std::array<Field<Flags>, 4> f{
      field("seen", &Flags::seen, &record::opt_bool),
      field("flagged", &Flags::flagged, &record::opt_bool),
      field("answered", &Flags::answered, &record::opt_bool),
      field("labels", &Flags::labels, &record::opt_text_list),
  };
  return read_record<Flags>(v, "Flags", table(f), 4);
}

// The members data, fromMessage and fileId are read independently of each other, so the result
// alone does not promise that exactly one is set. The size must be a non-negative integer token.
Result<DraftFile> read_draft_file(const json::Value& v) {
  static const std::array<Field<DraftFile>, 6> f{
      field("name", &DraftFile::name, &record::text, true),
      field("type", &DraftFile::type, &record::text),
      field("size", &DraftFile::size, &record::u64),
      field("data", &DraftFile::data, &record::opt_text),
      field("fromMessage", &DraftFile::from_message, &record::opt_text),
      field("fileId", &DraftFile::file_id, &record::opt_text),
  };
  return read_record<DraftFile>(v, "DraftFile", table(f), 6);
}

// The three recipient lists and the files use readers that take the key, so an error in "cc" is
// reported under "cc". Null for html, inReplyTo or draftOf reads as unset, which is how the Draft
// writer marks them.
Result<Draft> read_draft(const json::Value& v) {
  static const std::array<Field<Draft>, 10> f{
      field("account", &Draft::account, &record::text, true),
      field("to", &Draft::to, &person_list_at),
      field("cc", &Draft::cc, &person_list_at),
      field("bcc", &Draft::bcc, &person_list_at),
      field("subject", &Draft::subject, &record::text),
      field("text", &Draft::text, &record::text),
      field("html", &Draft::html, &record::opt_text),
      field("files", &Draft::files, &file_list),
      field("inReplyTo", &Draft::in_reply_to, &record::opt_text),
      field("draftOf", &Draft::draft_of, &record::opt_text),
  };
  return read_record<Draft>(v, "Draft", table(f), 9);
}

// The query is kept as text and is not parsed here, so a malformed one is not noticed at this
// step. Null for icon or color reads as unset.
Result<View> read_view(const json::Value& v) {
  static const std::array<Field<View>, 5> f{
      field("id", &View::id, &record::text, true),
      field("name", &View::name, &record::text, true),
      field("icon", &View::icon, &record::opt_text),
      field("color", &View::color, &record::opt_text),
      field("query", &View::query, &record::text, true),
  };
  return read_record<View>(v, "View", table(f), 5);
}

// Hands over the same reader that values from the page use, so stored text and live values follow
// one table.
Result<AccountConfig> account_config_from_text(std::string_view text) {
  return record::from_text<AccountConfig>(text, &read_account_config);
}
Result<Person> person_from_text(std::string_view text) {
  return record::from_text<Person>(text, &read_person);
}
// Uses person_list rather than person_list_at, since no key comes with a bare array.
Result<std::vector<Person>> persons_from_text(std::string_view text) {
  return record::from_text<std::vector<Person>>(text, &person_list);
}
// Counterpart of the RemoteFlags writer, whose five keys are the ones this reader's table lists.
Result<RemoteFlags> remote_flags_from_text(std::string_view text) {
  return record::from_text<RemoteFlags>(text, &read_remote_flags);
}
Result<View> view_from_text(std::string_view text) {
  return record::from_text<View>(text, &read_view);
}

}  // namespace orlix_mail
