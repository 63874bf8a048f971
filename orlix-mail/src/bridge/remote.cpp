/*
 * Turns mail operations into JSON calls on a Bridge connection to Thunderbird, and the answers
 * into the service's folder, flag and message types. Answers are read leniently: the small helpers
 * give an empty text, false or nothing for a member that is missing or has the wrong type. A
 * failed call is passed on as a failure, except in message_count, which then has no number to
 * give. The longest path is sync_folder: it lists a folder, asks for the heads of unknown messages
 * in chunks and parses them into summaries. Drafts and sends share the parameters built by
 * compose_details.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string_view>

#include "orlix_base/ascii.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/bridge.hpp"
#include "orlix_mail/folder_label.hpp"
#include "orlix_mail/parse.hpp"

namespace orlix_mail::bridge {
namespace {

using json::Value;

// Number of ids in one heads call, so 60 new messages are asked for as 25, 25 and 10.
constexpr std::size_t kHeadsChunk = 25;
constexpr std::uint64_t kHeadBytes = 16384;

Value member(std::string key, Value v) {
  return Value::object({{std::move(key), std::move(v)}});
}

// The low 32 bits of a non-negative integer.
std::optional<std::uint32_t> low32(const Value* v) {
  // Null, a missing member and a non-integer give nothing, and so does a negative number. A value
  // past 32 bits is cut and not refused: 4294967297 becomes 1.
  if (!v || !v->is_integer()) return std::nullopt;
  if (v->kind() == Value::Kind::Uint) return static_cast<std::uint32_t>(v->as_uint());
  if (v->as_int() < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_int());
}

// A missing member, a non-string and an empty string all come back as the empty text, so callers
// cannot tell them apart.
std::string text_of(const Value& entry, std::string_view key) {
  const Value* v = entry.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Items that are not strings are skipped without leaving a separator behind: "a", 5, "b" gives "a,
// b".
std::string joined_texts(const Value& entry, std::string_view key) {
  std::string out;
  const Value* v = entry.find(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->items()) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += item.as_string();
  }
  return out;
}

// Only a JSON true counts; a number or the text "true" reads as false.
bool is_true(const Value& entry, std::string_view key) {
  const Value* v = entry.find(key);
  return v && v->is_bool() && v->as_bool();
}

Value ids_value(const Uids& ids) {
  std::vector<Value> items;
  items.reserve(ids.size());
  for (auto id : ids) items.push_back(Value::unsigned_integer(id));
  return Value::array(std::move(items));
}

Value texts(const std::vector<std::string>& list) {
  std::vector<Value> items;
  for (const auto& s : list) items.push_back(Value::string(s));
  return Value::array(std::move(items));
}

// A name of nothing but white space counts as no name, which leaves the bare address without angle
// brackets.
std::string person_text(const Person& p) {
  const std::string_view name = orlix_base::utf8::trim_white_space(p.name);
  if (name.empty()) return p.address;
  return fmt::format("{} <{}>", name, p.address);
}

Value people(const std::vector<Person>& list) {
  std::vector<Value> items;
  for (const auto& p : list) items.push_back(Value::string(person_text(p)));
  return Value::array(std::move(items));
}

// `taken` is shared by the folders of one listing, so each role is given out once. The entry's own
// order of uses decides: the first one found in the table settles the result, and when its role is
// already taken the folder gets none, even if a later use would still be free. Note that
// "archives" maps to the role "archive".
std::optional<std::string> role_of(const Value& entry, std::set<std::string>& taken) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRoles{{
      {"inbox", "inbox"},
      {"sent", "sent"},
      {"drafts", "drafts"},
      {"archives", "archive"},
      {"trash", "trash"},
      {"junk", "junk"},
  }};
  const Value* uses = entry.find("specialUse");
  if (!uses || !uses->is_array()) return std::nullopt;
  for (const auto& use : uses->items()) {
    if (!use.is_string()) continue;
    for (const auto& [name, role] : kRoles) {
      if (use.as_string() != name) continue;
      if (!taken.insert(std::string(role)).second) return std::nullopt;  // the first folder wins
      return std::string(role);
    }
  }
  return std::nullopt;
}

RemoteFlags flags_of(const Value& entry) {
  RemoteFlags f;
  if (const Value* tags = entry.find("tags"); tags && tags->is_array())
    for (const auto& t : tags->items())
      if (t.is_string()) f.labels.push_back(t.as_string());
  // Sorted so that the same set of tags gives the same list whatever order it arrives in;
  // otherwise a mere reordering would look like a change when flags are compared.
  std::sort(f.labels.begin(), f.labels.end());
  f.seen = is_true(entry, "read");
  f.flagged = is_true(entry, "flagged");
  return f;
}

// Stands in for a message head that was not delivered, built from the fields of the list entry so
// that the same parser can read it. The empty line at the end closes the header block, and a
// missing field leaves its header empty.
std::string synthetic_head(const Value& entry) {
  return fmt::format("From: {}\r\nTo: {}\r\nCc: {}\r\nSubject: {}\r\n\r\n",
                     text_of(entry, "author"), joined_texts(entry, "recipients"),
                     joined_texts(entry, "ccList"), text_of(entry, "subject"));
}

// Combines two sources: the parsed head gives the summary, then the list entry overrides or
// completes it. `head` may be null, in which case the synthetic head is parsed instead. Labels and
// the two flags come from `flags`, not from the head.
NewMessage new_message(std::uint32_t id, const Value& entry, const RemoteFlags& flags,
                       const std::string* head, const std::string& account) {
  NewMessage m;
  m.uid = id;
  m.summary = parse::summary(head ? *head : synthetic_head(entry), account);
  // Thunderbird's date replaces the parsed one. An unsigned value is capped at INT64_MAX so that
  // the cast cannot turn negative; a signed value counts only above zero, and otherwise the parsed
  // date stays.
  if (const Value* date = entry.find("date"); date && date->is_integer()) {
    if (date->kind() == Value::Kind::Uint)
      m.summary.date =
          static_cast<std::int64_t>(std::min<std::uint64_t>(date->as_uint(), INT64_MAX));
    else if (date->as_int() > 0)
      m.summary.date = date->as_int();
  }
  // The list entry's id is only a fallback for a head that yielded none. The brackets are trimmed
  // before they are added, so an id that already has them does not get a second pair.
  if (!m.summary.message_id) {
    if (const Value* mid = entry.find("headerMessageId"); mid && mid->is_string())
      m.summary.message_id = "<" + parse::trim_angle_brackets(mid->as_string()) + ">";
  }
  m.summary.labels = flags.labels;
  m.summary.seen = flags.seen;
  m.summary.flagged = flags.flagged;
  m.size = low32(entry.find("size")).value_or(0);
  return m;
}

// Keeps the sentence of a failed call and drops its kind; the value of a successful one is
// ignored.
Status plain(Result<Value, Failure> r) {
  if (!r) return fail(std::move(r).error().message);
  return {};
}

// Passes the whole Failure on, so the caller can still tell a refusal from a lost connection.
Checked checked(Result<Value, Failure> r) {
  if (!r) return fail_with(std::move(r).error());
  return {};
}

}  // namespace

// Opens the connection and makes the hello call before a BridgeRemote exists, so no object is
// handed out for a Thunderbird that does not answer. A hello without a usable session number is
// accepted and counts as session 0.
Result<BridgeRemote> BridgeRemote::connect(std::string account, const Timing& timing) {
  ORLIX_TRY_ASSIGN(Bridge bridge, Bridge::connect(timing));
  auto hello = bridge.call_checked("hello", Value::object());
  if (!hello) return fail(std::move(hello).error().message);
  const Value* session = hello->is_object() ? hello->find("session") : nullptr;
  return BridgeRemote(std::move(account), std::move(bridge), low32(session).value_or(0));
}

// Works in two passes: the first fills `out` with roles, ids and labels, the second settles labels
// that several folders share by looking at their paths. An answer that is not an array gives an
// empty list and no error.
Result<std::vector<ListedFolder>> BridgeRemote::folders() {
  auto r = bridge_.call_checked("folders", member("accountId", Value::string(account_)));
  if (!r) return fail(std::move(r).error().message);
  std::vector<ListedFolder> out;
  if (!r->is_array()) return out;
  std::set<std::string> taken;
  for (const auto& entry : r->items()) {
    ListedFolder f;
    if (entry.is_object()) {
      f.role = role_of(entry, taken);
      f.name = text_of(entry, "id");
      // The inbox has a fixed label, whatever name Thunderbird shows for it.
      f.label = f.role == "inbox" ? "Inbox" : text_of(entry, "name");
    }
    // Pushed even for an entry that is not an object, as an empty folder: the path lookup below
    // uses one index for both `out` and the answer's items, and a skipped entry would shift them
    // apart.
    out.push_back(std::move(f));
  }
  // Thunderbird's path of the entry, "/Clients/Acme", in its parts; its name when it has none.
  label_shared_names_by_path(out, [&](std::size_t i) {
    const Value& entry = r->items()[i];
    std::string path = entry.is_object() ? text_of(entry, "path") : std::string();
    std::vector<std::string> parts;
    std::string_view rest = path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // Cuts at each slash after the leading one is gone: "Clients/Acme" yields "Clients" here, and
    // the remaining "Acme" is added after the loop. An empty path yields one empty part, which the
    // label then replaces.
    for (std::size_t cut; (cut = rest.find('/')) != std::string_view::npos;
         rest.remove_prefix(cut + 1))
      parts.emplace_back(rest.substr(0, cut));
    parts.emplace_back(rest);
    if (parts.size() == 1 && parts[0].empty()) parts[0] = out[i].label;
    return parts;
  });
  return out;
}

// Reports the flags of the listed messages, at most `window` of them asked for, but full summaries
// only for ids missing from `known`. One failed call, even for a late chunk, fails the whole sync,
// so a partly filled state is not returned.
Result<FolderState> BridgeRemote::sync_folder(const std::string& folder_id,
                                              const std::map<std::uint32_t, RemoteFlags>& known,
                                              std::uint32_t window, const std::string& account) {
  auto list =
      bridge_.call_checked("list", Value::object({{"folderId", Value::string(folder_id)},
                                                  {"limit", Value::unsigned_integer(window)}}));
  if (!list) return fail(std::move(list).error().message);
  FolderState state;
  // The session takes the place of IMAP's UIDVALIDITY, where a changed value means that ids
  // remembered from before no longer hold.
  state.uidvalidity = session_;
  // Points into `list`, which must therefore stay alive and unchanged until the messages are
  // built.
  std::map<std::uint32_t, const Value*> entries;
  std::map<std::uint32_t, RemoteFlags> flags_by_id;
  if (list->is_array()) {
    for (const auto& entry : list->items()) {
      if (!entry.is_object()) continue;
      const auto id = low32(entry.find("id"));
      if (!id) continue;
      state.flags.emplace_back(*id, flags_of(entry));
      entries[*id] = &entry;
      flags_by_id[*id] = state.flags.back().second;
    }
  }
  std::vector<std::uint32_t> fresh;
  for (const auto& [id, flags] : state.flags)
    if (!known.contains(id)) fresh.push_back(id);

  std::vector<NewMessage> messages;
  for (std::size_t at = 0; at < fresh.size(); at += kHeadsChunk) {
    // The end is capped at the size of the list: with 30 fresh ids the second chunk runs from 25
    // to 30, not to 50.
    const Uids chunk(
        fresh.begin() + static_cast<std::ptrdiff_t>(at),
        fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), at + kHeadsChunk)));
    auto heads = bridge_.call_checked(
        "heads",
        Value::object({{"ids", ids_value(chunk)}, {"bytes", Value::unsigned_integer(kHeadBytes)}}));
    if (!heads) return fail(std::move(heads).error().message);
    // Heads are matched by id, not by position, so the answer may leave some out or reorder them.
    // An entry without usable data, or with base64 that does not decode, is left out here and its
    // message falls back to the synthetic head.
    std::map<std::uint32_t, std::string> got;
    if (heads->is_array()) {
      for (const auto& entry : heads->items()) {
        if (!entry.is_object()) continue;
        const auto id = low32(entry.find("id"));
        const Value* data = entry.find("data");
        if (!id || !data || !data->is_string()) continue;
        if (auto bytes = orlix_base::base64::decode(data->as_string()))
          got[*id] = std::move(*bytes);
      }
    }
    for (auto id : chunk) {
      auto head = got.find(id);
      // Both lookups succeed because each fresh id came from state.flags, which was filled
      // together with these maps.
      messages.push_back(new_message(id, *entries.at(id), flags_by_id.at(id),
                                     head == got.end() ? nullptr : &head->second, account));
    }
  }
  state.messages = std::move(messages);
  return state;
}

// Lists the folder without fetching heads. A message without a Message-ID stays in the result with
// an empty text, and one without a usable numeric id is dropped.
Result<std::vector<std::pair<std::uint32_t, std::string>>> BridgeRemote::message_ids(
    const std::string& folder_id, std::uint32_t window) {
  auto r =
      bridge_.call_checked("list", Value::object({{"folderId", Value::string(folder_id)},
                                                  {"limit", Value::unsigned_integer(window)}}));
  if (!r) return fail(std::move(r).error().message);
  std::vector<std::pair<std::uint32_t, std::string>> out;
  if (!r->is_array()) return out;
  for (const auto& entry : r->items()) {
    auto id = entry.is_object() ? low32(entry.find("id")) : std::nullopt;
    if (!id) continue;
    const std::string mid = parse::trim_angle_brackets(text_of(entry, "headerMessageId"));
    out.emplace_back(*id, mid.empty() ? std::string() : "<" + mid + ">");
  }
  return out;
}

// Nothing is returned for a failed call as well as for a missing or negative count, so the caller
// learns that the number is unknown but not why.
std::optional<std::int64_t> BridgeRemote::message_count(const std::string& folder_id) {
  auto r =
      bridge_.call_checked("folderInfo", Value::object({{"folderId", Value::string(folder_id)}}));
  if (!r || !r->is_object()) return std::nullopt;
  const Value* total = r->find("totalMessageCount");
  if (!total || !total->is_integer()) return std::nullopt;
  if (total->kind() == Value::Kind::Uint)
    return static_cast<std::int64_t>(std::min<std::uint64_t>(total->as_uint(), INT64_MAX));
  if (total->as_int() < 0) return std::nullopt;
  return total->as_int();
}

// The folder goes unused because the message id alone names the message in the raw call. Missing
// data is an error of its own, and a base64 error is returned as it comes from the decoder.
Result<std::string> BridgeRemote::fetch(const std::string&, std::uint32_t id) {
  auto r = bridge_.call_checked("raw", member("id", Value::unsigned_integer(id)));
  if (!r) return fail(std::move(r).error().message);
  const Value* data = r->is_object() ? r->find("data") : nullptr;
  if (!data || !data->is_string()) return fail("Thunderbird sent no message.");
  return orlix_base::base64::decode(data->as_string());
}

// As plain, keeping the kind of a failed call.
Checked plain_checked(Result<Value, Failure> r) {
  if (!r) return fail_with(std::move(r).error());
  auto s = plain(std::move(r));
  if (!s) return fail_with(Failure{FailureKind::Refused, std::move(s).error()});
  return {};
}

Checked BridgeRemote::store_checked(const std::string&, const Uids& ids, const Flags& patch) {
  // The ids go in first, and fields that the patch leaves unset are not sent at all. The size
  // check below relies on this: one member means that there is nothing to change. A label list
  // that is set but empty is still sent.
  std::vector<Value::Member> params{{"ids", ids_value(ids)}};
  if (patch.seen) params.emplace_back("read", Value::boolean(*patch.seen));
  if (patch.flagged) params.emplace_back("flagged", Value::boolean(*patch.flagged));
  if (patch.labels) params.emplace_back("labels", texts(*patch.labels));
  if (params.size() == 1) return {};  // answered alone: Thunderbird keeps nothing of it
  return checked(bridge_.call_checked("update", Value::object(std::move(params))));
}

Checked BridgeRemote::move_checked(const std::string&, const Uids& ids, const std::string& target) {
  // "@archive" is not a folder id; it selects Thunderbird's own archive call, which is given no
  // target folder.
  if (target == "@archive")
    return checked(bridge_.call_checked("archive", member("ids", ids_value(ids))));
  return checked(bridge_.call_checked(
      "move", Value::object({{"ids", ids_value(ids)}, {"folderId", Value::string(target)}})));
}

Status BridgeRemote::delete_messages(const Uids& ids) {
  return plain(bridge_.call_checked("remove", member("ids", ids_value(ids))));
}

Checked BridgeRemote::save_draft(const std::string& identity, const Draft& draft,
                                 const std::vector<smtp::Part>& parts) {
  Value params = compose_details(identity, draft, parts);
  // A draft has no answered message, but the member is still present, as null, just as in a send
  // that answers nothing.
  params.members().emplace_back("replyTo", Value::null());
  return plain_checked(bridge_.call_checked("saveDraft", params));
}

Checked BridgeRemote::send(const std::string& identity, const Draft& draft,
                           const std::vector<smtp::Part>& parts,
                           std::optional<std::uint32_t> answered) {
  Value params = compose_details(identity, draft, parts);
  params.members().emplace_back("replyTo",
                                answered ? Value::unsigned_integer(*answered) : Value::null());
  // The last argument marks the call as a send: it waits up to the send deadline, and silence is
  // then reported as an unanswered send and not as a lost connection.
  return plain_checked(bridge_.call_checked("send", params, true));
}

// Builds the members common to drafts and sends; the callers append "replyTo". Attachments travel
// inside the JSON as base64, which makes 4 characters of every 3 bytes, and that larger size is
// what counts against the request limit in call_checked.
json::Value compose_details(const std::string& identity, const Draft& draft,
                            const std::vector<smtp::Part>& parts) {
  std::vector<Value> files;
  files.reserve(parts.size());
  for (const auto& p : parts)
    files.push_back(Value::object({{"name", Value::string(p.name)},
                                   {"type", Value::string(p.type)},
                                   {"data", Value::string(orlix_base::base64::encode(p.bytes))}}));
  return Value::object({
      {"identityId", Value::string(identity)},
      {"to", people(draft.to)},
      {"cc", people(draft.cc)},
      {"bcc", people(draft.bcc)},
      {"subject", Value::string(draft.subject)},
      {"text", Value::string(draft.text)},
      {"html", draft.html ? Value::string(*draft.html) : Value::null()},
      {"attachments", Value::array(std::move(files))},
  });
}

// Uses a connection of its own, which closes on return. It walks the identities of each account in
// order and returns the first whose address matches, ignoring ASCII case. The addresses passed on
// the way are kept for the error sentence, so the user can see what Thunderbird does have.
Result<ThunderbirdAccount> find_account(const std::string& email, const Timing& timing) {
  ORLIX_TRY_ASSIGN(Bridge bridge, Bridge::connect(timing));
  if (auto hello = bridge.call_checked("hello", Value::object()); !hello)
    return fail(std::move(hello).error().message);
  auto accounts = bridge.call_checked("accounts", Value::object());
  if (!accounts) return fail(std::move(accounts).error().message);
  std::vector<std::string> seen;
  if (accounts->is_array()) {
    for (const auto& account : accounts->items()) {
      if (!account.is_object()) continue;
      const Value* identities = account.find("identities");
      if (!identities || !identities->is_array()) continue;
      for (const auto& identity : identities->items()) {
        if (!identity.is_object()) continue;
        const std::string address = text_of(identity, "email");
        if (orlix_base::ascii::iequals(address, email))
          return ThunderbirdAccount{text_of(account, "id"), text_of(identity, "id"),
                                    text_of(identity, "name"), text_of(account, "name")};
        if (!address.empty()) seen.push_back(address);
      }
    }
  }
  const std::string list = seen.empty() ? std::string("no accounts that send mail")
                                        : fmt::format("{}", fmt::join(seen, ", "));
  return fail(fmt::format("Thunderbird has no account for {}. It has {}.", email, list));
}

}  // namespace orlix_mail::bridge
