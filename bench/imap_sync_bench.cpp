// First sync of six folders of 500 messages from a real Dovecot, beside its floor.
//
// Ours: Remote::sync_folder on each folder with an empty known map (window 500), which parses
// every answer and builds every summary and preview. The floor: a minimal raw client on the
// same kind of TLS connection that sends exactly the commands ours sent (recorded from our own
// trace), in the same order, each waiting for its tagged completion, and reads the answers by
// framing only (no parsing, no summaries). Both run against a warmed Dovecot; the best of three
// rounds of each is printed with their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orlix_mail/net.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "remote/wire.hpp"

namespace {

using namespace orlix_mail;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const folders[] = {"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk"};

// Messages of 2 to 60 KB in four shapes.
std::string message(int n) {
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

// The raw client: framing only.
struct Raw {
  net::Stream stream;
  struct Src : remote::wire::Source {
    net::Stream* s;
    Result<std::size_t, net::IoError> read_some(char* b, std::size_t n,
                                                std::chrono::milliseconds w) override {
      return s->read_some(b, n, w);
    }
  } src;
  std::unique_ptr<remote::wire::Reader> reader;

  bool until(const std::string& tag) {
    for (;;) {
      auto f = reader->next(64 << 20, std::chrono::seconds(30));
      if (!f) return false;
      if (f->bytes.compare(0, tag.size() + 1, tag + " ") == 0) return true;
    }
  }
  bool command(const std::string& line) {
    if (!stream.write_all(line + "\r\n")) return false;
    return until(line.substr(0, line.find(' ')));
  }
};

}  // namespace

int main() {
  const orlix_test::Dovecot dovecot;
  if (!dovecot.ready()) {
    std::fprintf(stderr, "Dovecot did not start\n");
    return 1;
  }
  const std::string dir = fs::path(dovecot.conf()).parent_path().string();
  const std::uint16_t tls_port = dovecot.tls_port();
  const remote::Options options = dovecot.options();
  const Server server = dovecot.tls();
  int status = 0;
  {
    // A first sign-in makes Dovecot create the folders; then 3000 messages go straight into
    // the maildir.
    auto first = remote::Remote::connect(server, "alice", Login::password("alicepw"), options);
    if (!first) {
      std::fprintf(stderr, "%s\n", first.error().c_str());
      return 1;
    }
    (void)first->folders();
    remote::Remote::logout(std::move(*first));
    int n = 0;
    for (const char* folder : folders) {
      const fs::path box = fs::path(dir) / "home/alice/Maildir" /
                           (std::string(folder) == "INBOX" ? "" : "." + std::string(folder));
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
      for (int i = 0; i < 500; ++i, ++n)
        std::ofstream(box / "cur" / fmt::format("17650000{:05}.M{}.bench:2,", n, n),
                      std::ios::binary)
            << message(n);
    }
    orlix_test::run_output("chown -R nobody:nogroup " + dir + "/home");

    // Warm Dovecot's indexes and record the exact commands of a sync.
    std::vector<std::string> commands;
    ::setenv("ORLIX_MAIL_DEBUG", "1", 1);
    remote::Options rec = options;
    rec.trace_sink = [&](std::string_view line) {
      if (line.substr(0, 3) == "C: ") commands.emplace_back(line.substr(3));
    };
    auto warm = remote::Remote::connect(server, "alice", Login::password("alicepw"), rec);
    ::unsetenv("ORLIX_MAIL_DEBUG");
    if (!warm) return 1;
    commands.clear();  // CAPABILITY belongs to the sign-in
    std::size_t messages = 0;
    for (const char* folder : folders) {
      auto st = warm->sync_folder(folder, {}, 500, "bench");
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
      }
      messages += st->messages.size();
    }

    double ours = 1e30;
    double floor = 1e30;
    for (int round = 0; round < 3; ++round) {
      {
        auto r = remote::Remote::connect(server, "alice", Login::password("alicepw"), options);
        if (!r) return 1;
        const auto t0 = Clock::now();
        for (const char* folder : folders) {
          if (!r->sync_folder(folder, {}, 500, "bench")) status = 1;
        }
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
      }
      {
        auto tcp = net::Stream::connect("localhost", tls_port, std::chrono::seconds(15));
        if (!tcp) return 1;
        Raw raw{std::move(*tcp), {}, nullptr};
        raw.src.s = &raw.stream;
        raw.reader = std::make_unique<remote::wire::Reader>(raw.src, remote::Limits{});
        if (!raw.stream.wrap_tls("localhost", net::TlsTrust{options.extra_ca_file})) return 1;
        if (!raw.reader->next(1 << 20, std::chrono::seconds(30))) return 1;
        if (!raw.command("L1 LOGIN alice alicepw")) return 1;
        const auto t0 = Clock::now();
        for (const auto& c : commands) {
          if (!raw.command(c)) status = 1;
        }
        floor = std::min(floor, std::chrono::duration<double>(Clock::now() - t0).count());
      }
    }
    std::printf("first sync of %zu messages in 6 folders (%zu commands)\n", messages,
                commands.size());
    std::printf(
        "ours:  %.3f s\nfloor: %.3f s (raw client, framing only)\nratio: %.2fx (goal <= 1.3x)\n",
        ours, floor, ours / floor);
  }
  return status;
}
