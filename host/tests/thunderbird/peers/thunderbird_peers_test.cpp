// The whole bridge on a real Thunderbird: the setup command writes the host manifest and the
// package into a fresh profile, Thunderbird loads the add-on, starts the host from that
// manifest, and the program talks to the add-on through the socket: the raw connection first,
// then the mail service on its real neighbours with a Thunderbird account. Thunderbird shows its
// windows on an X server of the test's own, which the test reads apart from the add-on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "lib/desktop.hpp"
#include "orlix_base/base64.hpp"
#include "orlix_mail/bridge_socket.hpp"
#include "orlix_mail/parse.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/own_screen.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "relay/host_process.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace json = orlix_mail::json;
using namespace std::chrono_literals;
using orlix_mail::bridge::Bridge;

namespace {

// The modification time that the committed indexes (.msf) hold for their mboxes; Thunderbird
// takes an index whose mbox has another time for stale and lists nothing. make-index.sh.
constexpr std::time_t kMboxTime = 1704326400;  // 2024-01-04 00:00:00 UTC

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A local-folders account, and a POP3 account with an identity whose Inbox is a local mbox:
// no network, and the identity sends through the SMTP sink on `smtp_port`. Thunderbird stays
// online even on a machine without a network, since the sink is on the loopback.
// Its main window opens without the questions of a first start (default client, rights, data).
std::string user_js(std::uint16_t smtp_port) {
  return R"(user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.webextensions.background-delayed-startup", false);
user_pref("offline.autoDetect", false);
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.rights.override", true);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.localfoldersserver", "server1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.userName", "nobody");
user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.account.account2.identities", "id1");
user_pref("mail.server.server2.type", "pop3");
user_pref("mail.server.server2.hostname", "pop.example.test");
user_pref("mail.server.server2.userName", "ann");
user_pref("mail.server.server2.name", "Ann at example.test");
user_pref("mail.server.server2.directory-rel", "[ProfD]Mail/pop.example.test");
user_pref("mail.server.server2.login_at_startup", false);
user_pref("mail.server.server2.check_new_mail", false);
user_pref("mail.identity.id1.useremail", "ann@example.test");
user_pref("mail.identity.id1.fullName", "Ann");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.type", "smtp");
user_pref("mail.smtpserver.smtp1.hostname", "127.0.0.1");
user_pref("mail.smtpserver.smtp1.port", )" +
         std::to_string(smtp_port) + R"();
user_pref("mail.smtpserver.smtp1.authMethod", 1);
user_pref("mail.smtpserver.smtp1.try_ssl", 0);
)";
}

// One mbox from the fixtures with its index, dated as the index says.
void put_folder(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path data = fs::path(ORLIX_TEST_DATA) / "thunderbird";
  fs::copy_file(data / name, dir / name);
  fs::copy_file(data / (name + ".msf"), dir / (name + ".msf"));
  const struct timespec times[2] = {{kMboxTime, 0}, {kMboxTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
}

// The message of the fixture mbox whose Subject is `subject`, as Thunderbird keeps it: without
// the "From " line that starts it and the empty line that ends it, with any status lines of
// Thunderbird's own that follow that line.
// Thunderbird and the bridge's socket in the test's own home, its windows on the test's own
// screen.
void use_home_and_screen(orlix_test::ScopedEnv& env, const fs::path& home,
                         const std::string& display) {
  env.set("HOME", home.string());
  env.set("ORLIX_MAIL_BRIDGE_SOCKET", (home / "bridge.sock").string());
  env.set("DISPLAY", display);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("MOZ_HEADLESS", std::nullopt);
}

// A new Thunderbird profile in `profile`.
void create_profile(const fs::path& profile) {
  ASSERT_EQ(std::system(("thunderbird --headless -CreateProfile \"probe " + profile.string() +
                         "\" >/dev/null 2>&1")
                            .c_str()),
            0);
}

// The program's add-on set-up, run for real with the test's home as its data folder.
orlix_mail::Result<std::string> set_up_addon(const fs::path& home) {
  orlixmail::SetupPlaces places;
  places.host_path = []() -> orlix_mail::Result<fs::path> { return fs::path(ORLIX_HOST_EXE); };
  places.download_dir = [] { return std::optional<fs::path>(); };
  places.data_dir = [&]() -> orlix_mail::Result<fs::path> { return home; };
  orlixmail::ThunderbirdBridge real;
  return orlixmail::mail_thunderbird_setup(real, places);
}

std::string mbox_message(const std::string& mbox, const std::string& subject) {
  std::size_t at = 0;
  while ((at = mbox.find("From - ", at)) != std::string::npos) {
    const std::size_t start = mbox.find('\n', at) + 1;
    std::size_t end = mbox.find("\nFrom - ", start);
    end = end == std::string::npos ? mbox.size() : end + 1;
    const std::string m = mbox.substr(start, end - start - 1);
    if (m.find("\nSubject: " + subject + "\n") != std::string::npos) return m;
    at = end;
  }
  return "";
}

// Two and Three of the Inbox fixture as the server holds them, byte for byte, and the status
// lines that Thunderbird keeps above each in its mbox.
constexpr char kTwo[] =
    "From: Cy <cy@example.test>\nTo: Ann <ann@example.test>\nSubject: Two\n"
    "Date: Tue, 2 Jan 2024 02:00:00 +0000\nMessage-ID: <two@example.test>\nMIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=UTF-8\n\nMessage two.\n";
constexpr char kTwoStatus[] = "X-Mozilla-Status: 0000\nX-Mozilla-Status2: 00000000\n";
constexpr char kThree[] =
    "From: Dee <dee@example.test>\nTo: Ann <ann@example.test>\nSubject: Three\n"
    "Date: Wed, 3 Jan 2024 03:00:00 +0000\nMessage-ID: <three@example.test>\n"
    "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\nMessage three.\n";
const std::string kThreeStatus =
    "X-Mozilla-Status: 0000\nX-Mozilla-Status2: 00000000\n"
    "X-Mozilla-Keys: " +
    std::string(80, ' ') + "\n";

// The add-on's answer to a send that Thunderbird still holds at the add-on's limit.
constexpr char kStoppedWaiting[] =
    "Thunderbird said: OrlixMail stopped waiting for this message: Thunderbird holds it with a "
    "question or an error in its own window. Look there; if it was not sent, send it again here.";

// Thunderbird on one profile, stopped by its own pid.
class Thunderbird {
 public:
  // On the display that DISPLAY names; its chatter goes to `log`.
  Thunderbird(const fs::path& profile, const fs::path& log) {
    std::string p = profile.string();
    const char* argv[] = {"thunderbird", "-profile", p.c_str(), nullptr};
    posix_spawn_file_actions_t io;
    ::posix_spawn_file_actions_init(&io);
    ::posix_spawn_file_actions_addopen(&io, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&io, 1, 2);
    if (::posix_spawnp(&pid_, "thunderbird", &io, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&io);
  }
  ~Thunderbird() { stop(); }
  Thunderbird(const Thunderbird&) = delete;
  Thunderbird& operator=(const Thunderbird&) = delete;
  pid_t pid() const { return pid_; }
  // Asks it to quit, and kills it when it has not ended within a minute.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for a state that Thunderbird brings about; the cap keeps a broken road finite.
bool within(std::chrono::seconds limit, const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

std::optional<Bridge> connect_within(std::chrono::seconds limit) {
  std::optional<Bridge> bridge;
  within(limit, [&] {
    if (auto b = Bridge::connect()) bridge.emplace(std::move(*b));
    return bridge.has_value();
  });
  return bridge;
}

json::Value object(std::vector<json::Value::Member> members) {
  return json::Value::object(std::move(members));
}

// The session number of a "hello" answer; 0 when it has none.
std::uint64_t session_in(const json::Value& hello) {
  const json::Value* s = hello.is_object() ? hello.find("session") : nullptr;
  if (!s || !s->is_integer()) return 0;
  return s->kind() == json::Value::Kind::Uint ? s->as_uint()
                                              : static_cast<std::uint64_t>(s->as_int());
}

std::uint64_t session_of(Bridge& bridge) {
  auto hello = bridge.call_checked("hello", json::Value::object());
  return hello ? session_in(*hello) : 0;
}

// The folder's headers as the add-on lists them, newest first; empty on an error.
std::vector<json::Value> listed(Bridge& bridge, const std::string& folder) {
  auto r = bridge.call_checked("list", object({{"folderId", json::Value::string(folder)}}));
  return r && r->is_array() ? r->items() : std::vector<json::Value>{};
}

std::string subjects(const std::vector<json::Value>& headers) {
  std::string out;
  for (const auto& h : headers) out += (out.empty() ? "" : ",") + h.find("subject")->as_string();
  return out;
}

const json::Value* with_subject(const std::vector<json::Value>& headers, const std::string& s) {
  for (const auto& h : headers)
    if (h.find("subject")->as_string() == s) return &h;
  return nullptr;
}
// The answer points into the list: a list that ends with the call's expression cannot be given.
const json::Value* with_subject(std::vector<json::Value>&& headers, const std::string& s) = delete;

// Folders appear a few seconds after start; until then only the root.
bool folder_shown(Bridge& bridge, const std::string& account, const std::string& id) {
  auto folders =
      bridge.call_checked("folders", object({{"accountId", json::Value::string(account)}}));
  if (!folders) return false;
  for (const auto& f : folders->items())
    if (f.find("id")->as_string() == id) return true;
  return false;
}

std::string id_with_subject(const std::vector<orlix_mail::Summary>& list, const std::string& s) {
  for (const auto& m : list)
    if (m.subject == s) return m.id;
  return "";
}

// A top-level window shown on the screen, as the X server holds it.
struct ShownWindow {
  std::string kind;   // WM_CLASS's instance part: Gecko names the kind of window there
  std::string title;  // _NET_WM_NAME
};

std::string text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
  std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 1024), nullptr), free);
  if (!r || r->format != 8) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr),
      free);
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The mapped windows under the root of `display`; none when the server cannot be reached. There
// is no window manager, so each top-level window is a child of the root.
std::optional<std::vector<ShownWindow>> shown_windows(const std::string& display) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), xcb_disconnect);
  if (xcb_connection_has_error(c.get())) return std::nullopt;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), free);
  if (!tree) return std::nullopt;
  const xcb_atom_t net_name = atom(c.get(), "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c.get(), "UTF8_STRING");
  std::vector<ShownWindow> out;
  const xcb_window_t* child = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    // A window that went away meanwhile has no attributes.
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), child[i]),
                                        nullptr),
        free);
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const std::string wm_class =
        text_property(c.get(), child[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    out.push_back({wm_class.substr(0, wm_class.find('\0')),
                   text_property(c.get(), child[i], net_name, utf8)});
  }
  return out;
}

std::string described(const std::optional<std::vector<ShownWindow>>& windows) {
  if (!windows) return "(the X server did not answer)";
  std::string out;
  for (const auto& w : *windows) out += "[" + w.kind + " \"" + w.title + "\"] ";
  return out;
}

bool any_of_kind(const std::optional<std::vector<ShownWindow>>& windows, const std::string& kind) {
  if (!windows) return false;
  for (const auto& w : *windows)
    if (w.kind == kind) return true;
  return false;
}

// Thunderbird's main window and nothing else: no compose window, no question.
bool main_window_alone(const std::optional<std::vector<ShownWindow>>& windows) {
  if (!windows || windows->empty()) return false;
  for (const auto& w : *windows)
    if (w.kind != "Mail") return false;
  return true;
}

// A compose window, and a window of Thunderbird's asking a question about it.
bool compose_asking(const std::optional<std::vector<ShownWindow>>& windows) {
  if (!any_of_kind(windows, "Msgcompose")) return false;
  for (const auto& w : *windows)
    if (w.kind != "Mail" && w.kind != "Msgcompose") return true;
  return false;
}

// Asks every window that `which` picks to close, as a window manager's close button does; false
// when the X server cannot be reached. Thunderbird's questions take that as their Cancel.
bool close_windows(const std::string& display,
                   const std::function<bool(const ShownWindow&)>& which) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), xcb_disconnect);
  if (xcb_connection_has_error(c.get())) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), free);
  if (!tree) return false;
  const xcb_atom_t net_name = atom(c.get(), "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c.get(), "UTF8_STRING");
  const xcb_atom_t protocols = atom(c.get(), "WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom(c.get(), "WM_DELETE_WINDOW");
  const xcb_window_t* child = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), child[i]),
                                        nullptr),
        free);
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const std::string wm_class =
        text_property(c.get(), child[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!which({wm_class.substr(0, wm_class.find('\0')),
                text_property(c.get(), child[i], net_name, utf8)}))
      continue;
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = child[i];
    e.type = protocols;
    e.data.data32[0] = delete_window;
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c.get(), 0, child[i], XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&e));
  }
  xcb_flush(c.get());
  return true;
}

bool close_windows(const std::string& display, const std::string& title) {
  return close_windows(display, [&](const ShownWindow& w) { return w.title == title; });
}

// Answers every question of Thunderbird's with its Cancel: each window that is neither its main
// window nor a compose window.
bool cancel_questions(const std::string& display) {
  return close_windows(
      display, [](const ShownWindow& w) { return w.kind != "Mail" && w.kind != "Msgcompose"; });
}

// The messages the sink got with `subject`, in no particular order.
std::vector<std::string> with_sink_subject(orlix_test::SmtpSink& sink, const std::string& subject) {
  std::vector<std::string> out;
  for (const auto& m : sink.messages())
    for (const char* end : {"\n", "\r\n"})
      if (m.find("\nSubject: " + subject + end) != std::string::npos) {
        out.push_back(m);
        break;
      }
  return out;
}

// Answers Thunderbird's question titled `title` with its default button, as a user's Return key
// does: its window gets the X input focus and xdotool types Return through XTEST. (Beside the
// question Thunderbird shows its sending progress, whose default button cancels the send.)
bool accept_question(const std::string& display, const std::string& title) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), xcb_disconnect);
  if (xcb_connection_has_error(c.get())) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), free);
  if (!tree) return false;
  const xcb_window_t* child = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), child[i]),
                                        nullptr),
        free);
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const std::string wm_class =
        text_property(c.get(), child[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (text_property(c.get(), child[i], atom(c.get(), "_NET_WM_NAME"),
                      atom(c.get(), "UTF8_STRING")) != title)
      continue;
    xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_PARENT, child[i], XCB_CURRENT_TIME);
    xcb_flush(c.get());
    std::this_thread::sleep_for(300ms);
    return std::system(("DISPLAY=" + display + " xdotool key Return").c_str()) == 0;
  }
  return false;
}

// The running processes of the host program that this build made.
std::vector<pid_t> host_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lost;
    if (fs::read_symlink(e.path() / "exe", lost) == fs::path(ORLIX_HOST_EXE))
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Clock ticks of CPU the process has used, user and system; -1 when it cannot be read.
long cpu_ticks(pid_t pid) {
  std::string stat = file_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// An IMAP server that Thunderbird reaches without a password, which it would ask for in a
// window: tests/peers/preauth_imap.py greets each connection as signed in. Stopped by its own
// pid, it is the server gone away; started again on the same port, the server back.
class PreauthImap {
 public:
  explicit PreauthImap(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(maildir() / "cur");
  }
  ~PreauthImap() { stop(); }
  PreauthImap(const PreauthImap&) = delete;
  PreauthImap& operator=(const PreauthImap&) = delete;

  fs::path maildir() const { return dir_ / "home" / "ann" / "Maildir"; }
  int port() const { return port_; }

  // On `port`, or a free one when 0; false when it did not say it listens within 10 s.
  bool start(int port = 0) {
    const fs::path out = dir_ / ("listener-" + std::to_string(++starts_) + ".out");
    const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/preauth_imap.py";
    const std::string port_text = std::to_string(port), dir_text = dir_.string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", port_text.c_str(), "--dir",
                          dir_text.c_str(),   nullptr};
    posix_spawn_file_actions_t io;
    ::posix_spawn_file_actions_init(&io);
    ::posix_spawn_file_actions_addopen(&io, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&io, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &io, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&io);
    if (pid_ <= 0) return false;
    std::string said;
    if (!within(10s,
                [&] {
                  said = file_text(out);
                  return said.find('\n') != std::string::npos;
                }) ||
        said.rfind("READY ", 0) != 0)
      return false;
    port_ = std::stoi(said.substr(6));
    return true;
  }

  // Ends the listener and every session it started.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Whether the server holds a message flagged: Dovecot keeps the flags in the file's name.
  bool any_flagged() const {
    for (const auto& e : fs::directory_iterator(maildir() / "cur")) {
      const std::string name = e.path().filename().string();
      const std::size_t info = name.rfind(":2,");
      if (info != std::string::npos && name.find('F', info) != std::string::npos) return true;
    }
    return false;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int starts_ = 0;
};

// A third account, account3, on the IMAP server at `port` (a PreauthImap), with an identity for
// ann@imap.test; Thunderbird signs in at start.
std::string imap_account_js(int port) {
  return R"(user_pref("mail.accountmanager.accounts", "account1,account2,account3");
user_pref("mail.account.account3.server", "server3");
user_pref("mail.account.account3.identities", "id3");
user_pref("mail.identity.id3.useremail", "ann@imap.test");
user_pref("mail.identity.id3.fullName", "Ann");
user_pref("mail.identity.id3.valid", true);
user_pref("mail.server.server3.type", "imap");
user_pref("mail.server.server3.hostname", "127.0.0.1");
user_pref("mail.server.server3.port", )" +
         std::to_string(port) + R"();
user_pref("mail.server.server3.userName", "ann");
user_pref("mail.server.server3.name", "ann@imap.test");
user_pref("mail.server.server3.socketType", 0);
user_pref("mail.server.server3.authMethod", 3);
user_pref("mail.server.server3.directory-rel", "[ProfD]ImapMail/127.0.0.1");
user_pref("mail.server.server3.login_at_startup", true);
)";
}

// A window of the test's own holding the X input focus, as the program's window would while the
// user works in it: Thunderbird's windows are then not in use. Without a window manager the
// focus stays where it is set. The window goes with the connection.
class FocusElsewhere {
 public:
  explicit FocusElsewhere(const std::string& display)
      : c_(xcb_connect(display.c_str(), nullptr), xcb_disconnect) {
    if (xcb_connection_has_error(c_.get())) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
    const xcb_window_t w = xcb_generate_id(c_.get());
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c_.get(), w);
    held_ =
        xcb_request_check(c_.get(), xcb_set_input_focus_checked(c_.get(), XCB_INPUT_FOCUS_PARENT, w,
                                                                XCB_CURRENT_TIME)) == nullptr;
    xcb_flush(c_.get());
  }
  bool held() const { return held_; }

 private:
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c_;
  bool held_ = false;
};

bool thunderbird_installed() {
  return std::system("command -v thunderbird >/dev/null 2>&1") == 0;
}

// What a road on a real Thunderbird stands on: a home of its own, open to the IMAP server's
// sessions (which run as nobody), holding the bridge's socket; a screen of its own; the SMTP
// sink; the IMAP server, whose folders a test fills before `prepare` starts it; a fresh profile
// and Thunderbird on it.
struct Rig {
  explicit Rig(const std::string& name) : tmp{name} {
    fs::permissions(home,
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::add);
    use_home_and_screen(env, home, screen.display());
  }
  // Starts the IMAP server and makes the profile: the accounts of user_js and imap_account_js,
  // `more` of user.js, and the local folders (the folder below "Mail", the mbox's name).
  void prepare(const std::string& more,
               const std::vector<std::pair<std::string, std::string>>& folders) {
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    ASSERT_NE(sink.port(), 0);
    ASSERT_TRUE(imap.start()) << file_text(home / "imap" / "listener-1.out");
    ASSERT_NO_FATAL_FAILURE(create_profile(profile));
    std::ofstream(profile / "user.js")
        << user_js(sink.port()) << imap_account_js(imap.port()) << more;
    for (const auto& [dir, name] : folders)
      ASSERT_NO_FATAL_FAILURE(put_folder(profile / "Mail" / dir, name));
  }
  // Thunderbird on the profile, and a connection to the add-on once its host opened the socket;
  // none when it did not within 90 s.
  std::optional<Bridge> start_thunderbird() {
    tb = std::make_unique<Thunderbird>(profile, log);
    if (tb->pid() <= 0) return std::nullopt;
    return connect_within(90s);
  }
  // The mail service on its real neighbours, its data in the home.
  orlix_mail::Result<std::shared_ptr<orlix_mail::service::Mail>> open_service() {
    orlix_mail::service::Options options;
    options.backends = orlix_mail::service::real_backends();
    options.keyring = std::shared_ptr<orlix_mail::secret::Store>();
    return orlix_mail::service::Mail::open(home / "data", nullptr, std::move(options));
  }

  orlix_test::TempDir tmp;
  const fs::path home = tmp.path;
  orlix_test::ScopedEnv env;
  orlix_test::OwnScreen screen{"1280x800"};
  orlix_test::SmtpSink sink;
  PreauthImap imap{home / "imap"};
  const fs::path profile = home / "profile";
  const fs::path log = home / "thunderbird.log";
  std::unique_ptr<Thunderbird> tb;
};

// The whole road on one Thunderbird: the first test sets it up and starts it, and each test
// after goes on from what those before it left, in the order written (the suite is not run
// under --gtest_shuffle). Once one test found the road not started, the others fail at once.
class ThunderbirdRoad : public ::testing::Test {
 protected:
  // The rig, and what the road's tests hand on to those after them.
  struct Road : Rig {
    Road() : Rig("orlix-tb") {
      inbox.role = "inbox";
      trash_role.role = "trash";
    }
    bool begun = false;
    bool started = false;
    std::optional<Bridge> bridge;  // the connection of Thunderbird's first run
    std::uint64_t session = 0;     // and its session
    std::optional<std::shared_ptr<orlix_mail::service::Mail>> mail;
    std::optional<std::string> account;
    orlix_mail::Scope inbox;
    orlix_mail::Target trash_role;
    std::vector<orlix_mail::Summary> synced;  // the inbox as first synced
    // Held from the first run: Three's id, and the id of the draft "Kept for later".
    std::string three_id;
    std::string kept_draft_id;
    std::string three_number;     // Thunderbird's number of Three then
    std::string sent_now_id;      // the id of the sent message "Sent now"
    std::optional<Bridge> after;  // the second run's connection
    std::uint64_t next = 0;       // and its session
    // The third run sends through a server that refuses every message.
    std::unique_ptr<orlix_test::SmtpSink> refusing;
    std::optional<Bridge> third;
    std::string drafts_before;
    std::chrono::steady_clock::time_point refused_at, late_answered_at;
  };

  static void SetUpTestSuite() {
    if (thunderbird_installed()) road_ = std::make_unique<Road>();
  }
  static void TearDownTestSuite() { road_.reset(); }
  void SetUp() override {
    if (!road_) GTEST_SKIP() << "thunderbird is not installed";
    if (road().begun && !road().started)
      GTEST_FAIL() << "Thunderbird did not start: see the first test";
    road().begun = true;
  }
  static Road& road() { return *road_; }

  static inline std::unique_ptr<Road> road_;
  // The road's names, as each test uses them.
  const fs::path& home = road().home;
  const fs::path& profile = road().profile;
  const fs::path& log = road().log;
  orlix_test::OwnScreen& screen = road().screen;
  orlix_test::SmtpSink& sink = road().sink;
  PreauthImap& imap = road().imap;
  std::unique_ptr<Thunderbird>& tb = road().tb;
  std::optional<Bridge>& bridge = road().bridge;
  std::uint64_t& session = road().session;
  std::optional<std::shared_ptr<orlix_mail::service::Mail>>& mail = road().mail;
  std::optional<std::string>& account = road().account;
  const orlix_mail::Scope& inbox = road().inbox;
  const orlix_mail::Target& trash_role = road().trash_role;
  std::vector<orlix_mail::Summary>& synced = road().synced;
  std::string& three_id = road().three_id;
  std::string& kept_draft_id = road().kept_draft_id;
  std::string& three_number = road().three_number;
  std::string& sent_now_id = road().sent_now_id;
  std::optional<Bridge>& after = road().after;
  std::uint64_t& next = road().next;
  std::unique_ptr<orlix_test::SmtpSink>& refusing = road().refusing;
  std::optional<Bridge>& third = road().third;
  std::string& drafts_before = road().drafts_before;
  std::chrono::steady_clock::time_point& refused_at = road().refused_at;
  std::chrono::steady_clock::time_point& late_answered_at = road().late_answered_at;
};

// The setup command writes the host manifest and the package into a fresh profile; Thunderbird
// loads the package as written and starts the host, and the add-on answers on the socket, an
// unknown method with its error.
TEST_F(ThunderbirdRoad, TheSetupWritesTheAddOnThatThunderbirdRunsUnchanged) {
  // An IMAP account whose server holds a subscribed folder of 300 messages that Thunderbird
  // never opens, and does not download by itself.
  const fs::path server_bulk = imap.maildir() / ".Bulk" / "cur";
  fs::create_directories(server_bulk);
  for (int i = 1; i <= 300; ++i)
    std::ofstream(server_bulk / (std::to_string(i) + ".M" + std::to_string(i) + ".orlix:2,S"))
        << "From: Bea <bea@example.test>\r\nTo: Ann <ann@imap.test>\r\nSubject: Server bulk " << i
        << "\r\nDate: Mon, 1 Jan 2024 01:00:00 +0000\r\nMessage-ID: <sb" << i
        << "@example.test>\r\n\r\nBulk.\r\n";
  std::ofstream(imap.maildir() / "subscriptions") << "Bulk\n";
  ASSERT_NO_FATAL_FAILURE(road().prepare(
      R"(user_pref("mail.server.server3.offline_download", false);
user_pref("mail.server.default.autosync_offline_stores", false);
user_pref("mail.server.server3.check_new_mail", false);
)",
      {{"Local Folders", "Probe"}, {"pop.example.test", "Inbox"}, {"pop.example.test", "Bulk"}}));
  // Thunderbird's own lines are in the mbox, above the server's bytes.
  const std::string inbox_mbox = file_text(fs::path(ORLIX_TEST_DATA) / "thunderbird" / "Inbox");
  ASSERT_EQ(mbox_message(inbox_mbox, "Two"), kTwoStatus + std::string(kTwo));
  ASSERT_EQ(mbox_message(inbox_mbox, "Three"), kThreeStatus + kThree);

  auto said = set_up_addon(home);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(said->rfind("The OrlixMail add-on is in Thunderbird. Open Thunderbird.", 0), 0u)
      << *said;
  const fs::path package = profile / "extensions" / "bridge@mail.orlixoffice.org.xpi";
  ASSERT_TRUE(fs::exists(package));
  const std::string package_bytes = file_text(package);

  bridge = road().start_thunderbird();
  ASSERT_TRUE(bridge) << "the host did not open the socket\n" << file_text(log);
  road().started = true;

  auto hello = bridge->call_checked("hello", json::Value::object());
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->find("addon")->as_string(), "0.2.0");
  session = session_in(*hello);
  EXPECT_NE(session, 0u) << hello->dump();
  const std::string version = command_output("thunderbird --version");
  // --version adds the release channel ("153.9.0esr") to the number the add-on is given.
  const std::string reported = "Mozilla Thunderbird " + hello->find("thunderbird")->as_string();
  EXPECT_TRUE(version == reported || version == reported + "esr") << reported << " / " << version;
  // Thunderbird runs the very package the setup wrote, unchanged.
  EXPECT_EQ(file_text(package), package_bytes);
  EXPECT_NE(file_text(profile / "extensions.json").find(package.string()), std::string::npos);

  auto unknown = bridge->call_checked("fly", json::Value::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("does not do: fly"), std::string::npos)
      << unknown.error().message;
}

TEST_F(ThunderbirdRoad, TheAddOnListsAccountsFoldersAndMessages) {
  ASSERT_TRUE(bridge);
  auto accounts = bridge->call_checked("accounts", json::Value::object());
  ASSERT_TRUE(accounts) << accounts.error().message;
  ASSERT_TRUE(accounts->is_array());
  ASSERT_FALSE(accounts->items().empty()) << accounts->dump();
  EXPECT_NE(accounts->dump().find(R"("email":"ann@example.test")"), std::string::npos)
      << accounts->dump();

  // The local folders show only a few seconds after start.
  json::Value params = object({{"accountId", json::Value::string("account1")}});
  std::string shown;
  bool probe = false, trash = false, root = false;
  within(60s, [&] {
    auto folders = bridge->call_checked("folders", params);
    if (!folders) return false;
    shown = folders->dump();
    probe = trash = root = false;
    for (const auto& f : folders->items()) {
      const std::string id = f.find("id")->as_string();
      probe |= id == "account1://Probe";
      root |= id == "account1://";
      if (id == "account1://Trash") trash = f.find("specialUse")->dump() == R"(["trash"])";
    }
    return probe && trash;
  });
  EXPECT_TRUE(probe) << shown;
  EXPECT_TRUE(trash) << shown;
  EXPECT_FALSE(root) << shown;
  ASSERT_TRUE(within(60s, [&] { return folder_shown(*bridge, "account2", "account2://Inbox"); }));

  // With its index, a folder lists its messages newest first, dates in milliseconds.
  const auto probe_list = listed(*bridge, "account1://Probe");
  EXPECT_EQ(subjects(probe_list), "Three,Two,One");
  if (!probe_list.empty()) {
    EXPECT_EQ(probe_list[0].find("date")->dump(), "1704250800000");
  }
}

TEST_F(ThunderbirdRoad, ALineLongerThanOneNativeMessageIsAnsweredWholeAndOnePastTheLimitRefused) {
  // A line longer than one native message reaches the add-on in pieces and is answered whole;
  // one past the longest request gets the host's error, and the port to Thunderbird stays.
  {
    orlix_test::Client raw((home / "bridge.sock").string());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.write(R"({"id":1,"method":"hello","params":{"pad":")" +
                          std::string(3 * orlix_mail::bridge::kMaxMessage, 'x') + "\"}}\n"));
    auto joined = json::parse(raw.line(30000));
    ASSERT_TRUE(joined && joined->find("result")) << (joined ? joined->dump() : "no answer");
    EXPECT_EQ(session_in(*joined->find("result")), session);
    ASSERT_TRUE(raw.write(R"({"id":3,"method":"hello","params":{"pad":")" +
                          std::string(orlix_mail::bridge::kMaxRequest, 'x') + "\"}}\n"));
    EXPECT_EQ(raw.line(30000),
              std::string(R"({"id":3,"error":")") + orlix_mail::bridge::kTooLarge + "\"}");
    ASSERT_TRUE(raw.write("{\"id\":2,\"method\":\"hello\",\"params\":{}}\n"));
    auto again = json::parse(raw.line(30000));
    ASSERT_TRUE(again && again->find("result")) << (again ? again->dump() : "no answer");
    EXPECT_EQ(session_in(*again->find("result")), session);
  }
}

TEST_F(ThunderbirdRoad, TheServiceSyncsTheThunderbirdAccount) {
  // The program's own road: a Thunderbird account on the mail service's real neighbours.
  auto opened = road().open_service();
  ASSERT_TRUE(opened) << opened.error();
  mail = *opened;
  orlix_mail::AccountConfig config;
  config.email = "ann@example.test";
  config.backend = "thunderbird";
  auto added = (*mail)->add_account(config, nullptr);
  ASSERT_TRUE(added) << added.error();
  account = *added;
  auto stored = (*mail)->config(*account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->thunderbird, "account2");
  EXPECT_EQ(stored->identity, "id1");

  EXPECT_TRUE(within(60s, [&] {
    auto l = (*mail)->list(inbox);
    synced = l ? *l : synced;
    return synced.size() == 3;
  })) << synced.size();
  ASSERT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[0].subject, "Three");
  EXPECT_EQ(synced[0].folder, "account2://Inbox");
  EXPECT_EQ(synced[2].from.address, "bea@example.test");
}

TEST_F(ThunderbirdRoad, AFolderWithoutASyncRoleSyncsWhenShown) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // A folder without a sync role stays out of the account's sync until it is shown.
  orlix_mail::Scope bulk;
  bulk.folder = "account2://Bulk";
  bulk.accounts = std::vector<std::string>{*account};
  auto unsynced = (*mail)->list(bulk);
  ASSERT_TRUE(unsynced) << unsynced.error();
  EXPECT_TRUE(unsynced->empty());
  const auto bulk_asked = std::chrono::steady_clock::now();
  auto bulk_synced = (*mail)->sync_folder(*account, "account2://Bulk");
  ASSERT_TRUE(bulk_synced) << bulk_synced.error();
  std::printf("the 300 rows of a folder without a sync role, synced on demand: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - bulk_asked)
                                         .count()));
  auto bulk_rows = (*mail)->list(bulk);
  ASSERT_TRUE(bulk_rows) << bulk_rows.error();
  ASSERT_EQ(bulk_rows->size(), 300u);
  EXPECT_EQ(bulk_rows->front().subject, "Bulk 300");
  EXPECT_EQ(bulk_rows->back().subject, "Bulk 1");
}

TEST_F(ThunderbirdRoad, AFolderThunderbirdNeverFetchedCarriesItsCount) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(bridge);
  // Thunderbird lists only what it has downloaded: an IMAP folder it never opened lists nothing,
  // and its folder record carries the count Thunderbird gives for it instead. For a folder it
  // has never opened (nor asked the server's STATUS of), Thunderbird counts none.
  {
    orlix_mail::AccountConfig imap_config;
    imap_config.email = "ann@imap.test";
    imap_config.backend = "thunderbird";
    std::optional<std::string> imap_account;
    EXPECT_TRUE(within(60s, [&] {
      if (!folder_shown(*bridge, "account3", "account3://Bulk")) return false;
      auto added = (*mail)->add_account(imap_config, nullptr);
      if (added) imap_account = *added;
      return added.has_value();
    }));
    ASSERT_TRUE(imap_account);
    auto info = bridge->call_checked(
        "folderInfo", object({{"folderId", json::Value::string("account3://Bulk")}}));
    ASSERT_TRUE(info) << info.error().message;
    std::printf("Thunderbird's counts of an IMAP folder it never opened: %s\n",
                info->dump().c_str());
    EXPECT_TRUE(listed(*bridge, "account3://Bulk").empty());
    ASSERT_TRUE((*mail)->sync_folder(*imap_account, "account3://Bulk"));
    auto state = (*mail)->state();
    ASSERT_TRUE(state) << state.error();
    std::string record;
    for (const auto& a : state->folders)
      if (a.account == *imap_account && a.thunderbird_counts)
        if (auto it = a.thunderbird_counts->find("account3://Bulk");
            it != a.thunderbird_counts->end())
          record = it->second ? std::to_string(*it->second) : "null";
    EXPECT_EQ(record, "0");
  }
}

TEST_F(ThunderbirdRoad, AnOpenedMessageIsTheServersBytes) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // The whole message as the server holds it, without Thunderbird's own lines.
  const std::string two = id_with_subject(synced, "Two");
  auto raw = (*mail)->raw(two);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->second, kTwo);
}

TEST_F(ThunderbirdRoad, FlagsAndLabelsReachThunderbirdAndItsWatcherHearsOfThem) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(bridge);
  // A flag and label change, with a new label given twice: one tag, and the watcher's
  // connection hears of it.
  auto watcher = connect_within(10s);
  ASSERT_TRUE(watcher);
  const std::string one = id_with_subject(synced, "One");
  orlix_mail::Flags patch;
  patch.seen = true;
  patch.flagged = true;
  patch.labels = std::vector<std::string>{"New tag", "new TAG"};
  ASSERT_TRUE((*mail)->set_flags({one}, patch));
  std::string seen_there;
  EXPECT_TRUE(within(60s, [&] {
    const auto headers = listed(*bridge, "account2://Inbox");
    const json::Value* h = with_subject(headers, "One");
    seen_there = h ? h->dump() : "";
    return h && h->find("read")->as_bool() && h->find("flagged")->as_bool() &&
           h->find("tags")->dump() == R"(["New tag"])";
  })) << seen_there;
  std::optional<json::Value> event;
  within(30s, [&] {
    auto e = watcher->next_event(1000ms);
    if (e && *e && (*e)->find("why") && (*e)->find("why")->as_string() == "updated") event = **e;
    return event.has_value();
  });
  ASSERT_TRUE(event) << "no \"changed\" event on the watcher's connection";

  // The same on the connection itself: two spellings of one new label make one tag.
  const auto now_listed = listed(*bridge, "account2://Inbox");
  const json::Value* three = with_subject(now_listed, "Three");
  ASSERT_TRUE(three);
  auto twice = bridge->call_checked(
      "update", object({{"ids", json::Value::array({*three->find("id")})},
                        {"labels", json::Value::array({json::Value::string("Fresh (tag)"),
                                                       json::Value::string("FRESH (TAG)")})}}));
  EXPECT_TRUE(twice) << twice.error().message;
  const auto relisted = listed(*bridge, "account2://Inbox");
  three = with_subject(relisted, "Three");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->find("tags")->dump(), R"x(["Fresh (tag)"])x");
}

TEST_F(ThunderbirdRoad, AMoveTakesTheMessageToTrashWhole) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(bridge);
  // A move: the message leaves the Inbox for the account's Trash.
  ASSERT_TRUE((*mail)->move_to({id_with_subject(synced, "Two")}, trash_role));
  EXPECT_TRUE(within(60s, [&] {
    return subjects(listed(*bridge, "account2://Inbox")) == "Three,One" &&
           subjects(listed(*bridge, "account2://Trash")) == "Two";
  })) << subjects(listed(*bridge, "account2://Inbox"));
  // The moved copy keeps Thunderbird's status lines above it; the source is the message.
  orlix_mail::Scope trash_scope;
  trash_scope.role = "trash";
  std::string moved;
  EXPECT_TRUE(within(60s, [&] {
    (*mail)->sync();
    auto l = (*mail)->list(trash_scope);
    const std::string id = l ? id_with_subject(*l, "Two") : "";
    if (id.empty()) return false;
    auto r = (*mail)->raw(id);
    moved = r ? r->second : r.error();
    return r.has_value();
  })) << moved;
  EXPECT_EQ(moved, kTwo);
}

TEST_F(ThunderbirdRoad, ADraftIsKeptAndAMessageSentThroughTheIdentity) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(bridge);
  // A draft and a message sent through the identity's outgoing server.
  orlix_mail::Draft draft;
  draft.account = *account;
  draft.to = {{"Bob", "bob@example.test"}};
  draft.subject = "Kept for later";
  draft.text = "A draft.";
  auto saved = (*mail)->save_draft(draft);
  EXPECT_TRUE(saved) << saved.error();
  draft.subject = "Sent now";
  draft.text = "A sent message.";
  auto sent = (*mail)->send(draft);
  EXPECT_TRUE(sent) << sent.error();
  EXPECT_TRUE(within(60s, [&] { return !sink.messages().empty(); })) << file_text(log);
  // Thunderbird keeps the draft in the identity's Drafts, and a copy of the sent one in Sent.
  EXPECT_TRUE(within(30s,
                     [&] {
                       return subjects(listed(*bridge, "account2://Drafts")) == "Kept for later" &&
                              subjects(listed(*bridge, "account2://Sent")) == "Sent now";
                     }))
      << subjects(listed(*bridge, "account2://Drafts")) << " / "
      << subjects(listed(*bridge, "account2://Sent"));
  if (!sink.messages().empty()) {
    const std::string got = sink.messages()[0];
    EXPECT_EQ(orlix_test::sink_line(got, "X-Sink-To"), "bob@example.test");
    EXPECT_EQ(orlix_test::sink_line(got, "X-Sink-From"), "ann@example.test");
    EXPECT_NE(got.find("From: Ann <ann@example.test>"), std::string::npos) << got;
    EXPECT_NE(got.find("Subject: Sent now"), std::string::npos) << got;
  }
}

TEST_F(ThunderbirdRoad, LargeFilesGoOutByteForByteAndALargeDraftIsKept) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(bridge);
  // Messages longer than one native message: files of 2 and 10 MB go out byte for byte, and a
  // draft with 2 MB is kept.
  std::mt19937 noise(7);
  for (const std::size_t size : {std::size_t{2'000'000}, std::size_t{10'000'000}}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(noise());
    orlix_mail::Draft big;
    big.account = *account;
    big.to = {{"Bob", "bob@example.test"}};
    big.subject = "Big " + std::to_string(size);
    big.text = "A large file.";
    big.files = {{"noise.bin", "application/octet-stream", size, orlix_base::base64::encode(bytes),
                  std::nullopt, std::nullopt}};
    const std::size_t before = sink.messages().size();
    auto big_sent = (*mail)->send(big);
    EXPECT_TRUE(big_sent) << big_sent.error();
    EXPECT_TRUE(within(120s, [&] { return sink.messages().size() > before; }));
    if (sink.messages().size() > before) {
      std::string got, heads;
      for (const auto& m : sink.messages()) {
        heads += m.substr(0, m.find("\n\n")) + "\n--\n";
        if (m.find("\nSubject: " + big.subject) != std::string::npos) got = m;
      }
      const auto opened = orlix_mail::parse::message(got, orlix_mail::Summary{});
      ASSERT_EQ(opened.files.size(), 1u) << heads << got.substr(0, 2000);
      auto file = orlix_mail::parse::attachment(got, opened.files[0].id);
      ASSERT_TRUE(file) << big.subject;
      EXPECT_TRUE(file->contents == bytes) << big.subject << ": " << file->contents.size();
    }
    if (size == 2'000'000) {
      big.subject = "Big draft";
      auto big_saved = (*mail)->save_draft(big);
      EXPECT_TRUE(big_saved) << big_saved.error();
      std::uint64_t kept = 0;
      EXPECT_TRUE(within(60s, [&] {
        const auto drafts = listed(*bridge, "account2://Drafts");
        const json::Value* h = with_subject(drafts, "Big draft");
        if (!h) return false;
        auto r = bridge->call_checked("raw", object({{"id", *h->find("id")}}));
        const json::Value* data = r && r->is_object() ? r->find("data") : nullptr;
        auto source = data ? orlix_base::base64::decode(data->as_string())
                           : orlix_base::Result<std::string>(orlix_base::fail("no data"));
        if (!source) return false;
        const auto opened = orlix_mail::parse::message(*source, orlix_mail::Summary{});
        if (opened.files.size() != 1) return false;
        auto file = orlix_mail::parse::attachment(*source, opened.files[0].id);
        kept = file ? file->contents.size() : 0;
        return file && file->contents == bytes;
      })) << kept;
    }
  }
}

TEST_F(ThunderbirdRoad, AMessageWithoutASubjectIsRefusedBeforeAWindowOpens) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // Without a subject Thunderbird asks its own modal question before it sends, and a window
  // holding such a question does not close: the add-on refuses the message before a compose
  // window opens, and Thunderbird's screen shows its main window alone.
  orlix_mail::Draft bare;
  bare.account = *account;
  bare.to = {{"Bob", "bob@example.test"}};
  bare.text = "No subject.";
  const std::size_t sent_before = sink.messages().size();
  auto asked = (*mail)->send(bare);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(),
            "Thunderbird said: Thunderbird asks before it sends a message without a subject, so "
            "this one was not sent. Add a subject and send it again.");
  const auto after_bare = shown_windows(screen.display());
  EXPECT_TRUE(main_window_alone(after_bare)) << described(after_bare);
  EXPECT_EQ(sink.messages().size(), sent_before);
}

TEST_F(ThunderbirdRoad, ChangesMadeWhileThunderbirdIsClosedWaitForItAndATagIsMadeOnce) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // Changes made while Thunderbird is closed wait for it, and reach their messages after its
  // restart, which numbers every message anew.
  {
    orlix_mail::Scope drafts_scope;
    drafts_scope.role = "drafts";
    EXPECT_TRUE(within(60s, [&] {
      (*mail)->sync();
      auto l = (*mail)->list(drafts_scope);
      kept_draft_id = l ? id_with_subject(*l, "Kept for later") : "";
      return !kept_draft_id.empty();
    }));
    orlix_mail::Scope sent_scope;
    sent_scope.role = "sent";
    EXPECT_TRUE(within(60s, [&] {
      (*mail)->sync();
      auto l = (*mail)->list(sent_scope);
      sent_now_id = l ? id_with_subject(*l, "Sent now") : "";
      return !sent_now_id.empty();
    }));
  }
  const auto inbox_then = listed(*bridge, "account2://Inbox");
  if (const json::Value* h = with_subject(inbox_then, "Three"))
    three_number = h->find("id")->dump();
  bridge.reset();
  tb->stop();
  {
    auto l = (*mail)->list(inbox);
    ASSERT_TRUE(l);
    three_id = id_with_subject(*l, "Three");
    orlix_mail::Flags star;
    star.flagged = true;
    ASSERT_TRUE((*mail)->set_flags({three_id}, star));
    ASSERT_TRUE((*mail)->move_to({id_with_subject(*l, "One")}, trash_role));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "lock")));
  // The tag was made once.
  const std::string prefs = file_text(profile / "prefs.js");
  for (const std::string tag : {"New tag", "Fresh (tag)"}) {
    const std::string line = ".tag\", \"" + tag + "\");";
    EXPECT_NE(prefs.find(line), std::string::npos) << tag;
    EXPECT_EQ(prefs.find(line), prefs.rfind(line)) << tag;
  }
}

// Thunderbird starts again, checking spelling and warning of large messages as a user may have
// set it.
TEST_F(ThunderbirdRoad, AReplySentTheMomentThunderbirdIsBackAnswersItsOwnMessage) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // The second run checks spelling before it sends, as a user may have set it, and warns of a
  // message past 200 kB (Thunderbird's size warning, lowered).
  std::ofstream(profile / "user.js", std::ios::app)
      << "user_pref(\"mail.SpellCheckBeforeSend\", true);\n"
      << "user_pref(\"mailnews.message_warning_size\", 200000);\n";
  after = road().start_thunderbird();
  ASSERT_TRUE(after) << "the host did not come back\n" << file_text(log);
  // A reply sent the moment the host is up, to a message numbered in the session before: it
  // goes out once, as a reply to its own message.
  ASSERT_FALSE(three_id.empty());
  {
    orlix_mail::Draft reply;
    reply.account = *account;
    reply.to = {{"Dee", "dee@example.test"}};
    reply.subject = "Re: Three";
    reply.text = "A reply right after the restart.";
    reply.in_reply_to = three_id;
    const std::size_t before = sink.messages().size();
    const auto asked = std::chrono::steady_clock::now();
    auto replied = (*mail)->send(reply);
    std::printf("a reply sent as Thunderbird's host came up: answered in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    EXPECT_TRUE(replied) << replied.error();
    EXPECT_TRUE(within(60s, [&] { return sink.messages().size() > before; }));
    const auto got = with_sink_subject(sink, "Re: Three");
    EXPECT_EQ(sink.messages().size(), before + 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("In-Reply-To: <three@example.test>"), std::string::npos)
        << got[0].substr(0, 2000);
  }
}

// Its restart numbered every message anew.
TEST_F(ThunderbirdRoad, ChangesMadeWhileThunderbirdWasClosedReachTheirMessagesAfterItsRestart) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(after);
  next = session_of(*after);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, session);
  std::string star_there;
  EXPECT_TRUE(within(90s, [&] {
    (*mail)->sync();
    const auto headers = listed(*after, "account2://Inbox");
    const auto trash = listed(*after, "account2://Trash");
    const json::Value* h = with_subject(headers, "Three");
    star_there = subjects(headers) + " / " + subjects(trash) + (h ? " " + h->dump() : "");
    return h && h->find("flagged")->as_bool() && subjects(headers) == "Three" &&
           with_subject(trash, "One") != nullptr;
  })) << star_there;
}

TEST_F(ThunderbirdRoad, IdsHeldFromTheSessionBeforeNameTheirOwnMessages) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(after);
  // Thunderbird's numbers hold for one session only, the program's ids for longer: after a sync
  // in the new session an id held from the one before names its own message still, opened,
  // starred, moved, deleted or answered.
  const std::string expected = kThree;
  std::string fetched;
  EXPECT_TRUE(within(90s, [&] {
    (*mail)->sync();
    auto l = (*mail)->list(inbox);
    if (!l || id_with_subject(*l, "Three") != three_id) return false;
    auto r = (*mail)->raw(three_id);
    fetched = r ? r->second : r.error();
    return fetched == expected;
  })) << fetched;
  // What Thunderbird's number of Three in the session before names now.
  if (!three_number.empty()) {
    const auto inbox_now = listed(*after, "account2://Inbox");
    const json::Value* h = with_subject(inbox_now, "Three");
    auto old = after->call_checked("raw", object({{"id", *json::parse(three_number)}}));
    const json::Value* data = old && old->is_object() ? old->find("data") : nullptr;
    auto bytes = data ? orlix_base::base64::decode(data->as_string())
                      : orlix_base::Result<std::string>(orlix_base::fail("none"));
    const std::string named =
        bytes ? orlix_mail::parse::summary(*bytes, "").subject : std::string("no message");
    std::printf("Three was Thunderbird's %s before the restart and is %s now; %s names %s now\n",
                three_number.c_str(), h ? h->find("id")->dump().c_str() : "none",
                three_number.c_str(), named.c_str());
  }
  {
    orlix_mail::Flags star;
    star.flagged = true;
    ASSERT_TRUE((*mail)->set_flags({sent_now_id}, star));
    ASSERT_TRUE((*mail)->move_to({sent_now_id}, trash_role));
    std::string in_trash;
    EXPECT_TRUE(within(60s, [&] {
      const auto trash = listed(*after, "account2://Trash");
      const auto sent = listed(*after, "account2://Sent");
      const json::Value* h = with_subject(trash, "Sent now");
      in_trash = subjects(trash) + (h ? " " + h->dump() : "");
      return h && h->find("flagged")->as_bool() && !with_subject(sent, "Sent now");
    })) << in_trash;
    auto deleted = (*mail)->delete_messages({kept_draft_id});
    EXPECT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(within(60s, [&] {
      return subjects(listed(*after, "account2://Drafts")) == "Big draft";
    })) << subjects(listed(*after, "account2://Drafts"));
    orlix_mail::Draft reply;
    reply.account = *account;
    reply.to = {{"Dee", "dee@example.test"}};
    reply.subject = "Re: Three, again";
    reply.text = "A reply after the new session's first sync.";
    reply.in_reply_to = three_id;
    auto replied = (*mail)->send(reply);
    EXPECT_TRUE(replied) << replied.error();
    EXPECT_TRUE(within(60s, [&] { return !with_sink_subject(sink, reply.subject).empty(); }));
    const auto got = with_sink_subject(sink, reply.subject);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("In-Reply-To: <three@example.test>"), std::string::npos)
        << got[0].substr(0, 2000);
  }
}

TEST_F(ThunderbirdRoad, ASpellingQuestionPastTheLimitLeavesItsWindowAndHoldsNoOtherChange) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  ASSERT_TRUE(after);
  // Thunderbird's spelling check stops a send with misspelt words in a window of its own. At its
  // limit the add-on stops waiting and says so, and leaves the compose window to Thunderbird: a
  // question answered "Send" later is a send under way. Answered "Cancel", the send ends and the
  // add-on closes the compose window. The screen shows the compose window while Thunderbird
  // asks, and the main window alone once the question is answered.
  orlix_mail::Draft misspelt;
  misspelt.account = *account;
  misspelt.to = {{"Bob", "bob@example.test"}};
  misspelt.subject = "Spelling";
  misspelt.text = "Thsi mesage is mispelt.";
  const std::size_t sent_then = sink.messages().size();
  auto sending = std::async(std::launch::async, [&] { return (*mail)->send(misspelt); });
  std::string while_asking;
  EXPECT_TRUE(within(50s, [&] {
    const auto windows = shown_windows(screen.display());
    while_asking = described(windows);
    return compose_asking(windows);
  })) << while_asking;
  // The held send holds no other change of the account: a star taken off meanwhile is in
  // Thunderbird within seconds, long before the add-on's limit for the send.
  {
    auto l = (*mail)->list(inbox);
    ASSERT_TRUE(l);
    orlix_mail::Flags unstar;
    unstar.flagged = false;
    ASSERT_TRUE((*mail)->set_flags({id_with_subject(*l, "Three")}, unstar));
    std::string held_star;
    EXPECT_TRUE(within(10s, [&] {
      const auto headers = listed(*after, "account2://Inbox");
      const json::Value* h = with_subject(headers, "Three");
      held_star = h ? h->dump() : "";
      return h && !h->find("flagged")->as_bool();
    })) << held_star;
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout);
  }
  auto stopped = sending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kStoppedWaiting);
  const auto still_asking = shown_windows(screen.display());
  EXPECT_TRUE(compose_asking(still_asking)) << described(still_asking);
  std::string left;
  EXPECT_TRUE(within(30s, [&] {
    cancel_questions(screen.display());
    const auto windows = shown_windows(screen.display());
    left = described(windows);
    return main_window_alone(windows);
  })) << left;
  EXPECT_EQ(sink.messages().size(), sent_then);
}

TEST_F(ThunderbirdRoad, TheProgramKilledDuringAHeldSendLeavesOneIdleHostAndTheMessageGoesOnce) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // The program killed while Thunderbird holds its send behind the size warning: a process that
  // sends the request as the program does is killed with SIGKILL. The host stays, alone and
  // idle; the next program connects; the question answered "Send" delivers the message once,
  // and nothing sends it again.
  {
    const std::string file_bytes(300'000, 'k');
    const std::string request =
        R"({"id":1,"method":"send","params":{"attachments":[{"data":")" +
        orlix_base::base64::encode(file_bytes) +
        R"(","name":"held.txt","type":"text/plain"}],"bcc":[],"cc":[],"html":null,)"
        R"("identityId":"id1","replyTo":null,"subject":"Held when killed",)"
        R"("text":"Sent after the program was killed.","to":["Bob <bob@example.test>"]}})"
        "\n";
    const fs::path request_file = home / "held-request.json";
    std::ofstream(request_file) << request;
    const std::string script =
        "import socket,sys,time\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
        "s.sendall(open(sys.argv[2],'rb').read())\ntime.sleep(600)\n";
    const std::string sock_path = (home / "bridge.sock").string(), req = request_file.string();
    const char* argv[] = {"/usr/bin/python3", "-c",        script.c_str(),
                          sock_path.c_str(),  req.c_str(), nullptr};
    pid_t program = -1;
    ASSERT_EQ(::posix_spawn(&program, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    const std::size_t before = sink.messages().size();
    std::string asking;
    EXPECT_TRUE(within(60s, [&] {
      const auto windows = shown_windows(screen.display());
      asking = described(windows);
      return compose_asking(windows);
    })) << asking;
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    const auto hosts = host_processes();
    ASSERT_EQ(hosts.size(), 1u);
    const long ticks_before = cpu_ticks(hosts[0]);
    std::this_thread::sleep_for(10s);
    const long ticks_after = cpu_ticks(hosts[0]);
    EXPECT_EQ(host_processes(), hosts);
    // A host spinning over the lost connection would use the whole 10 s.
    EXPECT_LT(ticks_after - ticks_before, ::sysconf(_SC_CLK_TCK)) << ticks_after - ticks_before;
    auto next_program = connect_within(10s);
    ASSERT_TRUE(next_program);
    EXPECT_EQ(session_of(*next_program), next);
    // Thunderbird's size warning asks in a window titled "Confirm".
    std::string confirm;
    EXPECT_TRUE(within(30s, [&] {
      confirm = described(shown_windows(screen.display()));
      return confirm.find("\"Confirm\"") != std::string::npos;
    })) << confirm;
    EXPECT_TRUE(accept_question(screen.display(), "Confirm"));
    EXPECT_TRUE(within(60s, [&] { return sink.messages().size() > before; }))
        << described(shown_windows(screen.display()));
    std::string windows_after;
    EXPECT_TRUE(within(30s, [&] {
      const auto windows = shown_windows(screen.display());
      windows_after = described(windows);
      return main_window_alone(windows);
    })) << windows_after;
    std::this_thread::sleep_for(10s);
    (*mail)->sync();
    EXPECT_EQ(sink.messages().size(), before + 1);
    EXPECT_EQ(with_sink_subject(sink, "Held when killed").size(), 1u);
  }
}

TEST_F(ThunderbirdRoad, ARefusedSendIsAnsweredNotSentAndItsWindowClosed) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // A server that refuses the message: Thunderbird says so in a modal question over the compose
  // window, and once that is answered its send settles as if the message had gone, the window
  // still open. The add-on tells the two apart by the window, answers that it was not sent, and
  // closes the window, whose autosave (every minute here) would put the message into Drafts.
  refusing = std::make_unique<orlix_test::SmtpSink>(
      std::vector<std::string>{"--refuse-data", "Mailbox full"});
  ASSERT_NE(refusing->port(), 0);
  after.reset();
  tb->stop();
  std::ofstream(profile / "user.js", std::ios::app)
      << "user_pref(\"mail.SpellCheckBeforeSend\", false);\n"
      << "user_pref(\"mail.smtpserver.smtp1.port\", " << refusing->port() << ");\n"
      << "user_pref(\"mail.compose.autosave\", true);\n"
      << "user_pref(\"mail.compose.autosaveinterval\", 1);\n";
  third = road().start_thunderbird();
  ASSERT_TRUE(third) << "the host did not come back\n" << file_text(log);
  ASSERT_TRUE(within(60s, [&] { return folder_shown(*third, "account2", "account2://Drafts"); }));
  drafts_before = subjects(listed(*third, "account2://Drafts"));
  orlix_mail::Draft refused;
  refused.account = *account;
  refused.to = {{"Bob", "bob@example.test"}};
  refused.subject = "Refused";
  refused.text = "The server will not take this.";
  refused_at = std::chrono::steady_clock::now();
  auto refusing_send = std::async(std::launch::async, [&] { return (*mail)->send(refused); });
  std::string question;
  EXPECT_TRUE(within(60s, [&] {
    question = described(shown_windows(screen.display()));
    return question.find("\"Send Message Error\"") != std::string::npos;
  })) << question;
  EXPECT_TRUE(within(30s, [&] {
    close_windows(screen.display(), "Send Message Error");
    return refusing_send.wait_for(1s) == std::future_status::ready;
  }));
  ASSERT_EQ(refusing_send.wait_for(0s), std::future_status::ready)
      << described(shown_windows(screen.display()));
  const auto refused_answer = refusing_send.get();
  ASSERT_FALSE(refused_answer);
  EXPECT_EQ(refused_answer.error(),
            "Thunderbird said: Thunderbird did not send this message: it said why in its own "
            "window. Look there, then send it again.");
  std::string closed;
  EXPECT_TRUE(within(30s, [&] {
    const auto windows = shown_windows(screen.display());
    closed = described(windows);
    return main_window_alone(windows);
  })) << closed;
}

TEST_F(ThunderbirdRoad, ARefusalAnsweredPastTheLimitClosesItsWindowOnceAnswered) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // The same refusal with its question answered past the add-on's limit: the add-on has said it
  // stopped waiting, follows the send to its end and closes the window then. Thunderbird tells
  // its extensions of the failure (compose.onAfterSend as compose.sendMessage) only once its
  // question is answered, so there is no earlier sign to answer on.
  ASSERT_TRUE(third);
  orlix_mail::Draft refused;
  refused.account = *account;
  refused.to = {{"Bob", "bob@example.test"}};
  refused.subject = "Refused late";
  refused.text = "The server will not take this.";
  std::string question, closed;
  auto late_send = std::async(std::launch::async, [&] { return (*mail)->send(refused); });
  EXPECT_TRUE(within(60s, [&] {
    question = described(shown_windows(screen.display()));
    return question.find("\"Send Message Error\"") != std::string::npos;
  })) << question;
  ASSERT_EQ(late_send.wait_for(100s), std::future_status::ready);
  const auto late_answer = late_send.get();
  ASSERT_FALSE(late_answer);
  EXPECT_EQ(late_answer.error(), kStoppedWaiting);
  const auto late_question = shown_windows(screen.display());
  EXPECT_TRUE(compose_asking(late_question)) << described(late_question);
  late_answered_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(30s, [&] {
    close_windows(screen.display(), "Send Message Error");
    const auto windows = shown_windows(screen.display());
    closed = described(windows);
    return main_window_alone(windows);
  })) << closed;
}

TEST_F(ThunderbirdRoad, ASizeQuestionCancelledPastTheLimitSendsNothingAndClosesItsWindow) {
  ASSERT_TRUE(mail && account) << "the service did not open: see the tests before";
  // Thunderbird's size warning asks before a message goes; answered "Cancel" past the add-on's
  // limit, nothing goes and the compose window closes.
  std::string closed;
  orlix_mail::Draft large;
  large.account = *account;
  large.to = {{"Bob", "bob@example.test"}};
  large.subject = "Large";
  large.text = "A file past the size warning.";
  const std::string file_bytes(300'000, 'z');
  large.files = {{"large.txt", "text/plain", file_bytes.size(),
                  orlix_base::base64::encode(file_bytes), std::nullopt, std::nullopt}};
  auto large_send = std::async(std::launch::async, [&] { return (*mail)->send(large); });
  std::string size_question;
  EXPECT_TRUE(within(60s, [&] {
    const auto windows = shown_windows(screen.display());
    size_question = described(windows);
    return compose_asking(windows);
  })) << size_question;
  ASSERT_EQ(large_send.wait_for(100s), std::future_status::ready);
  const auto large_answer = large_send.get();
  ASSERT_FALSE(large_answer);
  EXPECT_EQ(large_answer.error(), kStoppedWaiting);
  const auto size_asking = shown_windows(screen.display());
  EXPECT_TRUE(compose_asking(size_asking)) << described(size_asking);
  EXPECT_TRUE(within(30s, [&] {
    cancel_questions(screen.display());
    const auto windows = shown_windows(screen.display());
    closed = described(windows);
    return main_window_alone(windows);
  })) << closed;
}

TEST_F(ThunderbirdRoad, NoRefusedMessageReachesDraftsPastTheAutosaveMinute) {
  // Past the autosave's minute from each send and from the late answer, Drafts holds what it
  // held, and the server got nothing.
  ASSERT_TRUE(third && refusing);
  std::string drafts_now;
  within(75s, [&] {
    drafts_now = subjects(listed(*third, "account2://Drafts"));
    const auto now = std::chrono::steady_clock::now();
    return drafts_now != drafts_before || (now - refused_at > 70s && now - late_answered_at > 70s);
  });
  EXPECT_EQ(drafts_now, drafts_before);
  EXPECT_TRUE(refusing->messages().empty());
}

// Thunderbird 153 takes a change on a message of an IMAP account whose server it cannot reach,
// tries the server once, and when the server is back puts the server's flags over its own copy:
// the star was shown, then gone. The add-on makes such a change again once Thunderbird has put
// it back, while the user is not at Thunderbird's window.
TEST(RealThunderbird, AStarMadeWhileTheImapServerIsAwayReachesItWhenItIsBack) {
  if (!thunderbird_installed()) GTEST_SKIP() << "thunderbird is not installed";
  Rig rig("orlix-tb-imap");
  PreauthImap& imap = rig.imap;
  std::ofstream(imap.maildir() / "cur" / "1.M1.orlix:2,")
      << "From: Bea <bea@example.test>\r\nTo: Ann <ann@imap.test>\r\nSubject: Kept on the "
         "server\r\nDate: Mon, 1 Jan 2024 01:00:00 +0000\r\nMessage-ID: "
         "<kept@example.test>\r\n\r\nOne.\r\n";
  // An IMAP account beside the road's two, checked every minute, Thunderbird's shortest.
  ASSERT_NO_FATAL_FAILURE(rig.prepare(R"(user_pref("mail.server.server3.check_new_mail", true);
user_pref("mail.server.server3.check_time", 1);
)",
                                      {{"Local Folders", "Probe"}, {"pop.example.test", "Inbox"}}));
  ASSERT_FALSE(imap.any_flagged());
  auto said = set_up_addon(rig.home);
  ASSERT_TRUE(said) << said.error();

  auto bridge = rig.start_thunderbird();
  ASSERT_TRUE(bridge) << "the host did not open the socket\n" << file_text(rig.log);
  FocusElsewhere user_elsewhere(rig.screen.display());
  ASSERT_TRUE(user_elsewhere.held());

  auto mail = rig.open_service();
  ASSERT_TRUE(mail) << mail.error();
  orlix_mail::AccountConfig config;
  config.email = "ann@imap.test";
  config.backend = "thunderbird";
  std::optional<std::string> account;
  // Thunderbird lists the account's folders only once it has been to the server.
  EXPECT_TRUE(within(60s, [&] {
    if (!folder_shown(*bridge, "account3", "account3://INBOX")) return false;
    auto added = (*mail)->add_account(config, nullptr);
    if (added) account = *added;
    return added.has_value();
  }));
  ASSERT_TRUE(account);
  orlix_mail::Scope inbox;
  inbox.role = "inbox";
  inbox.accounts = std::vector<std::string>{*account};
  std::string kept;
  EXPECT_TRUE(within(90s, [&] {
    auto l = (*mail)->list(inbox);
    if (l) kept = id_with_subject(*l, "Kept on the server");
    return !kept.empty();
  }));
  ASSERT_FALSE(kept.empty());

  // The server goes away; the star is made in the program and Thunderbird takes it.
  imap.stop();
  orlix_mail::Flags star;
  star.flagged = true;
  ASSERT_TRUE((*mail)->set_flags({kept}, star));
  std::string there;
  EXPECT_TRUE(within(30s, [&] {
    const auto headers = listed(*bridge, "account3://INBOX");
    const json::Value* h = with_subject(headers, "Kept on the server");
    there = h ? h->dump() : "";
    return h && h->find("flagged")->as_bool();
  })) << there;
  EXPECT_FALSE(imap.any_flagged());

  // Back, the server gets the star at Thunderbird's next visit, and it stays in the program.
  ASSERT_TRUE(imap.start(imap.port()));
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(within(150s, [&] { return imap.any_flagged(); })) << "the server never got the star";
  std::printf("the star on the server %lld s after it came back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - back)
                                         .count()));
  bool shown = false;
  EXPECT_TRUE(within(60s, [&] {
    auto l = (*mail)->list(inbox);
    shown = false;
    if (l)
      for (const auto& m : *l) shown |= m.id == kept && m.flagged;
    return shown;
  })) << "the program shows the message unstarred";
}

}  // namespace
