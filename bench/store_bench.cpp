// The store's hot paths on a seeded file, each beside bare SQLite doing the least equivalent
// work in the same run, timed in turn (interleaved, medians): the newest-5,000 list against
// the list's own SELECT on the store's file (the same joins of folder, snooze and queued move,
// the same 20 columns, each read as its type and nothing built from it), and beside that
// against a SELECT of 17 columns of one table without joins; the folder counts of every
// account against one bare grouped COUNT/SUM over the store's own file (same messages, same
// indexes), and storing 500 new summaries in one transaction (as a sync writes them) against
// 500 bare inserts in one transaction; 500 puts that commit each against 500 bare inserts that
// commit each.
//
//   store_bench [folder]   (default: a fresh folder under $TMPDIR, removed afterwards)
//   store_bench --list folder
//     only the lists, once each, on the folder's files (seeded when missing), for counting
//     instructions: valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*list_ours*' (or '*list_joined*', '*list_bare*', '*list_json_ours*',
//     '*list_then_writer*', '*writer_alone*') (then callgrind_annotate --inclusive=yes)
//   store_bench --first-list folder [--cold]
//     the store opened on the folder's file (seeded when missing) in a fresh process, its first
//     list beside the same list warm, and beside the warm list plus the time as many first
//     writes to fresh pages take (the page faults a fresh process cannot avoid); --cold first
//     asks the kernel to drop the file's cached pages, and the bench says how many were still
//     cached
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orlix_mail/store.hpp"
#include "sample_summary.hpp"
#include "store/detail.hpp"
#include "store/sql.hpp"

namespace {

using namespace orlix_mail;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 5;
constexpr int kFoldersPerAccount = 30;
constexpr int kMessages = 30000;

void check(const Status& s, const char* what) {
  if (s) return;
  std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
  std::exit(1);
}
template <class T>
T check(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Pair {
  double ours = 0;
  double bare = 0;
};

// Median milliseconds of `runs` runs of each, taken in turn so that the machine's load falls
// on both alike; `before` runs untimed ahead of each run.
Pair interleaved(int runs, const std::function<void()>& ours, const std::function<void()>& bare,
                 const std::function<void()>& before = {}) {
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    a.push_back(ms_of(ours));
    if (before) before();
    b.push_back(ms_of(bare));
  }
  return {median(a), median(b)};
}

// The medians of `runs` runs of each piece of work, taken in turn.
std::vector<double> interleaved_all(int runs, const std::vector<std::function<void()>>& work) {
  std::vector<std::vector<double>> times(work.size());
  for (int i = 0; i < runs; ++i)
    for (std::size_t w = 0; w < work.size(); ++w) times[w].push_back(ms_of(work[w]));
  std::vector<double> out;
  for (auto& t : times) out.push_back(median(t));
  return out;
}

using bench::sample_summary;

struct Seeded {
  int moves = 0;
  std::vector<std::string> accounts;
  std::vector<std::vector<std::pair<std::int64_t, std::string>>> folders;  // per account
};

Seeded seed(store::Store& st, std::mt19937& random) {
  Seeded s;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string id = fmt::format("a{}", a);
    s.accounts.push_back(id);
    s.folders.emplace_back();
    for (int f = 0; f < kFoldersPerAccount; ++f) {
      const std::string path = f == 0 ? "INBOX" : fmt::format("Folder {:02}", f);
      const auto role = f == 0 ? std::optional<std::string>("inbox") : std::nullopt;
      s.folders.back().emplace_back(check(st.put_folder(id, path, path, role), "put_folder"), path);
    }
  }
  for (int n = 0; n < kMessages; ++n) {
    const int a = static_cast<int>(random() % kAccounts);
    const auto& [folder, path] = s.folders[a][random() % kFoldersPerAccount];
    const auto uid = static_cast<std::uint32_t>(n + 1);
    check(
        st.put_message(folder, uid,
                       sample_summary(random, s.accounts[a], 1'600'000'000'000 + n * 60'000), 2000),
        "put_message");
    if (random() % 100 == 0) {
      const auto& dest = s.folders[a][random() % kFoldersPerAccount].second;
      check(st.queue_move(s.accounts[a], folder, uid, path, dest), "queue_move");
      ++s.moves;
    }
  }
  return s;
}

constexpr std::string_view kBareInsert =
    "INSERT INTO message VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, 0, 0, ?13, "
    "?14, 2000, NULL)";

// One row of the bare table through kBareInsert.
void insert_bare(sql::Stmt& ins, std::int64_t folder, std::int64_t uid, const Summary& s) {
  check(ins.reset(), "reset");
  check(ins.bind(1, folder), "bind");
  check(ins.bind(2, uid), "bind");
  check(ins.bind(3, s.account), "bind");
  check(ins.bind(4, s.message_id), "bind");
  check(ins.bind(5, to_json(s.from)), "bind");
  check(ins.bind(6, to_json(s.to)), "bind");
  check(ins.bind(7, to_json(s.cc)), "bind");
  check(ins.bind(8, s.subject), "bind");
  check(ins.bind(9, s.preview), "bind");
  check(ins.bind(10, s.date), "bind");
  check(ins.bind(11, std::int64_t{s.seen}), "bind");
  check(ins.bind(12, std::int64_t{s.flagged}), "bind");
  check(ins.bind(13, std::int64_t{s.attachments}), "bind");
  check(ins.bind(14, "[]"), "bind");
  check(ins.run(), "insert");
}

// The same message columns in a bare table with an index on the date alone.
void seed_bare(sql::Db& bare, std::mt19937& random) {
  check(bare.exec("CREATE TABLE message (folder INTEGER, uid INTEGER, account TEXT, message_id "
                  "TEXT, from_json TEXT, to_json TEXT, cc_json TEXT, subject TEXT, preview TEXT, "
                  "date INTEGER, seen INTEGER, flagged INTEGER, answered INTEGER, draft INTEGER, "
                  "list INTEGER, attachments INTEGER, labels TEXT, size INTEGER, raw BLOB, "
                  "PRIMARY KEY(folder, uid)); CREATE INDEX by_date ON message(date);"),
        "bare schema");
  check(bare.exec("BEGIN"), "begin");
  auto ins = check(bare.prepare(kBareInsert), "prepare");
  for (int n = 0; n < kMessages; ++n) {
    const auto s = sample_summary(random, fmt::format("a{}", random() % kAccounts), n * 60'000);
    insert_bare(ins, static_cast<std::int64_t>(random() % 150), n, s);
  }
  check(bare.exec("COMMIT"), "commit");
}

// The newest 5,000 of every account through the store, and the same rows and columns read bare.
[[gnu::noinline]] std::size_t list_ours(store::Store& st) {
  return check(st.list(Scope{}, 5000), "list").size();
}

// The same list as the page's JSON, written from the rows; and as the command wrote it before,
// summaries first, then the writer.
[[gnu::noinline]] std::size_t list_json_ours(store::Store& st) {
  return check(st.list_json(Scope{}, 5000), "list_json").size();
}

[[gnu::noinline]] std::size_t list_then_writer(store::Store& st) {
  return to_json(check(st.list(Scope{}, 5000), "list")).size();
}

// Our writer alone on summaries already read: json_writer_bench's measure.
[[gnu::noinline]] std::size_t writer_alone(const std::vector<Summary>& rows) {
  return to_json(rows).size();
}

// The list's own statement on the store's file: the same joins, the same 20 columns, every
// column read as the type it holds, nothing built from them.
[[gnu::noinline]] void list_joined(sql::Db& side) {
  const auto query = store::detail::list_query(Scope{});
  sqlite3_stmt* q = nullptr;
  if (!query ||
      sqlite3_prepare_v2(side.handle(), query->text.c_str(), -1, &q, nullptr) != SQLITE_OK)
    std::exit(1);
  sqlite3_bind_int64(q, 1, 5000);
  std::size_t bytes = 0;
  std::int64_t sum = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int c = 0; c < 20; ++c) {
      switch (sqlite3_column_type(q, c)) {
        case SQLITE_INTEGER:
          sum += sqlite3_column_int64(q, c);
          break;
        case SQLITE_TEXT:
          bytes += sqlite3_column_text(q, c) != nullptr
                       ? static_cast<std::size_t>(sqlite3_column_bytes(q, c))
                       : 0;
          break;
        default:
          break;
      }
    }
  }
  sqlite3_finalize(q);
  if (bytes == 0 || sum == 0) std::exit(1);
}

[[gnu::noinline]] void list_bare(sql::Db& bare) {
  sqlite3_stmt* q = nullptr;
  const char* text =
      "SELECT folder, uid, account, message_id, from_json, to_json, cc_json, subject, "
      "preview, date, seen, flagged, answered, draft, list, attachments, labels FROM message "
      "ORDER BY date DESC LIMIT 5000";
  if (sqlite3_prepare_v2(bare.handle(), text, -1, &q, nullptr) != SQLITE_OK) std::exit(1);
  std::size_t bytes = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int c = 0; c < 17; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(q, c));
  }
  sqlite3_finalize(q);
  if (bytes == 0) std::exit(1);
}

void row(const char* what, double ours, double bare) {
  std::printf("%-34s %10.2f ms %10.2f ms %8.1fx\n", what, ours, bare, ours / bare);
}

}  // namespace

sql::Db open_bare(const std::filesystem::path& file) {
  auto bare = check(sql::Db::open(file.string(),
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX),
                    "open bare");
  check(bare.exec("PRAGMA journal_mode = WAL"), "wal");
  // The store's own durability: commits are not synced to the disk one by one.
  check(bare.exec("PRAGMA synchronous = NORMAL"), "synchronous");
  return bare;
}

// The two lists once each, after one untimed run each (the statement cache and the pages
// warm), on the folder's files; seeded first when either is missing.
int list_once(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const bool seeded = std::filesystem::exists(dir / "mail.sqlite3") &&
                      std::filesystem::exists(dir / "bare.sqlite3");
  if (!seeded) {
    std::filesystem::remove(dir / "mail.sqlite3");
    std::filesystem::remove(dir / "bare.sqlite3");
  }
  std::mt19937 random(42);
  auto st = check(store::Store::open((dir / "mail.sqlite3").string()), "open");
  auto bare = open_bare(dir / "bare.sqlite3");
  if (!seeded) {
    seed(st, random);
    seed_bare(bare, random);
  }
  auto side = open_bare(dir / "mail.sqlite3");
  list_ours(st);
  list_joined(side);
  list_bare(bare);
  const double ours = ms_of([&] { list_ours(st); });
  const double joined_ms = ms_of([&] { list_joined(side); });
  const double bare_ms = ms_of([&] { list_bare(bare); });
  row("list, newest 5,000 (one run)", ours, joined_ms);
  row("  against one table, 17 columns", ours, bare_ms);
  const auto rows = check(st.list(Scope{}, 5000), "list");
  list_json_ours(st);
  list_then_writer(st);
  writer_alone(rows);
  const double json_ms = ms_of([&] { list_json_ours(st); });
  const double then_ms = ms_of([&] { list_then_writer(st); });
  const double writer_ms = ms_of([&] { writer_alone(rows); });
  row("list as JSON (one run)", json_ms, joined_ms + writer_ms);
  row("  summaries, then the writer", then_ms, joined_ms + writer_ms);
  return 0;
}

long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Pages of the file that sit in the OS page cache, and how many it has.
std::pair<std::size_t, std::size_t> cached_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  struct stat info {};
  std::pair<std::size_t, std::size_t> out{0, 0};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        out.second = in.size();
        for (const auto c : in) out.first += c & 1;
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return out;
}

// The time to write one byte to each of `pages` fresh anonymous pages: one fault each.
double fresh_pages_ms(std::size_t pages) {
  if (pages == 0) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* room =
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return 0;
  auto* bytes = static_cast<volatile char*>(room);
  const double ms = ms_of([&] {
    for (std::size_t i = 0; i < pages; ++i) bytes[i * page] = 1;
  });
  ::munmap(room, pages * page);
  return ms;
}

// Asks the kernel to forget the file's clean cached pages (needs no privilege; pages another
// process holds mapped stay).
void drop_cached(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// In a process of its own: the store opened on the folder's file and its first list, beside the
// same list once warm (median of 9) in that process. The file is seeded first when missing,
// then the program starts again so that nothing of the seeding stays in the process.
int first_list(char** argv, const std::filesystem::path& dir, bool cold) {
  const auto file = dir / "mail.sqlite3";
  if (!std::filesystem::exists(file)) {
    std::filesystem::create_directories(dir);
    {
      std::mt19937 random(42);
      auto st = check(store::Store::open(file.string()), "open");
      seed(st, random);
    }
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  if (cold) {
    for (const char* suffix : {"", "-wal", "-shm"}) drop_cached(file.string() + suffix);
  }
  const auto [cached, pages] = cached_pages(file);
  std::printf("page cache before opening: %zu of %zu pages of the file (%s)\n", cached, pages,
              cold ? "asked to drop them" : "as found");
  std::optional<store::Store> st;
  const double open_ms =
      ms_of([&] { st.emplace(check(store::Store::open(file.string()), "open")); });
  std::size_t listed = 0;
  const long faults_before = minor_faults();
  const double first_ms = ms_of([&] { listed = list_ours(*st); });
  const long first_faults = minor_faults() - faults_before;
  std::vector<double> warm;
  for (int i = 0; i < 9; ++i) warm.push_back(ms_of([&] { list_ours(*st); }));
  const double warm_ms = median(warm);
  const long warm_before = minor_faults();
  list_ours(*st);
  const long warm_faults = minor_faults() - warm_before;
  if (listed != 5000) {
    std::fprintf(stderr, "the list answered %zu rows\n", listed);
    return 1;
  }
  std::printf("%-34s %10.2f ms\n", "open", open_ms);
  std::printf("%-34s %13s %13s %9s\n", "", "first", "warm", "ratio");
  row("list, newest 5,000", first_ms, warm_ms);
  // A fresh process writes fresh memory: each page first written is a fault.
  std::printf("%-34s %10ld    %10ld\n", "page faults of one list", first_faults, warm_faults);
  // The floor of the first list: the warm list plus what as many first writes to fresh pages
  // cost here, each page on its own as the allocator's answer room is written.
  const double faults_ms = fresh_pages_ms(static_cast<std::size_t>(first_faults));
  std::printf("%-34s %10.2f ms\n", "as many fresh pages written", faults_ms);
  row("first list against warm + those", first_ms, warm_ms + faults_ms);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--list") return list_once(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "--first-list")
    return first_list(argv, argv[2], argc == 4 && std::string_view(argv[3]) == "--cold");
  std::filesystem::path dir;
  bool remove = false;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/store-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
    remove = true;
  }
  std::filesystem::remove(dir / "mail.sqlite3");
  std::filesystem::remove(dir / "bare.sqlite3");

  std::mt19937 random(42);
  auto st = check(store::Store::open((dir / "mail.sqlite3").string()), "open");
  const auto seed_start = Clock::now();
  const auto seeded = seed(st, random);
  std::printf("seeded %d messages in %d folders of %d accounts, %d moves queued, in %.0f ms\n",
              kMessages, kAccounts * kFoldersPerAccount, kAccounts, seeded.moves,
              std::chrono::duration<double, std::milli>(Clock::now() - seed_start).count());

  auto bare = open_bare(dir / "bare.sqlite3");
  seed_bare(bare, random);
  // The counts' baseline reads the store's own file: the same messages and indexes.
  auto side = open_bare(dir / "mail.sqlite3");

  std::printf("%-34s %13s %13s %9s\n", "", "store", "bare SQLite", "ratio");

  std::size_t listed = 0;
  const auto list = interleaved_all(
      15, {[&] { listed = list_ours(st); }, [&] { list_joined(side); }, [&] { list_bare(bare); }});
  if (listed != 5000) {
    std::fprintf(stderr, "the list answered %zu rows\n", listed);
    return 1;
  }
  // Goal: within 2x the SELECT with the same joins and columns.
  row("list, newest 5,000", list[0], list[1]);
  row("  against one table, 17 columns", list[0], list[2]);

  // The page's list: written from the rows, against the same SELECT plus our writer on the same
  // rows already read; the command's former way (summaries, then the writer) beside.
  const auto rows = check(st.list(Scope{}, 5000), "list");
  if (check(st.list_json(Scope{}, 5000), "list_json") != to_json(rows)) {
    std::fprintf(stderr, "the list's JSON differs from its summaries written\n");
    return 1;
  }
  const auto page =
      interleaved_all(15, {[&] { list_json_ours(st); },
                           [&] {
                             list_joined(side);
                             writer_alone(rows);
                           },
                           [&] { list_then_writer(st); }, [&] { list_joined(side); }});
  row("list as JSON, newest 5,000", page[0], page[1]);
  row("  summaries, then the writer", page[2], page[1]);
  row("  as JSON against the SELECT alone", page[0], page[3]);

  const auto counts = interleaved(
      15,
      [&] {
        for (const auto& a : seeded.accounts) check(st.folder_counts(a), "folder_counts");
      },
      [&] {
        auto q = check(side.prepare("SELECT account, folder, COUNT(*), SUM(1 - seen) FROM message "
                                    "GROUP BY account, folder"),
                       "prepare");
        while (check(q.step(), "step")) {
        }
      });
  row("folder_counts, all 5 accounts", counts.ours, counts.bare);

  std::uint32_t next_uid = kMessages + 1;
  const auto folder = seeded.folders[0][0].first;
  std::vector<Summary> batch;
  const auto new_batch = [&] {
    batch.clear();
    for (int i = 0; i < 500; ++i)
      batch.push_back(sample_summary(random, "a0", 1'700'000'000'000 + i));
  };
  std::int64_t bare_uid = kMessages + 1;
  const auto bare_puts = [&] {
    check(bare.exec("BEGIN"), "begin");
    auto ins = check(bare.prepare(kBareInsert), "prepare");
    for (const auto& s : batch) insert_bare(ins, 0, bare_uid++, s);
    check(bare.exec("COMMIT"), "commit");
  };
  const auto put = interleaved(
      9,
      [&] {
        check(st.transaction([&](store::Store& s) -> Status {
          for (const auto& m : batch) ORLIX_TRY(s.put_message(folder, next_uid++, m, 2000));
          return ok();
        }),
              "transaction");
      },
      bare_puts, new_batch);
  row("put_message x500 (one transaction)", put.ours, put.bare);
  // Each bare insert its own transaction too, as each put commits.
  const auto bare_puts_each = [&] {
    auto ins = check(bare.prepare(kBareInsert), "prepare");
    for (const auto& s : batch) insert_bare(ins, 0, bare_uid++, s);
  };
  const auto put_each = interleaved(
      5,
      [&] {
        for (const auto& s : batch) check(st.put_message(folder, next_uid++, s, 2000), "put");
      },
      bare_puts_each, new_batch);
  row("put_message x500 (commit each)", put_each.ours, put_each.bare);

  if (remove) std::filesystem::remove_all(dir);
  return 0;
}
