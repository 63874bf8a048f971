// An account's notices: what the engine has told the user of its mail besides the account's
// error, each kept until its own end. Kept in memory beside the moved map (Moves), under the
// same lock; none survives a stop, so a notice that must outlive one is added again at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orlix_mail::service {

// What a notice is about, and so when it ends.
enum class NoticeKind {
  moved_change,      // a change to a moved message could not be placed: ends at the next change
  sent_copy,         // a kept Sent copy was refused: ends when the kept copies are filed
  changes_not_made,  // queued changes were dropped: dismissed by the user
  sending_refused,   // the sending server refused the login: ends when a password is set
  kept_draft,        // a draft kept over a stop is in Drafts: dismissed by the user
  cut_send,          // a send or invitation answer was cut by a stop: dismissed by the user
};

// Whether the user ends it; the other kinds end by what the engine does.
bool dismissable(NoticeKind kind);

struct Notice {
  std::string id;  // unique while the program runs: what the page dismisses it by
  NoticeKind kind = NoticeKind::moved_change;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// What the changes-not-made notice says of `count` queued changes to messages of `folder` that
// were dropped because the folder on the server is no longer the one they were made in.
std::string changes_not_made(std::size_t count, const std::string& folder);

// Every account's notices, oldest first. Not locked itself: it lives inside MoveMemory.
class Notices {
 public:
  // Adds a notice to the account's list. The kinds that end by the engine's doing hold one
  // notice per account, which a new one replaces; the others are added unless the same text
  // of the same kind is there already.
  void add(const std::string& account, NoticeKind kind, std::string text);
  // Ends the account's notices of that kind.
  void end(const std::string& account, NoticeKind kind);
  // Ends one notice the user may dismiss; false when it is not there or not dismissable.
  bool dismiss(const std::string& account, const std::string& id);
  std::vector<Notice> of(const std::string& account) const;
  // Every notice of a removed account.
  void forget(const std::string& account);
  void clear() { lists_.clear(); }

 private:
  std::map<std::string, std::vector<Notice>> lists_;
  std::uint64_t made_ = 0;
};

}  // namespace orlix_mail::service
