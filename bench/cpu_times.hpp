// A console reporter that also keeps each benchmark's CPU time per iteration, for the ratio a
// benchmark prints at its end (CPU time is steadier than wall time on a shared machine).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class CpuTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  std::map<std::string, double> times_;
};

}  // namespace bench
