// Parsing raw messages into summaries, beside GMime's bare parse of the same bytes in the same
// run. The bare parse is the floor: a summary adds the part sorting, the first body's decoding
// and the preview, so the ratio of the two times should stay near 1.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "cpu_times.hpp"
#include "message_corpus.hpp"
#include "orlix_mail/parse.hpp"
#include "parse/mime.hpp"

namespace {

const bench::Corpus& corpus() {
  static const bench::Corpus c(3000);
  return c;
}

void set_rates(benchmark::State& state) {
  const auto& c = corpus();
  state.counters["msgs/s"] = benchmark::Counter(
      static_cast<double>(c.messages().size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(c.bytes() * state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_GMimeBareParse(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : corpus().messages()) {
      auto m = orlix_mail::mime::parse(raw);
      benchmark::DoNotOptimize(m.get());
    }
  set_rates(state);
}
BENCHMARK(BM_GMimeBareParse)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : corpus().messages()) {
      auto s = orlix_mail::parse::summary(raw, "a");
      benchmark::DoNotOptimize(s);
    }
  set_rates(state);
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

class RatioReporter : public bench::CpuTimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = times_.find("BM_GMimeBareParse");
    const auto ours = times_.find("BM_Summary");
    if (floor != times_.end() && ours != times_.end() && floor->second > 0)
      fmt::print("corpus: {} messages, {:.1f} MB; summary / bare GMime parse = {:.2f}\n",
                 corpus().messages().size(), static_cast<double>(corpus().bytes()) / 1e6,
                 ours->second / floor->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus();  // generated before any timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
