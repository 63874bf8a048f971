// The message list in the real page under WebKitGTK (the window framework under Xvfb), with
// 5,000 inbox summaries (or the count given) answered through the command channel. Each figure
// beside a baseline measured in the same run and the same window:
// - drawing the list with renderList (reached through a filter press, which redraws it at
//   once) against plain rows: one div of the row's height holding its texts, in a shadow tree
//   that no page style sheet reaches, laid over the list: what the engine alone costs for as
//   many rows. Goal: within 1.5x. Beside them, a bare insertion of the same rows (the same
//   elements, classes and texts made with createElement and textContent into a fragment, under
//   the page's style sheet: no narrowing, sort or avatars, and every row drawn whole, where the
//   page builds the far rows bare). Each ends in one forced layout.
// - a scroll by a screenful and a click on a row, each to the second frame after. Goal: within
//   50 ms each on an unloaded machine. The same scroll over the bare rows (drawn whole under
//   the page's style sheet) and over the plain rows beside it.
// - one 300 px step over the page's rows and over the plain rows, split into the script at the
//   scroll event, the style (a getComputedStyle read after it), the layout (an offsetHeight
//   read) and the rest to the second frame after (paint), with the rows whose class changed and
//   the time on to the third frame (the page switches rows far outside the view after the
//   step's frame, so their cost shows there); the ratio takes the step to the third frame, so
//   that put-off work counts. Goal: within 1.5x the plain step, and 50 ms with the load average
//   below 1 (printed beside it).
// - 40 continuous steps of scrollBy(0, 300) from the page's script (no wheel events through the
//   X server), over the page's rows and over the plain rows: each step to its own frame (the
//   second after) and each of the three frames after it. Goal: the median step within 1.5x the
//   plain rows and 50 ms, and no frame of the three after a step over 50 ms.
// - the narrowing and sort of 5,000 summaries for "from:ann invoice -is:read" (the page's own
//   fragment, loaded into the page) against a bare lower-case substring loop over the same
//   sender, subject and preview texts. Goal: within 3x; the folding (NFKD) is the extra.
// Run: xvfb-run -a page_list_bench [messages]
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "bench_page.hpp"
#include "webshell/app.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_base::json::Value;

// The timed part; @NARROW@ becomes the page's narrowing module, bundled (bench/CMakeLists.txt).
constexpr char kScript[] = R"js(
  const list = document.getElementById("message-list");
  await until(() => window.OrlixMail && list.querySelectorAll(":scope > .row").length >= Math.floor(SIZE * 0.8), "the list's rows");
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const SAMPLES = 3; // each takes seconds under Xvfb, and the driver allows two minutes in all

  // renderList through the Attachments filter: on (few rows, untimed), then off (every row).
  const filter = document.querySelector('[data-filter="attachments"]');
  const drawn = [];
  for (let i = 0; i < SAMPLES + 1; i++) {
    filter.click();
    void list.offsetHeight;
    const t0 = performance.now();
    filter.click();
    void list.offsetHeight;
    drawn.push(performance.now() - t0);
  }
  const rowCount = list.querySelectorAll(":scope > .row").length;

  // The same rows, bare: their texts as drawn (a row never near holds none: its texts from its
  // summary), built and inserted without the page's code.
  const summaries = new Map((await MailBackend.list({ role: "inbox", folder: null, accounts: null })).map((m) => [m.id, m]));
  const accounts = (await MailBackend.state()).accounts || [];
  const labelOf = (id) => (accounts.length > 1 ? (accounts.find((a) => a.id === id) || {}).label || "" : "");
  const textsOf = (r) => {
    const cls = [...r.classList].filter((c) => c !== "far").join(" ");
    if (r.querySelector(".row-lines")) {
      return { id: r.dataset.id, cls, unread: Boolean(r.querySelector(".unread-dot")),
        who: r.querySelector(".who").textContent, when: r.querySelector(".when").textContent,
        subject: r.querySelector(".subject").textContent, chip: r.querySelector(".row-lines > :nth-child(4)").textContent,
        preview: r.querySelector(".preview").textContent, clip: Boolean(r.querySelector(".marks > .icon-slot")) };
    }
    const m = summaries.get(r.dataset.id) || {};
    return { id: r.dataset.id, cls, unread: !m.seen, who: (m.from && (m.from.name || m.from.address)) || "Unknown sender",
      when: new Date(m.date).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" }),
      subject: m.subject || "(no subject)", chip: labelOf(m.account), preview: m.preview || "", clip: (m.attachments || 0) > 0 };
  };
  const texts = [...list.querySelectorAll(":scope > .row")].map(textsOf);
  const star = list.querySelector(".star-button .icon-slot").cloneNode(true);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  // Each bare sample replaces the rows of the one before, as a redraw replaces the list's.
  const bareDraw = () => {
    void list.offsetHeight;
    const t0 = performance.now();
    const frag = document.createDocumentFragment();
    for (const t of texts) {
      const row = el("div", t.cls);
      row.dataset.id = t.id;
      row.setAttribute("role", "option");
      row.setAttribute("aria-selected", "false");
      if (t.unread) row.append(el("span", "unread-dot"));
      const lines = el("div", "row-lines");
      const marks = el("span", "marks");
      if (t.clip) marks.append(star.cloneNode(true));
      const starMark = el("span", "star-button");
      starMark.setAttribute("aria-hidden", "true");
      starMark.append(star.cloneNode(true));
      marks.append(starMark);
      lines.append(el("span", "who", t.who), el("span", "when", t.when), el("span", "subject", t.subject),
        el("span", t.chip ? "chip" : "", t.chip), el("span", "preview", t.preview), marks);
      row.append(lines);
      frag.append(row);
    }
    list.replaceChildren(frag);
    void list.offsetHeight;
    return performance.now() - t0;
  };
  const bare = [];
  for (let i = 0; i < SAMPLES + 1; i++) bare.push(bareDraw());
  // A scroll by a screenful, to the second frame after: on the bare rows it is what the page's
  // style sheet costs over rows drawn whole, on the plain rows below what the engine alone costs.
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const scrolls = async (scroller = list) => {
    const times = [];
    scroller.scrollTop = 0;
    for (let i = 0; i < SAMPLES + 2; i++) {
      await frame();
      const t0 = performance.now();
      scroller.scrollTop += scroller.clientHeight;
      await frame();
      await frame();
      times.push(performance.now() - t0);
    }
    return median(times.slice(2));
  };
  const bareScroll = await scrolls();

  // One 300 px step, split: the page's own scroll listener (drawNear) and the window's before it
  // time the script; a getComputedStyle read right after it forces the style, an offsetHeight
  // read the layout; the rest, to the second frame after, is paint (and one frame's wait).
  const STEP = 300;
  const STEPS = 9; // a step takes a tenth of a second: more samples steady its median
  let changedClasses = 0;
  const classChanges = new MutationObserver((records) => { changedClasses += records.length; });
  const newParts = () => ({ script: [], style: [], layout: [], rest: [], total: [], then: [], through: [], changed: [] });
  const step = async (scroller, parts) => {
    if (scroller.scrollTop + scroller.clientHeight + STEP > scroller.scrollHeight) scroller.scrollTop = 0;
    await frame();
    let at = 0, t1 = 0, t2 = 0, t3 = 0;
    const first = () => { at = performance.now(); };
    const last = () => {
      t1 = performance.now();
      // A row whose class just changed: reading its style needs the new style.
      const records = classChanges.takeRecords();
      changedClasses += records.length;
      const probe = records.length ? records[0].target : scroller;
      void getComputedStyle(probe).display;
      t2 = performance.now();
      void scroller.offsetHeight;
      t3 = performance.now();
    };
    // A scroll event stays inside its shadow tree: the first listener on the scroller's root.
    const root = scroller.getRootNode() === document ? window : scroller.getRootNode();
    root.addEventListener("scroll", first, { capture: true, once: true });
    changedClasses = 0;
    scroller.addEventListener("scroll", last, { once: true });
    classChanges.observe(scroller, { subtree: true, attributes: true, attributeFilter: ["class"] });
    const t0 = performance.now();
    scroller.scrollTop += STEP;
    await frame();
    await frame();
    const t4 = performance.now();
    // The frame after: what was put off past the step's own frame shows here.
    await frame();
    const t5 = performance.now();
    changedClasses += classChanges.takeRecords().length;
    classChanges.disconnect();
    root.removeEventListener("scroll", first, { capture: true });
    scroller.removeEventListener("scroll", last);
    parts.changed.push(changedClasses);
    if (!t3) return; // no scroll event: the step did not move
    parts.script.push(t1 - at);
    parts.style.push(t2 - t1);
    parts.layout.push(t3 - t2);
    parts.rest.push(t4 - t3);
    parts.total.push(t4 - t0);
    parts.then.push(t5 - t4);
    parts.through.push(t5 - t0);
  };
  // The first two steps of each warm up and are left out.
  const stepMedians = (parts) => {
    const out = {};
    for (const [k, v] of Object.entries(parts)) out[k] = v.length > 2 ? median(v.slice(2)) : -1;
    return out;
  };
  // Plain rows: one div of the row's height holding its texts, in a shadow tree (so no page
  // style sheet reaches it) laid over the list in the same window: what the engine alone costs
  // to draw and scroll rows, the floor of the page's step.
  const listBox = list.getBoundingClientRect();
  const host = document.createElement("div");
  host.style.cssText = `position: fixed; left: ${listBox.left}px; top: ${listBox.top}px; width: ${listBox.width}px; ` +
    `height: ${listBox.height}px; z-index: 10000; background: white;`;
  const shadow = host.attachShadow({ mode: "open" });
  const plain = document.createElement("div");
  plain.style.cssText = "height: 100%; overflow-y: auto;";
  shadow.append(plain);
  document.body.append(host);
  const rowHeight = list.querySelector(":scope > .row").offsetHeight;
  const plainDraw = () => {
    void plain.offsetHeight;
    const t0 = performance.now();
    const frag = document.createDocumentFragment();
    for (const t of texts) {
      const row = document.createElement("div");
      row.style.height = rowHeight + "px";
      row.textContent = `${t.who} ${t.when} ${t.subject} ${t.chip} ${t.preview}`;
      frag.append(row);
    }
    plain.replaceChildren(frag);
    void plain.offsetHeight;
    return performance.now() - t0;
  };
  const plainDrawn = [];
  for (let i = 0; i < SAMPLES + 1; i++) plainDrawn.push(plainDraw());
  const plainScroll = await scrolls(plain);
  host.style.visibility = "hidden";

  // The list drawn again by the page; then a scroll by a screenful to the second frame after,
  // and a click on a row to the second frame after it shows as chosen.
  filter.click();
  filter.click();
  const scroll = await scrolls();
  // The 300 px steps in pairs, the page's rows and the plain rows in turn, each with only its
  // own rows showing.
  const pageParts = newParts();
  const plainParts = newParts();
  list.scrollTop = 0;
  plain.scrollTop = 0;
  for (let i = 0; i < STEPS + 2; i++) {
    host.style.visibility = "hidden";
    await frame();
    await frame();
    await step(list, pageParts);
    host.style.visibility = "visible";
    await frame();
    await frame();
    await step(plain, plainParts);
  }
  // Continuous scrolling: STREAK steps of scrollBy(0, 300) made by the page's script (not wheel
  // events through the X server), each right after the one before has settled, over the page's
  // rows and then the plain rows. Each step is timed to its own frame (the second frame after,
  // as above), then each of the three frames after that is timed on its own: a step whose work
  // lands in later frames shows there.
  const STREAK = 40;
  const streak = async (scroller) => {
    scroller.scrollTop = 0;
    await frame();
    await frame();
    const toFrame = [];
    const after = [];
    for (let i = 0; i < STREAK; i++) {
      if (scroller.scrollTop + scroller.clientHeight + STEP > scroller.scrollHeight) scroller.scrollTop = 0;
      const t0 = performance.now();
      scroller.scrollBy(0, STEP);
      await frame();
      await frame();
      let last = performance.now();
      toFrame.push(last - t0);
      for (let k = 0; k < 3; k++) {
        await frame();
        const t = performance.now();
        after.push(t - last);
        last = t;
      }
    }
    const sorted = toFrame.slice().sort((a, b) => a - b);
    return { min: sorted[0], median: median(toFrame), max: sorted[sorted.length - 1],
      afterMedian: median(after), afterMax: Math.max(...after), afterOver50: after.filter((t) => t > 50).length };
  };
  host.style.visibility = "hidden";
  const pageStreak = await streak(list);
  host.style.visibility = "visible";
  const plainStreak = await streak(plain);
  host.remove();
  const pageStep = stepMedians(pageParts);
  const plainStep = stepMedians(plainParts);
  const clicked = [];
  for (let i = 0; i < SAMPLES + 1; i++) {
    const target = [...list.querySelectorAll(":scope > .row")].find((r) => {
      const box = r.getBoundingClientRect();
      return r.getAttribute("aria-selected") !== "true" && box.top >= 0 && box.bottom <= innerHeight;
    });
    if (!target) break;
    await frame();
    const t0 = performance.now();
    target.click();
    await until(() => target.getAttribute("aria-selected") === "true", "the clicked row to be chosen");
    await frame();
    await frame();
    clicked.push(performance.now() - t0);
  }

  // Narrowing and sort, against a bare substring loop.
  @NARROW@
  const items = await MailBackend.list({ role: "inbox", folder: null, accounts: null });
  const s = { items, everything: null, place: { kind: "inbox" }, views: [], accountFilter: null,
    filters: { unread: false, mentions: false, attachments: false }, query: "from:ann invoice -is:read", selected: null, sort: "newest" };
  const c = { accounts: {}, now: Date.now() };
  const ROUNDS = 20;
  const narrowed = [];
  let found = 0;
  for (let i = 0; i < SAMPLES + 1; i++) {
    const t0 = performance.now();
    for (let r = 0; r < ROUNDS; r++) found = visibleOf(s, c, []).length;
    narrowed.push((performance.now() - t0) / ROUNDS);
  }
  const loop = [];
  let baseline = 0;
  for (let i = 0; i < SAMPLES + 1; i++) {
    const t0 = performance.now();
    for (let r = 0; r < ROUNDS; r++) {
      baseline = items.filter((m) => {
        const from = (m.from.name + " " + m.from.address).toLowerCase();
        const all = (from + " " + m.subject + " " + m.preview).toLowerCase();
        return from.includes("ann") && all.includes("invoice") && !m.seen;
      }).length;
    }
    loop.push((performance.now() - t0) / ROUNDS);
  }
  return { rows: rowCount, render: median(drawn.slice(1)), bare: median(bare.slice(1)), summaries: items.length,
    plainDrawn: median(plainDrawn.slice(1)), pageStreak, plainStreak, scroll, bareScroll, plainScroll, pageStep, plainStep, click: clicked.length > 1 ? median(clicked.slice(1)) : -1,
    found, baseline, narrow: median(narrowed.slice(1)), loop: median(loop.slice(1)) };
)js";

// The first three fields of /proc/loadavg: the machine's load beside the figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  // ORLIX_BENCH_BUSY=1: the whole run idle, then again with half the cores busy.
  if (const int status = bench::idle_then_busy(argv); status >= 0) return status;
  const auto size = page_bench::size(argc, argv, 5000);
  if (!size) return 1;
  std::string script = fmt::format("const SIZE = {};\n", *size) + kScript;
  const std::string narrowing =
      page_test::read_file(ORLIX_PAGE_BUNDLES "/narrow.js") + "const { visibleOf } = PageNarrow;\n";
  script.replace(script.find("@NARROW@"), 8, narrowing);

  const std::string load_before = load_average();
  const auto run = page_bench::run("page_list_bench", *size, script);
  if (run.status != 0) return run.status;
  const Value& v = run.value;
  const double render = page_test::number(v, "render"), bare = page_test::number(v, "bare");
  const double narrow = page_test::number(v, "narrow"), loop = page_test::number(v, "loop");
  fmt::print("renderList, {:.0f} rows, one forced layout:     {:8.2f} ms\n",
             page_test::number(v, "rows"), render);
  const double plain_drawn = page_test::number(v, "plainDrawn");
  fmt::print(
      "plain rows (a div of the row's height with its texts, no page style sheet): {:8.2f} ms\n",
      plain_drawn);
  fmt::print("ratio {:.2f} to the plain rows (goal: within 1.5x)\n",
             plain_drawn > 0 ? render / plain_drawn : 0);
  fmt::print(
      "bare insertion of the same rows, drawn whole under the page's style sheet: {:8.2f} ms\n",
      bare);
  fmt::print("ratio {:.2f} to the bare rows\n", bare > 0 ? render / bare : 0);
  fmt::print("a scroll by a screenful, to the second frame after: {:8.2f} ms (goal: within 50)\n",
             page_test::number(v, "scroll"));
  fmt::print("the same scroll over the bare rows:                  {:8.2f} ms\n",
             page_test::number(v, "bareScroll"));
  fmt::print("the same scroll over the plain rows:                 {:8.2f} ms\n",
             page_test::number(v, "plainScroll"));
  const Value* ours = v.find("pageStep");
  const Value* floor = v.find("plainStep");
  if (ours && floor) {
    fmt::print(
        "one 300 px step, to the second frame after (ms): {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} "
        "{:>8} {:>8}\n",
        "total", "script", "style", "layout", "rest", "classes", "then", "through");
    for (const auto& [what, step] : {std::pair{"  the page's rows", ours}, {"  plain rows", floor}})
      fmt::print("{:<48} {:8.2f} {:8.2f} {:8.2f} {:8.2f} {:8.2f} {:8.0f} {:8.2f} {:8.2f}\n", what,
                 page_test::number(*step, "total"), page_test::number(*step, "script"),
                 page_test::number(*step, "style"), page_test::number(*step, "layout"),
                 page_test::number(*step, "rest"), page_test::number(*step, "changed"),
                 page_test::number(*step, "then"), page_test::number(*step, "through"));
    fmt::print(
        "  (then: the second frame to the third, where the rows' switch far outside the view "
        "lands; through: the step to the third frame, the figure the ratio takes)\n");
    const double plain = page_test::number(*floor, "through");
    fmt::print(
        "ratio {:.2f} (goal: within 1.5x, and 50 ms with the load below 1); load {} before, {} "
        "after\n",
        plain > 0 ? page_test::number(*ours, "through") / plain : 0, load_before, load_average());
  }
  const Value* streak_ours = v.find("pageStreak");
  const Value* streak_plain = v.find("plainStreak");
  if (streak_ours && streak_plain) {
    fmt::print(
        "40 continuous scrollBy(0, 300) steps from the page's script (ms): step to its frame "
        "min, median, max; each of the three frames after: median, max, count over 50\n");
    for (const auto& [what, st] :
         {std::pair{"  the page's rows", streak_ours}, {"  plain rows", streak_plain}})
      fmt::print("{:<20} {:8.2f} {:8.2f} {:8.2f}   {:8.2f} {:8.2f} {:4.0f}\n", what,
                 page_test::number(*st, "min"), page_test::number(*st, "median"),
                 page_test::number(*st, "max"), page_test::number(*st, "afterMedian"),
                 page_test::number(*st, "afterMax"), page_test::number(*st, "afterOver50"));
    const double plain = page_test::number(*streak_plain, "median");
    fmt::print(
        "ratio {:.2f} (goal: the median within 1.5x the plain rows and 50 ms, no frame after a "
        "step over 50 ms)\n",
        plain > 0 ? page_test::number(*streak_ours, "median") / plain : 0);
  }
  fmt::print(
      "a click on a row, to the second frame after it is chosen: {:8.2f} ms (goal: within 50)\n\n",
      page_test::number(v, "click"));
  fmt::print(
      "narrowing and sort of {:.0f} summaries, \"from:ann invoice -is:read\" ({:.0f} found): "
      "{:8.3f} ms\n",
      page_test::number(v, "summaries"), page_test::number(v, "found"), narrow);
  fmt::print("bare lower-case substring loop ({:.0f} found):                          {:8.3f} ms\n",
             page_test::number(v, "baseline"), loop);
  fmt::print("ratio {:.2f} (goal: within 3)\n", loop > 0 ? narrow / loop : 0);
  return 0;
}
