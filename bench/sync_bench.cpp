// The account sync into a fresh store: 6 folders (one per sync role) of 500 new messages each,
// through a server stand-in that answers at once, beside the same 3,000 put_message calls made
// alone under one hold of the store lock. The difference is what the sync itself costs: the
// listing, the folder rows, the known maps, the account check before each group of writes.
//
//   sync_bench            both, median of 7 runs each, per message and as a ratio
//   sync_bench sync|put   one run of one side (for timing the whole process from outside)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orlix_mail/store.hpp"
#include "sample_summary.hpp"
#include "service/sync.hpp"

namespace {

using namespace orlix_mail;
using namespace orlix_mail::service;
using Clock = std::chrono::steady_clock;

// The index into this array ties both sides together: entry i gives the role of folder_path(i), of
// the server's states()[i] and of the i-th row id in run_put, so its order and length must hold
// for all of them.
constexpr const char* kRoles[] = {"inbox", "sent", "drafts", "archive", "trash", "junk"};
constexpr std::uint32_t kPerFolder = 500;
constexpr std::size_t kMessages = std::size(kRoles) * kPerFolder;

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}
void check(const Status& s, const char* what) {
  if (!s) die(what, s.error());
}
// Takes the Result by value and moves its content out, so a value that can't be copied passes
// through. The dereference is reached only on success, because die never returns.
template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

std::string folder_path(std::size_t i) {
  return fmt::format("Folder{}", i);
}

// Answers from states built ahead, so its own cost is one copy of each answer.
class Answering final : public ImapSession {
 public:
  // Builds each folder with uids 1 to 500. The generator is drawn from in folder and uid order, so
  // the same seed gives the same messages in every process.
  explicit Answering(std::mt19937& random) {
    for (std::size_t f = 0; f < std::size(kRoles); ++f) {
      listing_.push_back({folder_path(f), folder_path(f), std::string(kRoles[f])});
      service::FolderState st;
      st.uidvalidity = 1;
      // One past the highest uid handed out: 501 for uids 1 to 500.
      st.uidnext = kPerFolder + 1;
      for (std::uint32_t uid = 1; uid <= kPerFolder; ++uid) {
        service::NewMessage m;
        m.uid = uid;
        m.size = 4000;
        m.summary = bench::sample_summary(random, "a1", 1'700'000'000'000 + uid);
        // Copied from the summary, so the flag list and the message itself never disagree about a
        // uid.
        RemoteFlags flags;
        flags.seen = m.summary.seen;
        flags.flagged = m.summary.flagged;
        flags.labels = m.summary.labels;
        st.flags.emplace_back(uid, flags);
        st.messages.push_back(std::move(m));
      }
      states_.push_back(std::move(st));
    }
  }
  const std::vector<service::FolderState>& states() const { return states_; }

  std::vector<std::string> capabilities() const override { return {"IMAP4rev1"}; }
  Result<std::vector<service::ListedFolder>> folders() override { return listing_; }
  // Finds the folder by name and leaves out the messages whose uid the caller already knows. The
  // flag list stays whole: with uids 1 to 3 known, 497 messages go out beside 500 flag entries.
  Result<service::FolderState> sync_folder(const std::string& path, const Known& known,
                                           std::uint32_t, const std::string&,
                                           const std::optional<std::string>&) override {
    for (std::size_t f = 0; f < listing_.size(); ++f) {
      if (listing_[f].name != path) continue;
      // The erase below must work on a copy, since the same server object answers every run. This
      // copy falls inside run_sync's timed span, while run_put reads the states by reference.
      service::FolderState st = states_[f];
      std::erase_if(st.messages,
                    [&](const service::NewMessage& m) { return known.contains(m.uid); });
      return st;
    }
    return fail("no such folder");
  }
  Result<std::string> fetch(const std::string&, std::uint32_t) override { return fail("unused"); }
  Checked store_checked(const std::string&, const Uids&, const Flags&,
                        const RemoteFlags&) override {
    return {};
  }
  Result<CopyUids, Failure> move_checked(const std::string&, const Uids&, const std::string&,
                                         bool) override {
    return CopyUids{};
  }
  Checked append(const std::string&, const std::string&, bool, bool) override { return {}; }
  Status delete_messages(const std::string&, const Uids&) override { return ok(); }
  Result<bool> idle(const std::string&, std::uint32_t, const std::atomic<bool>&) override {
    return false;
  }
  Status noop() override { return ok(); }
  Status create(const std::string&) override { return ok(); }
  void logout() override {}

 private:
  std::vector<service::ListedFolder> listing_;
  std::vector<service::FolderState> states_;
};

// A fresh store file with account "a1" in it, removed afterwards.
struct Fresh {
  // Every instance uses the same "run" directory under root, so only one may exist at a time for a
  // given root. Clearing it first means leftovers can't turn new messages into known ones.
  explicit Fresh(const std::filesystem::path& root) {
    dir = root / "run";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = check(store::Store::open((dir / "mail.sqlite3").string()), "open");
    // The id must match the "a1" that run_sync and run_put use for their folders and messages.
    check(opened.put_account("a1", AccountConfig{}), "put_account");
    store = std::make_shared<SharedStore>(std::move(opened));
  }
  ~Fresh() {
    // Members are destroyed only after this body ends, so without the reset this reference to the
    // store would outlive the removal of its directory.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::shared_ptr<SharedStore> store;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double run_sync(const std::filesystem::path& root, Answering& server) {
  Fresh f(root);
  AccountStore account(f.store, "a1");
  int notes = 0;
  Notifier notify = [&](const json::Value&) { ++notes; };
  // Started after the store is opened and the account written, so neither counts towards the sync.
  const auto start = Clock::now();
  check(sync_account(Backend{&server, nullptr}, account, notify, std::nullopt), "sync");
  const double ms = ms_since(start);
  // A sync that reports success must also have announced exactly six times, once per role; any
  // other count ends the program instead of yielding a time for different work.
  if (notes != static_cast<int>(std::size(kRoles)))
    die("sync", fmt::format("{} announcements", notes));
  return ms;
}

double run_put(const std::filesystem::path& root, const Answering& server) {
  Fresh f(root);
  std::vector<std::int64_t> folders;
  // The folder rows are written before the clock starts, so their cost shows up on the sync's side
  // alone.
  check(f.store->with([&](store::Store& s) -> Status {
    for (std::size_t i = 0; i < std::size(kRoles); ++i) {
      ORLIX_TRY_ASSIGN(auto id, s.put_folder("a1", folder_path(i), folder_path(i), kRoles[i]));
      folders.push_back(id);
    }
    return ok();
  }),
        "folders");
  const auto start = Clock::now();
  // All 3,000 writes run inside one with() call, and the time includes entering and leaving it.
  check(f.store->with([&](store::Store& s) -> Status {
    for (std::size_t i = 0; i < folders.size(); ++i)
      for (const auto& m : server.states()[i].messages)
        ORLIX_TRY(s.put_message(folders[i], m.uid, m.summary, static_cast<std::uint32_t>(m.size)));
    return ok();
  }),
        "put");
  return ms_since(start);
}

// Sorts its own copy, so the caller's order is kept. Seven values give index 3, the middle one; an
// even count gives the upper of the two middle values. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  if (mode != "both" && mode != "sync" && mode != "put") {
    std::fprintf(stderr, "usage: sync_bench [sync|put]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so
  // afterwards this string holds the real directory name.
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/sync-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;

  std::mt19937 random(42);
  // Built once and outside any timing, then shared by both sides, so each run stores identical
  // messages.
  Answering server(random);
  if (mode == "sync") {
    std::printf("sync: %.2f ms\n", run_sync(root, server));
  } else if (mode == "put") {
    std::printf("put_message alone: %.2f ms\n", run_put(root, server));
  } else {
    std::vector<double> ours, bare;
    for (int i = 0; i < 7; ++i) {  // alternated, so a drift of the machine hits both
      ours.push_back(run_sync(root, server));
      bare.push_back(run_put(root, server));
    }
    // Milliseconds to microseconds, then per message: a 30 ms median over 3,000 messages is 10 us.
    const double o = median(ours) * 1000.0 / kMessages;
    const double b = median(bare) * 1000.0 / kMessages;
    std::printf("%zu messages in %zu folders, median of 7 runs\n", kMessages, std::size(kRoles));
    std::printf("%-36s %12s\n", "", "us/message");
    std::printf("%-36s %12.2f\n", "account sync (ours)", o);
    std::printf("%-36s %12.2f\n", "put_message alone, one lock hold", b);
    // The difference of the two medians, not the median of the paired differences.
    std::printf("%-36s %12.2f\n", "the sync's own share", o - b);
    std::printf("%-36s %12.2fx\n", "ratio", o / b);
  }
  std::filesystem::remove_all(root);
  return 0;
}
