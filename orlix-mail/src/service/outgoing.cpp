// Sending, saving drafts and answering invitations. An IMAP account talks SMTP on the caller's
// thread and only asks its worker to file copies; a Thunderbird account sends on the caller's
// thread over a bridge connection of its own, and hands a draft's save to its worker.
#include <chrono>

#include <fmt/format.h>

#include "core.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_mail/calendar.hpp"
#include "orlix_mail/diag.hpp"
#include "orlix_mail/oauth_values.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail/service.hpp"
#include "thunderbird_send.hpp"

namespace orlix_mail::service {

namespace base64 = orlix_base::base64;
namespace {

constexpr const char* kRefusedLogin = "refused the user name or password";

// Google's consumer service files what leaves through its SMTP servers in Sent by itself; a
// copy of ours would show twice.
bool provider_files_sent_copy(const AccountConfig& account) {
  for (std::string_view domain : oauth::kGoogleConsumerDomains)
    if (account.smtp.host.find(domain) != std::string::npos) return true;
  return false;
}

// The message's sending row (`kept`) becomes the copy of it kept in the store, in one commit,
// then the worker is asked to file it and to sync Sent so that it shows. The copy is committed
// before the send answers, so a stop or a kill right after loses nothing: the worker files what
// is kept at its next start. Where no copy is kept the row just goes. The store stays locked
// until both jobs are queued, so the folder cannot go in between.
Status file_in_sent(Core& core, const std::string& id, const AccountConfig& account,
                    const smtp::Built& built, std::int64_t kept) {
  return core.store->with([&](store::Store& s) -> Status {
    std::optional<store::FolderRow> sent;
    if (!provider_files_sent_copy(account)) {
      ORLIX_TRY_ASSIGN(sent, db(s.folder_by_role(id, "sent")));
    }
    if (!sent) return db(s.drop_kept(kept));
    ORLIX_TRY(db(s.transaction([&](store::Store& t) -> Status {
      ORLIX_TRY(t.drop_kept(kept));
      auto copy = t.keep_sent(id, built.message_id, built.bytes);
      if (!copy) return fail(std::move(copy).error());
      return ok();
    })));
    // A worker that cannot take them now files the kept copy when it starts again.
    if (send_job(core, id, job::FileSent{})) (void)send_job(core, id, job::SyncFolder{sent->path});
    return ok();
  });
}

// A refused login for sending marks sending only: the account has one password for reading
// and sending, and reading accepted it, so the worker goes on signing in. A password account
// gets the notice until a password is set; one signed in through its provider has no password
// to enter, so a token refused after its renewal is the server's answer, kept as its error.
void sending_refused(Core& core, const std::string& id, const AccountConfig& account,
                     const std::string& why) {
  if (why.find(kRefusedLogin) == std::string::npos) return;
  if (is_thunderbird(account)) return;
  if (is_oauth(account)) {
    (void)core.errors->with([&](auto& errors) { errors[id] = why; });
    if (core.notify) core.notify(accounts_changed());
    return;
  }
  (void)add_notice(core, id, NoticeKind::sending_refused,
                   fmt::format("{} Sending from {} was refused; reading goes on. Check the "
                               "password from the account's menu.",
                               with_full_stop(why), account.email));
}

// What failed after a message left is no failure of the send: told "failed", a user sends again
// and every recipient gets it twice.
void after_sent(const Status& filed) {
  if (!filed) diag(fmt::format("A sent message was not filed in Sent: {}", filed.error()));
}

// A follow-up of a message sent or saved (the replaced draft's deletion, the answered mark) does
// not undo it: the call still succeeds, and a failed follow-up is said in a diagnostic line.
void follow_up(std::string_view what, const Status& done) {
  if (!done)
    diag(fmt::format("After a message was sent or saved, {} failed: {}", what, done.error()));
}

Flags answered_only() {
  Flags f;
  f.answered = true;
  return f;
}

struct AnswerWords {
  std::string_view answer;
  std::string_view status;
  std::string_view partstat;
  std::string_view subject;
  std::string_view verb;
};

// The words the page sends, and what each gives.
constexpr AnswerWords kAnswers[] = {
    {"accept", "accepted", "ACCEPTED", "Accepted", "has accepted"},
    {"tentative", "tentative", "TENTATIVE", "Tentative", "might come to"},
    {"decline", "declined", "DECLINED", "Declined", "has declined"},
};

std::int64_t now_ms(const Timing& timing) {
  return timing.wall_ms ? timing.wall_ms() : 0;
}

smtp::WrittenAt written_at(const Timing& timing) {
  return timing.write_clock ? timing.write_clock() : std::chrono::system_clock::now();
}

}  // namespace

Result<std::vector<smtp::Part>> Mail::parts(const std::vector<DraftFile>& files) {
  std::vector<smtp::Part> out;
  for (const auto& file : files) {
    if (file.data) {
      auto bytes = base64::decode(*file.data);
      if (!bytes) return fail(fmt::format("{} could not be read.", file.name));
      out.push_back({file.name, file.type.empty() ? "application/octet-stream" : file.type,
                     std::move(*bytes)});
    } else if (file.from_message && file.file_id) {
      // A forwarded file goes under the name and type the message itself gives it.
      ORLIX_TRY_ASSIGN(auto stored, attachment(*file.from_message, *file.file_id));
      out.push_back({std::move(stored.name), std::move(stored.type), std::move(stored.bytes)});
    }
  }
  return out;
}

namespace {

// The sending row of a send that failed: one cut after its final dot may have been delivered,
// so the message is saved as a draft at once (the row staying when that fails, for the next
// start); any other failure removes it, the slot's written row coming back. When the slot has
// been given other words since (its composer took another draft), the words go to Drafts
// instead, kept as a written row until they are there.
std::string sending_failed(Mail& mail, const Draft& draft, std::int64_t kept,
                           const std::optional<std::string>& slot, std::string why) {
  Core& core = mail.core();
  if (why.find(smtp::kMayHaveBeenSent) == std::string::npos) {
    auto back = give_back(core, kept, slot);
    if (!back) diag(fmt::format("A failed send's kept copy stays: {}", back.error()));
    if (!back || *back) return why;
    if (auto saved = save_kept_draft(mail, draft, kept); !saved) {
      diag(fmt::format("A failed send was not saved in Drafts; the next start tries again: {}",
                       saved.error()));
      return why + " The message is kept and goes to Drafts when OrlixMail starts again.";
    }
    return why + " The message is in Drafts.";
  }
  Draft copy = draft;
  copy.draft_of.reset();
  auto saved = save_kept_draft(mail, copy, kept);
  if (!saved) {
    diag(
        fmt::format("A send that may have gone was not saved in Drafts; the next start tries "
                    "again: {}",
                    saved.error()));
    return why;
  }
  if (slot)
    follow_up("removing the kept draft",
              core.store->with([&](store::Store& s) { return db(s.drop_written(*slot)); }));
  return why + " A copy is in Drafts.";
}

}  // namespace

Status Mail::send(const Draft& draft, const std::optional<std::string>& slot) {
  Core& core = *core_;
  const std::string& id = draft.account;
  ORLIX_TRY_ASSIGN(auto account, config(id));
  ORLIX_TRY_ASSIGN(auto files, parts(draft.files));

  if (is_thunderbird(account)) {
    if (!account.identity)
      return fail(
          "This Thunderbird account has no identity to send as. Remove it and add it again.");
    ORLIX_TRY(thunderbird_send(core, id, account, files, draft));
    if (slot)
      follow_up("removing the kept draft",
                core.store->with([&](store::Store& s) { return db(s.drop_written(*slot)); }));
    // Thunderbird files its own copy; Sent is only read again.
    after_sent(core.store->with([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto sent, db(s.folder_by_role(id, "sent")));
      if (!sent) return ok();
      return send_job(core, id, job::SyncFolder{sent->path});
    }));
    if (draft.draft_of)
      follow_up("deleting the draft it replaced", delete_messages({*draft.draft_of}));
    return ok();
  }

  // Signed in before the message is built, so a missing sign-in is said first.
  ORLIX_TRY(core.keys->login(id, account));
  // A reply whose message cannot be read goes out without threading headers.
  std::optional<smtp::Thread> thread;
  if (draft.in_reply_to) {
    if (auto answered = raw(*draft.in_reply_to)) {
      auto headers = parse::thread_headers(answered->second);
      if (headers.message_id)
        thread = smtp::Thread{std::move(*headers.message_id), std::move(headers.references)};
    }
  }
  ORLIX_TRY_ASSIGN(auto built, smtp::build(account, draft, files, thread, written_at(core.timing)));
  if (!core.backends.smtp) return fail(kNotAvailable);
  // Kept before the SMTP transaction starts: whatever ends the program meanwhile, the next start
  // finds it.
  ORLIX_TRY_ASSIGN(const std::int64_t kept, keep_sending(core, draft, slot));
  struct Over {
    Core& core;
    std::int64_t kept;
    ~Over() { sending_over(core, kept); }
  } over{core, kept};
  auto sent = core.keys->send_signed_in(id, account, [&](const Login& login) {
    return core.backends.smtp->send(account, login,
                                    Outgoing{built.envelope.from, built.envelope.to, built.bytes});
  });
  if (!sent) {
    const std::string why = sending_failed(*this, draft, kept, slot, sent.error());
    sending_refused(core, id, account, why);
    return fail(why);
  }

  after_sent(file_in_sent(core, id, account, built, kept));
  if (draft.in_reply_to)
    follow_up("marking the original answered", set_flags({*draft.in_reply_to}, answered_only()));
  if (draft.draft_of)
    follow_up("deleting the draft it replaced", delete_messages({*draft.draft_of}));
  return ok();
}

namespace {

// The Message-ID a kept row's Drafts copy is written with: the row's own, or one chosen and
// recorded now, before the first APPEND. `earlier`: the row had it, so an earlier save may have
// stored the copy.
struct CopyId {
  std::optional<std::string> message_id;
  bool earlier = false;
};

Result<CopyId> copy_id(Core& core, std::optional<std::int64_t> kept, const AccountConfig& account) {
  if (!kept) return CopyId{};
  return core.store->with([&](store::Store& s) -> Result<CopyId> {
    ORLIX_TRY_ASSIGN(auto row, db(s.kept(*kept)));
    if (!row) return CopyId{};
    if (row->message_id) return CopyId{row->message_id, true};
    std::string chosen = smtp::new_message_id(account.email, written_at(core.timing));
    ORLIX_TRY(db(s.set_kept_message_id(*kept, chosen)));
    return CopyId{std::move(chosen), false};
  });
}

// Saves a draft in Drafts; `kept` names the kept row it is the copy of, or `slot` the written
// row whose words it is (kept first, so that what is being saved outlives any ending). Every
// save of one row writes the row's Message-ID, and a save after one that may have stored it
// looks for it first, so a row is in Drafts once however often an ending cut its save. The
// row goes once the copy is there.
Status to_drafts(Mail& mail, const Draft& draft, const std::optional<std::string>& slot,
                 std::optional<std::int64_t> kept) {
  Core& core = mail.core();
  const std::string& id = draft.account;
  ORLIX_TRY_ASSIGN(auto account, mail.config(id));
  ORLIX_TRY_ASSIGN(auto files, mail.parts(draft.files));
  ORLIX_TRY_ASSIGN(auto drafts, core.store->with([&](store::Store& s) {
    return db(s.folder_by_role(id, "drafts"));
  }));
  const bool thunderbird = is_thunderbird(account);
  if (thunderbird && !account.identity)
    return fail("This Thunderbird account has no identity to save as.");
  if (!thunderbird && !drafts) return fail("This account has no Drafts folder to save into.");
  if (slot) {
    ORLIX_TRY(mail.keep_written(*slot, draft));
    ORLIX_TRY_ASSIGN(auto row,
                     core.store->with([&](store::Store& s) { return db(s.written(*slot)); }));
    if (row) kept = row->id;
  }

  if (thunderbird) {
    // Thunderbird gives its drafts Message-IDs of its own.
    ORLIX_TRY(ask(core, id, [&](Reply reply) {
      return Job(job::SaveDraft{std::move(reply), *account.identity, files, draft});
    }));
  } else {
    ORLIX_TRY_ASSIGN(const CopyId copy, copy_id(core, kept, account));
    ORLIX_TRY_ASSIGN(auto written, smtp::write(account, draft, files, std::nullopt,
                                               written_at(core.timing), copy.message_id));
    ORLIX_TRY(ask(core, id, [&](Reply reply) {
      return Job(job::Append{std::optional<Reply>(std::move(reply)), drafts->path,
                             std::move(written.bytes), true, written.message_id, copy.earlier});
    }));
  }

  if (kept)
    follow_up("removing the kept draft",
              core.store->with([&](store::Store& s) { return db(s.drop_kept(*kept)); }));
  // Only now that the new copy is stored may the old one go.
  if (draft.draft_of)
    follow_up("deleting the draft it replaced", mail.delete_messages({*draft.draft_of}));
  if (drafts) ORLIX_TRY(send_job(core, id, job::SyncFolder{drafts->path}));
  return ok();
}

}  // namespace

Status save_kept_draft(Mail& mail, const Draft& draft, std::int64_t kept) {
  return to_drafts(mail, draft, std::nullopt, kept);
}

Status Mail::save_draft(const Draft& draft, const std::optional<std::string>& slot) {
  return to_drafts(*this, draft, slot, std::nullopt);
}

Result<std::string> Mail::respond_to_invite(const std::string& id, const std::string& answer) {
  Core& core = *core_;
  const AnswerWords* words = nullptr;
  for (const auto& w : kAnswers)
    if (w.answer == answer) words = &w;
  if (!words)
    return fail(fmt::format(
        "\"{}\" is not an answer to an invitation: accept, tentative or decline.", answer));

  ORLIX_TRY_ASSIGN(auto stored, raw(id));
  const Summary& summary = stored.first;
  ORLIX_TRY_ASSIGN(auto account, config(summary.account));
  if (is_thunderbird(account)) return fail("Answer this invitation in Thunderbird.");
  auto invitation = parse::calendar_of(stored.second);
  if (!invitation) return fail("This message has no invitation to answer.");

  ORLIX_TRY_ASSIGN(auto reply, calendar::reply(*invitation, Person{account.name, account.email},
                                               words->partstat, now_ms(core.timing)));
  const std::string subject = fmt::format("{}: {}", words->subject, reply.title);
  const std::string text =
      fmt::format("{} {} \"{}\".", account.name.empty() ? account.email : account.name, words->verb,
                  reply.title);
  ORLIX_TRY_ASSIGN(auto built, smtp::build_invite_reply(account, reply.organizer, subject, text,
                                                        reply.text, written_at(core.timing)));
  if (!core.backends.smtp) return fail(kNotAvailable);
  // An answer cut by the program's end is told at the next start; the invitation stays
  // unanswered.
  ORLIX_TRY_ASSIGN(const std::int64_t kept, core.store->with([&](store::Store& s) {
    return db(s.keep_sending(std::nullopt, summary.account, subject, "", reply.title));
  }));
  auto sent = core.keys->send_signed_in(summary.account, account, [&](const Login& login) {
    return core.backends.smtp->send(account, login,
                                    Outgoing{built.envelope.from, built.envelope.to, built.bytes});
  });
  if (!sent) {
    // The sentence of one cut after its final dot says it may have gone.
    (void)core.store->with([&](store::Store& s) { return db(s.drop_kept(kept)); });
    sending_refused(core, summary.account, account, sent.error());
    return fail(std::move(sent).error());
  }

  after_sent(file_in_sent(core, summary.account, account, built, kept));
  follow_up("marking the invitation answered", set_flags({summary.id}, answered_only()));
  return std::string(words->status);
}

}  // namespace orlix_mail::service
