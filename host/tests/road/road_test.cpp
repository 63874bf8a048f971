// The mail service on its real neighbours, a Thunderbird account end to end: the real host
// program between the service's connections and this test, which plays Thunderbird and the
// add-on on the host's stdio.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "orlix_base/base64.hpp"
#include "orlix_base/json.hpp"
#include "orlix_mail/bridge_socket.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "relay/host_process.hpp"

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
    const std::filesystem::path& dir) {
  orlix_mail::service::Options options;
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
  static std::string head(int id) {
    return orlix_base::base64::encode(
        "From: Bea <bea@x.org>\r\nSubject: Note " + std::to_string(id) + "\r\nMessage-ID: <n" +
        std::to_string(id) + "@x>\r\n\r\nHello " + std::to_string(id));
  }
  std::string result(const std::string& method, const json::Value& params) {
    if (method == "hello")
      return R"({"addon":"1","thunderbird":"153.9.0","session":)" + std::to_string(session_) + "}";
    if (method == "accounts")
      return R"([{"id":"account1","name":"Work","identities":[{"id":"id1","email":"ann@x.org","name":"Ann"}]}])";
    if (method == "folders")
      return R"([{"id":"account1://INBOX","name":"INBOX","specialUse":["inbox"]},{"id":"account1://Archive","name":"Archive","specialUse":["archives"]}])";
    const json::Value* folder = params.find("folderId");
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
               R"(,"subject":"Note )" + n + R"(","headerMessageId":"n)" + n + R"(@x","size":40})";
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
      host_.send("{\"id\":" + v->find("id")->dump() + ",\"result\":" + result(method, params) +
                 "}");
    }
  }

 public:
  void event(const std::string& data) { host_.send(R"({"event":"changed","data":)" + data + "}"); }

 private:
  orlix_test::Host& host_;
  std::uint32_t session_;
  Mailbox inbox_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::vector<std::string>> every_;
  std::thread thread_;
};

// Each test's road: a folder of its own, the host on a socket there (named to the service by
// ORLIX_MAIL_BRIDGE_SOCKET for the test's length), Thunderbird on the host, and the service with
// its data in the folder. Whatever a test leaves running is closed after it.
class Road : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORLIX_MAIL_BRIDGE_SOCKET", sock.c_str(), 1); }
  void TearDown() override {
    if (host) stop();
    ::unsetenv("ORLIX_MAIL_BRIDGE_SOCKET");
  }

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
  // The service, with one Thunderbird account for `email`.
  void open_with_account(const std::string& email) {
    auto opened = open_service(dir.path / "data");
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

  // Thunderbird restarts with a new session number: every message is new to the service.
  stop();
  ASSERT_NO_FATAL_FAILURE(start(8));
  ASSERT_TRUE(settles([&] {
    mail->sync();
    return tb->count("heads") >= 1;
  }));
  // Heads are asked only for messages the service does not know: the folder was reset. The
  // sync writes its result after the heads are in, so the list comes back whole a little later.
  EXPECT_EQ(inbox_of(*mail, 2).size(), 2u);

  // With the host gone, the account's operations say Thunderbird is not running.
  stop();
  const auto now = inbox_of(*mail, 2);
  ASSERT_FALSE(now.empty());
  auto raw = mail->raw(now[0].id);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), orlix_mail::bridge::kNotRunning);
}

std::string with_subject(const std::vector<orlix_mail::Summary>& list, const std::string& s) {
  for (const auto& m : list)
    if (m.subject == s) return m.id;
  return "";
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

}  // namespace
