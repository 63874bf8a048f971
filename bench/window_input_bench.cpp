// Input through the X server in the program's real window: the program started (each run in a
// process of its own) on a store of 6 folders x 2,500 messages (15,000, or 6 x the count given),
// the inbox's 2,500 messages with plain-text bodies in the store, its pointer and wheel driven by
// xdotool, which the page asks for through a message handler and the program's main loop starts
// as a child process it never waits on.
// - Opening a message: a click (xdotool click 1, the pointer moved onto an unread row before) to
//   the frame that shows the message's body: the second animation frame after the one in which
//   the message frame's document is loaded, laid out and sized (the frame's height set to its
//   text's). Timed from the press as the page first sees it, its pointerdown handler (the
//   event's own timeStamp, the X event's time, comes out up to a few ms either side of it in
//   WebKitGTK; both it and xdotool's start are printed beside it); split into the message
//   command asked and answered (and the same command asked again alone), the frame's document
//   handed over, the reader drawn, its frame (the second frame after: the header shown, the body
//   still loading), the frame's load event and the body's frame; the longest frame on the way,
//   and in the 1.5 s after (the read mark's redraw at 700 ms lands there). Beside it a row's
//   click from the page's script split into its handler, the style and the layout it leaves.
//   Goal: within 100 ms idle, busy within 2x idle.
// - Scrolling: 40 wheel clicks (xdotool click 5, the pointer over the list), each after the one
//   before has settled, each one step, over the page's 2,500 rows and then over 2,500 plain rows
//   (page_list_bench's: one div of the row's height holding its texts, in a shadow tree no page
//   style sheet reaches) laid over the list in the same window. Each step from the wheel event's
//   handler to its frame (the second frame after the one whose scroll steps saw the step's first
//   scroll event), then each of the three frames after it; the step's size in pixels (where it
//   settled: WebKitGTK scrolls smoothly over a few frames). Goal: the median step within 1.5x
//   the plain rows and within 50 ms, and no frame of the three after a step over 50 ms.
// Run: xvfb-run -a -s "-screen 0 1280x800x24" env GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0
//      window_input_bench [messages per folder] [runs] [clicks a run] [wheel steps a run]
// With ORLIX_BENCH_BUSY=1 as many runs again with half the cores kept busy, interleaved with the
// idle ones, each state's figures printed apart.
#include <fmt/format.h>

#include <cmath>

#include "busy_cores.hpp"
#include "lib/startup.hpp"
#include "program_window.hpp"

namespace {

using bench::num;
using bench::spread;
using orlix_base::json::Value;

// At document start: the command adapter's calls the open path makes, asked and answered.
constexpr char kTrace[] = R"js((() => {
  const trace = { calls: [], mounts: [] };
  Object.defineProperty(globalThis, "__inputTrace", { value: trace });
  let backend;
  const wrap = (name, fn) => (...args) => {
    const call = { name, asked: performance.now() };
    if (name === "message") call.id = args[0];
    trace.calls.push(call);
    const answer = fn(...args);
    answer.then(() => { call.answered = performance.now(); }, () => { call.answered = performance.now(); call.failed = true; });
    return answer;
  };
  // The reader's frame: when its document was built and handed to the frame.
  let render;
  Object.defineProperty(globalThis, "MailRender", {
    configurable: true,
    get: () => render,
    set: (v) => { render = Object.freeze({ ...v, mount: (...args) => {
      const at = { start: performance.now() };
      trace.mounts.push(at);
      const made = v.mount(...args);
      at.end = performance.now();
      return made;
    } }); },
  });
  Object.defineProperty(globalThis, "MailBackend", {
    configurable: true,
    get: () => backend,
    set: (v) => { backend = Object.freeze({ ...v, state: wrap("state", v.state), list: wrap("list", v.list),
      message: wrap("message", v.message), setFlags: wrap("setFlags", v.setFlags) }); },
  });
})();)js";

// At load-finished: waits for the inbox's rows, then the clicks and the wheel steps.
constexpr char kRun[] = R"js(
  const trace = globalThis.__inputTrace;
  const list = document.getElementById("message-list");
  const reader = document.getElementById("message-body");
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const input = (...args) => webkit.messageHandlers.orlixBenchInput.postMessage(args);
  for (let i = 0; i < 2400 && list.querySelectorAll(":scope > .row").length < want; i++) await wait(25);
  await wait(1500); // the account's failed first sync and what it redraws
  // Page pixels to the screen's: the view's origin on the screen and its width.
  const [ox, oy, width] = String(await input("origin")).split(" ").map(Number);
  const scale = width / innerWidth;
  const screen = (x, y) => [String(Math.round(ox + x * scale)), String(Math.round(oy + y * scale))];
  const at = (t) => t - performance.timeOrigin; // a wall-clock time in ms, on the page's clock

  // Every frame from now to `until`, or until `done()` answers true in a frame's callback.
  const frames = async (ms, done) => {
    const times = [];
    const t0 = performance.now();
    while (performance.now() - t0 < ms) {
      const t = await frame();
      times.push(t);
      if (done && done(t)) break;
    }
    return times;
  };
  const longest = (times) => {
    let worst = 0;
    for (let i = 1; i < times.length; i++) worst = Math.max(worst, times[i] - times[i - 1]);
    return worst;
  };

  const clicks = [];
  for (let k = 0; k < CLICKS; k++) {
    const box = list.getBoundingClientRect();
    const inView = [...list.querySelectorAll(":scope > .row")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= box.top && b.bottom <= box.bottom && r.getAttribute("aria-selected") !== "true";
    });
    const target = inView.find((r) => !r.classList.contains("read")) || inView[k];
    if (!target) break;
    const id = target.dataset.id;
    const b = target.getBoundingClientRect();
    await input("wait", "mousemove", ...screen(b.left + b.width * 0.45, b.top + b.height / 2));
    await wait(400);
    const rec = { id, unread: !target.classList.contains("read") };
    addEventListener("pointerdown", (ev) => { rec.down = ev.timeStamp; rec.downSeen = performance.now(); }, { capture: true, once: true });
    addEventListener("click", () => { rec.clickSeen = performance.now(); }, { capture: true, once: true });
    let frameEl = null;
    const answered = () => trace.calls.some((c) => c.name === "message" && c.id === id && c.answered && c.asked >= rec.downSeen);
    // The frame the message is handed to: the newest in the reader's body once it is answered.
    const framed = new MutationObserver(() => {
      if (!answered() || frameEl) return;
      const all = reader.querySelectorAll("iframe");
      frameEl = all.length ? all[all.length - 1] : null;
      if (frameEl) frameEl.addEventListener("load", () => { rec.loaded = performance.now(); }, { once: true });
    });
    framed.observe(reader, { childList: true });
    // The reader drawn: its subject written for this message.
    const drawn = new MutationObserver(() => {
      if (!answered() || rec.drawn) return;
      rec.drawn = performance.now();
    });
    drawn.observe(document.getElementById("message-subject"), { childList: true, characterData: true, subtree: true });
    // This message's own text (the store numbers its bodies from 0, its UIDs from 1), shown and
    // sized in the reader.
    const text = "this is message " + (Number(id.split(":").pop()) - 1) + " ";
    const bodyReady = () => {
      const doc = frameEl && frameEl.contentDocument;
      return Boolean(doc && doc.URL === "about:srcdoc" && doc.readyState !== "loading" && doc.body &&
        doc.body.textContent.includes(text) && frameEl.style.height !== "" &&
        frameEl.isConnected && getComputedStyle(frameEl).visibility === "visible");
    };
    let headAt = 0, bodyAt = 0;
    const mounted = trace.mounts.length;
    rec.spawn = at(Number(await input("go", "click", "1")));
    rec.frames = await frames(5000, (t) => {
      if (headAt && !rec.head) rec.head = t;
      if (bodyAt) { rec.shown = t; return true; }
      if (rec.drawn && !headAt) headAt = t;
      if (rec.drawn && bodyReady()) bodyAt = t;
      return false;
    });
    drawn.disconnect();
    framed.disconnect();
    const call = trace.calls.find((c) => c.name === "message" && c.id === id && c.asked >= rec.downSeen);
    if (call) { rec.asked = call.asked; rec.answered = call.answered; rec.failed = Boolean(call.failed); }
    const mount = trace.mounts[mounted];
    if (mount) { rec.mountStart = mount.start; rec.mountEnd = mount.end; }
    // What follows: the read mark 700 ms after the reader drew it, and the redraws it brings.
    const after = await frames(1500);
    rec.afterLongest = longest(after);
    rec.flagged = trace.calls.some((c) => c.name === "setFlags" && c.asked > rec.shown);
    // The same message asked again with nothing else going on: the engine's answer alone.
    const alone = [];
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      await MailBackend.message(id);
      alone.push(performance.now() - t0);
    }
    rec.alone = alone.sort((a, b) => a - b)[2];
    clicks.push(rec);
    await wait(300);
  }

  // The click's own work in the page, split: a row's click event from the page's script (no
  // X event), its handler (choosing the row, holding the reader, asking for the message), then
  // the style (a getComputedStyle read) and the layout (an offsetHeight read) it leaves for its
  // frame, with the message's answer still to come.
  const split = { script: [], style: [], layout: [] };
  for (let k = 0; k < 5; k++) {
    const box = list.getBoundingClientRect();
    const target = [...list.querySelectorAll(":scope > .row")].find((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= box.top && b.bottom <= box.bottom && r.getAttribute("aria-selected") !== "true";
    });
    if (!target) break;
    await frames(100);
    const t0 = performance.now();
    target.click();
    const t1 = performance.now();
    void getComputedStyle(target).backgroundColor;
    const t2 = performance.now();
    void document.body.offsetHeight;
    const t3 = performance.now();
    split.script.push(t1 - t0);
    split.style.push(t2 - t1);
    split.layout.push(t3 - t2);
    await frames(1200);
  }

  // Plain rows for the wheel's baseline, laid over the list, hidden until their turn.
  const listed = await MailBackend.list({ role: "inbox", folder: null, accounts: null });
  const texts = listed.map((m) => [(m.from && (m.from.name || m.from.address)) || "",
    new Date(m.date).toLocaleTimeString(), m.subject || "", m.preview || ""].join(" "));
  const rowHeight = list.querySelector(":scope > .row").offsetHeight;
  const box = list.getBoundingClientRect();
  const host = document.createElement("div");
  host.style.cssText = `position: fixed; left: ${box.left}px; top: ${box.top}px; width: ${box.width}px; ` +
    `height: ${box.height}px; z-index: 10000; background: white; visibility: hidden;`;
  const plain = document.createElement("div");
  plain.style.cssText = "height: 100%; overflow-y: auto;";
  const shadow = host.attachShadow({ mode: "open" });
  shadow.append(plain);
  for (const t of texts) {
    const row = document.createElement("div");
    row.style.height = rowHeight + "px";
    row.textContent = t;
    plain.append(row);
  }
  document.body.append(host);
  await input("wait", "mousemove", ...screen(box.left + box.width / 2, box.top + box.height / 2));
  await wait(400);

  // One wheel click after another, each once the one before has settled.
  const streak = async (scroller) => {
    const steps = [];
    scroller.scrollTop = 0;
    await frames(300);
    for (let i = 0; i < STEPS; i++) {
      if (scroller.scrollTop + scroller.clientHeight * 2 > scroller.scrollHeight) {
        scroller.scrollTop = 0;
        await frames(300);
      }
      const before = scroller.scrollTop;
      const rec = { scrolls: 0 };
      const wheel = (ev) => { if (rec.wheel === undefined) { rec.wheel = ev.timeStamp; rec.wheelSeen = performance.now(); } };
      const scrolled = () => { rec.scrolls++; if (rec.scroll === undefined) rec.scroll = performance.now(); };
      addEventListener("wheel", wheel, { capture: true, passive: true });
      scroller.addEventListener("scroll", scrolled, { passive: true });
      rec.spawn = at(Number(await input("go", "click", "5")));
      let seen = 0;
      const times = await frames(3000, (t) => {
        if (seen) return true;
        if (rec.scroll !== undefined) seen = t;
        return false;
      });
      if (!seen) {
        removeEventListener("wheel", wheel, { capture: true });
        scroller.removeEventListener("scroll", scrolled);
        steps.push({ missed: true });
        continue;
      }
      rec.frame = times[times.length - 1];
      const next = [rec.frame];
      for (let f = 0; f < 3; f++) next.push(await frame());
      rec.after = next.slice(1).map((t, f) => t - next[f]);
      // Where the step settles (a smooth scroll runs over a few frames).
      let last = scroller.scrollTop;
      for (let f = 0, still = 0; f < 60 && still < 3; f++) {
        await frame();
        still = scroller.scrollTop === last ? still + 1 : 0;
        last = scroller.scrollTop;
      }
      rec.size = scroller.scrollTop - before;
      removeEventListener("wheel", wheel, { capture: true });
      scroller.removeEventListener("scroll", scrolled);
      steps.push(rec);
    }
    return steps;
  };
  const page = await streak(list);
  host.style.visibility = "visible";
  await frames(300);
  const plainSteps = await streak(plain);
  host.remove();
  return JSON.stringify({ clicks, split, page, plain: plainSteps });

)js";

// The page's ask for input: ["origin"], answered with the view's origin on the screen and its
// width; or ["go" | "wait", xdotool's arguments...]: xdotool started as a child process,
// answered with the wall-clock time (ms) just before it started, at once ("go") or once it has
// ended ("wait"). The main loop never waits on it.
struct Ask {
  WebKitScriptMessageReply* reply;
  double started;
};

void answer(WebKitScriptMessageReply* reply, const std::string& text) {
  JSCContext* context = jsc_context_new();
  JSCValue* v = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
}

void on_input_ended(GObject* source, GAsyncResult* result, gpointer data) {
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
  g_object_unref(source);
  if (auto* ask = static_cast<Ask*>(data)) {
    answer(ask->reply, fmt::format("{:.3f}", ask->started));
    delete ask;
  }
}

gboolean on_input(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer view) {
  std::vector<std::string> args;
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const int n = jsc_value_to_int32(length);
  g_object_unref(length);
  for (int i = 0; i < n; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    char* text = jsc_value_to_string(item);
    args.emplace_back(text);
    g_free(text);
    g_object_unref(item);
  }
  webkit_script_message_reply_ref(reply);
  if (args.empty()) {
    answer(reply, "");
    return TRUE;
  }
  if (args[0] == "origin") {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    answer(reply, fmt::format("{} {} {}", ox + x, oy + y, gtk_widget_get_allocated_width(widget)));
    return TRUE;
  }
  std::vector<const char*> argv{"xdotool"};
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  argv.push_back(nullptr);
  const double started = static_cast<double>(g_get_real_time()) / 1000.0;
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
  if (!process) {
    bench::report(fmt::format("{{\"error\": \"xdotool: {}\"}}", error ? error->message : "?"));
    std::_Exit(1);
  }
  if (args[0] == "wait") {
    g_subprocess_wait_async(process, nullptr, on_input_ended, new Ask{reply, started});
  } else {
    g_subprocess_wait_async(process, nullptr, on_input_ended, nullptr);
    answer(reply, fmt::format("{:.3f}", started));
  }
  return TRUE;
}

void on_finished(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!v) {
    bench::report(fmt::format("{{\"error\": \"{}\"}}", error ? error->message : "no answer"));
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_to_string(v);
    bench::report(text);
    g_free(text);
    g_object_unref(v);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

struct Counts {
  int want, clicks, steps;
};

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto* counts = static_cast<const Counts*>(data);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "want", "i", counts->want);
  g_variant_dict_insert(&args, "CLICKS", "i", counts->clicks);
  g_variant_dict_insert(&args, "STEPS", "i", counts->steps);
  webkit_web_view_call_async_javascript_function(view, kRun, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, on_finished, nullptr);
}

int run_child(Counts counts) {
  static Counts kept = counts;
  orlixmail::StartOptions options;
  options.ready = [](webshell::AppHandle) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      WebKitWebView* view = bench::find_view(GTK_WIDGET(w->data));
      if (!view) continue;
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
      WebKitUserScript* script =
          webkit_user_script_new(kTrace, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
      g_signal_connect(content, "script-message-with-reply-received::orlixBenchInput",
                       G_CALLBACK(on_input), view);
      webkit_user_content_manager_register_script_message_handler_with_reply(
          content, "orlixBenchInput", nullptr);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &kept);
    }
    g_list_free(windows);
  };
  return orlixmail::start(options);
}

// ---- The driver ------------------------------------------------------------------------------

struct Figures {
  // The click, from the press's handler: its parts in order.
  std::vector<double> spawn_to_down, stamp_to_down, asked, answered, mount_start, mount_end, drawn,
      head, loaded, shown, alone, frame_load, load_to_shown, longest_before, after_longest,
      split_script, split_style, split_layout;
  int clicks = 0, unread = 0, flagged = 0, failed = 0;
  // The wheel: the page's rows and the plain rows.
  struct Wheel {
    std::vector<double> to_frame, after, size, scrolls, stamp_to_wheel, spawn_to_wheel;
    int missed = 0;
  } page, plain;
  std::string load_before, load_after;
};

bool flag(const Value& v, const char* key) {
  const Value* f = v.find(key);
  return f && f->is_bool() && f->as_bool();
}

void add_clicks(const Value& v, Figures& f) {
  const Value* clicks = v.find("clicks");
  if (!clicks || !clicks->is_array()) return;
  for (const auto& c : clicks->items()) {
    ++f.clicks;
    f.unread += flag(c, "unread");
    f.flagged += flag(c, "flagged");
    f.failed += flag(c, "failed");
    // The press as the page first sees it: its handler. The event's own timeStamp (the X
    // event's time) comes out a few ms after it in WebKitGTK, so it cannot be the origin.
    const double down = num(c, "downSeen");
    if (down < 0 || num(c, "shown") < 0) continue;
    f.spawn_to_down.push_back(down - num(c, "spawn"));
    f.stamp_to_down.push_back(down - num(c, "down"));
    f.asked.push_back(num(c, "asked") - down);
    f.answered.push_back(num(c, "answered") - down);
    f.mount_start.push_back(num(c, "mountStart") - down);
    f.mount_end.push_back(num(c, "mountEnd") - down);
    f.drawn.push_back(num(c, "drawn") - down);
    f.head.push_back(num(c, "head") - down);
    if (num(c, "loaded") > 0) {
      f.loaded.push_back(num(c, "loaded") - down);
      f.frame_load.push_back(num(c, "loaded") - num(c, "mountEnd"));
      f.load_to_shown.push_back(num(c, "shown") - num(c, "loaded"));
    }
    f.shown.push_back(num(c, "shown") - down);
    f.alone.push_back(num(c, "alone"));
    f.after_longest.push_back(num(c, "afterLongest"));
    double worst = 0, last = down;
    if (const Value* frames = c.find("frames"); frames && frames->is_array())
      for (const auto& t : frames->items()) {
        worst = std::max(worst, bench::num_of(&t) - last);
        last = bench::num_of(&t);
      }
    f.longest_before.push_back(worst);
  }
}

void add_split(const Value* split, Figures& f) {
  if (!split) return;
  for (const auto& [key, to] :
       {std::pair{"script", &f.split_script}, std::pair{"style", &f.split_style},
        std::pair{"layout", &f.split_layout}})
    if (const Value* v = split->find(key); v && v->is_array())
      for (const auto& t : v->items()) to->push_back(bench::num_of(&t));
}

void add_steps(const Value* steps, Figures::Wheel& w) {
  if (!steps || !steps->is_array()) return;
  for (const auto& s : steps->items()) {
    if (s.find("missed")) {
      ++w.missed;
      continue;
    }
    const double wheel = num(s, "wheelSeen");
    w.to_frame.push_back(num(s, "frame") - wheel);
    w.stamp_to_wheel.push_back(wheel - num(s, "wheel"));
    w.spawn_to_wheel.push_back(wheel - num(s, "spawn"));
    w.size.push_back(num(s, "size"));
    w.scrolls.push_back(num(s, "scrolls"));
    if (const Value* after = s.find("after"); after && after->is_array())
      for (const auto& a : after->items()) w.after.push_back(bench::num_of(&a));
  }
}

void print(const char* what, const Figures& f, int per_folder) {
  fmt::print("{}: ms (min, median, max); a store of {} messages{}\n", what, per_folder * 6,
             std::strcmp(what, "busy") == 0
                 ? fmt::format(", {} cores kept busy", bench::BusyCores::half())
                 : "");
  fmt::print(
      "opening a message by a click through X: {} clicks ({} on unread rows, {} marked read "
      "after, {} failed), from the press's pointerdown handler\n",
      f.clicks, f.unread, f.flagged, f.failed);
  fmt::print("  xdotool started, to the press's handler:        {}\n", spread(f.spawn_to_down));
  fmt::print("  the press's own timeStamp, to its handler:      {}\n", spread(f.stamp_to_down));
  fmt::print("  message command asked:                          {}\n", spread(f.asked));
  fmt::print("  message command answered:                       {}\n", spread(f.answered));
  fmt::print("  (the same command alone, asked again after):    {}\n", spread(f.alone));
  fmt::print("  the message frame's document handed over:       {}\n", spread(f.mount_start));
  fmt::print("  ... and the frame given it:                     {}\n", spread(f.mount_end));
  fmt::print("  the reader drawn (its subject written):         {}\n", spread(f.drawn));
  fmt::print("  its frame (header shown, second frame after):   {}\n", spread(f.head));
  fmt::print("  the message frame's load event:                 {}\n", spread(f.loaded));
  fmt::print("  THE FRAME THAT SHOWS THE BODY:                  {}\n", spread(f.shown));
  fmt::print("  the message frame's own load (given to load):   {}\n", spread(f.frame_load));
  fmt::print("  its load event to the body's frame:             {}\n", spread(f.load_to_shown));
  fmt::print("  longest frame from the press to the body's:     {}\n", spread(f.longest_before));
  fmt::print("  longest frame in the 1.5 s after:               {}\n", spread(f.after_longest));
  fmt::print("  (goal: the body's frame within 100 ms idle, busy within 2x idle)\n");
  fmt::print(
      "  a row's click from the page's script: its handler {}, the style it leaves {}, the "
      "layout {}\n",
      spread(f.split_script), spread(f.split_style), spread(f.split_layout));
  for (const auto& [name, w] :
       {std::pair{"the page's rows", &f.page}, std::pair{"plain rows", &f.plain}}) {
    fmt::print(
        "wheel clicks through X (xdotool click 5) over {}: {} steps ({} missed), from the wheel "
        "event's handler; step size px {}, scroll events a step {}\n",
        name, w->to_frame.size(), w->missed, spread(w->size), spread(w->scrolls));
    fmt::print("  xdotool started, to the wheel's handler:        {}\n", spread(w->spawn_to_wheel));
    fmt::print("  the wheel's own timeStamp, to its handler:      {}\n", spread(w->stamp_to_wheel));
    fmt::print("  the step's frame:                               {}\n", spread(w->to_frame));
    fmt::print("  each of the three frames after:                 {}   ({} over 50 ms of {})\n",
               spread(w->after),
               std::count_if(w->after.begin(), w->after.end(), [](double t) { return t > 50; }),
               w->after.size());
  }
  const double plain = bench::median(f.plain.to_frame);
  fmt::print(
      "wheel ratio {:.2f} (goal: the median step within 1.5x the plain rows and within 50 ms, no "
      "frame after a step over 50 ms); load {} before, {} after\n",
      plain > 0 ? bench::median(f.page.to_frame) / plain : 0, f.load_before, f.load_after);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return run_child({std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])});
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window_input_bench needs a display: run it under xvfb-run\n");
    return 1;
  }
  const int per_folder = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2500;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int clicks = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3;
  const int steps = argc > 4 ? std::max(0, std::atoi(argv[4])) : 40;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  char folder_template[] = "/tmp/window-input-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const std::filesystem::path home = folder_template;
  bench::seed(home / "seed", per_folder, true);
  const bool busy_too = bench::busy_asked();
  Figures idle, busy;
  int done = 0;
  for (int i = 0; i < runs * (busy_too ? 2 : 1); i++) {
    const bool loaded = busy_too && i % 2 == 1;
    Figures& f = loaded ? busy : idle;
    std::optional<bench::BusyCores> spin;
    if (loaded) spin.emplace();
    if (f.load_before.empty()) f.load_before = bench::load_average();
    // A fresh copy of the store each run: the read marks of one run stay out of the next.
    const auto run_home = home / fmt::format("run{}", i);
    std::filesystem::create_directories(run_home);
    std::filesystem::copy(home / "seed", run_home, std::filesystem::copy_options::recursive, ec);
    auto v = bench::run_once(
        self.c_str(), run_home,
        {std::to_string(per_folder), std::to_string(clicks), std::to_string(steps)});
    f.load_after = bench::load_average();
    spin.reset();
    std::filesystem::remove_all(run_home, ec);
    if (!v || v->find("error")) {
      if (v) std::fprintf(stderr, "run %d: %s\n", i + 1, v->find("error")->as_string().c_str());
      std::filesystem::remove_all(home, ec);
      return 1;
    }
    add_clicks(*v, f);
    add_split(v->find("split"), f);
    add_steps(v->find("page"), f.page);
    add_steps(v->find("plain"), f.plain);
    ++done;
    fmt::print("run {}{}: clicks to the body's frame", done, loaded ? " busy" : "");
    if (const Value* cs = v->find("clicks"); cs && cs->is_array())
      for (const auto& c : cs->items())
        fmt::print(" {:.0f} (answer {:.0f}, drawn {:.0f}, load {:.0f})",
                   num(c, "shown") - num(c, "downSeen"), num(c, "answered") - num(c, "downSeen"),
                   num(c, "drawn") - num(c, "downSeen"), num(c, "loaded") - num(c, "downSeen"));
    fmt::print("\n");
    std::fflush(stdout);
  }
  std::filesystem::remove_all(home, ec);
  for (const auto& [what, f] :
       {std::pair<const char*, const Figures*>{"idle", &idle}, {"busy", &busy}}) {
    if (f->clicks == 0 && f->page.to_frame.empty()) continue;
    print(what, *f, per_folder);
  }
  return 0;
}
