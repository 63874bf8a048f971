// The agenda of the mail state: 1,000 weekly series that began twenty years ago, expanded into
// the 15-day window, beside the bare cost of as many localtime_r calls as the window has
// occurrences plus one per series (the candidate that ends each walk). A series without COUNT
// starts its walk near the window, so the ratio stays small however old the series are; a walk
// from DTSTART would cost about a thousand conversions per series instead.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cpu_times.hpp"
#include "orlix_mail/calendar.hpp"

namespace {

namespace cal = orlix_mail::calendar;

constexpr std::int64_t kFrom = 1772409600000;  // 2026-03-02 00:00 UTC
constexpr std::int64_t kTo = kFrom + 1296000000;
constexpr int kSeries = 1000;

const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard "
    "Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH="
    "10\r\n"
    "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:"
    "+0200\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// Zoned (as Outlook writes them) when `zoned`, else floating local times.
std::vector<std::string> series_texts(bool zoned) {
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR"};
  std::vector<std::string> out;
  for (int i = 0; i < kSeries; ++i) {
    std::string start = fmt::format("200603{:02}T{:02}{:02}00", 6 + i % 5, 8 + i % 9, (i * 7) % 60);
    out.push_back(
        fmt::format("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n{}BEGIN:VEVENT\r\nUID:series-{}"
                    "\r\nSUMMARY:Weekly {}\r\n"
                    "DTSTART{}:{}\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY;BYDAY={}\r\nORGANIZER:"
                    "mailto:o@example.com\r\n"
                    "END:VEVENT\r\nEND:VCALENDAR\r\n",
                    zoned ? kBerlin : "", i, i, zoned ? ";TZID=W. Europe Standard Time" : "", start,
                    kDays[i % 5]));
  }
  return out;
}

std::vector<cal::Invite> invites_of(const std::vector<std::string>& texts) {
  std::vector<cal::Invite> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back(cal::Invite{"a", "a:1:" + std::to_string(i), texts[i], 0});
  return out;
}

std::size_t occurrences_in_window() {
  static const std::size_t n = [] {
    auto texts = series_texts(true);
    return cal::agenda(invites_of(texts), kFrom, kTo).size();
  }();
  return n;
}

void BM_LocaltimeR(benchmark::State& state) {
  const std::size_t n = occurrences_in_window() + kSeries;
  for (auto _ : state) {
    std::time_t t = static_cast<std::time_t>(kFrom / 1000);
    for (std::size_t i = 0; i < n; ++i) {
      std::tm tm{};
      localtime_r(&t, &tm);
      benchmark::DoNotOptimize(tm.tm_gmtoff);
      t += 3600;
    }
  }
}
BENCHMARK(BM_LocaltimeR)->Unit(benchmark::kMicrosecond);

// The whole agenda step: read every text, merge, expand, sort.
void BM_AgendaZoned(benchmark::State& state) {
  const auto texts = series_texts(true);
  const auto invites = invites_of(texts);
  for (auto _ : state) benchmark::DoNotOptimize(cal::agenda(invites, kFrom, kTo));
}
BENCHMARK(BM_AgendaZoned)->Unit(benchmark::kMicrosecond);

// Expansion alone, on floating series that convert through the system zone.
void BM_ExpandFloating(benchmark::State& state) {
  std::vector<cal::Event> evs;
  for (const auto& t : series_texts(false)) evs.push_back(cal::events(t).events.at(0));
  for (auto _ : state)
    for (const auto& e : evs) benchmark::DoNotOptimize(e.between(kFrom, kTo));
}
BENCHMARK(BM_ExpandFloating)->Unit(benchmark::kMicrosecond);

// One large invitation: 10,000 daily series with COUNT in one text (about 1.1 MB), begun
// years before the window, so each is walked from its DTSTART; and as many again that begin
// after the window. Bounded per text, this is what a hostile message costs every state request.
std::string large_invitation() {
  std::string out = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n";
  for (int i = 0; i < 10000; ++i) {
    const int year = i % 2 == 0 ? 2016 : 2027;
    out += fmt::format(
        "BEGIN:VEVENT\r\nUID:s{}@example.com\r\nSUMMARY:Series {}\r\nDTSTART:{}{:02}{:02}"
        "T090000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5000\r\nEND:VEVENT\r\n",
        i, i, year, 1 + i % 12, 1 + i % 28);
  }
  return out + "END:VCALENDAR\r\n";
}

void BM_AgendaOneLargeInvitation(benchmark::State& state) {
  const std::string text = large_invitation();
  const std::vector<cal::Invite> invites{cal::Invite{"a", "a:1:1", text, 0}};
  for (auto _ : state) benchmark::DoNotOptimize(cal::agenda(invites, kFrom, kTo));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_AgendaOneLargeInvitation)->Unit(benchmark::kMillisecond);

// Reading the same text alone, without any expansion.
void BM_ReadLargeInvitation(benchmark::State& state) {
  const std::string text = large_invitation();
  for (auto _ : state) benchmark::DoNotOptimize(cal::events(text));
}
BENCHMARK(BM_ReadLargeInvitation)->Unit(benchmark::kMillisecond);

// A 20 MB calendar: 40,000 events, 4,000 of them weekly series, read once. Beside the time, the
// growth of the peak resident memory the read costs, measured in a child process that reads it
// once (so earlier rows do not hide it), in MB and as a multiple of the text's size.
std::string huge_calendar() {
  std::string out = "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\n";
  for (int i = 0; i < 40000; ++i) {
    out += fmt::format(
        "BEGIN:VEVENT\r\nUID:h{}@example.com\r\nSUMMARY:Meeting {} about the quarterly "
        "figures and the plans for the coming months\r\nLOCATION:Room {}\r\nDTSTART:2026{:02}"
        "{:02}T090000Z\r\nDTEND:2026{:02}{:02}T100000Z\r\n{}DESCRIPTION:{}\r\n"
        "ORGANIZER;CN=Ann Example:mailto:ann@example.org\r\nATTENDEE;CN=Bob Example;PARTSTAT="
        "ACCEPTED:mailto:bob@example.org\r\nEND:VEVENT\r\n",
        i, i, i % 100, 1 + i % 12, 1 + i % 28, 1 + i % 12, 1 + i % 28,
        i % 10 == 0 ? "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n" : "",
        std::string(300, static_cast<char>('a' + i % 26)));
  }
  return out + "END:VCALENDAR\r\n";
}

// The growth of the peak resident set of a child that runs `f` once, in KB.
template <class F>
long peak_growth_kb(F&& f) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    f();
    getrusage(RUSAGE_SELF, &after);
    const long grew = after.ru_maxrss - before.ru_maxrss;
    if (write(fds[1], &grew, sizeof grew) != sizeof grew) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long grew = -1;
  if (read(fds[0], &grew, sizeof grew) != sizeof grew) grew = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grew;
}

void BM_ReadHugeCalendar(benchmark::State& state) {
  const std::string text = huge_calendar();
  for (auto _ : state) benchmark::DoNotOptimize(cal::events(text));
  const long kb = peak_growth_kb([&] { benchmark::DoNotOptimize(cal::events(text)); });
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(kb) / 1e3;
  state.counters["peak_x_text"] = static_cast<double>(kb) * 1e3 / static_cast<double>(text.size());
}
BENCHMARK(BM_ReadHugeCalendar)->Unit(benchmark::kMillisecond);

class RatioReporter : public bench::CpuTimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Bounded, the agenda of the large text costs little more than reading it.
    const auto read = times_.find("BM_ReadLargeInvitation");
    const auto large = times_.find("BM_AgendaOneLargeInvitation");
    if (read != times_.end() && large != times_.end() && read->second > 0)
      fmt::print("BM_AgendaOneLargeInvitation / BM_ReadLargeInvitation = {:.2f}\n",
                 large->second / read->second);
    const auto floor = times_.find("BM_LocaltimeR");
    if (floor == times_.end() || floor->second <= 0) return;
    fmt::print("{} series, {} occurrences in the window, baseline {} localtime_r calls\n", kSeries,
               occurrences_in_window(), occurrences_in_window() + kSeries);
    for (const char* name : {"BM_AgendaZoned", "BM_ExpandFloating"})
      if (auto it = times_.find(name); it != times_.end())
        fmt::print("{} / localtime_r baseline = {:.2f}\n", name, it->second / floor->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  occurrences_in_window();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
