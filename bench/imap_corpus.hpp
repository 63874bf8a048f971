// The mailbox of the Dovecot benchmarks: six folders of 500 messages of 2 to 60 KB in four
// shapes (plain, alternative, an attachment, an invitation), written straight into the maildir.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orlix_mail/remote.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "service/sync.hpp"

namespace bench_imap {

inline const char* const folders[] = {"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk"};

// Messages of 2 to 60 KB in four shapes.
inline std::string message(int n) {
  const std::size_t size = 2048 + static_cast<std::size_t>((n * 7919) % (58 * 1024));
  std::string filler;
  while (filler.size() < size)
    filler += fmt::format("Line {} of message {}, some words to read.\r\n", filler.size(), n);
  const std::string head = fmt::format(
      "From: Sender {} <s{}@example.org>\r\nTo: alice@example.org\r\nSubject: Message "
      "{}\r\nMessage-ID: <m{}@bench>\r\n"
      "Date: Mon, 14 Dec 2026 10:{:02}:00 +0000\r\nMIME-Version: 1.0\r\n",
      n % 37, n % 37, n, n, n % 60);
  switch (n % 4) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + filler;
    case 1:
      return head +
             "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: "
             "text/plain\r\n\r\n" +
             filler.substr(0, filler.size() / 2) + "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" +
             filler.substr(filler.size() / 2) + "</p>\r\n--b--\r\n";
    case 2:
      return head +
             "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
             "text/plain\r\n\r\nSee attached.\r\n"
             "--m\r\nContent-Type: application/octet-stream; "
             "name=data.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             std::string(size, 'Q') + "\r\n--m--\r\n";
    default:
      return head +
             "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Type: "
             "text/plain\r\n\r\nInvitation.\r\n"
             "--c\r\nContent-Type: text/calendar; "
             "method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
             "UID:e" +
             std::to_string(n) +
             "\r\nSUMMARY:Meeting\r\nDTSTART:20261220T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--"
             "c--\r\n" +
             filler.substr(0, 100);
  }
}

// Signs in once (Dovecot then makes the folders) and writes the 3000 messages into them.
inline bool fill(const orlix_test::Dovecot& dovecot) {
  namespace fs = std::filesystem;
  const std::string dir = fs::path(dovecot.conf()).parent_path().string();
  auto first = orlix_mail::remote::Remote::connect(
      dovecot.tls(), "alice", orlix_mail::Login::password("alicepw"), dovecot.options());
  if (!first) return false;
  (void)first->folders();
  orlix_mail::remote::Remote::logout(std::move(*first));
  int n = 0;
  for (const char* folder : folders) {
    const fs::path box = fs::path(dir) / "home/alice/Maildir" /
                         (std::string(folder) == "INBOX" ? "" : "." + std::string(folder));
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
    for (int i = 0; i < 500; ++i, ++n)
      std::ofstream(box / "cur" / fmt::format("17650000{:05}.M{}.bench:2,", n, n), std::ios::binary)
          << message(n);
  }
  orlix_test::run_output("chown -R nobody:nogroup " + dir + "/home");
  return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The engine's first sync of alice's account from `server` into a fresh store at `file`
// (connect, sync_account, logout; every store write included), the store removed after: its
// seconds. A failed sync is said on standard error and sets `status` to 1; a store or
// connection that cannot be had ends the program.
inline double account_sync_round(const orlix_mail::service::Backends& backends,
                                 const orlix_mail::Server& server, const orlix_mail::Login& login,
                                 const std::filesystem::path& file, int& status) {
  namespace service = orlix_mail::service;
  auto opened = orlix_mail::store::Store::open(file.string());
  if (!opened) std::exit(1);
  auto shared = std::make_shared<service::SharedStore>(std::move(*opened));
  service::AccountStore account(shared, "alice");
  if (!shared->with([](orlix_mail::store::Store& s) {
        return s.put_account("alice", orlix_mail::AccountConfig{});
      }))
    std::exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  auto session = backends.imap->connect(server, "alice", login);
  if (!session) std::exit(1);
  auto synced =
      service::sync_account(service::Backend{session->get(), nullptr}, account, {}, std::nullopt);
  if (!synced) {
    std::fprintf(stderr, "%s\n", synced.error().c_str());
    status = 1;
  }
  (*session)->logout();
  session->reset();
  const double s = seconds_since(t0);
  for (const std::string end : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + end);
  return s;
}

}  // namespace bench_imap
