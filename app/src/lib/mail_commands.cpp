/*
 * Turns the page's mail commands into calls on the mail service. A command first reads its
 * arguments with `record`, `texts` or the framework's readers, and `refused` ends it at the first
 * bad one, so the service is not called with half-read input. The operation then goes as a lambda
 * to `blocking`, and its result is JSON text: a record, a quoted string or null. These lambdas
 * capture locals by reference, so they have to finish before the command returns. Saving an
 * attachment works otherwise: it takes the reply out of the invocation and answers later, after a
 * dialog and a write.
 */
#include "lib/mail_commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/pending.hpp"
#include "lib/links.hpp"
#include "lib/save_file.hpp"
#include "lib/service.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/service.hpp"
#include "webshell/args.hpp"
#include "webshell/main_loop.hpp"

namespace orlixmail {

namespace {

namespace args = webshell::args;
using orlix_mail::fail;
using orlix_mail::Result;
using orlix_mail::Status;
using orlix_mail::json::Value;
using orlix_mail::service::Mail;
using webshell::Invocation;
using MailRef = std::shared_ptr<Mail>;

// A record read by its own reader; what the reader refuses is the framework's argument error.
template <class T>
Result<T> record(const Invocation& inv, std::string_view key, Result<T> (*reader)(const Value&)) {
  // A missing key leaves here with the error from `required`, so the reader runs only on a value
  // that was found. `T` is deduced from the reader passed in, which is why callers name no type.
  ORLIX_TRY_ASSIGN(const Value* v, args::required(inv.args, inv.name, key));
  auto r = reader(*v);
  // The reader's own text comes last, after the key and the command: a refused `flags` begins
  // "invalid args `flags` for command", then the command's name and the reason.
  if (!r)
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.name, r.error()));
  return r;
}

// Reads a list of strings, all or nothing: ["a", 3] fails at the 3 and the "a" is dropped. An
// empty array passes and gives an empty list, so the service calls that take ids must expect one.
Result<std::vector<std::string>> texts(const Invocation& inv, std::string_view key) {
  ORLIX_TRY_ASSIGN(const Value* v, args::required(inv.args, inv.name, key));
  if (!v->is_array()) return fail(args::wrong_type(inv.name, key, *v, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const Value& item : v->items()) {
    if (!item.is_string()) return fail(args::wrong_type(inv.name, key, item, "a string"));
    out.push_back(item.as_string());
  }
  return out;
}

// Answers are JSON text, so a bare id or path has to be quoted before it can be returned as one.
std::string json_string(std::string_view text) {
  std::string out;
  orlix_mail::json::append_quoted(out, text);
  return out;
}

// For operations that yield no value: success becomes the JSON text null, and a failure keeps its
// error text unchanged.
Result<std::string> null_on(Status s) {
  if (!s) return fail(std::move(s).error());
  return std::string("null");
}

// Adapts `open_url` to the opener type the service takes. The lambda captures nothing, so it may
// outlive the command; an address that is not http or https comes back as an error.
orlix_mail::service::Opener browser_opener() {
  return [](const std::string& url) { return open_url(url); };
}

// Ends the command with an argument error; true when there was one.
template <class T>
bool refused(Invocation& inv, Result<T>& r) {
  // On an error the text is moved out and the reply is used up, so the caller must return at once
  // and neither read `r` nor answer again. After false, `*r` may be dereferenced.
  if (r) return false;
  inv.reply.error(std::move(r).error());
  return true;
}

}  // namespace

void mail_state(Invocation& inv) {
  blocking(inv, [](const MailRef& mail) -> Result<std::string> {
    ORLIX_TRY_ASSIGN(auto state, mail->state());
    return orlix_mail::write_state_answer(std::move(state));
  });
}

void mail_list(Invocation& inv) {
  auto scope = record(inv, "scope", &orlix_mail::read_scope);
  if (refused(inv, scope)) return;
  // The scope is borrowed from this function's frame, and `list_json` already gives JSON text, so
  // nothing is converted here.
  blocking(inv, [&](const MailRef& mail) { return mail->list_json(*scope); });
}

void mail_message(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  blocking(inv, [&](const MailRef& mail) -> Result<std::string> {
    ORLIX_TRY_ASSIGN(auto message, mail->message(*id));
    return orlix_mail::write_message_answer(std::move(message));
  });
}

void mail_set_flags(Invocation& inv) {
  auto ids = texts(inv, "ids");
  if (refused(inv, ids)) return;
  // Read only once the ids have passed: when both arguments are bad, the page hears about the ids
  // alone, since a command has one reply.
  auto flags = record(inv, "flags", &orlix_mail::read_flags);
  if (refused(inv, flags)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->set_flags(*ids, *flags)); });
}

void mail_move(Invocation& inv) {
  auto ids = texts(inv, "ids");
  if (refused(inv, ids)) return;
  auto target = record(inv, "target", &orlix_mail::read_target);
  if (refused(inv, target)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->move_to(*ids, *target)); });
}

void mail_snooze(Invocation& inv) {
  auto ids = texts(inv, "ids");
  if (refused(inv, ids)) return;
  // The limits are those of a 64-bit integer, so no time is ruled out here, past ones included. A
  // missing `until` is no error either and is left to `snooze` to interpret.
  auto until = args::optional_integer(inv.args, inv.name, "until", INT64_MIN, INT64_MAX);
  if (refused(inv, until)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->snooze(*ids, *until)); });
}

void mail_people(Invocation& inv) {
  auto prefix = args::text(inv.args, inv.name, "prefix");
  if (refused(inv, prefix)) return;
  // The upper limit makes the cast to 32 bits below lossless: 4294967296 is out of range here,
  // where the cast alone would turn it into 0.
  auto limit = args::integer(inv.args, inv.name, "limit", 0, UINT32_MAX);
  if (refused(inv, limit)) return;
  blocking(inv, [&](const MailRef& mail) -> Result<std::string> {
    ORLIX_TRY_ASSIGN(auto people, mail->people(*prefix, static_cast<std::uint32_t>(*limit)));
    return orlix_mail::to_json(people);
  });
}

void mail_update_account(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  auto patch = record(inv, "patch", &orlix_mail::read_account_patch);
  if (refused(inv, patch)) return;
  blocking(inv, [&](const MailRef& mail) -> Result<std::string> {
    ORLIX_TRY_ASSIGN(auto account, mail->update_account(*id, *patch));
    return orlix_mail::to_json(account);
  });
}

void mail_save_view(Invocation& inv) {
  auto view = record(inv, "view", &orlix_mail::read_view);
  if (refused(inv, view)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->save_view(*view)); });
}

void mail_delete_view(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->delete_view(*id)); });
}

void mail_add_account(Invocation& inv) {
  auto config = record(inv, "config", &orlix_mail::read_account_config);
  if (refused(inv, config)) return;
  // A browser sign-in waits until the browser comes back or `cancel_sign_in` ends it.
  const account::MailSignIn signing_in(inv.app.try_state<account::PendingSignIn>());
  // `signing_in` is declared outside the lambda so that its flag stays valid for the whole
  // sign-in. The config is moved from, so the lambda can run only once.
  blocking(inv, [&](const MailRef& mail) -> Result<std::string> {
    // The browser opener: only the OAuth sign-in calls it, for the provider's page.
    ORLIX_TRY_ASSIGN(auto id,
                     mail->add_account(std::move(*config), browser_opener(), signing_in.flag()));
    return json_string(id);
  });
}

void mail_sign_in_again(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  // Made only after the id is accepted and kept until the command returns, since the service holds
  // its flag while the sign-in waits.
  const account::MailSignIn signing_in(inv.app.try_state<account::PendingSignIn>());
  blocking(inv, [&](const MailRef& mail) {
    return null_on(mail->sign_in_again(*id, browser_opener(), signing_in.flag()));
  });
}

void mail_remove_account(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->remove_account(*id)); });
}

void mail_set_password(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  auto password = args::text(inv.args, inv.name, "password");
  if (refused(inv, password)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->set_password(*id, *password)); });
}

void mail_dismiss_notice(Invocation& inv) {
  auto account = args::text(inv.args, inv.name, "account");
  if (refused(inv, account)) return;
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->dismiss_notice(*account, *id)); });
}

void mail_set_setting(Invocation& inv) {
  auto key = args::text(inv.args, inv.name, "key");
  if (refused(inv, key)) return;
  // The value is passed on as JSON of whatever kind the page gave; its type is not checked against
  // the key here.
  auto value = args::any(inv.args, inv.name, "value");
  if (refused(inv, value)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->set_setting(*key, *value)); });
}

// Without arguments every account's full sync is queued; with an account and a folder path
// that folder is synced and the answer waits for it.
void mail_sync(Invocation& inv) {
  auto account = args::optional_text(inv.args, inv.name, "account");
  if (refused(inv, account)) return;
  auto folder = args::optional_text(inv.args, inv.name, "folder");
  if (refused(inv, folder)) return;
  // Half a pair is refused rather than taken as a full sync: an account alone is answered with
  // `folder` missing, a folder alone with `account` missing.
  if (account->has_value() != folder->has_value())
    return inv.reply.error(args::missing(inv.name, *account ? "folder" : "account"));
  // Past the check above both are given or neither is, so testing the folder also covers
  // `**account`. The first star opens the result, the second the optional.
  if (*folder) {
    return blocking(
        inv, [&](const MailRef& mail) { return null_on(mail->sync_folder(**account, **folder)); });
  }
  blocking(inv, [](const MailRef& mail) -> Result<std::string> {
    // Nothing is taken back from this call, so the null says only that it returned, not how any
    // account's sync went.
    mail->sync();
    return std::string("null");
  });
}

// `slot`, when given, names the open composer or quick reply the draft came from: its kept
// written row goes once the message is sent or saved.
void mail_send(Invocation& inv) {
  auto draft = record(inv, "draft", &orlix_mail::read_draft);
  if (refused(inv, draft)) return;
  // A missing slot is allowed and reaches the service as an empty optional.
  auto slot = args::optional_text(inv.args, inv.name, "slot");
  if (refused(inv, slot)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->send(*draft, *slot)); });
}

void mail_save_draft(Invocation& inv) {
  auto draft = record(inv, "draft", &orlix_mail::read_draft);
  if (refused(inv, draft)) return;
  auto slot = args::optional_text(inv.args, inv.name, "slot");
  if (refused(inv, slot)) return;
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->save_draft(*draft, *slot)); });
}

// What an open composer or quick reply (`slot`) holds, kept in the store; a null draft removes
// it.
void mail_keep_draft(Invocation& inv) {
  auto slot = args::text(inv.args, inv.name, "slot");
  if (refused(inv, slot)) return;
  std::optional<orlix_mail::Draft> draft;
  // Looked up by hand because `record` would refuse a missing key. A missing draft thus counts the
  // same as a null one, while a draft that is given but malformed is still an error and leaves the
  // kept one alone.
  const Value* given = inv.args.find("draft");
  if (given && !given->is_null()) {
    auto read = record(inv, "draft", &orlix_mail::read_draft);
    if (refused(inv, read)) return;
    draft = std::move(*read);
  }
  blocking(inv, [&](const MailRef& mail) { return null_on(mail->keep_written(*slot, draft)); });
}

void mail_respond_to_invite(Invocation& inv) {
  auto id = args::text(inv.args, inv.name, "id");
  if (refused(inv, id)) return;
  auto answer = args::text(inv.args, inv.name, "answer");
  if (refused(inv, answer)) return;
  blocking(inv, [&](const MailRef& mail) -> Result<std::string> {
    ORLIX_TRY_ASSIGN(auto status, mail->respond_to_invite(*id, *answer));
    // The status is wrapped in an object, so the page reads it from the `status` field rather than
    // as a bare string.
    orlix_mail::json::Writer w;
    w.begin_object().key("status").string(status).end_object();
    return w.take();
  });
}

void mail_save_attachment(Invocation& inv) {
  auto message = args::text(inv.args, inv.name, "messageId");
  if (refused(inv, message)) return;
  auto file = args::text(inv.args, inv.name, "fileId");
  if (refused(inv, file)) return;
  // The service first: when it fails no dialog is shown.
  auto got = with_mail<Mail::File>(
      inv.app, [&](const MailRef& mail) { return mail->attachment(*message, *file); });
  // Has to come before the reply is moved away below, because `refused` answers through
  // `inv.reply`.
  if (refused(inv, got)) return;

  // From here the answer belongs to the callbacks and `inv.reply` must not be used again. It is
  // shared because the callbacks are copyable function objects and either the cancel path or the
  // write may answer.
  auto reply = std::make_shared<webshell::Reply>(std::move(inv.reply));
  // Shared so that copying the callbacks does not copy the attachment's bytes; they live until the
  // last callback is gone.
  auto content = std::make_shared<const std::string>(std::move(got->bytes));
  // Everything is captured by value: this function may have returned before the main loop runs the
  // lambda, and references to its locals would dangle.
  webshell::on_main(
      [app = inv.app, window = inv.window, reply, content, name = suggested_name(got->name)] {
        webshell::SaveOptions options;
        options.name = name;
        if (auto downloads = app.download_dir()) {
          std::error_code ec;
          // The overload with an error code does not throw on the main thread. A download folder
          // that is named but does not exist is left out, and the dialog opens without a suggested
          // folder.
          if (std::filesystem::is_directory(*downloads, ec)) options.folder = *downloads;
        }
        // The page's answer hangs on this callback: cancelling gives null, not an error, and a
        // chosen path leads to the write.
        DialogDone done = [app, reply, content](std::optional<std::filesystem::path> chosen) {
          if (!chosen) return reply->ok("null");
          // The write goes back to the pool: the main thread never waits on the disk.
          app.spawn_blocking([reply, content, path = std::move(*chosen)] {
            // The path is answered only after the write has succeeded; otherwise the page gets the
            // error of `save_file`.
            auto saved = save_file(path, *content);
            if (!saved) return reply->error(std::move(saved).error());
            reply->ok(json_string(path.string()));
          });
        };
        // `done` is moved into whichever dialog is shown, so just one of the two branches may run.
        if (auto stand_in = app.try_state<SaveDialog>())
          stand_in->show(window, options, std::move(done));
        else
          webshell::save_dialog(window, options, std::move(done));
      });
}

}  // namespace orlixmail
