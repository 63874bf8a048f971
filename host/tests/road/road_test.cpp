// The mail service on its real neighbours, a Thunderbird account end to end: the real host
// program between the service's connections and this test, which plays Thunderbird and the
// add-on on the host's stdio.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "orlix_base/base64.hpp"
#include "orlix_base/json.hpp"
#include "orlix_mail/bridge_socket.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "relay/host_process.hpp"
#include "store/sql.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = orlix_base::json;

// The bound is generous: each step crosses the host process and the service's worker, and a
// loaded machine runs them slowly.
template <class F>
bool settles(F f) {
  return orlix_mail::testing_support::eventually(f, 6000, 10ms);
}

// Until the host listens on its socket.
bool listening(const std::string& sock) {
  return settles([&] { return orlix_test::Client(sock).connected(); });
}

// The real host on the bridge socket `sock`, once it listens there; null, with the test
// failed, when it never does.
std::unique_ptr<orlix_test::Host> start_host(const std::string& sock) {
  auto host = std::make_unique<orlix_test::Host>(
      std::vector<std::string>{"ORLIX_MAIL_BRIDGE_SOCKET=" + sock});
  if (listening(sock)) return host;
  ADD_FAILURE() << "the host does not listen on " << sock << ": " << host->errors();
  return nullptr;
}

// The service on its real neighbours, its data in `dir`.
orlix_mail::Result<std::shared_ptr<orlix_mail::service::Mail>> open_service(
    const std::filesystem::path& dir,
    orlix_mail::service::Timing timing = orlix_mail::service::Timing::standard()) {
  orlix_mail::service::Options options;
  options.timing = std::move(timing);
  options.backends = orlix_mail::service::real_backends();
  options.keyring = std::shared_ptr<orlix_mail::secret::Store>();
  return orlix_mail::service::Mail::open(dir, nullptr, std::move(options));
}

// The inbox once the service lists `n` messages in it; what it listed last when it never did.
std::vector<orlix_mail::Summary> inbox_of(orlix_mail::service::Mail& mail, std::size_t n) {
  orlix_mail::Scope inbox;
  inbox.role = "inbox";
  std::vector<orlix_mail::Summary> listed;
  (void)settles([&] {
    auto l = mail.list(inbox);
    if (l) listed = *l;
    return listed.size() == n;
  });
  return listed;
}

// The id of the message with that subject; empty when none has it.
std::string with_subject(const std::vector<orlix_mail::Summary>& list, const std::string& s) {
  for (const auto& m : list)
    if (m.subject == s) return m.id;
  return "";
}

// The add-on's side: answers each method from a small mailbox and keeps what it was asked.
class Thunderbird {
 public:
  // The inbox's messages: Thunderbird's id and the number of the note it holds.
  using Mailbox = std::vector<std::pair<int, int>>;
  Thunderbird(orlix_test::Host& host, std::uint32_t session, Mailbox inbox = {{12, 12}, {11, 11}})
      : host_(host), session_(session), inbox_(std::move(inbox)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Thunderbird() {
    host_.close_stdin();
    thread_.join();
  }
  int count(const std::string& method) {
    std::lock_guard l(mu_);
    return asked_[method];
  }
  std::string last(const std::string& method) {
    std::lock_guard l(mu_);
    return params_[method];
  }
  // Every params of the method, in order.
  std::vector<std::string> all(const std::string& method) {
    std::lock_guard l(mu_);
    return every_[method];
  }

 private:
  // Notes from 90 on have no Message-ID.
  static std::string head(int id) {
    const std::string message_id =
        id < 90 ? "Message-ID: <n" + std::to_string(id) + "@x>\r\n" : std::string();
    return orlix_base::base64::encode("From: Bea <bea@x.org>\r\nSubject: Note " +
                                      std::to_string(id) + "\r\n" + message_id + "\r\nHello " +
                                      std::to_string(id));
  }
  static std::string header_message_id(int note) {
    return note < 90 ? R"(,"headerMessageId":"n)" + std::to_string(note) + R"(@x")" : "";
  }
  // A move to the Archive takes the ids that are in the inbox; others are no longer there.
  void moved(const json::Value& params) {
    const json::Value* to = params.find("folderId");
    if (!to || to->as_string() != "account1://Archive") return;
    std::lock_guard l(mu_);
    for (const auto& id : params.find("ids")->items())
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
        if (std::to_string(it->first) == id.dump()) {
          archive_.push_back(*it);
          inbox_.erase(it);
          break;
        }
  }
  void updated(const json::Value& params) {
    const json::Value* flag = params.find("flagged");
    if (!flag) return;
    std::lock_guard l(mu_);
    for (const auto& id : params.find("ids")->items())
      for (const auto& [tb_id, note] : inbox_)
        if (std::to_string(tb_id) == id.dump()) {
          if (flag->as_bool())
            flagged_.insert(note);
          else
            flagged_.erase(note);
        }
  }
  std::string result(const std::string& method, const json::Value& params) {
    if (method == "hello")
      return R"({"addon":"1","thunderbird":"153.9.0","session":)" + std::to_string(session_) + "}";
    if (method == "accounts")
      return R"([{"id":"account1","name":"Work","identities":[{"id":"id1","email":"ann@x.org","name":"Ann"}]}])";
    if (method == "folders")
      return R"([{"id":"account1://INBOX","name":"INBOX","specialUse":["inbox"]},{"id":"account1://Archive","name":"Archive","specialUse":["archives"]}])";
    const json::Value* folder = params.find("folderId");
    if (method == "list" && folder && folder->as_string() == "account1://Archive") {
      std::string out;
      for (const auto& [id, note] : archive_)
        out += (out.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) +
               R"(,"read":true,"subject":"Note )" + std::to_string(note) +
               R"(","headerMessageId":"n)" + std::to_string(note) + R"(@x","size":40})";
      return "[" + out + "]";
    }
    if (method == "list" && folder && folder->as_string() != "account1://INBOX") return "[]";
    if (method == "raw") {
      for (const auto& [id, note] : inbox_)
        if (params.find("id") && params.find("id")->dump() == std::to_string(id))
          return R"({"data":")" + head(note) + "\"}";
      return "null";
    }
    std::string out;
    for (const auto& [id, note] : inbox_) {
      const std::string n = std::to_string(note);
      if (method == "list")
        out += R"({"id":)" + std::to_string(id) + R"(,"read":)" + (note == 12 ? "false" : "true") +
               R"(,"subject":"Note )" + n + "\"" + header_message_id(note) + R"(,"size":40})";
      else if (method == "heads")
        out += R"({"id":)" + std::to_string(id) + R"(,"data":")" + head(note) + "\"}";
      else
        continue;
      out += ",";
    }
    if (method == "list" || method == "heads") {
      if (!out.empty()) out.pop_back();
      return "[" + out + "]";
    }
    return "true";
  }
  void run() {
    while (auto m = host_.receive(600000)) {
      auto v = json::parse(*m);
      if (!v || !v->find("method")) continue;
      const std::string method = v->find("method")->as_string();
      const json::Value params = v->find("params") ? *v->find("params") : json::Value::object();
      {
        std::lock_guard l(mu_);
        ++asked_[method];
        params_[method] = v->find("params") ? params.dump() : "";
        every_[method].push_back(params.dump());
      }
      std::optional<std::string> scripted;
      {
        std::lock_guard l(mu_);
        if (auto it = scripted_.find(method); it != scripted_.end() && !it->second.empty()) {
          scripted = it->second.front();
          it->second.pop_front();
        } else if (auto a = always_.find(method); a != always_.end()) {
          scripted = a->second;
        }
      }
      const std::string id = v->find("id")->dump();
      if (method == "move") moved(params);
      if (method == "update") updated(params);
      {
        std::lock_guard l(mu_);
        if (held_.contains(method)) continue;
      }
      if (scripted && scripted->starts_with("error:"))
        host_.send("{\"id\":" + id + ",\"error\":\"" + scripted->substr(6) + "\"}");
      else
        host_.send("{\"id\":" + id + ",\"result\":" + scripted.value_or(result(method, params)) +
                   "}");
    }
  }

 public:
  void event(const std::string& data) { host_.send(R"({"event":"changed","data":)" + data + "}"); }
  // The next answers to `method`, before its usual ones: a result's JSON, or "error:" and the
  // add-on's error.
  void answer_next(const std::string& method, std::vector<std::string> answers) {
    std::lock_guard l(mu_);
    for (auto& a : answers) scripted_[method].push_back(std::move(a));
  }
  // Requests of `method` are done but not answered until `answer_again`, as by a Thunderbird
  // whose answer the program does not live to read.
  void hold(const std::string& method) {
    std::lock_guard l(mu_);
    held_.insert(method);
  }
  void answer_again() {
    std::lock_guard l(mu_);
    held_.clear();
  }
  // The notes in the Archive, and those flagged, as this Thunderbird holds them.
  std::vector<int> archived() {
    std::lock_guard l(mu_);
    std::vector<int> out;
    for (const auto& [_, note] : archive_) out.push_back(note);
    return out;
  }
  std::set<int> flagged() {
    std::lock_guard l(mu_);
    return flagged_;
  }
  // Every later answer to `method`, once those given to answer_next are used.
  void answer_always(const std::string& method, std::string answer) {
    std::lock_guard l(mu_);
    always_[method] = std::move(answer);
  }

 private:
  orlix_test::Host& host_;
  std::uint32_t session_;
  Mailbox inbox_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::vector<std::string>> every_;
  std::map<std::string, std::deque<std::string>> scripted_;
  std::map<std::string, std::string> always_;
  std::set<std::string> held_;
  Mailbox archive_;
  std::set<int> flagged_;
  std::thread thread_;
};

// A road: a folder of its own, the host on a socket there (named to the service by
// ORLIX_MAIL_BRIDGE_SOCKET while the road stands), Thunderbird on the host, and the service with
// its data in the folder. Whatever it leaves running is closed when it goes.
class Lane {
 public:
  Lane() { ::setenv("ORLIX_MAIL_BRIDGE_SOCKET", sock.c_str(), 1); }
  ~Lane() {
    if (host) stop();
    ::unsetenv("ORLIX_MAIL_BRIDGE_SOCKET");
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The host, and Thunderbird's run `session` on it with its inbox.
  void start(std::uint32_t session, Thunderbird::Mailbox inbox = {{12, 12}, {11, 11}}) {
    host = start_host(sock);
    ASSERT_TRUE(host);
    tb = std::make_unique<Thunderbird>(*host, session, std::move(inbox));
  }
  // Thunderbird closes, and with it the host, which must end well.
  void stop() {
    tb.reset();
    EXPECT_EQ(host->wait(), 0);
    host.reset();
  }
  // The service, with one Thunderbird account for `email`, its data in the test's folder
  // `data`.
  void open_with_account(
      const std::string& email,
      orlix_mail::service::Timing timing = orlix_mail::service::Timing::standard(),
      const std::string& data = "data") {
    auto opened = open_service(dir.path / data, std::move(timing));
    ASSERT_TRUE(opened) << opened.error();
    mail = *opened;
    orlix_mail::AccountConfig config;
    config.email = email;
    config.backend = "thunderbird";
    auto added = mail->add_account(config, nullptr);
    ASSERT_TRUE(added) << added.error();
    account = *added;
  }

  orlix_test::TempDir dir;
  const std::string sock = dir.path.string() + "/bridge.sock";
  std::unique_ptr<orlix_test::Host> host;
  std::unique_ptr<Thunderbird> tb;
  std::shared_ptr<orlix_mail::service::Mail> mail;
  std::string account;
};

// Each test's road; a test of rows gives each row a Lane of its own.
class Road : public ::testing::Test, protected Lane {
 protected:
  void TearDown() override {
    if (host) stop();
  }
};

TEST_F(Road, AThunderbirdAccountRunsThroughTheRealHost) {
  ASSERT_NO_FATAL_FAILURE(start(7));
  ASSERT_NO_FATAL_FAILURE(open_with_account("ANN@x.org"));
  auto stored = mail->config(account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->thunderbird, "account1");
  EXPECT_EQ(stored->identity, "id1");

  const auto listed = inbox_of(*mail, 2);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_GE(tb->count("list"), 1);
  EXPECT_GE(tb->count("heads"), 1);
  std::string unread;
  for (const auto& m : listed)
    if (!m.seen) unread = m.id;
  ASSERT_FALSE(unread.empty());
  EXPECT_EQ(listed[0].subject.rfind("Note ", 0), 0u);

  orlix_mail::Flags seen;
  seen.seen = true;
  ASSERT_TRUE(mail->set_flags({unread}, seen));
  ASSERT_TRUE(settles([&] { return tb->count("update") == 1; }));
  EXPECT_EQ(tb->last("update"), R"({"ids":[12],"read":true})");

  // A change event makes the watcher ask for a sync, which lists the folder again.
  const int lists = tb->count("list");
  tb->event(R"({"why":"new","folderId":"account1://INBOX"})");
  EXPECT_TRUE(settles([&] { return tb->count("list") > lists; }));

  // Thunderbird restarts with a new session number: each message is found again by its
  // Message-ID and keeps its id, so no head is asked again.
  const auto before_restart = inbox_of(*mail, 2);
  stop();
  ASSERT_NO_FATAL_FAILURE(start(8));
  ASSERT_TRUE(mail->sync_folder(account, "account1://INBOX"));
  EXPECT_GE(tb->count("list"), 1);
  EXPECT_EQ(tb->count("heads"), 0);
  const auto after_restart = inbox_of(*mail, 2);
  ASSERT_EQ(after_restart.size(), 2u);
  for (const auto& m : before_restart)
    EXPECT_EQ(with_subject(after_restart, m.subject), m.id) << m.subject;

  // With the host gone, the account's operations say Thunderbird is not running.
  stop();
  const auto now = inbox_of(*mail, 2);
  ASSERT_FALSE(now.empty());
  auto raw = mail->raw(now[0].id);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), orlix_mail::bridge::kNotRunning);
}

// Changes queued while Thunderbird is closed reach, after its restart, the message they were
// made on, found again by Message-ID: the new run numbers its messages anew and reuses old ids
// for others. A Message-ID that two messages share now is not guessed at.
TEST_F(Road, QueuedChangesFollowTheirMessagesOverARestart) {
  ASSERT_NO_FATAL_FAILURE(start(7, {{12, 12}, {11, 11}, {13, 13}}));
  ASSERT_NO_FATAL_FAILURE(open_with_account("ann@x.org"));
  const auto listed = inbox_of(*mail, 3);
  ASSERT_EQ(listed.size(), 3u);

  stop();
  orlix_mail::Flags star;
  star.flagged = true;
  ASSERT_TRUE(
      mail->set_flags({with_subject(listed, "Note 12"), with_subject(listed, "Note 13")}, star));
  orlix_mail::Target archive;
  archive.role = "archive";
  ASSERT_TRUE(mail->move_to({with_subject(listed, "Note 11")}, archive));

  ASSERT_NO_FATAL_FAILURE(start(8, {{11, 12}, {12, 11}, {50, 13}, {51, 13}}));
  ASSERT_TRUE(settles([&] {
    mail->sync();
    return tb->count("move") == 1;
  }));
  EXPECT_EQ(tb->all("update"), std::vector<std::string>{R"({"flagged":true,"ids":[11]})"});
  EXPECT_EQ(tb->all("move"),
            std::vector<std::string>{R"({"folderId":"account1://Archive","ids":[12]})"});
}

// After a restart Thunderbird numbers its messages anew, and may give an old id to another
// message: a message opened or answered before the folder's next sync is found again by its
// Message-ID, not by the id stored before.
TEST_F(Road, AnOpenAndAReplyRightAfterARestartNameTheirOwnMessages) {
  ASSERT_NO_FATAL_FAILURE(start(7));
  ASSERT_NO_FATAL_FAILURE(open_with_account("ann@x.org"));
  const auto listed = inbox_of(*mail, 2);
  ASSERT_EQ(listed.size(), 2u);

  stop();
  ASSERT_NO_FATAL_FAILURE(start(8, {{11, 12}, {12, 11}}));

  auto raw = mail->raw(with_subject(listed, "Note 11"));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_NE(raw->second.find("Subject: Note 11\r\n"), std::string::npos) << raw->second;
  EXPECT_EQ(tb->last("raw"), R"({"id":12})");

  orlix_mail::Draft reply;
  reply.account = account;
  reply.to = {orlix_mail::Person{"Bea", "bea@x.org"}};
  reply.subject = "Re: Note 12";
  reply.text = "Thanks.";
  reply.in_reply_to = with_subject(listed, "Note 12");
  ASSERT_TRUE(mail->send(reply));
  EXPECT_NE(tb->last("send").find(R"("replyTo":11)"), std::string::npos) << tb->last("send");
}

// An id the page or the store holds outlives Thunderbird's session: after a restart that gives
// its old number to another message, each road from an old id reaches the message it named, or
// is refused, before the new session's first sync and after it; never another message. Old
// numbers here: Note 11 had 11 and now 12, Note 12 had 12 and now 11, Note 13 had 13 and now
// 14; Note 90, without a Message-ID, had 14 and cannot be told apart now.
TEST_F(Road, OldIdsNameTheirOwnMessagesAfterARestart) {
  using Check = std::function<void(orlix_mail::service::Mail&, Thunderbird&,
                                   const std::vector<orlix_mail::Summary>& before,
                                   const std::string& account)>;
  const auto old_id = [](const std::vector<orlix_mail::Summary>& before, int note) {
    return with_subject(before, "Note " + std::to_string(note));
  };
  struct Row {
    const char* name;
    Check check;
  };
  const std::vector<Row> rows = {
      {"open",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         auto raw = mail.raw(old_id(before, 11));
         ASSERT_TRUE(raw) << raw.error();
         EXPECT_NE(raw->second.find("Subject: Note 11\r\n"), std::string::npos) << raw->second;
         EXPECT_EQ(tb.all("raw"), std::vector<std::string>{R"({"id":12})"});
       }},
      {"open one opened before the restart",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         auto raw = mail.raw(old_id(before, 13));
         ASSERT_TRUE(raw) << raw.error();
         EXPECT_NE(raw->second.find("Subject: Note 13\r\n"), std::string::npos) << raw->second;
         EXPECT_EQ(tb.count("raw"), 0);
       }},
      {"star",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         orlix_mail::Flags star;
         star.flagged = true;
         ASSERT_TRUE(mail.set_flags({old_id(before, 11)}, star));
         EXPECT_TRUE(settles([&] { return tb.count("update") >= 1; }));
         EXPECT_EQ(tb.flagged(), std::set<int>{11});
       }},
      {"move",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         orlix_mail::Target archive;
         archive.role = "archive";
         ASSERT_TRUE(mail.move_to({old_id(before, 11)}, archive));
         EXPECT_TRUE(settles([&] { return tb.count("move") >= 1; }));
         EXPECT_EQ(tb.archived(), std::vector<int>{11});
       }},
      {"delete",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         ASSERT_TRUE(mail.delete_messages({old_id(before, 11)}));
         EXPECT_EQ(tb.all("remove"), std::vector<std::string>{R"({"ids":[12]})"});
       }},
      {"reply",
       [&](auto& mail, auto& tb, const auto& before, const auto& account) {
         orlix_mail::Draft reply;
         reply.account = account;
         reply.to = {orlix_mail::Person{"Bea", "bea@x.org"}};
         reply.subject = "Re: Note 11";
         reply.text = "Thanks.";
         reply.in_reply_to = old_id(before, 11);
         ASSERT_TRUE(mail.send(reply));
         EXPECT_NE(tb.last("send").find(R"("replyTo":12)"), std::string::npos) << tb.last("send");
       }},
      {"open one without a Message-ID",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         EXPECT_FALSE(mail.raw(old_id(before, 90)));
         EXPECT_EQ(tb.count("raw"), 0);
       }},
      {"star one without a Message-ID",
       [&](auto& mail, auto& tb, const auto& before, const auto&) {
         orlix_mail::Flags star;
         star.flagged = true;
         (void)mail.set_flags({old_id(before, 90)}, star);
         ASSERT_TRUE(mail.sync_folder(account, "account1://INBOX"));
         EXPECT_EQ(tb.count("update"), 0);
         EXPECT_TRUE(tb.flagged().empty());
       }},
  };
  int runs = 0;
  for (const bool synced : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (synced ? ", after the first sync" : ", before it"));
      ASSERT_NO_FATAL_FAILURE(start(7, {{11, 11}, {12, 12}, {13, 13}, {14, 90}}));
      ASSERT_NO_FATAL_FAILURE(open_with_account(
          "ann@x.org", orlix_mail::service::Timing::standard(), "data" + std::to_string(++runs)));
      const auto before = inbox_of(*mail, 4);
      ASSERT_EQ(before.size(), 4u);
      ASSERT_TRUE(mail->raw(old_id(before, 13)));
      stop();
      ASSERT_NO_FATAL_FAILURE(start(8, {{11, 12}, {12, 11}, {14, 13}, {15, 90}}));
      if (synced) {
        ASSERT_TRUE(mail->sync_folder(account, "account1://INBOX"));
        // The same messages keep their ids; the one without a Message-ID is new.
        const auto after = inbox_of(*mail, 4);
        for (int note : {11, 12, 13}) EXPECT_EQ(old_id(after, note), old_id(before, note));
        EXPECT_NE(old_id(after, 90), old_id(before, 90));
        EXPECT_FALSE(old_id(after, 90).empty());
      }
      row.check(*mail, *tb, before, account);
      mail.reset();
      stop();
    }
  }
}

// Right after a restart Thunderbird may fail the listing that finds a reply's message again,
// or list nothing yet: the reply waits for it, and goes as a reply to its own message, or not
// at all; never as a new message.
TEST_F(Road, AReplyRightAfterARestartWaitsForItsMessageToBeListed) {
  struct Row {
    const char* name;
    std::vector<std::string> lists;  // the first answers to "list" after the restart
    bool sent;
    std::string error;
  };
  const std::string generic = "error:An unexpected error occurred";
  const std::vector<Row> rows = {
      {"nothing listed twice", {"[]", "[]"}, true, ""},
      {"the listing failing twice", {generic, generic}, true, ""},
      {"nothing listed for good", std::vector<std::string>(400, "[]"), false,
       "Thunderbird could not start this reply yet. Nothing was sent; send it again in a moment."},
      {"the listing failing for good", std::vector<std::string>(400, generic), false,
       "Thunderbird could not start this reply yet: it said \"An unexpected error occurred\". "
       "Nothing was sent; send it again in a moment."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lane lane;
    auto& tb = lane.tb;
    ASSERT_NO_FATAL_FAILURE(lane.start(7));
    auto timing = orlix_mail::service::Timing::standard();
    timing.rematch_step = 5ms;
    timing.rematch_span = 1000ms;
    ASSERT_NO_FATAL_FAILURE(lane.open_with_account("ann@x.org", timing));
    const auto listed = inbox_of(*lane.mail, 2);
    ASSERT_EQ(listed.size(), 2u);

    lane.stop();
    ASSERT_NO_FATAL_FAILURE(lane.start(8, {{11, 12}, {12, 11}}));
    tb->answer_next("list", row.lists);

    orlix_mail::Draft reply;
    reply.account = lane.account;
    reply.to = {orlix_mail::Person{"Bea", "bea@x.org"}};
    reply.subject = "Re: Note 12";
    reply.text = "Thanks.";
    reply.in_reply_to = with_subject(listed, "Note 12");
    auto sent = lane.mail->send(reply);
    if (row.sent) {
      ASSERT_TRUE(sent) << sent.error();
      ASSERT_EQ(tb->all("send").size(), 1u);
      EXPECT_NE(tb->last("send").find(R"("replyTo":11)"), std::string::npos) << tb->last("send");
      EXPECT_GE(tb->count("list"), 3);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), row.error);
      EXPECT_EQ(tb->count("send"), 0);
      EXPECT_GE(tb->count("list"), 2);
    }
  }
}

// Thunderbird lists only what it has downloaded: a folder that lists nothing carries the count
// Thunderbird gives for it in the state's folder record, so the page can tell an empty folder
// from one Thunderbird never fetched. An add-on without the method gives no count.
TEST_F(Road, AFolderThatListsNothingCarriesThunderbirdsCount) {
  struct Row {
    const char* name;
    std::string answer;  // to "folderInfo"
    std::string count;   // the Archive's thunderbirdCount in the state
  };
  const std::vector<Row> rows = {
      {"a folder never fetched", R"({"totalMessageCount":2000,"unreadMessageCount":7})", "2000"},
      {"an empty folder", R"({"totalMessageCount":0,"unreadMessageCount":0})", "0"},
      {"a count Thunderbird does not have",
       R"({"totalMessageCount":null,"unreadMessageCount":null})", "null"},
      {"an add-on without the method",
       "error:OrlixMail asked for something this add-on does not do: folderInfo", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lane lane;
    ASSERT_NO_FATAL_FAILURE(lane.start(7));
    lane.tb->answer_always("folderInfo", row.answer);
    ASSERT_NO_FATAL_FAILURE(lane.open_with_account("ann@x.org"));
    ASSERT_EQ(inbox_of(*lane.mail, 2).size(), 2u);
    ASSERT_TRUE(lane.mail->sync_folder(lane.account, "account1://Archive"));

    auto state = lane.mail->state();
    ASSERT_TRUE(state) << state.error();
    auto answer = json::parse(orlix_mail::write_state_answer(std::move(*state)));
    ASSERT_TRUE(answer);
    std::map<std::string, std::string> counts;
    for (const auto& a : answer->find("folders")->items())
      for (const auto& f : a.find("folders")->items())
        counts[f.find("path")->as_string()] =
            f.find("thunderbirdCount") ? f.find("thunderbirdCount")->dump() : "absent";
    EXPECT_EQ(counts["account1://Archive"], row.count);
    // a folder that listed its messages has no count to give
    EXPECT_EQ(counts["account1://INBOX"], "null");
    // the count is asked only of a folder that listed nothing
    const auto asked = lane.tb->all("folderInfo");
    EXPECT_FALSE(asked.empty());
    for (const auto& params : asked) EXPECT_EQ(params, R"({"folderId":"account1://Archive"})");
  }
}

// The program stopped while Thunderbird holds the answers to a queued change: Thunderbird made
// it, and the next run of the program on the same file finds its queue as the stopped one left
// it. Each change is made once, and neither queue keeps anything.
TEST_F(Road, ChangesWhoseAnswersTheStoppedEngineNeverReadAreMadeOnceByTheNext) {
  ASSERT_NO_FATAL_FAILURE(start(7));
  auto timing = orlix_mail::service::Timing::standard();
  // The stopped engine's worker waits for its answer past its end, as a killed one never ends.
  timing.close_wait = 200ms;
  ASSERT_NO_FATAL_FAILURE(open_with_account("ann@x.org", timing));
  const auto listed = inbox_of(*mail, 2);
  ASSERT_EQ(listed.size(), 2u);

  tb->hold("move");
  tb->hold("update");
  orlix_mail::Flags star;
  star.flagged = true;
  ASSERT_TRUE(mail->set_flags({with_subject(listed, "Note 12")}, star));
  orlix_mail::Target archive;
  archive.role = "archive";
  ASSERT_TRUE(mail->move_to({with_subject(listed, "Note 11")}, archive));
  ASSERT_TRUE(settles([&] { return tb->count("move") + tb->count("update") >= 1; }));
  mail.reset();
  tb->answer_again();

  auto next = open_service(dir.path / "data", timing);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(settles([&] {
    (*next)->sync();
    return tb->archived() == std::vector<int>{11} && tb->flagged() == std::set<int>{12};
  })) << tb->archived().size()
      << " archived, " << tb->flagged().size() << " flagged";
  EXPECT_TRUE(settles([&] {
    auto db = orlix_mail::sql::Db::open((dir.path / "data" / "mail.sqlite3").string(),
                                        SQLITE_OPEN_READONLY);
    if (!db) return false;
    for (const char* table : {"pending_flags", "pending_move"}) {
      auto q = db->prepare(std::string("SELECT COUNT(*) FROM ") + table);
      if (!q || !q->step() || *q->integer(0) != 0) return false;
    }
    return true;
  }));
  // Each was asked of Thunderbird again at most once, and the move took its message once.
  EXPECT_LE(tb->count("move"), 2);
  EXPECT_LE(tb->count("update"), 2);
  EXPECT_EQ(tb->archived(), std::vector<int>{11});
  stop();
  next->reset();
}

}  // namespace
