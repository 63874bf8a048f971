// First sync of six folders of 500 messages from a real Dovecot, beside its floor.
//
// Ours, two ways: Remote::sync_folder on each folder with an empty known map (window 500),
// which parses every answer and builds every summary and preview; and the whole account sync
// into a fresh store (connect, sync_account, logout), every store write included. The floor: a
// minimal raw client on the same kind of TLS connection (connect, LOGIN, the commands, LOGOUT)
// that sends exactly the commands ours sent (recorded from our own trace) and reads the
// answers by framing only (no parsing, no summaries): serially, each waiting for its tagged
// completion, and pipelined as ours sends them (up to 8 FETCH and UID FETCH in flight; every
// other command waits for those before it). Every side keeps its TLS settings from round to round,
// as the program does. All run against a warmed Dovecot in interleaved rounds; the medians are
// printed with their ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imap_corpus.hpp"
#include "orlix_mail/net.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "remote/wire.hpp"
#include "service/sync.hpp"

namespace {

using namespace orlix_mail;
using Clock = std::chrono::steady_clock;
using bench_imap::seconds_since;
namespace fs = std::filesystem;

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
  // As ours pipelines them: FETCH and UID FETCH commands up to `depth` in flight, any other command
  // alone after everything before it is answered.
  bool pipelined(const std::vector<std::string>& commands, std::size_t depth) {
    std::deque<std::string> flight;
    auto drain_one = [&] {
      for (;;) {
        auto f = reader->next(64 << 20, std::chrono::seconds(30));
        if (!f) return false;
        for (auto it = flight.begin(); it != flight.end(); ++it) {
          if (f->bytes.compare(0, it->size() + 1, *it + " ") != 0) continue;
          flight.erase(it);
          return true;
        }
      }
    };
    for (const auto& c : commands) {
      const bool fetch = c.find(" FETCH ") != std::string::npos;
      while (!flight.empty() && (!fetch || flight.size() >= depth))
        if (!drain_one()) return false;
      if (!stream.write_all(c + "\r\n")) return false;
      flight.push_back(c.substr(0, c.find(' ')));
      if (!fetch && !drain_one()) return false;
    }
    while (!flight.empty())
      if (!drain_one()) return false;
    return true;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
    if (!bench_imap::fill(dovecot)) {
      std::fprintf(stderr, "the mailbox could not be filled\n");
      return 1;
    }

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
    for (const char* folder : bench_imap::folders) {
      auto st = warm->sync_folder(folder, {}, 500, "bench");
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
      }
      messages += st->messages.size();
    }

    // The whole account sync's commands: the listing, then each role folder.
    commands.clear();
    (void)warm->folders();
    for (const char* folder : bench_imap::folders)
      (void)warm->sync_folder(folder, {}, 500, "bench");
    remote::Remote::logout(std::move(*warm));

    const auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "failed: %s\n", what.c_str());
      status = 1;
    };
    const auto raw_round = [&](bool pipelined) -> double {
      const auto t0 = Clock::now();
      auto tcp = net::Stream::connect("localhost", tls_port, std::chrono::seconds(15));
      if (!tcp) std::exit(1);
      Raw raw{std::move(*tcp), {}, nullptr};
      raw.src.s = &raw.stream;
      raw.reader = std::make_unique<remote::wire::Reader>(raw.src, remote::Limits{});
      if (!raw.stream.wrap_tls("localhost",
                               net::TlsTrust{options.extra_ca_file, options.tls_contexts}))
        std::exit(1);
      if (!raw.reader->next(1 << 20, std::chrono::seconds(30))) std::exit(1);
      if (!raw.command("L1 LOGIN alice alicepw")) std::exit(1);
      if (pipelined) {
        if (!raw.pipelined(commands, 8)) fail("the pipelined replay");
      } else {
        for (const auto& c : commands)
          if (!raw.command(c)) fail(c);
      }
      // The reader ends at the server's BYE, so LOGOUT's answer is waited for but not judged.
      if (!raw.stream.write_all("L2 LOGOUT\r\n")) fail("LOGOUT");
      raw.until("L2");
      return seconds_since(t0);
    };
    const auto folders_round = [&]() -> double {
      auto r = remote::Remote::connect(server, "alice", Login::password("alicepw"), options);
      if (!r) std::exit(1);
      const auto t0 = Clock::now();
      for (const char* folder : bench_imap::folders)
        if (!r->sync_folder(folder, {}, 500, "bench")) fail(folder);
      const double s = seconds_since(t0);
      remote::Remote::logout(std::move(*r));
      return s;
    };
    const service::RealOptions real{options.extra_ca_file};
    const auto backends = service::real_backends(real);
    int round_no = 0;
    const auto account_round = [&]() -> double {
      return bench_imap::account_sync_round(
          backends, server, Login::password("alicepw"),
          fs::path(dir) / fmt::format("store-{}.sqlite3", round_no++), status);
    };

    std::vector<double> ours, account_sync, serial, pipelined;
    for (int round = 0; round < 7; ++round) {
      ours.push_back(folders_round());
      serial.push_back(raw_round(false));
      account_sync.push_back(account_round());
      pipelined.push_back(raw_round(true));
    }
    const double serial_s = median(serial);
    const double pipelined_s = median(pipelined);
    std::printf("first sync of %zu messages in 6 folders (%zu commands), medians of 7 rounds\n",
                messages, commands.size());
    std::printf("raw client, serial:     %.3f s (connect, LOGIN, the commands, LOGOUT)\n",
                serial_s);
    std::printf("raw client, pipelined:  %.3f s\n", pipelined_s);
    std::printf("sync_folder x6:         %.3f s  %.2fx serial  %.2fx pipelined\n", median(ours),
                median(ours) / serial_s, median(ours) / pipelined_s);
    std::printf(
        "account sync with store: %.3f s  %.2fx serial  %.2fx pipelined (goal <= 1.3x serial)\n",
        median(account_sync), median(account_sync) / serial_s, median(account_sync) / pipelined_s);
  }
  return status;
}
