// The program's start against a bare window, each in a process of its own with a fresh home
// folder: a GtkWindow of the program's size holding a WebKitWebView (ephemeral context, like the
// program's) that loads a small page from a custom scheme registered with
// webkit_web_context_register_uri_scheme.
// The bare window runs twice: with WebKit's default composited layers, and like for like with
// the program, which turns them off (WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER).
// Figures, each the median of interleaved runs, against both bare windows:
// - start to the page's load-finished (from just before the fork); goal within 1.1x;
// - start to the view's first draw after the load was committed (first paint, near enough);
//   goal within 1.1x;
// - start to the page's navigation start: the program's own share, before the page is asked for;
// - the page's own domInteractive after navigation start (where the parser was held);
// - resident memory of the program and every WebKit process under it, 3 s after load-finished;
//   goal within +40 MB of the bare window without composited layers; then the same per process
//   (the program, the web process, the network process, any other such as a sandbox helper),
//   resident (RSS), proportional (PSS: shared pages split among their users) and anonymous,
//   from /proc/<pid>/smaps_rollup.
// Run: xvfb-run -a -s "-screen 0 1280x800x24" env GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0
//      startup_bench [runs]
// With ORLIX_BENCH_BUSY=1 the whole run idle, then again with half the cores kept busy.
// With STARTUP_BENCH_RESOURCES=1 each child also writes to stderr, at load-finished, every
// file's Resource Timing, the page's marks and paints and its navigation moments.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.hpp"
#include "lib/context.hpp"
#include "lib/startup.hpp"

namespace {

constexpr int kReportFd = 3;  // where a child writes its moments

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
}

void report(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(kReportFd, text.data(), text.size());
}

// ---- The child side: both programs report the same moments of their one view ----------------

struct Watch {
  bool committed = false;
  bool painted = false;
};

void on_timing(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* v =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (!v) return;
  char* text = jsc_value_to_string(v);
  report(std::string("dom ") + text);
  g_free(text);
  g_object_unref(v);
}

// With STARTUP_BENCH_SHOT=FILE.png a child saves its window 3 s after load-finished, to
// compare how the page looks under different settings.
void on_shot(GObject* source, GAsyncResult* result, gpointer) {
  cairo_surface_t* shot =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (!shot) return;
  cairo_surface_write_to_png(shot, std::getenv("STARTUP_BENCH_SHOT"));
  cairo_surface_destroy(shot);
}

gboolean save_shot(gpointer data) {
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(data), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_shot, nullptr);
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) watch->committed = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  report(fmt::format("loaded {}", now_ns()));
  if (std::getenv("STARTUP_BENCH_SHOT")) g_timeout_add(3000, save_shot, view);
  constexpr char kTiming[] = R"js(
    const t = performance.timing;
    `${t.domInteractive - t.navigationStart} ${t.domContentLoadedEventEnd - t.navigationStart} ${t.navigationStart}`;
  )js";
  webkit_web_view_evaluate_javascript(view, kTiming, -1, nullptr, nullptr, nullptr, on_timing,
                                      nullptr);
  if (!std::getenv("STARTUP_BENCH_RESOURCES")) return;
  // Where the parser waited: each file's fetch (Resource Timing), the page's own marks and
  // the navigation's moments, in ms after navigation start.
  constexpr char kResources[] = R"js(
    const n = performance.getEntriesByType("navigation")[0] || {};
    const f = (x) => (x === undefined ? "-" : x.toFixed(1));
    [`navigation responseEnd ${f(n.responseEnd)} domInteractive ${f(n.domInteractive)} ` +
       `domContentLoaded ${f(n.domContentLoadedEventEnd)} load ${f(n.loadEventEnd)}`,
     ...performance.getEntriesByType("resource").map((e) =>
       `resource ${e.name.replace(/^.*\/\/[^/]*/, "")} start ${f(e.startTime)} ` +
       `response ${f(e.responseStart)}..${f(e.responseEnd)} bytes ${e.transferSize ?? "-"}`),
     ...performance.getEntriesByType("mark").map((e) => `mark ${e.name} ${f(e.startTime)}`),
     ...performance.getEntriesByType("paint").map((e) => `paint ${e.name} ${f(e.startTime)}`)].join("\n");
  )js";
  webkit_web_view_evaluate_javascript(
      view, kResources, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!v) return;
        char* text = jsc_value_to_string(v);
        std::fprintf(stderr, "%s\n", text);
        g_free(text);
        g_object_unref(v);
      },
      nullptr);
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->committed && !watch->painted) {
    watch->painted = true;
    report(fmt::format("painted {}", now_ns()));
  }
  return FALSE;
}

// Custom-scheme files get no Resource Timing entries: their start and finish as the view sees
// them, to stderr, in ms after the first file was asked for.
void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  static long long first = now_ns();
  const long long started = now_ns();
  std::fprintf(stderr, "file %s asked %.1f (clock %.1f)\n", webkit_web_resource_get_uri(resource),
               static_cast<double>(started - first) / 1e6, static_cast<double>(started) / 1e6);
  g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer) {
                     std::fprintf(stderr, "file %s finished %.1f\n", webkit_web_resource_get_uri(r),
                                  static_cast<double>(now_ns() - first) / 1e6);
                   }),
                   nullptr);
}

// The main loop's stalls (a 5 ms tick that came 30 ms late or more), to stderr: while the
// loop is held, no file the page asked for is answered.
gboolean on_tick(gpointer data) {
  auto* last = static_cast<long long*>(data);
  const long long now = now_ns();
  if (now - *last > 30'000'000)
    std::fprintf(stderr, "main loop held %.1f ms before %.1f\n",
                 static_cast<double>(now - *last) / 1e6, static_cast<double>(now) / 1e6);
  *last = now;
  return G_SOURCE_CONTINUE;
}

void watch_view(WebKitWebView* view) {
  auto* watch = new Watch{};  // lives as long as the process
  if (std::getenv("STARTUP_BENCH_RESOURCES")) {
    g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource), nullptr);
    g_timeout_add(5, on_tick, new long long(now_ns()));
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), watch);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), watch);
}

constexpr char kBarePage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Bare</title></head>"
    "<body><h1>Bare window</h1><p>A small page from a custom scheme.</p></body></html>";

void on_bare_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kBarePage, sizeof kBarePage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kBarePage - 1, "text/html");
  g_object_unref(stream);
}

// `layers`: WebKit's default policy for composited layers; else none, as the program has.
int run_bare(bool layers) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bench", on_bare_scheme, nullptr, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  if (!layers)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  watch_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The program's window size, within the screen's work area as the program takes it: a
  // larger window draws into larger buffers.
  const webshell::WindowConfig& main_window = orlixmail::context().windows.front();
  int width = main_window.width, height = main_window.height;
  GdkDisplay* display = gdk_display_get_default();
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)
                                ? gdk_display_get_primary_monitor(display)
                                : gdk_display_get_monitor(display, 0)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    width = std::max(std::min(width, area.width), main_window.min_width);
    height = std::max(std::min(height, area.height), main_window.min_height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_BIN(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child ? find_view(child) : nullptr;
}

int run_real() {
  orlixmail::StartOptions options;
  options.ready = [](webshell::AppHandle) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (WebKitWebView* view = find_view(GTK_WIDGET(w->data))) watch_view(view);
    g_list_free(windows);
  };
  return orlixmail::start(options);
}

// ---- The driver ------------------------------------------------------------------------------

// One process's memory, in MB.
struct Memory {
  double rss = 0;
  double pss = 0;
  double anon = 0;
  Memory& operator+=(const Memory& m) {
    rss += m.rss;
    pss += m.pss;
    anon += m.anon;
    return *this;
  }
};

// The kinds of process a window runs, in the order printed.
constexpr std::array<const char*, 4> kKinds = {"program", "web process", "network process",
                                               "other"};

struct Run {
  double load_ms = 0;
  double paint_ms = 0;
  double dom_ms = 0;
  double navigation_ms = 0;
  double memory_mb = 0;  // resident, the whole tree
  std::array<Memory, kKinds.size()> by_kind{};
};

// Rss, Pss and Anonymous of /proc/<pid>/smaps_rollup (kB there).
Memory memory_of(int pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  Memory m;
  const auto field = [&](const char* name, double& to) {
    const std::size_t n = std::strlen(name);
    if (line.compare(0, n, name) == 0) to = std::strtod(line.c_str() + n, nullptr) / 1024.0;
  };
  while (std::getline(in, line)) {
    field("Rss:", m.rss);
    field("Pss:", m.pss);
    field("Anonymous:", m.anon);
  }
  return m;
}

// Which of kKinds the process is: the root is the program; WebKit names its helpers.
std::size_t kind_of(int pid, int root) {
  if (pid == root) return 0;
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string comm;
  std::getline(in, comm);
  if (comm.rfind("WebKitWebProces", 0) == 0) return 1;
  if (comm.rfind("WebKitNetworkPr", 0) == 0) return 2;
  return 3;
}

int parent_of(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The process and all its descendants (the WebKit processes, through their sandbox): the
// memory of each kind of process.
std::array<Memory, kKinds.size()> tree_memory(int root) {
  std::map<int, int> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::array<Memory, kKinds.size()> out{};
  for (const auto& [pid, ppid] : parents) {
    for (int p = pid; p > 1; p = parents.count(p) ? parents[p] : -1) {
      if (p == root) {
        out[kind_of(pid, root)] += memory_of(pid);
        break;
      }
    }
  }
  return out;
}

std::optional<Run> run_once(const char* self, const std::string& mode) {
  char folder_template[] = "/tmp/startup-bench-XXXXXX";
  if (!mkdtemp(folder_template)) return std::nullopt;
  const std::filesystem::path home = folder_template;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const long long t0 = now_ns();
  const long long t0_wall_ms = wall_ms();  // the page's own times are wall-clock milliseconds
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);  // before the dup: the pipe's read end may be fd 3 itself
    if (fds[1] != kReportFd) dup2(fds[1], kReportFd);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      unsetenv(v);
    setenv("ORLIX_MAIL_SECRET_STORE", "file", 1);  // no keyring under Xvfb
    execl(self, self, "--child", mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Run run;
  bool loaded = false, painted = false, timed = false;
  std::string pending;
  const long long deadline = now_ns() + 30'000'000'000LL;
  while (!(loaded && painted && timed) && now_ns() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      long long at = 0;
      if (std::sscanf(line.c_str(), "loaded %lld", &at) == 1) {
        run.load_ms = static_cast<double>(at - t0) / 1e6;
        loaded = true;
      } else if (std::sscanf(line.c_str(), "painted %lld", &at) == 1) {
        run.paint_ms = static_cast<double>(at - t0) / 1e6;
        painted = true;
      } else if (long long nav = 0;
                 std::sscanf(line.c_str(), "dom %lf %*f %lld", &run.dom_ms, &nav) == 2) {
        run.navigation_ms = static_cast<double>(nav - t0_wall_ms);
        timed = true;
      }
    }
  }
  if (loaded) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run.by_kind = tree_memory(pid);
    for (const auto& m : run.by_kind) run.memory_mb += m.rss;
  }
  kill(-pid, SIGTERM);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!loaded) return std::nullopt;
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Program against the bare window with layers and against the one without, like for like; the
// medians, then the least and greatest of the program's runs and of the bare window's without
// layers.
void print_row(const char* what, const std::vector<double>& ours, const std::vector<double>& bare,
               const std::vector<double>& flat, const char* unit) {
  const double o = median(ours), b = median(bare), f = median(flat);
  const auto [o_min, o_max] = std::minmax_element(ours.begin(), ours.end());
  const auto [f_min, f_max] = std::minmax_element(flat.begin(), flat.end());
  fmt::print(
      "{:<32} {:>8.1f} {:>8.1f} {:>6.2f}x {:>+7.1f} {:>9.1f} {:>6.2f}x {:>+7.1f} {}  (program "
      "{:.1f}-{:.1f}, no layers {:.1f}-{:.1f})\n",
      what, o, b, b > 0 ? o / b : 0.0, o - b, f, f > 0 ? o / f : 0.0, o - f, unit,
      ours.empty() ? 0.0 : *o_min, ours.empty() ? 0.0 : *o_max, flat.empty() ? 0.0 : *f_min,
      flat.empty() ? 0.0 : *f_max);
}

int drive(const char* self, int runs) {
  constexpr std::array<const char*, 3> kModes = {"real", "bare", "bare-flat"};
  std::map<std::string, std::vector<Run>> by_mode;
  for (int i = 0; i < runs; i++) {
    // Interleaved, each run starting with the next mode in turn.
    for (std::size_t m = 0; m < kModes.size(); ++m) {
      const char* mode = kModes[(i + m) % kModes.size()];
      auto run = run_once(self, mode);
      if (!run) {
        std::fprintf(stderr, "the %s window did not finish loading\n", mode);
        return 1;
      }
      by_mode[mode].push_back(*run);
    }
  }
  const auto& real = by_mode["real"];
  const auto& bare = by_mode["bare"];
  const auto& flat = by_mode["bare-flat"];
  auto pick = [](const std::vector<Run>& runs, auto field) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(field(r));
    return out;
  };
  const auto row = [&](const char* what, auto field, const char* unit) {
    print_row(what, pick(real, field), pick(bare, field), pick(flat, field), unit);
  };
  fmt::print("{} interleaved runs each, medians; fresh home folder per run\n", runs);
  fmt::print("{:<32} {:>8} {:>8} {:>7} {:>7} {:>9} {:>7} {:>7}\n", "", "program", "bare", "ratio",
             "diff", "no layers", "ratio", "diff");
  row(
      "start to load-finished", [](const Run& r) { return r.load_ms; }, "ms");
  row(
      "start to first paint", [](const Run& r) { return r.paint_ms; }, "ms");
  row(
      "start to navigation start", [](const Run& r) { return r.navigation_ms; }, "ms");
  row(
      "navigation to domInteractive", [](const Run& r) { return r.dom_ms; }, "ms");
  row(
      "resident memory 3 s after load", [](const Run& r) { return r.memory_mb; }, "MB");
  fmt::print("the same per process (MB): RSS, PSS, anonymous\n");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    bool seen = false;
    for (const auto* runs : {&real, &bare, &flat})
      for (const auto& r : *runs) seen = seen || r.by_kind[k].rss > 0;
    if (!seen) continue;  // no such process in any run
    for (const auto& [name, field] :
         {std::pair{"RSS", &Memory::rss}, {"PSS", &Memory::pss}, {"anon", &Memory::anon}}) {
      const auto label = fmt::format("  {} {}", kKinds[k], name);
      row(
          label.c_str(), [k, field = field](const Run& r) { return r.by_kind[k].*field; }, "MB");
    }
  }
  row(
      "  all PSS",
      [](const Run& r) {
        double total = 0;
        for (const auto& m : r.by_kind) total += m.pss;
        return total;
      },
      "MB");
  fmt::print(
      "goals: load-finished and first paint within 1.1x, memory within +40 MB of the bare "
      "window without composited layers\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
    return std::strcmp(argv[2], "real") == 0 ? run_real()
                                             : run_bare(std::strcmp(argv[2], "bare") == 0);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench needs a display: run it under xvfb-run\n");
    return 1;
  }
  // ORLIX_BENCH_BUSY=1: the whole run idle, then again with half the cores busy.
  if (const int status = bench::idle_then_busy(argv); status >= 0) return status;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  return drive(self.c_str(), runs);
}
