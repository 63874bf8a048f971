// Writing a message list: 5,000 summaries with realistic field sizes through our streaming
// writer, against nlohmann's dump() of the same data built as a tree (the baseline). Ours
// builds no tree, so it should be clearly faster. Run it and read the two times and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "orlix_mail/model.hpp"

namespace {

using orlix_mail::Summary;

// Every value follows from the index, so the two benchmarks, each calling this once before its
// timed loop, serialize identical data. For i = 8 the id is "a1kq2m8x9z:1:10008".
std::vector<Summary> make_list() {
  std::vector<Summary> list(5000);
  for (std::size_t i = 0; i < list.size(); ++i) {
    Summary& s = list[i];
    s.id = "a1kq2m8x9z:" + std::to_string(i % 7) + ":" + std::to_string(10000 + i);
    s.account = "a1kq2m8x9z";
    s.role = "inbox";
    s.folder = "INBOX";
    s.from = {"Ann Example-Person", "ann.example@mail.example.org"};
    s.to = {{"Me Myself", "me@example.com"}, {"", "team-list@lists.example.com"}};
    s.subject =
        "Re: Quarterly planning notes for the next release (draft " + std::to_string(i) + ")";
    // Mixes a long plain run with multi-byte UTF-8 and quotes, so both writers must escape the
    // quotes and handle non-ASCII text.
    s.preview = std::string(180, 'x') + " \xe2\x80\x94 caf\xc3\xa9 \"quoted\"";
    s.date = 1765000000000 + static_cast<std::int64_t>(i) * 60000;
    s.seen = i % 3 == 0;
    s.labels = {"work"};
    s.message_id = "<" + std::to_string(i) + ".abcdef@mail.example.org>";
  }
  return list;
}

nlohmann::json person_tree(const orlix_mail::Person& p) {
  // Each inner pair starts with a string, which makes nlohmann read the braces as an object rather
  // than an array of arrays.
  return nlohmann::json{{"name", p.name}, {"address", p.address}};
}

nlohmann::json summary_tree(const Summary& s) {
  // Made arrays explicitly: a default json value is null, and cc, which make_list leaves empty,
  // would stay null instead of becoming [].
  nlohmann::json to = nlohmann::json::array(), cc = nlohmann::json::array();
  for (const auto& p : s.to) to.push_back(person_tree(p));
  for (const auto& p : s.cc) cc.push_back(person_tree(p));
  return nlohmann::json{
      {"id", s.id},
      {"account", s.account},
      {"role", s.role ? nlohmann::json(*s.role) : nlohmann::json()},
      {"folder", s.folder},
      {"from", person_tree(s.from)},
      {"to", to},
      {"cc", cc},
      {"subject", s.subject},
      {"preview", s.preview},
      {"date", s.date},
      {"seen", s.seen},
      {"flagged", s.flagged},
      {"answered", s.answered},
      {"draft", s.draft},
      {"attachments", s.attachments},
      {"list", s.list},
      {"labels", s.labels},
      {"snoozedUntil", s.snoozed_until ? nlohmann::json(*s.snoozed_until) : nlohmann::json()},
      {"messageId", s.message_id ? nlohmann::json(*s.message_id) : nlohmann::json()}};
}

void BM_OurWriter(benchmark::State& state) {
  const auto list = make_list();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = orlix_mail::to_json(list);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Size of the last output; the list never changes between iterations, so one reading is enough.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OurWriter)->Unit(benchmark::kMillisecond);

void BM_NlohmannTreeDump(benchmark::State& state) {
  const auto list = make_list();
  for (auto _ : state) {
    // The tree is rebuilt inside the timed loop because its cost is part of the baseline, not only
    // the dump.
    nlohmann::json tree = nlohmann::json::array();
    for (const auto& s : list) tree.push_back(summary_tree(s));
    // Compact output with non-ASCII left as UTF-8; replace substitutes invalid UTF-8 where the
    // default handler would throw.
    std::string out = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannTreeDump)->Unit(benchmark::kMillisecond);

// Prints ours / baseline after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Time per iteration, in the run's own unit. A later run under the same name overwrites the
      // earlier one.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      unit_ = benchmark::GetTimeUnitString(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These keys must match the registered function names. A benchmark left out by a filter reads
    // as 0 here, and the check below then skips the line and the division. With ours 4 and
    // baseline 10 the ratio is 0.40 and the baseline 2.50x slower.
    const double ours = times_["BM_OurWriter"], base = times_["BM_NlohmannTreeDump"];
    if (ours > 0 && base > 0)
      std::printf(
          "ours %.2f %s, baseline (nlohmann tree + dump) %.2f %s, ratio ours/baseline: %.2f "
          "(baseline %.2fx slower)\n",
          ours, unit_, base, unit_, ours / base, base / ours);
  }

 private:
  std::map<std::string, double> times_;
  // One unit serves both times, which holds only while both benchmarks register the same unit.
  const char* unit_ = "";
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
