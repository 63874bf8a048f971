// A 25 MB message fetched through BridgeRemote::fetch and the real orlix-mail-host, with this
// program playing Thunderbird on the host's stdio and answering "raw"; beside it the same answer
// line copied through a socketpair and its Base64 decoded alone. A reader that reads byte by
// byte or grows its line buffer quadratically shows as a large ratio. Wall time: the host is
// another process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "orlix_base/base64.hpp"
#include "orlix_base/json.hpp"
#include "orlix_mail/bridge.hpp"
#include "relay/host_process.hpp"

namespace {

constexpr std::size_t kMessageBytes = 25u * 1000 * 1000;

const std::string& message() {
  static const std::string m = [] {
    std::string s = "Subject: big\r\n\r\n";
    while (s.size() < kMessageBytes)
      s += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
    // The loop overshoots: 16 bytes of header and 390,625 lines of 64 make 25,000,016, and the
    // last 16 are cut so that both benchmarks can check for exactly kMessageBytes.
    s.resize(kMessageBytes);
    return s;
  }();
  return m;
}

// `{"data":"..."}`, the result of "raw".
const std::string& raw_result() {
  // Base64 has no quote or backslash, so it goes between JSON quotes unescaped.
  static const std::string r = "{\"data\":\"" + orlix_base::base64::encode(message()) + "\"}";
  return r;
}

// The fetch blocks this thread until its answer is back, so a second thread answers the requests
// the host passes on.
void BM_FetchThroughHost(benchmark::State& state) {
  char templ[] = "/tmp/orlix-bench-XXXXXX";
  const std::string dir = ::mkdtemp(templ), path = dir + "/bridge.sock";
  ::setenv("ORLIX_MAIL_BRIDGE_SOCKET", path.c_str(), 1);
  orlix_test::Host host({"ORLIX_MAIL_BRIDGE_SOCKET=" + path});
  orlix_test::Client probe(path);  // waits until the host listens
  std::thread thunderbird([&] {
    while (auto m = host.receive(60000)) {
      auto v = orlix_base::json::parse(*m);
      if (!v || !v->find("id")) return;
      // Dumped back to JSON text, so a string id keeps its quotes in the answer and a number stays
      // bare.
      const std::string id = v->find("id")->dump();
      const bool raw = v->find("method")->as_string() == "raw";
      host.send("{\"id\":" + id + ",\"result\":" + (raw ? raw_result() : "{\"session\":1}") + "}");
    }
  });
  {
    // Scoped so that the remote is gone before the host's stdin is closed.
    auto remote = orlix_mail::bridge::BridgeRemote::connect("acc");
    if (!remote) {
      state.SkipWithError(remote.error().c_str());
    } else {
      for (auto _ : state) {
        auto got = remote->fetch("f", 1);
        if (!got || got->size() != kMessageBytes) state.SkipWithError("the fetch failed");
        benchmark::DoNotOptimize(got);
      }
    }
  }
  // Comes before the join, as the thread would otherwise sit in receive waiting for another
  // request.
  host.close_stdin();
  thunderbird.join();
  ::unsetenv("ORLIX_MAIL_BRIDGE_SOCKET");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketpairAndDecode(benchmark::State& state) {
  const std::string line = "{\"id\":1,\"result\":" + raw_result() + "}\n";
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) state.SkipWithError("no socketpair");
    // The line is over 33 MB, more than a socket buffer holds, so it is written by a thread of its
    // own while this one reads; closing sv[0] gives the read loop its end of file.
    std::thread writer([&] {
      orlix_test::write_all(sv[0], line);
      ::close(sv[0]);
    });
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    ::close(sv[1]);
    // In {"id":1,"result":{"data":"... the word data is at 19 and :" at 24, so the Base64 starts
    // at 26. It ends before the last quote, as only braces and a newline follow.
    const std::size_t at = got.find(":\"", got.find("data")) + 2;
    auto decoded =
        orlix_base::base64::decode(std::string_view(got).substr(at, got.rfind('"') - at));
    if (!decoded || decoded->size() != kMessageBytes) state.SkipWithError("the copy failed");
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_SocketpairAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Time per iteration in the benchmark's own unit, milliseconds for both; a repeated name keeps
    // its last time.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // UseRealTime adds /real_time to the names. A benchmark that was filtered out has no entry, so
    // [] yields 0 and no ratio is printed.
    const double ours = times_["BM_FetchThroughHost/real_time"],
                 base = times_["BM_SocketpairAndDecode/real_time"];
    if (ours > 0 && base > 0)
      std::printf(
          "fetch through the host %.1f ms, socketpair copy and decode %.1f ms, ratio %.2f\n", ours,
          base, ours / base);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
