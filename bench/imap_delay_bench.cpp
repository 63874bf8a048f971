// The first sync of six folders of 500 messages from a real Dovecot over a link with a round
// trip, beside bare clients that send the same commands with as few waits as their answers
// allow.
//
// The link is a delay line on loopback (delay_line.hpp): each chunk is held for the same time in
// each direction, later chunks not held up behind earlier ones. Ours: the whole account sync into
// a fresh store (connect, sync_account, logout), every store write included. The bare clients:
// TLS, LOGIN, then exactly the commands ours sent (recorded from our trace), reading answers by
// framing only; every command before the folders goes alone; folders one after another, as ours.
// - The baseline waits once per folder, for its SELECT: a folder's window starts at EXISTS less
//   499 and an empty folder gets no FETCH at all, which no client knows before SELECT's answer.
//   Once it is in, the folder's other commands go in one write with the next folder's SELECT.
// - The same with each SELECT sent alone once the folder before it is answered, one wait more
//   per folder: Dovecot holds a SELECT pipelined behind a folder's fetches for some 70-90 ms
//   whatever the round trip, so over short round trips this one is the faster.
// - The one-write client sends a folder's SELECT and its window FETCH in one write, then its
//   header fetches, then its body and invitation fetches, each group once the one before it is
//   answered: it cannot know the window's start, so it shows what waiting for EXISTS costs.
// Every side keeps its TLS settings from round to round, as the program does.
//
// Waits: a command's round is one more than the highest round whose tagged answer had reached
// the client when it sent it (0 before any answer); the waits of a folder are the highest round
// of its commands less the round before its SELECT, those before the folders the round before
// the first SELECT. Counted from the first command after the sign-in: ours from its trace in a
// pass of its own (tracing costs time), the bare clients' from their own logs.
//
// Usage: imap_delay_bench [rounds]  (default 5; at 0, 50 and 100 ms round trip, interleaved)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "delay_line.hpp"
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

// What a client did, in its own order: a command sent (with its text) or a tagged answer read.
struct Event {
  bool sent = false;
  std::string tag;
  std::string text;
};

struct Waits {
  int before_folders = 0;
  std::vector<int> folders;
  int total = 0;
};

bool is_select(const std::string& text) {
  return text.rfind("SELECT ", 0) == 0;
}

Waits waits_of(const std::vector<Event>& log) {
  Waits w;
  std::map<std::string, int> round;
  int reached = 0;                           // the highest round whose answer has come in
  std::vector<std::pair<int, int>> folders;  // (round before its SELECT, highest round in it)
  for (const auto& e : log) {
    if (e.sent) {
      const int r = reached + 1;
      round[e.tag] = r;
      if (is_select(e.text)) folders.emplace_back(reached, r);
      if (!folders.empty()) folders.back().second = std::max(folders.back().second, r);
      w.total = std::max(w.total, r);
    } else if (auto it = round.find(e.tag); it != round.end()) {
      reached = std::max(reached, it->second);
    }
  }
  w.before_folders = folders.empty() ? w.total : folders.front().first;
  for (const auto& [start, top] : folders) w.folders.push_back(top - start);
  return w;
}

std::string waits_text(const Waits& w) {
  std::string per;
  for (int n : w.folders) per += (per.empty() ? "" : " ") + std::to_string(n);
  return fmt::format("{} in all: {} before the folders, per folder {}", w.total, w.before_folders,
                     per);
}

// A command line's tag and its text after the tag.
std::pair<std::string, std::string> split(const std::string& line) {
  const auto sp = line.find(' ');
  if (sp == std::string::npos) return {line, {}};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

// The recorded commands: those before the folders, then each folder's by kind.
struct Folder {
  std::vector<std::string> select, window, headers, bodies;
};
struct Recorded {
  std::vector<std::string> before;
  std::vector<Folder> folders;
};

Recorded recorded_of(const std::vector<std::string>& commands) {
  Recorded out;
  for (const auto& c : commands) {
    const std::string text = split(c).second;
    if (is_select(text)) {
      out.folders.emplace_back();
      out.folders.back().select.push_back(c);
    } else if (out.folders.empty()) {
      out.before.push_back(c);
    } else if (text.find("BODY.PEEK[HEADER]") != std::string::npos) {
      out.folders.back().headers.push_back(c);  // by uid, or in a first sync by sequence number
    } else if (text.rfind("FETCH ", 0) == 0) {
      out.folders.back().window.push_back(c);
    } else if (text.rfind("UID FETCH ", 0) == 0) {
      out.folders.back().bodies.push_back(c);
    } else {
      std::fprintf(stderr, "a folder's command the bare client does not know: %s\n", c.c_str());
      std::exit(1);
    }
  }
  return out;
}

// One write of commands, then a wait until the answers of `wait_for` are in (every answer read
// on the way is logged).
struct Step {
  std::vector<std::string> send;
  std::vector<std::string> wait_for;  // tags
};

std::vector<std::string> tags_of(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(split(c).first);
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The baseline: a wait per folder for its SELECT, everything else of the folder sent with the
// next folder's SELECT (or, `select_alone`, answered before it goes); the last folder's rest
// waited for at the end.
std::vector<Step> select_wait_steps(const Recorded& r, bool select_alone) {
  std::vector<Step> out;
  for (const auto& c : r.before) out.push_back({{c}, tags_of({c})});
  std::vector<std::string> rest;  // the previous folder's commands after its SELECT
  std::vector<std::string> open;  // their tags, not waited for yet
  for (const auto& f : r.folders) {
    if (select_alone && !rest.empty()) {
      out.push_back({rest, open});
      rest.clear();
      open.clear();
    }
    Step step{rest, tags_of(f.select)};
    append(step.send, f.select);
    out.push_back(std::move(step));
    rest.clear();
    for (const auto* g : {&f.window, &f.headers, &f.bodies}) append(rest, *g);
    append(open, tags_of(rest));
  }
  if (!rest.empty() || !open.empty()) out.push_back({rest, open});
  return out;
}

// The one-write client: SELECT with its window FETCH, then the headers, then the bodies.
std::vector<Step> one_write_steps(const Recorded& r) {
  std::vector<Step> out;
  for (const auto& c : r.before) out.push_back({{c}, tags_of({c})});
  for (const auto& f : r.folders) {
    const std::vector<std::string> first = [&] {
      std::vector<std::string> v = f.select;
      append(v, f.window);
      return v;
    }();
    for (const auto* g : {&first, &f.headers, &f.bodies})
      if (!g->empty()) out.push_back({*g, tags_of(*g)});
  }
  return out;
}

// The bare client: framing only.
struct Bare {
  net::Stream stream;
  struct Src : remote::wire::Source {
    net::Stream* s = nullptr;
    Result<std::size_t, net::IoError> read_some(char* b, std::size_t n,
                                                std::chrono::milliseconds w) override {
      return s->read_some(b, n, w);
    }
  } src;
  std::unique_ptr<remote::wire::Reader> reader;
  std::vector<Event> log;

  bool until(const std::string& tag) {
    for (;;) {
      auto f = reader->next(64 << 20, std::chrono::seconds(30));
      if (!f) return false;
      if (f->bytes.compare(0, tag.size() + 1, tag + " ") == 0) return true;
    }
  }
  std::vector<std::string> open;  // tags sent and not answered yet

  // Sends the step's commands in one write, then reads until each of its waited tags is
  // answered.
  bool step(const Step& st) {
    std::string out;
    for (const auto& c : st.send) {
      out += c + "\r\n";
      auto [tag, text] = split(c);
      log.push_back({true, tag, text});
      open.push_back(tag);
    }
    if (!out.empty() && !stream.write_all(out)) return false;
    const auto waiting = [&] {
      return std::any_of(st.wait_for.begin(), st.wait_for.end(), [&](const std::string& t) {
        return std::find(open.begin(), open.end(), t) != open.end();
      });
    };
    while (waiting()) {
      auto f = reader->next(64 << 20, std::chrono::seconds(30));
      if (!f) return false;
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (f->bytes.compare(0, it->size() + 1, *it + " ") != 0) continue;
        log.push_back({false, *it, {}});
        open.erase(it);
        break;
      }
    }
    return true;
  }
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const orlix_test::Dovecot dovecot;
  if (!dovecot.ready() || !bench_imap::fill(dovecot)) {
    std::fprintf(stderr, "Dovecot did not start, or its mailbox could not be filled\n");
    return 1;
  }
  const std::string dir = fs::path(dovecot.conf()).parent_path().string();
  const remote::Options options = dovecot.options();
  bench_link::DelayLine line(dovecot.tls_port());
  if (line.port() == 0) {
    std::fprintf(stderr, "the delay line could not listen\n");
    return 1;
  }
  const Server through{"localhost", line.port(), "tls"};
  const Login login = Login::password("alicepw");

  // Ours, as the account sync sends it: the listing, then each role folder, the next one's SELECT
  // behind the last command of the one before. With the trace on, each command sent and each
  // tagged answer read go into the log.
  const auto traced_sync = [&](std::vector<Event>& log, std::vector<std::string>* commands) {
    std::map<std::string, bool> open;
    remote::Options rec = options;
    rec.trace_sink = [&](std::string_view l) {
      const std::string s(l.substr(3));
      auto [tag, text] = split(s);
      if (text == "LOGOUT") return;  // the end of the connection, not of the sync
      if (l.substr(0, 3) == "C: ") {
        log.push_back({true, tag, text});
        open[tag] = true;
        if (commands) commands->push_back(s);
      } else if (auto it = open.find(tag); it != open.end() && it->second) {
        it->second = false;
        log.push_back({false, tag, {}});
      }
    };
    ::setenv("ORLIX_MAIL_DEBUG", "1", 1);
    auto r = remote::Remote::connect(through, "alice", login, rec);
    ::unsetenv("ORLIX_MAIL_DEBUG");
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(1);
    }
    if (!r->folders()) std::exit(1);
    const std::size_t n = std::size(bench_imap::folders);
    for (std::size_t i = 0; i < n; ++i) {
      const auto next =
          i + 1 < n ? std::optional<std::string_view>(bench_imap::folders[i + 1]) : std::nullopt;
      if (!r->sync_folder(bench_imap::folders[i], {}, 500, "bench", next)) std::exit(1);
    }
    remote::Remote::logout(std::move(*r));
  };
  // Warms Dovecot's indexes and records the commands, with no delay.
  std::vector<std::string> commands;
  {
    std::vector<Event> ignored;
    traced_sync(ignored, nullptr);
    traced_sync(ignored, &commands);
  }
  const Recorded recorded = recorded_of(commands);
  const std::vector<Step> select_wait = select_wait_steps(recorded, false);
  const std::vector<Step> select_alone = select_wait_steps(recorded, true);
  const std::vector<Step> one_write = one_write_steps(recorded);

  int status = 0;
  std::vector<Event> bare_log;
  const auto bare_round = [&](const std::vector<Step>& steps) -> double {
    const auto t0 = Clock::now();
    auto tcp = net::Stream::connect("localhost", line.port(), std::chrono::seconds(15));
    if (!tcp) std::exit(1);
    Bare bare{std::move(*tcp), {}, nullptr, {}, {}};
    bare.src.s = &bare.stream;
    bare.reader = std::make_unique<remote::wire::Reader>(bare.src, remote::Limits{});
    if (!bare.stream.wrap_tls("localhost",
                              net::TlsTrust{options.extra_ca_file, options.tls_contexts}))
      std::exit(1);
    if (!bare.reader->next(1 << 20, std::chrono::seconds(30))) std::exit(1);
    if (!bare.stream.write_all("L1 LOGIN alice alicepw\r\n") || !bare.until("L1")) std::exit(1);
    for (const auto& st : steps) {
      if (!bare.step(st)) {
        std::fprintf(stderr, "the bare client failed at %s\n",
                     st.send.empty() ? "the last answers" : st.send.front().c_str());
        status = 1;
        break;
      }
    }
    // The reader ends at the server's BYE, so LOGOUT's answer is waited for but not judged.
    if (!bare.stream.write_all("L2 LOGOUT\r\n")) status = 1;
    bare.until("L2");
    const double s = seconds_since(t0);
    bare_log = std::move(bare.log);
    return s;
  };

  const auto backends = service::real_backends(service::RealOptions{options.extra_ca_file});
  int store_no = 0;
  const auto ours_round = [&]() -> double {
    return bench_imap::account_sync_round(
        backends, through, login, fs::path(dir) / fmt::format("store-{}.sqlite3", store_no++),
        status);
  };

  // TLS settings for each sign-in, or shared: one connect and greeting directly to Dovecot.
  remote::Options own = options;
  own.tls_contexts = nullptr;
  const auto sign_in = [&](const remote::Options& o) -> double {
    const auto t0 = Clock::now();
    auto r = remote::Remote::connect(dovecot.tls(), "alice", login, o);
    const double s = seconds_since(t0);
    if (!r) std::exit(1);
    remote::Remote::logout(std::move(*r));
    return s;
  };
  std::vector<double> own_tls, shared_tls;
  for (int i = 0; i < 5 * rounds; ++i) {
    own_tls.push_back(sign_in(own));
    shared_tls.push_back(sign_in(options));
  }

  const int delays[] = {0, 25, 50};
  std::map<int, std::vector<double>> ours, bare, alone, single, loads;
  for (int round = 0; round < rounds; ++round) {
    for (int d : delays) {
      line.set_delay(std::chrono::milliseconds(d));
      loads[d].push_back(load_average());
      // Each round in another order, so that no side always runs first.
      const auto run = [&](int which) {
        if (which == 0) ours[d].push_back(ours_round());
        if (which == 1) bare[d].push_back(bare_round(select_wait));
        if (which == 2) alone[d].push_back(bare_round(select_alone));
        if (which == 3) single[d].push_back(bare_round(one_write));
      };
      for (int i = 0; i < 4; ++i) run((round + i) % 4);
    }
  }
  std::printf(
      "first sync of 3000 messages in 6 folders (%zu commands) through a delay line, %d "
      "interleaved rounds, seconds min / median / max\n",
      commands.size(), rounds);
  const auto own_s = spread(own_tls);
  const auto shared_s = spread(shared_tls);
  std::printf(
      "sign-in, TLS settings built for it: %.1f / %.1f / %.1f ms; shared: %.1f / %.1f / %.1f "
      "ms\n",
      own_s.min * 1e3, own_s.median * 1e3, own_s.max * 1e3, shared_s.min * 1e3,
      shared_s.median * 1e3, shared_s.max * 1e3);
  for (int d : delays) {
    const auto o = spread(ours[d]);
    const auto b = spread(bare[d]);
    const auto a = spread(alone[d]);
    const auto w = spread(single[d]);
    const auto l = spread(loads[d]);
    std::printf("over %d ms round trip (load %.1f-%.1f):\n", 2 * d, l.min, l.max);
    std::printf("  bare client, a wait per SELECT: %.3f / %.3f / %.3f\n", b.min, b.median, b.max);
    std::printf("  the same, SELECT sent alone:    %.3f / %.3f / %.3f\n", a.min, a.median, a.max);
    std::printf("  one-write client:               %.3f / %.3f / %.3f\n", w.min, w.median, w.max);
    std::printf(
        "  account sync with store:        %.3f / %.3f / %.3f  %.2fx the bare client%s, %.2fx "
        "with SELECT alone, %.2fx the one-write client\n",
        o.min, o.median, o.max, o.median / b.median, d > 0 ? " (goal <= 1.3x)" : "",
        o.median / a.median, o.median / w.median);
    line.set_delay(std::chrono::milliseconds(d));
    std::vector<Event> log;
    traced_sync(log, nullptr);
    std::printf("  waits, ours: %s\n", waits_text(waits_of(log)).c_str());
    bare_round(select_wait);
    std::printf("  waits, bare: %s\n", waits_text(waits_of(bare_log)).c_str());
    bare_round(select_alone);
    std::printf("  waits, SELECT alone: %s\n", waits_text(waits_of(bare_log)).c_str());
    bare_round(one_write);
    std::printf("  waits, one-write: %s\n", waits_text(waits_of(bare_log)).c_str());
  }
  return status;
}
