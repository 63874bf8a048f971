// A console reporter that also keeps each benchmark's CPU time per iteration, for the ratio a
// benchmark prints at its end (CPU time is steadier than wall time on a shared machine).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// With --benchmark_repetitions a benchmark's time is the median of its repetitions, which
// --benchmark_report_aggregates_only leaves as the only run reported.
class CpuTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[name] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    for (const auto& [name, t] : medians_) times_[name] = t;
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  std::map<std::string, double> times_;

 private:
  std::map<std::string, double> medians_;
};

}  // namespace bench
