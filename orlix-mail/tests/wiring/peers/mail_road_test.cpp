// The whole mail service on the real clients against a real Dovecot: other people's shared
// folders, and the service's end while its threads are busy with the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orlix_mail/service.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/forwarding_session.hpp"
#include "orlix_mail_testing/other_client.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace orlix_mail::service {
namespace {

using orlix_mail::testing_support::eventually;
using orlix_test::TempDir;

// alice has no Trash or Sent of her own; bob shares his Trash with her, and Dovecot lists it
// as "Other Users/bob/Trash" without his special-use attribute.
std::string shared_config(const std::string& dict_dir) {
  return "mail_plugins = $mail_plugins acl\n"
         "protocol imap {\n  mail_plugins = $mail_plugins imap_acl\n}\n"
         "plugin {\n  acl = vfile\n  acl_shared_dict = file:" +
         dict_dir +
         "/shared-mailboxes.db\n}\n"
         "namespace shared {\n  type = shared\n  separator = /\n  prefix = Other Users/%%u/\n"
         "  location = maildir:%%h/Maildir:INDEXPVT=~/Maildir/shared/%%u\n"
         "  subscriptions = no\n  list = children\n}\n"
         "namespace inbox {\n  mailbox Trash {\n    auto = no\n  }\n"
         "  mailbox Sent {\n    auto = no\n  }\n}\n";
}

AccountConfig alice(const orlix_test::Dovecot& d) {
  AccountConfig c;
  c.email = "alice@example.org";
  c.backend = "imap";
  c.imap = d.tls();
  c.user = "alice";
  return c;
}

// The data folder with alice's account and password stored, as a user would leave it.
void store_alice(const std::filesystem::path& dir, const orlix_test::Dovecot& d) {
  auto s = store::Store::open((dir / "mail.sqlite3").string());
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->put_account("a1", alice(d)));
  auto secrets = secret::Secrets::with(dir, nullptr);
  ASSERT_TRUE(secrets.put_or("a1", "alicepw", false));
}

Result<std::shared_ptr<Mail>> open_mail(const std::filesystem::path& dir,
                                        const orlix_test::Dovecot& d, Options o = {}) {
  if (!o.backends.imap) o.backends = real_backends(RealOptions{d.ca()});
  o.keyring = std::shared_ptr<secret::Store>();
  return Mail::open(dir, nullptr, std::move(o));
}

// alice's service opened on her stored account in `dir` (into `mail`), once it lists her one
// inbox message: without a trash folder of her own, a delete that goes through the trash is
// refused.
void refuse_a_delete_through_the_trash(const std::filesystem::path& dir,
                                       const orlix_test::Dovecot& d, std::shared_ptr<Mail>& mail) {
  ASSERT_NO_FATAL_FAILURE(store_alice(dir, d));
  auto opened = open_mail(dir, d);
  ASSERT_TRUE(opened) << opened.error();
  mail = std::move(*opened);
  std::vector<Summary> inbox;
  ASSERT_TRUE(eventually([&] {
    auto l = mail->list(Scope{"inbox", std::nullopt, std::nullopt});
    if (l) inbox = *l;
    return inbox.size() == 1;
  }));
  auto moved = mail->move_to({inbox[0].id}, Target{"trash", std::nullopt});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "This account has no trash folder.");
}

std::size_t messages_of(const orlix_test::Dovecot& d, const std::string& user,
                        const std::string& folder) {
  // "Trash messages=1"
  const std::string out = d.doveadm("mailbox status -u " + user + " messages " + folder);
  const auto at = out.find("messages=");
  return at == std::string::npos ? 999 : std::stoul(out.substr(at + 9));
}

TEST(MailRoad, AnotherUsersSharedTrashNeverTakesThisAccountsDeletes) {
  TempDir dict;
  ASSERT_EQ(::chown(dict.path.c_str(), 65534, 65534), 0);  // the mail user writes the dict
  orlix_test::Dovecot::Config cfg;
  cfg.extra = shared_config(dict.path.string());
  orlix_test::Dovecot dovecot(cfg);
  ASSERT_TRUE(dovecot.ready());
  (void)dovecot.doveadm("mailbox create -u bob Trash");
  (void)dovecot.doveadm("mailbox create -u bob Sent");
  dovecot.deliver("Trash", orlix_test::message("bob's", "<bob1@x>"), "bob");
  for (const char* box : {"Trash", "Sent"}) {
    (void)dovecot.doveadm(std::string("acl set -u bob ") + box +
                          " user=alice lookup read write write-seen write-deleted insert expunge");
  }
  (void)dovecot.doveadm("acl recalc -u bob");
  dovecot.deliver("INBOX", orlix_test::message("mine", "<mine@x>"));
  // Dovecot shows alice bob's folders, without a role of their own.
  {
    auto r = dovecot.connect();
    ASSERT_TRUE(r) << r.error();
    auto listed = r->folders();
    ASSERT_TRUE(listed) << listed.error();
    bool shared = false;
    for (const auto& f : *listed) {
      if (f.name == "Other Users/bob/Trash" || f.name == "Other Users/bob/Sent") {
        shared = true;
        EXPECT_EQ(f.role, std::nullopt) << f.name;
      }
      EXPECT_NE(f.role, std::optional<std::string>("trash")) << f.name;
      EXPECT_NE(f.role, std::optional<std::string>("sent")) << f.name;
    }
    EXPECT_TRUE(shared) << "the shared folders are not listed";
  }

  TempDir data;
  std::shared_ptr<Mail> mail;
  ASSERT_NO_FATAL_FAILURE(refuse_a_delete_through_the_trash(data.path, dovecot, mail));
  mail->sync();
  auto again = mail->list(Scope{"inbox", std::nullopt, std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 1u);
  mail.reset();
  EXPECT_EQ(messages_of(dovecot, "bob", "Trash"), 1u);
  EXPECT_EQ(messages_of(dovecot, "bob", "Sent"), 0u);
  EXPECT_EQ(messages_of(dovecot, "alice", "INBOX"), 1u);
}

// The layout of servers in their legacy namespace: the account's folders under "INBOX.", and
// shared folders listed at the top level beside INBOX. alice has no Trash of her own.
std::string legacy_config(const std::string& public_dir) {
  return "namespace inbox {\n  prefix = INBOX.\n  separator = .\n"
         "  mailbox Trash {\n    auto = no\n  }\n  mailbox Archive {\n    auto = no\n  }\n}\n"
         "namespace public {\n  type = public\n  separator = .\n  prefix =\n"
         "  location = maildir:" +
         public_dir + "\n  subscriptions = no\n  list = yes\n}\n";
}

TEST(MailRoad, SharedFoldersBesideInboxNeverTakeThisAccountsDeletes) {
  TempDir shared;
  ASSERT_EQ(::chown(shared.path.c_str(), 65534, 65534), 0);  // the mail user writes it
  orlix_test::Dovecot::Config cfg;
  cfg.extra = legacy_config(shared.path.string());
  orlix_test::Dovecot dovecot(cfg);
  ASSERT_TRUE(dovecot.ready());
  for (const char* box : {"Archive", "Deleted"})
    (void)dovecot.doveadm(std::string("mailbox create -u alice ") + box);
  dovecot.deliver("INBOX", orlix_test::message("mine", "<mine@x>"));
  {
    auto r = dovecot.connect();
    ASSERT_TRUE(r) << r.error();
    auto listed = r->folders();
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, std::optional<std::string>> roles;
    for (const auto& f : *listed) roles[f.name] = f.role;
    ASSERT_TRUE(roles.count("Archive") && roles.count("Deleted"))
        << "the shared folders are not listed";
    EXPECT_EQ(roles["Archive"], std::nullopt);
    EXPECT_EQ(roles["Deleted"], std::nullopt);
    EXPECT_EQ(roles["INBOX"], "inbox");
  }

  TempDir data;
  std::shared_ptr<Mail> mail;
  ASSERT_NO_FATAL_FAILURE(refuse_a_delete_through_the_trash(data.path, dovecot, mail));
  mail.reset();
  EXPECT_EQ(messages_of(dovecot, "alice", "Deleted"), 0u);
  EXPECT_EQ(messages_of(dovecot, "alice", "INBOX"), 1u);
}

// On a server in its legacy namespace, with no archive folder, archiving creates one under the
// personal prefix: the top level is not the user's (or holds a public folder of that name).
TEST(MailRoad, AMissingArchiveIsMadeUnderThePersonalNamespace) {
  for (const bool with_public : {false, true}) {
    SCOPED_TRACE(with_public ? "with a public Archive at the top level" : "personal only");
    TempDir shared;
    ASSERT_EQ(::chown(shared.path.c_str(), 65534, 65534), 0);  // the mail user writes it
    orlix_test::Dovecot::Config cfg;
    cfg.extra = with_public ? legacy_config(shared.path.string())
                            : "namespace inbox {\n  prefix = INBOX.\n  separator = .\n"
                              "  mailbox Archive {\n    auto = no\n  }\n}\n";
    orlix_test::Dovecot dovecot(cfg);
    ASSERT_TRUE(dovecot.ready());
    if (with_public) (void)dovecot.doveadm("mailbox create -u alice Archive");
    dovecot.deliver("INBOX", orlix_test::message("mine", "<mine@x>"));

    TempDir data;
    store_alice(data.path, dovecot);
    auto mail = open_mail(data.path, dovecot);
    ASSERT_TRUE(mail) << mail.error();
    std::vector<Summary> inbox;
    ASSERT_TRUE(eventually([&] {
      auto l = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
      if (l) inbox = *l;
      return inbox.size() == 1;
    }));
    auto moved = (*mail)->move_to({inbox[0].id}, Target{"archive", std::nullopt});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(eventually([&] { return messages_of(dovecot, "alice", "INBOX.Archive") == 1; }))
        << dovecot.doveadm("mailbox list -u alice");
    // The store lists the moved message once the move's answer is filed, which may come after
    // the server holds it.
    std::string archived;
    EXPECT_TRUE(eventually([&] {
      auto l = (*mail)->list(Scope{"archive", std::nullopt, std::nullopt});
      archived = l ? std::to_string(l->size()) : l.error();
      return archived == "1";
    })) << archived;
    mail->reset();
    EXPECT_EQ(messages_of(dovecot, "alice", "INBOX"), 0u);
    if (with_public) {
      EXPECT_EQ(messages_of(dovecot, "alice", "Archive"), 0u);
    }
  }
}

// The page may still name a message by the id it had before its move landed: a flag change, a
// snooze or a delete under that id reaches the moved message.
TEST(MailRoad, AChangeUnderTheIdBeforeAMoveReachesTheMovedMessage) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  for (const char* s : {"seen", "snoozed", "deleted"})
    dovecot.deliver("INBOX", orlix_test::message(s, std::string("<") + s + "@x>"));
  TempDir data;
  store_alice(data.path, dovecot);
  auto mail = open_mail(data.path, dovecot);
  ASSERT_TRUE(mail) << mail.error();
  std::map<std::string, std::string> old;  // subject -> id in the inbox
  ASSERT_TRUE(eventually([&] {
    auto l = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
    if (!l || l->size() != 3) return false;
    for (const auto& s : *l) old[s.subject] = s.id;
    return true;
  }));
  std::vector<std::string> ids;
  for (const auto& [subject, id] : old) ids.push_back(id);
  ASSERT_TRUE((*mail)->move_to(ids, Target{"archive", std::nullopt}));
  // Until the list shows each message under its new id in Archive.
  ASSERT_TRUE(eventually([&] {
    auto l = (*mail)->list(Scope{"archive", std::nullopt, std::nullopt});
    if (!l || l->size() != 3) return false;
    for (const auto& s : *l)
      if (s.id == old[s.subject]) return false;
    return true;
  }));
  Flags seen;
  seen.seen = true;
  ASSERT_TRUE((*mail)->set_flags({old["seen"]}, seen));
  const std::int64_t until = 4'102'444'800'000;  // 2100
  ASSERT_TRUE((*mail)->snooze({old["snoozed"]}, until));
  ASSERT_TRUE((*mail)->delete_messages({old["deleted"]}));

  EXPECT_TRUE(eventually([&] {
    return dovecot.doveadm("fetch -u alice flags mailbox Archive subject seen").find("\\Seen") !=
           std::string::npos;
  })) << dovecot.doveadm("fetch -u alice 'hdr.subject flags' mailbox Archive");
  EXPECT_EQ(messages_of(dovecot, "alice", "Archive"), 2u);
  auto archived = (*mail)->list(Scope{"archive", std::nullopt, std::nullopt});
  ASSERT_TRUE(archived) << archived.error();
  std::map<std::string, std::optional<std::int64_t>> snoozed;
  for (const auto& s : *archived) snoozed[s.subject] = s.snoozed_until;
  EXPECT_EQ(snoozed, (std::map<std::string, std::optional<std::int64_t>>{{"seen", std::nullopt},
                                                                         {"snoozed", until}}));
  mail->reset();
}

// The subject of each message of a folder on the server, with whether it is seen.
std::map<std::string, bool> seen_on_server(const orlix_test::Dovecot& d,
                                           const std::string& folder) {
  std::map<std::string, bool> out;
  std::istringstream lines(
      d.doveadm("-f tab fetch -u alice 'hdr.subject flags' mailbox " + folder));
  std::string line;
  std::getline(lines, line);  // the header row
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos)
      out[line.substr(0, tab)] = line.find("\\Seen", tab) != std::string::npos;
  }
  return out;
}

// A message moved to Archive is marked seen later under the id it had before its move. While
// Archive is the folder the move went to, the mark reaches the message by the UID the server
// gave it there; once another client has made Archive anew, with another message under that
// UID, the mark reaches the moved message only where its Message-ID finds it, and otherwise
// no message, and the account says so.
TEST(MailRoad, AFlagUnderTheOldIdReachesTheMovedMessageOnlyUnderItsUidValidity) {
  struct Case {
    const char* what;
    bool anew;
    std::vector<std::string> then;  // what another client leaves in Archive, in order
    std::map<std::string, bool> seen;
  };
  const Case cases[] = {
      {"Archive as the move left it", false, {}, {{"moved", true}}},
      {"made anew without the moved message", true, {"another"}, {{"another", false}}},
      {"made anew, the moved message under another UID",
       true,
       {"another", "moved"},
       {{"another", false}, {"moved", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orlix_test::Dovecot dovecot;
    ASSERT_TRUE(dovecot.ready());
    dovecot.deliver("INBOX", orlix_test::message("moved", "<moved@x>"));
    TempDir data;
    store_alice(data.path, dovecot);
    auto mail = open_mail(data.path, dovecot);
    ASSERT_TRUE(mail) << mail.error();
    std::string old;
    ASSERT_TRUE(eventually([&] {
      auto l = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
      if (!l || l->size() != 1) return false;
      old = l->front().id;
      return true;
    }));
    ASSERT_TRUE((*mail)->move_to({old}, Target{"archive", std::nullopt}));
    auto archive_holds = [&](std::vector<std::string> subjects) {
      return eventually([&] {
        auto l = (*mail)->list(Scope{"archive", std::nullopt, std::nullopt});
        if (!l) return false;
        std::vector<std::string> listed;
        for (const auto& s : *l) {
          if (s.id == old) return false;  // the move has not landed
          listed.push_back(s.subject);
        }
        std::sort(listed.begin(), listed.end());
        std::sort(subjects.begin(), subjects.end());
        return listed == subjects;
      });
    };
    ASSERT_TRUE(archive_holds({"moved"}));
    if (c.anew) {
      orlix_test::OtherClient other(dovecot.port(), "alice", "alicepw");
      ASSERT_TRUE(other.signed_in());
      ASSERT_TRUE(other.remake("Archive"));
      for (const auto& subject : c.then)
        dovecot.deliver("Archive", orlix_test::message(subject, "<" + subject + "@x>"));
      ASSERT_TRUE((*mail)->sync_folder("a1", "Archive"));
      ASSERT_TRUE(archive_holds(c.then));
    }

    Flags seen;
    seen.seen = true;
    ASSERT_TRUE((*mail)->set_flags({old}, seen));
    const bool placed = c.seen.count("moved") > 0;
    if (placed) {
      EXPECT_TRUE(eventually([&] { return seen_on_server(dovecot, "Archive") == c.seen; }))
          << dovecot.doveadm("fetch -u alice 'uid hdr.subject flags' mailbox Archive");
    } else {
      // A barrier: the worker has run what it was given before it.
      ASSERT_TRUE((*mail)->sync_folder("a1", "Archive"));
      ASSERT_TRUE(archive_holds(c.then));
      EXPECT_EQ(seen_on_server(dovecot, "Archive"), c.seen);
    }
    std::vector<std::string> told;
    auto st = (*mail)->state();
    ASSERT_TRUE(st) << st.error();
    for (const auto& a : st->accounts)
      for (const auto& n : a.notices) told.push_back(n.text);
    const std::vector<std::string> not_placed{
        "A change to a moved message could not be applied; make it again in its new folder."};
    EXPECT_EQ(told, placed ? std::vector<std::string>{} : not_placed);
    mail->reset();
  }
}

std::size_t threads_now() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The service goes while its worker is in the middle of a sync and its watcher waits in IDLE:
// every thread it started has ended when the destructor returns.
TEST(MailRoad, TheServiceEndsItsThreadsMidSyncAndInIdle) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  for (int i = 0; i < 120; ++i) {
    dovecot.deliver("INBOX",
                    orlix_test::message("m" + std::to_string(i), "<m" + std::to_string(i) + "@x>"));
  }
  TempDir data;
  store_alice(data.path, dovecot);
  const std::size_t before = threads_now();
  for (int round = 0; round < 5; ++round) {
    auto mail = open_mail(data.path, dovecot);
    ASSERT_TRUE(mail) << mail.error();
    (*mail)->sync();
    // Early rounds go in the first sync, later ones once the inbox is stored and IDLE runs.
    if (round >= 2) {
      ASSERT_TRUE(eventually([&] {
        auto l = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
        return l && !l->empty();
      }));
    }
    mail->reset();
    EXPECT_EQ(threads_now(), before) << "round " << round;
  }
}

// A folder without one of the six sync roles stays out of the account's sync; showing it syncs
// its newest messages, and a folder the server does not have says so.
TEST(MailRoad, AFolderWithoutASyncRoleIsSyncedWhenAsked) {
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  (void)dovecot.doveadm("mailbox create -u alice Bulk");
  for (int i = 0; i < 30; ++i) {
    dovecot.deliver("Bulk",
                    orlix_test::message("b" + std::to_string(i), "<b" + std::to_string(i) + "@x>"));
  }
  dovecot.deliver("INBOX", orlix_test::message("mine", "<mine@x>"));
  TempDir data;
  store_alice(data.path, dovecot);
  auto mail = open_mail(data.path, dovecot);
  ASSERT_TRUE(mail) << mail.error();
  ASSERT_TRUE(eventually([&] {
    auto l = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
    return l && l->size() == 1;
  }));
  const Scope bulk{std::nullopt, std::string("Bulk"), std::vector<std::string>{"a1"}};
  auto before = (*mail)->list(bulk);
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(before->empty());

  auto synced = (*mail)->sync_folder("a1", "Bulk");
  ASSERT_TRUE(synced) << synced.error();
  auto after = (*mail)->list(bulk);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 30u);

  // What arrives later comes with the next time it is shown.
  dovecot.deliver("Bulk", orlix_test::message("late", "<late@x>"));
  ASSERT_TRUE((*mail)->sync_folder("a1", "Bulk"));
  after = (*mail)->list(bulk);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 31u);

  auto missing = (*mail)->sync_folder("a1", "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "That folder is not on the server.");
  auto nobody = (*mail)->sync_folder("a404", "Bulk");
  EXPECT_FALSE(nobody);
}

// The real connector, counting its sessions and the IDLE waits that failed under them: only
// the watcher waits in IDLE, so a failed wait is its connection closed by the server.
class Counted final : public ImapConnector {
 public:
  explicit Counted(std::shared_ptr<ImapConnector> real) : real_(std::move(real)) {}
  Result<std::unique_ptr<ImapSession>> connect(const Server& server, const std::string& user,
                                               const Login& login) override {
    return counted(real_->connect(server, user, login));
  }
  Result<std::unique_ptr<ImapSession>> connect(
      const Server& server, const std::string& user, const Login& login,
      std::shared_ptr<const std::atomic<bool>> closing) override {
    return counted(real_->connect(server, user, login, std::move(closing)));
  }
  std::atomic<int> sessions{0};
  std::atomic<int> broken_waits{0};

 private:
  class Session final : public testing_support::ForwardingSession {
   public:
    Session(std::unique_ptr<ImapSession> s, std::atomic<int>& broken)
        : ForwardingSession(std::move(s)), broken_(broken) {}
    Result<bool> idle(const std::string& p, std::uint32_t seconds,
                      const std::atomic<bool>& stop) override {
      auto r = s_->idle(p, seconds, stop);
      if (!r) ++broken_;
      return r;
    }

   private:
    std::atomic<int>& broken_;
  };

  Result<std::unique_ptr<ImapSession>> counted(Result<std::unique_ptr<ImapSession>> s) {
    if (!s) return s;
    ++sessions;
    return std::unique_ptr<ImapSession>(std::make_unique<Session>(std::move(*s), broken_waits));
  }
  std::shared_ptr<ImapConnector> real_;
};

// Mail delivered while the server was down is listed soon after the watcher is back, not at
// the worker's next periodic sync (two minutes on).
TEST(MailRoad, MailThatCameWhileTheServerWasDownIsListedOnceTheWatcherIsBack) {
  orlix_test::Dovecot dovecot({"", "verbose_proctitle = yes", ""});
  ASSERT_TRUE(dovecot.ready());
  TempDir data;
  store_alice(data.path, dovecot);
  auto connector = std::make_shared<Counted>(real_backends(RealOptions{dovecot.ca()}).imap);
  Options o;
  o.backends = real_backends(RealOptions{dovecot.ca()});
  o.backends.imap = connector;
  o.timing.reconnect_first = std::chrono::milliseconds(100);
  o.timing.reconnect_max_imap = std::chrono::milliseconds(400);
  o.timing.slice = std::chrono::milliseconds(50);
  auto mail = open_mail(data.path, dovecot, std::move(o));
  ASSERT_TRUE(mail) << mail.error();
  auto idling = [&] {
    return orlix_test::run_output("ps -o args= --ppid " + std::to_string(dovecot.pid()))
               .find(" IDLE]") != std::string::npos;
  };
  ASSERT_TRUE(eventually(idling, 600, std::chrono::milliseconds(50)));

  const int broken = connector->broken_waits;
  ASSERT_TRUE(dovecot.stop());
  ASSERT_TRUE(eventually([&] { return connector->broken_waits > broken; }, 200,
                         std::chrono::milliseconds(50)))
      << "the server's end did not close the watcher's connection";
  dovecot.deliver_to_maildir(orlix_test::message("late", "<late@x>"));
  const int sessions = connector->sessions;
  ASSERT_TRUE(dovecot.start_again());
  ASSERT_TRUE(eventually([&] { return connector->sessions > sessions; }, 400,
                         std::chrono::milliseconds(50)));
  auto listed = [&] {
    auto l = (*mail)->list(Scope{"inbox", std::nullopt, std::nullopt});
    return l &&
           std::any_of(l->begin(), l->end(), [](const Summary& m) { return m.subject == "late"; });
  };
  EXPECT_TRUE(eventually(listed, 100, std::chrono::milliseconds(50)))
      << "not listed within 5 s of the reconnect";
  mail->reset();
}

}  // namespace
}  // namespace orlix_mail::service
