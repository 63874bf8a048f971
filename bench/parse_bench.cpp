// Parsing raw messages into summaries, beside GMime's bare parse of the same bytes in the same
// run. The bare parse is the floor: GMime alone, as a program holding the bytes in memory calls
// it. The engine's parse adds the header pre-scan (its own row too), and a summary adds the part
// sorting, the first body's decoding and the preview. A folder sync summarizes only header
// blocks (BODY[HEADER]): those rows sit beside GMime's bare parse of the same blocks, and the
// summary the long way, through a whole message, beside them. Fetched body parts are decoded
// straight from their bytes, beside the road through a message built around each. The "in
// turns" rows time a side beside the bare parse batch by batch, the steadier figure on a
// shared machine (goal: a summary at 0.9x the bare parse's speed or better).
//
// With ORLIX_BENCH_BUSY=1 it runs once idle and once more with half the cores kept busy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "busy_cores.hpp"
#include "cpu_times.hpp"
#include "message_corpus.hpp"
#include "orlix_mail/parse.hpp"
#include "parse/common.hpp"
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

// GMime's own parse of one input, the baseline: a message built and dropped.
void bare_parse(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  benchmark::DoNotOptimize(m);
  g_object_unref(parser);
  g_object_unref(stream);
  if (m) g_object_unref(m);
}

void BM_GMimeBareParse(benchmark::State& state) {
  orlix_mail::mime::init();
  for (auto _ : state)
    for (const auto& raw : corpus().messages()) bare_parse(raw);
  set_rates(state);
}
BENCHMARK(BM_GMimeBareParse)->Unit(benchmark::kMillisecond);

void BM_HeaderPrescan(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : corpus().messages()) {
      std::string fixed;
      benchmark::DoNotOptimize(orlix_mail::mime::prescanned(raw, fixed));
    }
  set_rates(state);
}
BENCHMARK(BM_HeaderPrescan)->Unit(benchmark::kMillisecond);

void BM_EngineParse(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : corpus().messages()) {
      auto m = orlix_mail::mime::parse(raw);
      benchmark::DoNotOptimize(m.get());
    }
  set_rates(state);
}
BENCHMARK(BM_EngineParse)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : corpus().messages()) {
      auto s = orlix_mail::parse::summary(raw, "a");
      benchmark::DoNotOptimize(s);
    }
  set_rates(state);
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

// The corpus's header blocks as a server hands them out: up to the empty line, with it.
const std::vector<std::string>& header_blocks() {
  static const std::vector<std::string> blocks = [] {
    std::vector<std::string> out;
    for (const auto& raw : corpus().messages()) {
      const auto at = raw.find("\r\n\r\n");
      out.push_back(at == std::string::npos ? raw : raw.substr(0, at + 4));
    }
    return out;
  }();
  return blocks;
}

void set_block_rate(benchmark::State& state) {
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(header_blocks().size() * state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_GMimeBareHeaderParse(benchmark::State& state) {
  orlix_mail::mime::init();
  for (auto _ : state)
    for (const auto& raw : header_blocks()) bare_parse(raw);
  set_block_rate(state);
}
BENCHMARK(BM_GMimeBareHeaderParse)->Unit(benchmark::kMillisecond);

void BM_HeaderSummary(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : header_blocks()) {
      auto s = orlix_mail::parse::summary(raw, "a");
      benchmark::DoNotOptimize(s);
    }
  set_block_rate(state);
}
BENCHMARK(BM_HeaderSummary)->Unit(benchmark::kMillisecond);

void BM_HeaderSummaryThroughMessage(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : header_blocks()) {
      auto s = orlix_mail::parse::detail::summary_through_message(raw, "a");
      benchmark::DoNotOptimize(s);
    }
  set_block_rate(state);
}
BENCHMARK(BM_HeaderSummaryThroughMessage)->Unit(benchmark::kMillisecond);

// The two sides timed in turns, a batch of inputs each, by this thread's CPU clock, the side
// that goes first changing from batch to batch: whatever else the machine runs then weighs on
// both alike, which the rows above, timed one after the other, cannot promise.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class Ours>
void in_turns(benchmark::State& state, const std::vector<std::string>& inputs, Ours ours) {
  constexpr std::size_t kBatch = 50;
  double bare = 0, mine = 0;
  bool bare_first = true;
  for (auto _ : state)
    for (std::size_t from = 0; from < inputs.size(); from += kBatch) {
      const std::size_t to = std::min(inputs.size(), from + kBatch);
      const auto side = [&](bool is_bare) {
        const double t0 = thread_seconds();
        for (std::size_t i = from; i < to; ++i)
          if (is_bare)
            bare_parse(inputs[i]);
          else
            ours(inputs[i]);
        (is_bare ? bare : mine) += thread_seconds() - t0;
      };
      side(bare_first);
      side(!bare_first);
      bare_first = !bare_first;
    }
  state.counters["ours/bare"] = bare > 0 ? mine / bare : 0;
}

void BM_SummaryInTurnsWithBareParse(benchmark::State& state) {
  orlix_mail::mime::init();
  in_turns(state, corpus().messages(), [](const std::string& raw) {
    auto s = orlix_mail::parse::summary(raw, "a");
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_SummaryInTurnsWithBareParse)->Unit(benchmark::kMillisecond);

void BM_EngineParseInTurnsWithBareParse(benchmark::State& state) {
  orlix_mail::mime::init();
  in_turns(state, corpus().messages(), [](const std::string& raw) {
    auto m = orlix_mail::mime::parse(raw);
    benchmark::DoNotOptimize(m.get());
  });
}
BENCHMARK(BM_EngineParseInTurnsWithBareParse)->Unit(benchmark::kMillisecond);

void BM_HeaderSummaryInTurnsWithBareParse(benchmark::State& state) {
  orlix_mail::mime::init();
  in_turns(state, header_blocks(), [](const std::string& raw) {
    auto s = orlix_mail::parse::summary(raw, "a");
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_HeaderSummaryInTurnsWithBareParse)->Unit(benchmark::kMillisecond);

// The corpus's text parts as a server hands them out: encoded bytes and the three texts.
struct FetchedPart {
  std::string bytes;
  std::string mime;
  std::string charset;
  std::string encoding;
};

const std::vector<FetchedPart>& fetched_parts() {
  static const std::vector<FetchedPart> parts = [] {
    std::vector<FetchedPart> out;
    for (const auto& raw : corpus().messages()) {
      const auto m = orlix_mail::mime::parse(raw);
      if (!m) continue;
      GMimeObject* top = g_mime_message_get_mime_part(m.get());
      GMimeObject* part =
          GMIME_IS_MULTIPART(top) ? g_mime_multipart_get_part(GMIME_MULTIPART(top), 0) : top;
      if (!part || !GMIME_IS_PART(part)) continue;
      GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
      GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
      if (!stream) continue;
      orlix_mail::mime::Ref<GMimeStream> copy(g_mime_stream_mem_new());
      g_mime_stream_reset(stream);
      g_mime_stream_write_to_stream(stream, copy.get());
      GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(copy.get()));
      const auto t = orlix_mail::mime::part_type(part);
      const char* enc =
          g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(part)));
      out.push_back({std::string(reinterpret_cast<const char*>(a->data), a->len),
                     t.type + "/" + t.subtype, t.charset, enc ? enc : "7bit"});
    }
    return out;
  }();
  return parts;
}

void BM_PartPreview(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& p : fetched_parts())
      benchmark::DoNotOptimize(
          orlix_mail::parse::preview_of_part(p.bytes, p.mime, p.charset, p.encoding));
  state.counters["parts"] = static_cast<double>(fetched_parts().size());
}
BENCHMARK(BM_PartPreview)->Unit(benchmark::kMillisecond);

void BM_PartPreviewThroughMessage(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& p : fetched_parts())
      benchmark::DoNotOptimize(orlix_mail::parse::detail::preview_of_part_message(
          p.bytes, p.mime, p.charset, p.encoding));
  state.counters["parts"] = static_cast<double>(fetched_parts().size());
}
BENCHMARK(BM_PartPreviewThroughMessage)->Unit(benchmark::kMillisecond);

class RatioReporter : public bench::CpuTimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (const auto c = r.counters.find("ours/bare"); c != r.counters.end())
        turns_[r.run_name.str()] = c->second;
    CpuTimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [&](const char* ours, const char* base) {
      const auto o = times_.find(ours);
      const auto b = times_.find(base);
      return o != times_.end() && b != times_.end() && b->second > 0 ? o->second / b->second : 0.0;
    };
    fmt::print("corpus: {} messages, {:.1f} MB\n", corpus().messages().size(),
               static_cast<double>(corpus().bytes()) / 1e6);
    if (const double r = ratio("BM_Summary", "BM_GMimeBareParse"); r > 0)
      fmt::print("summary / bare GMime parse = {:.2f} (its speed {:.2f}x)\n", r, 1 / r);
    for (const auto& [name, what] :
         {std::pair{"BM_SummaryInTurnsWithBareParse", "summary"},
          std::pair{"BM_EngineParseInTurnsWithBareParse", "engine parse"},
          std::pair{"BM_HeaderSummaryInTurnsWithBareParse", "header summary"}})
      if (const auto t = turns_.find(name); t != turns_.end() && t->second > 0)
        fmt::print("in turns: {} / bare GMime parse = {:.2f} (its speed {:.2f}x)\n", what,
                   t->second, 1 / t->second);
    if (const double r = ratio("BM_HeaderSummary", "BM_GMimeBareHeaderParse"); r > 0)
      fmt::print(
          "header summary / bare GMime parse of the header blocks = {:.2f} (its speed "
          "{:.2f}x); the long way through a message = {:.2f}\n",
          r, 1 / r, ratio("BM_HeaderSummaryThroughMessage", "BM_GMimeBareHeaderParse"));
    fmt::print(
        "engine parse / bare GMime parse = {:.2f}; header pre-scan / bare GMime parse = "
        "{:.2f}; summary / engine parse = {:.2f}\n",
        ratio("BM_EngineParse", "BM_GMimeBareParse"),
        ratio("BM_HeaderPrescan", "BM_GMimeBareParse"), ratio("BM_Summary", "BM_EngineParse"));
    fmt::print("part preview / through a message = {:.2f}\n",
               ratio("BM_PartPreview", "BM_PartPreviewThroughMessage"));
  }

 private:
  std::map<std::string, double> turns_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const int status = bench::idle_then_busy(argv); status >= 0) return status;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus();  // generated before any timing starts
  fetched_parts();
  header_blocks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
