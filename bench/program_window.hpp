// The program itself on a seeded store, for the benchmarks that time its real window: the store
// (one IMAP account on a closed port, six role folders), a run of the program in a process of
// its own that writes one line of JSON back, and the figures' small helpers.
#pragma once

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orlix_about/identifier.hpp"
#include "orlix_base/json.hpp"
#include "orlix_mail/store.hpp"
#include "sample_summary.hpp"

namespace bench {

using orlix_base::json::Value;
constexpr int kReportFd = 3;  // where a child writes its one line

inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_BIN(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child ? find_view(child) : nullptr;
}

// The child's one line to the driver.
inline void report(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(kReportFd, text.data(), text.size());
}

template <class T>
T check(orlix_mail::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline void check(const orlix_mail::Status& s, const char* what) {
  if (s) return;
  std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
  std::exit(1);
}

// A plain-text message of a few paragraphs, as the store caches a fetched one.
inline std::string plain_message(const orlix_mail::Summary& s, int n) {
  std::string text = fmt::format(
      "From: {} <{}>\r\nTo: {}\r\nSubject: {}\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\n"
      "Message-ID: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
      s.from.name, s.from.address, s.to.empty() ? "" : s.to[0].address, s.subject,
      s.message_id.value_or("<none@example.org>"));
  text += fmt::format("Hello,\r\n\r\nthis is message {} of the inbox.\r\n\r\n", n);
  for (int p = 0; p < 4; ++p) {
    for (int l = 0; l < 3; ++l)
      text += "Some everyday text of a plain message, a line of it as mail programs wrap it.\r\n";
    text += "\r\n";
  }
  return text + "Regards,\r\nSender\r\n";
}

// One IMAP account on a closed port, its six role folders with `per_folder` messages each; with
// `inbox_bodies`, every inbox message's bytes are cached too (plain text), so that it opens
// from the store as a fetched message does, and the newest 20 are unread.
inline void seed(const std::filesystem::path& home, int per_folder, bool inbox_bodies = false) {
  const auto folder = home / ".local/share" / orlix_about::kApplicationId;
  std::filesystem::create_directories(folder);
  auto store = check(orlix_mail::store::Store::open((folder / "mail.sqlite3").string()), "open");
  orlix_mail::AccountConfig config;
  config.email = "bench@example.org";
  config.name = "Bench";
  config.label = "Bench";
  config.color = "#3b8beb";
  config.backend = "imap";
  config.imap = {"127.0.0.1", 1, "none"};
  config.smtp = {"127.0.0.1", 1, "none"};
  config.user = "bench";
  check(store.put_account("abench", config), "put_account");
  std::mt19937 random(53);
  const char* roles[] = {"inbox", "sent", "drafts", "archive", "trash", "junk"};
  std::int64_t date = 1'700'000'000'000;
  for (const char* role : roles) {
    const bool inbox = std::strcmp(role, "inbox") == 0;
    const std::string path = inbox ? "INBOX" : role;
    const auto id = check(store.put_folder("abench", path, path, std::string(role)), "put_folder");
    check(store.transaction([&](orlix_mail::store::Store& st) -> orlix_mail::Status {
      for (int n = 0; n < per_folder; ++n) {
        auto s = bench::sample_summary(random, "abench", date += 60'000);
        // The newest rows unread, so that a click on one marks it read.
        if (inbox && inbox_bodies && n >= per_folder - 20) s.seen = false;
        const auto uid = static_cast<std::uint32_t>(n + 1);
        if (auto put = st.put_message(id, uid, s, 2000); !put) return put;
        if (inbox && inbox_bodies)
          if (auto raw = st.set_raw(id, uid, plain_message(s, n)); !raw) return raw;
      }
      return {};
    }),
          "put_message");
  }
}

// Runs this executable as `self --child args...` with HOME at `home` and answers the JSON line
// it writes on descriptor 3 (nothing after `timeout_ms` without it).
inline std::optional<Value> run_once(const char* self, const std::filesystem::path& home,
                                     const std::vector<std::string>& args,
                                     int timeout_ms = 180'000) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    if (fds[1] != kReportFd) dup2(fds[1], kReportFd);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      unsetenv(v);
    setenv("ORLIX_MAIL_SECRET_STORE", "file", 1);  // no keyring under Xvfb
    std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--child")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string got;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  kill(-pid, SIGTERM);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  auto v = orlix_base::json::parse(got);
  if (!v || !v->is_object()) {
    std::fprintf(stderr, "the program answered: %s\n", got.c_str());
    return std::nullopt;
  }
  return std::move(*v);
}

inline double num_of(const Value* f) {
  if (!f) return -1;
  switch (f->kind()) {
    case Value::Kind::Int:
      return static_cast<double>(f->as_int());
    case Value::Kind::Uint:
      return static_cast<double>(f->as_uint());
    case Value::Kind::Float:
      return f->as_float();
    default:
      return -1;
  }
}

inline double num(const Value& v, const char* key) {
  return num_of(v.find(key));
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "min median max" of the figures, each in 8 columns.
inline std::string spread(const std::vector<double>& v) {
  return fmt::format("{:8.1f} {:8.1f} {:8.1f}",
                     v.empty() ? 0 : *std::min_element(v.begin(), v.end()), median(v),
                     v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
}

// The first three fields of /proc/loadavg: the machine's load beside the figures.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
