// What the user wrote and what is being sent, kept in the store so that no ending of the
// program loses it: the open composer's and quick reply's words as the page hands them over,
// and a message from just before its SMTP transaction starts until the send answers. What an
// earlier run left is saved as drafts at the next start, each with a notice of its account.
#include <fmt/format.h>

#include "core.hpp"
#include "orlix_mail/diag.hpp"
#include "orlix_mail/service.hpp"

namespace orlix_mail::service {
namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out;
}

std::string written_sentence(const std::string& subject, const std::vector<std::string>& gone) {
  std::string s = fmt::format(
      "A message you were writing when OrlixMail stopped is in Drafts: \"{}\".", subject);
  if (gone.size() == 1)
    s += fmt::format(" The attached file {} was gone, so it is not in the draft.",
                     quoted_list(gone));
  else if (gone.size() > 1)
    s += fmt::format(" The attached files {} were gone, so they are not in the draft.",
                     quoted_list(gone));
  return s;
}

std::string sending_sentence(const std::string& subject) {
  return fmt::format(
      "A message was being sent when OrlixMail stopped: \"{}\". It may have been sent; it is in "
      "Drafts. Ask a recipient before sending it again.",
      subject);
}

std::string invite_sentence(const std::string& title) {
  return fmt::format("Your answer to \"{}\" may not have been sent; answer it again.", title);
}

Status drop(Core& core, std::int64_t id) {
  return core.store->with([&](store::Store& s) { return db(s.drop_kept(id)); });
}

}  // namespace

namespace {

// Every send under way that took the slot's words has lost the slot to newer ones. Called with
// the store lock held.
Status slot_taken(Core& core, const std::string& slot) {
  return core.slot_sends.with([&](auto& sends) {
    for (auto& [kept, held] : sends)
      if (held.first == slot) held.second = true;
  });
}

}  // namespace

Result<std::int64_t> keep_sending(Core& core, const Draft& draft,
                                  const std::optional<std::string>& slot) {
  return core.store->with([&](store::Store& s) -> Result<std::int64_t> {
    if (slot) ORLIX_TRY(slot_taken(core, *slot));
    ORLIX_TRY_ASSIGN(const std::int64_t kept, db(s.keep_sending(slot, draft.account, draft.subject,
                                                                to_json(draft), std::nullopt)));
    if (slot) ORLIX_TRY(core.slot_sends.with([&](auto& sends) { sends[kept] = {*slot, false}; }));
    return kept;
  });
}

void sending_over(Core& core, std::int64_t kept) {
  (void)core.slot_sends.with([&](auto& sends) { sends.erase(kept); });
}

Result<bool> give_back(Core& core, std::int64_t kept, const std::optional<std::string>& slot) {
  return core.store->with([&](store::Store& s) -> Result<bool> {
    ORLIX_TRY_ASSIGN(const bool taken, core.slot_sends.with([&](auto& sends) {
      auto it = sends.find(kept);
      return it != sends.end() && it->second.second;
    }));
    if (taken) {
      ORLIX_TRY(db(s.sending_to_written(kept)));
      return false;
    }
    ORLIX_TRY(db(s.sending_failed(kept, slot)));
    return true;
  });
}

Status save_kept(Mail& mail, const store::KeptMessage& kept) {
  Core& core = mail.core();
  if (kept.invite) {
    ORLIX_TRY(add_notice(core, kept.account, NoticeKind::cut_send, invite_sentence(*kept.invite)));
    return drop(core, kept.id);
  }
  auto parsed = json::parse(kept.draft);
  auto draft = parsed ? read_draft(*parsed) : Result<Draft>(fail(parsed.error()));
  if (!draft) {
    diag(fmt::format("A kept message of {} could not be read, so it was dropped: {}", kept.account,
                     draft.error()));
    return drop(core, kept.id);
  }
  // A forwarded file whose message is gone by now is left out, and said.
  std::vector<std::string> gone;
  std::vector<DraftFile> files;
  for (auto& f : draft->files) {
    if (!f.data && f.from_message && f.file_id && !mail.attachment(*f.from_message, *f.file_id)) {
      gone.push_back(f.name);
      continue;
    }
    files.push_back(std::move(f));
  }
  draft->files = std::move(files);
  ORLIX_TRY(save_kept_draft(mail, *draft, kept.id));
  if (kept.sending)
    return add_notice(core, kept.account, NoticeKind::cut_send, sending_sentence(kept.subject));
  return add_notice(core, kept.account, NoticeKind::kept_draft,
                    written_sentence(kept.subject, gone));
}

Status Mail::keep_written(const std::string& slot, const std::optional<Draft>& draft) {
  if (slot.empty()) return fail("A kept draft needs the name of what holds it.");
  return core_->store->with([&](store::Store& s) -> Status {
    ORLIX_TRY(slot_taken(*core_, slot));
    if (!draft) return db(s.drop_written(slot));
    return db(s.keep_written(slot, draft->account, draft->subject, to_json(*draft)));
  });
}

void Mail::save_left() {
  std::vector<store::KeptMessage> left;
  (void)core_->left_kept.with([&](auto& kept) { left.swap(kept); });
  for (const auto& kept : left) {
    auto account = core_->store->with([&](store::Store& s) { return db(s.account(kept.account)); });
    if (account && !*account) {
      diag(fmt::format("A kept message of an account that is gone was dropped: \"{}\"",
                       kept.subject));
      (void)drop(*core_, kept.id);
      continue;
    }
    if (auto saved = save_kept(*this, kept); !saved)
      diag(fmt::format(
          "A kept message of {} was not saved in Drafts; the next start tries again: {}",
          kept.account, saved.error()));
  }
}

}  // namespace orlix_mail::service
