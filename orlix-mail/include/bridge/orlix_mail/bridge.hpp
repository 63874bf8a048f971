// The Thunderbird backend of one account: what an IMAP session is to an IMAP account, spoken to
// the OrlixMail add-on through the bridge socket (orlix_mail/bridge_socket.hpp). Thunderbird's
// message ids stand for UIDs and the add-on's session number for UIDVALIDITY. Owned and used by
// the account's worker thread alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/bridge_socket.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_mail/smtp_write.hpp"

namespace orlix_mail::bridge {

using Uids = std::vector<std::uint32_t>;
using Checked = Result<void, Failure>;

// The folder records every backend reports in (orlix_mail/model.hpp).
using ::orlix_mail::FolderState;
using ::orlix_mail::ListedFolder;
using ::orlix_mail::NewMessage;

struct ThunderbirdAccount {
  std::string account;   // Thunderbird account id
  std::string identity;  // identity id
  std::string name;      // identity's name
  std::string label;     // account's name
  bool operator==(const ThunderbirdAccount&) const = default;
};

class BridgeRemote {
 public:
  // Opens a connection and says "hello"; `account` is the Thunderbird account id.
  static Result<BridgeRemote> connect(std::string account, const Timing& timing = {});

  std::uint32_t session() const { return session_; }
  Result<std::vector<ListedFolder>> folders();
  Result<FolderState> sync_folder(const std::string& folder_id,
                                  const std::map<std::uint32_t, RemoteFlags>& known,
                                  std::uint32_t window, const std::string& account);
  // The window's message ids, each with its Message-ID ("<...>", empty when none).
  Result<std::vector<std::pair<std::uint32_t, std::string>>> message_ids(
      const std::string& folder_id, std::uint32_t window);
  Result<std::string> fetch(const std::string& folder_id, std::uint32_t id);
  // Thunderbird's count of the folder's messages from "folderInfo"; none when it gives none, or
  // the add-on does not know the method, or the call fails.
  std::optional<std::int64_t> message_count(const std::string& folder_id);
  // The patch's answered is not sent; a patch of nothing else sends no request.
  Checked store_checked(const std::string& folder_id, const Uids& ids, const Flags& patch);
  // `target` "@archive" is Thunderbird's own archive action.
  Checked move_checked(const std::string& folder_id, const Uids& ids, const std::string& target);
  Status delete_messages(const Uids& ids);
  // A connection failure leaves it unknown whether Thunderbird did it.
  Checked save_draft(const std::string& identity, const Draft& draft,
                     const std::vector<smtp::Part>& parts);
  Checked send(const std::string& identity, const Draft& draft,
               const std::vector<smtp::Part>& parts, std::optional<std::uint32_t> answered);
  bool take_change_seen() { return bridge_.take_change_seen(); }

 private:
  BridgeRemote(std::string account, Bridge bridge, std::uint32_t session)
      : account_(std::move(account)), bridge_(std::move(bridge)), session_(session) {}
  std::string account_;
  Bridge bridge_;
  std::uint32_t session_ = 0;
};

// The Thunderbird account and identity that send from `email` (ASCII case aside), on a
// connection of its own.
Result<ThunderbirdAccount> find_account(const std::string& email, const Timing& timing = {});

// The params of "saveDraft" and "send", without "replyTo".
json::Value compose_details(const std::string& identity, const Draft& draft,
                            const std::vector<smtp::Part>& parts);

}  // namespace orlix_mail::bridge
