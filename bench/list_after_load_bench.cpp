// The list after load with a full store: the program started (each run in a process of its own)
// on a store of 6 folders x 2,500 messages (15,000, or 6 x the count given), the inbox's rows
// timed from the page's load event to the second frame after they were inserted with the near
// rows drawn. The page's own commands are traced (each mail_state and mail_list, asked and
// answered, through a wrapper around the page's command adapter) and so are the list's redraws.
// The baseline, in the same window after the rows were drawn: the list command for the same
// rows (mail_list of the inbox through the same adapter, median of three) plus a plain insertion
// of the same rows (page_list_bench's plain rows: one div of the row's height holding its texts,
// in a shadow tree no page style sheet reaches), to the second frame after. Goal: within 1.5x.
// The account's server is a closed port on this machine: its first sync fails at once, as
// where the network is down; the account's changed state reads the state again, not the lists.
// The baseline's own list commands are traced as "bench list". Rows given their contents after
// they went in (those near the view but out of it) are traced too, to the second frame after.
// Run: xvfb-run -a -s "-screen 0 1280x800x24" env GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0
//      list_after_load_bench [messages per folder] [runs]
// With ORLIX_BENCH_BUSY=1 as many runs again with half the cores kept busy, interleaved with
// the idle ones, each state's figures printed apart.
#include <fmt/format.h>

#include "busy_cores.hpp"
#include "lib/startup.hpp"
#include "program_window.hpp"

namespace {

using bench::find_view;
using bench::median;
using bench::num;
using bench::report;
using orlix_base::json::Value;

// At document start: the command adapter's state and list wrapped as they are published, the
// page's load event and every redraw of the list's rows.
constexpr char kTrace[] = R"js((() => {
  const trace = { calls: [], draws: [], near: [], own: false };
  Object.defineProperty(globalThis, "__listTrace", { value: trace });
  let backend;
  const wrap = (name, fn) => (...args) => {
    const call = { name: (trace.own ? "bench " : "") + name, asked: performance.now() };
    if (name === "list") call.role = args[0] && args[0].role;
    trace.calls.push(call);
    const answer = fn(...args);
    answer.then((v) => { call.answered = performance.now(); call.rows = Array.isArray(v) ? v.length : -1; },
      () => { call.answered = performance.now(); call.failed = true; });
    return answer;
  };
  Object.defineProperty(globalThis, "MailBackend", {
    configurable: true,
    get: () => backend,
    set: (v) => { backend = Object.freeze({ ...v, state: wrap("state", v.state), list: wrap("list", v.list), message: wrap("message", v.message) }); },
  });
  addEventListener("load", () => { trace.load = performance.now(); });
  document.addEventListener("DOMContentLoaded", () => {
    const list = document.getElementById("message-list");
    new MutationObserver(() => {
      const rows = list.querySelectorAll(":scope > .row").length;
      const near = list.querySelector(":scope > .row:not(.far)") !== null;
      const draw = { rows, inserted: performance.now() };
      trace.draws.push(draw);
      if (rows > 0 && near) requestAnimationFrame(() => { draw.first = performance.now(); requestAnimationFrame(() => { draw.drawn = performance.now(); }); });
    }).observe(list, { childList: true });
    // Rows given their contents after they went in (those near the view but out of it), and
    // the second frame after.
    new MutationObserver((records) => {
      const rows = records.filter((r) => r.target.parentNode === list && /\bfar\b/.test(r.oldValue || "") &&
        !r.target.classList.contains("far")).length;
      if (rows === 0) return;
      const batch = { rows, at: performance.now() };
      trace.near.push(batch);
      requestAnimationFrame(() => requestAnimationFrame(() => { batch.drawn = performance.now(); }));
    }).observe(list, { subtree: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  });
})();)js";

// At load-finished: waits for the inbox's rows, then times the baseline and answers the trace.
constexpr char kFinish[] = R"js(
  const trace = globalThis.__listTrace;
  const list = document.getElementById("message-list");
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let i = 0; i < 2400 && !trace.draws.some((d) => d.rows >= want && d.drawn); i++) await wait(25);
  await wait(1500); // a redraw that follows (the account's changed state) joins the trace
  trace.own = true;
  const times = [];
  let listed = [];
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    listed = await MailBackend.list({ role: "inbox", folder: null, accounts: null });
    times.push(performance.now() - t0);
  }
  const command = times.sort((a, b) => a - b)[1];
  // The rows' texts from the list's answer: the page builds the contents of near rows only.
  const texts = listed.map((m) => [(m.from && (m.from.name || m.from.address)) || "",
    new Date(m.date).toLocaleTimeString(), m.subject || "", m.preview || ""].join(" "));
  const rowHeight = list.querySelector(":scope > .row").offsetHeight;
  // Plain rows, as page_list_bench makes them: one div of the row's height holding its texts,
  // in a shadow tree no page style sheet reaches, laid over the list; timed to the second frame
  // after, as the page's rows are.
  const box = list.getBoundingClientRect();
  const host = document.createElement("div");
  host.style.cssText = `position: fixed; left: ${box.left}px; top: ${box.top}px; width: ${box.width}px; ` +
    `height: ${box.height}px; z-index: 10000; background: white;`;
  const plain = document.createElement("div");
  plain.style.cssText = "height: 100%; overflow-y: auto;";
  host.attachShadow({ mode: "open" }).append(plain);
  document.body.append(host);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  await frame();
  await frame();
  const t0 = performance.now();
  const frag = document.createDocumentFragment();
  for (const t of texts) {
    const row = document.createElement("div");
    row.style.height = rowHeight + "px";
    row.textContent = t;
    frag.append(row);
  }
  plain.replaceChildren(frag);
  await frame();
  await frame();
  const plainTime = performance.now() - t0;
  host.remove();
  return JSON.stringify({ ...trace, command, plain: plainTime, plainRows: texts.length });
)js";

void on_finished(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!v) {
    report(fmt::format("error {}", error ? error->message : "no answer"));
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_to_string(v);
    report(text);
    g_free(text);
    g_object_unref(v);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const int want = GPOINTER_TO_INT(data);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "want", "i", want);
  webkit_web_view_call_async_javascript_function(view, kFinish, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, on_finished, nullptr);
}

int run_child(int want) {
  orlixmail::StartOptions options;
  options.ready = [want](webshell::AppHandle) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      WebKitWebView* view = find_view(GTK_WIDGET(w->data));
      if (!view) continue;
      // Before the page's first document: the load was asked for, its answer is still to come.
      WebKitUserScript* script =
          webkit_user_script_new(kTrace, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view),
                                             script);
      webkit_user_script_unref(script);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load), GINT_TO_POINTER(want));
    }
    g_list_free(windows);
  };
  return orlixmail::start(options);
}

// ---- The driver ------------------------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return run_child(std::atoi(argv[2]));
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "list_after_load_bench needs a display: run it under xvfb-run\n");
    return 1;
  }
  const int per_folder = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2500;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  char folder_template[] = "/tmp/list-after-load-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const std::filesystem::path home = folder_template;
  bench::seed(home, per_folder);
  // Idle runs, and busy ones between them when asked: one figure per state of the machine.
  struct Figures {
    std::vector<double> drawn, state, listed, floor, command, plain;
    int redraws = 0;
    std::string load_before, load_after;
  };
  const bool busy_too = bench::busy_asked();
  Figures idle, busy;
  for (int i = 0; i < runs * (busy_too ? 2 : 1); i++) {
    const bool loaded = busy_too && i % 2 == 1;
    Figures& f = loaded ? busy : idle;
    std::optional<bench::BusyCores> spin;
    if (loaded) spin.emplace();
    if (f.load_before.empty()) f.load_before = bench::load_average();
    auto v = bench::run_once(self.c_str(), home, {std::to_string(per_folder)});
    f.load_after = bench::load_average();
    spin.reset();
    if (!v) {
      std::filesystem::remove_all(home, ec);
      return 1;
    }
    const double load = num(*v, "load");
    fmt::print("run {}{}:", f.drawn.size() + 1, loaded ? " busy" : "");
    // Every command the page asked for and every redraw, in ms after the load event.
    std::vector<std::pair<double, std::string>> events;
    if (const Value* calls = v->find("calls"); calls && calls->is_array())
      for (const auto& c : calls->items()) {
        std::string what = c.find("name") ? c.find("name")->as_string() : "?";
        if (const Value* role = c.find("role"); role && role->is_string())
          what += " " + role->as_string();
        events.emplace_back(num(c, "asked") - load, what + " asked");
        events.emplace_back(num(c, "answered") - load,
                            fmt::format("{} answered ({:.0f} rows)", what, num(c, "rows")));
      }
    double first_drawn = -1;
    if (const Value* draws = v->find("draws"); draws && draws->is_array())
      for (const auto& d : draws->items()) {
        if (num(d, "rows") <= 0) continue;
        ++f.redraws;
        events.emplace_back(num(d, "inserted") - load,
                            fmt::format("{:.0f} rows inserted", num(d, "rows")));
        if (num(d, "drawn") > 0) {
          events.emplace_back(num(d, "first") - load, "first frame");
          events.emplace_back(num(d, "drawn") - load, "drawn");
          if (first_drawn < 0 && num(d, "rows") >= per_folder) first_drawn = num(d, "drawn") - load;
        }
      }
    if (const Value* near = v->find("near"); near && near->is_array())
      for (const auto& b : near->items()) {
        events.emplace_back(num(b, "at") - load,
                            fmt::format("{:.0f} rows switched near", num(b, "rows")));
        if (num(b, "drawn") > 0) events.emplace_back(num(b, "drawn") - load, "switched drawn");
      }
    std::sort(events.begin(), events.end());
    for (const auto& [at, what] : events) fmt::print(" {:.0f} {};", at, what);
    fmt::print("\n");
    const std::size_t n = f.drawn.size();
    for (const auto& [at, what] : events) {
      if (what.rfind("state answered", 0) == 0 && f.state.size() <= n) f.state.push_back(at);
      if (what.rfind("list inbox answered", 0) == 0 && f.listed.size() <= n) f.listed.push_back(at);
    }
    f.drawn.push_back(first_drawn);
    f.command.push_back(num(*v, "command"));
    f.plain.push_back(num(*v, "plain"));
    f.floor.push_back(num(*v, "command") + num(*v, "plain"));
  }
  std::filesystem::remove_all(home, ec);
  using bench::spread;
  for (const auto& [what, f] :
       {std::pair<const char*, const Figures*>{"idle", &idle}, {"busy", &busy}}) {
    if (f->drawn.empty()) continue;
    fmt::print(
        "{}: {} runs, ms after the page's load event (min, median, max); a store of {} "
        "messages{}\n",
        what, f->drawn.size(), per_folder * 6,
        f == &busy ? fmt::format(", {} cores kept busy", bench::BusyCores::half()) : "");
    fmt::print("state answered:                             {}\n", spread(f->state));
    fmt::print("inbox list answered:                        {}\n", spread(f->listed));
    fmt::print("the {} rows drawn (second frame after):   {}\n", per_folder, spread(f->drawn));
    fmt::print("the list command:                           {}\n", spread(f->command));
    fmt::print("plain rows inserted (second frame after):   {}\n", spread(f->plain));
    fmt::print("baseline, the two together:                 {}\n", spread(f->floor));
    const double floor = median(f->floor);
    fmt::print(
        "ratio {:.2f} (goal: within 1.5x); {} redraws with rows in all; load {} before, {} "
        "after\n",
        floor > 0 ? median(f->drawn) / floor : 0, f->redraws, f->load_before, f->load_after);
  }
  return 0;
}
