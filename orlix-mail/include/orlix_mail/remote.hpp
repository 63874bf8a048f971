// IMAP access of an account (records shared with the mail service; the client follows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail {

// What a queue does with a server outcome: drop the change, keep it, or reconnect.
enum class FailureKind { Refused, Temporary, Connection };

struct Failure {
  FailureKind kind = FailureKind::Temporary;
  std::string sentence;
  bool operator==(const Failure&) const = default;
};

namespace remote {

using ::orlix_mail::Failure;
using ::orlix_mail::FailureKind;

struct ListedFolder {
  std::string name;                 // full path on the server
  std::string label;                // display name
  std::optional<std::string> role;  // "inbox", "sent", ..., or another role such as "all"
  bool operator==(const ListedFolder&) const = default;
};

struct NewMessage {
  Summary summary;
  std::uint32_t uid = 0;
  std::uint64_t size = 0;
  bool operator==(const NewMessage&) const = default;
};

struct FolderState {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::vector<std::pair<std::uint32_t, RemoteFlags>> flags;       // the window, one per message
  std::vector<NewMessage> new_messages;                           // window UIDs not known locally
  std::vector<std::pair<std::uint32_t, std::string>> calendars;   // UID, iCalendar text
  bool operator==(const FolderState&) const = default;
};

}  // namespace remote
}  // namespace orlix_mail
