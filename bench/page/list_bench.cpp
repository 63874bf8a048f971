// The message list in the real page under WebKitGTK (the window framework under Xvfb), with
// 5,000 inbox summaries (or the count given) answered through the command channel. Two figures,
// each beside a baseline measured in the same run and the same page:
// - drawing the list with renderList (reached through a filter press, which redraws it at
//   once) against a bare insertion of the same rows (the same elements and texts made with
//   createElement and textContent into a fragment: no narrowing, sort or avatars); both end
//   in one forced layout; and beside the same bare rows with every row laid out and painted
//   (content-visibility off), which shows what skipping the rows off screen saves. Goal: within
//   0.3x of that.
// - a scroll by a screenful and a click on a row, each to the second frame after. Goal: within
//   50 ms each on an unloaded machine. The same scroll over the bare rows is shown beside it.
// - the narrowing and sort of 5,000 summaries for "from:ann invoice -is:read" (the page's own
//   fragment, loaded into the page) against a bare lower-case substring loop over the same
//   sender, subject and preview texts. Goal: within 3x; the folding (NFKD) is the extra.
// Run: xvfb-run -a page_list_bench [messages]
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench_page.hpp"
#include "webshell/app.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_base::json::Value;

// The timed part; @NARROW@ becomes the page's narrowing fragment.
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

  // The same rows, bare: their texts as drawn, built and inserted without the page's code.
  const texts = [...list.querySelectorAll(":scope > .row")].map((r) => ({
    id: r.dataset.id, cls: [...r.classList].filter((c) => c !== "far").join(" "), unread: Boolean(r.querySelector(".unread-dot")),
    who: r.querySelector(".who").textContent, when: r.querySelector(".when").textContent,
    subject: r.querySelector(".subject").textContent, chip: r.querySelector(".row-lines > :nth-child(4)").textContent,
    preview: r.querySelector(".preview").textContent, clip: Boolean(r.querySelector(".marks > .icon-slot")),
  }));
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
  // A scroll by a screenful, to the second frame after: on the bare rows it is what the engine
  // alone costs, the floor of the page's own scroll below.
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const scrolls = async () => {
    const times = [];
    list.scrollTop = 0;
    for (let i = 0; i < SAMPLES + 2; i++) {
      await frame();
      const t0 = performance.now();
      list.scrollTop += list.clientHeight;
      await frame();
      await frame();
      times.push(performance.now() - t0);
    }
    return median(times.slice(2));
  };
  const bareScroll = await scrolls();
  // The same bare rows with the engine told to lay out and paint every row: what skipping
  // the rows off screen (content-visibility) saves, if the engine honours it.
  const everyRow = document.createElement("style");
  everyRow.textContent = "#message-list > .row { content-visibility: visible !important; }";
  document.head.append(everyRow);
  const unskipped = [];
  for (let i = 0; i < SAMPLES + 1; i++) unskipped.push(bareDraw());
  everyRow.remove();

  // The list drawn again by the page; then a scroll by a screenful to the second frame after,
  // and a click on a row to the second frame after it shows as chosen.
  filter.click();
  filter.click();
  const scroll = await scrolls();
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
    skips: CSS.supports("content-visibility", "auto"), unskipped: median(unskipped.slice(1)),
    scroll, bareScroll, click: clicked.length > 1 ? median(clicked.slice(1)) : -1,
    found, baseline, narrow: median(narrowed.slice(1)), loop: median(loop.slice(1)) };
)js";

}  // namespace

int main(int argc, char** argv) {
  const auto size = page_bench::size(argc, argv, 5000);
  if (!size) return 1;
  std::string script = fmt::format("const SIZE = {};\n", *size) + kScript;
  const std::string fragment = page_test::read_file(ORLIX_SOURCE_DIR "/page/main/narrow.js");
  script.replace(script.find("@NARROW@"), 8, fragment);

  const auto run = page_bench::run("page_list_bench", *size, script);
  if (run.status != 0) return run.status;
  const Value& v = run.value;
  const double render = page_test::number(v, "render"), bare = page_test::number(v, "bare");
  const double narrow = page_test::number(v, "narrow"), loop = page_test::number(v, "loop");
  fmt::print("renderList, {:.0f} rows, one forced layout:     {:8.2f} ms\n",
             page_test::number(v, "rows"), render);
  fmt::print("bare insertion of the same rows and layout: {:8.2f} ms\n", bare);
  fmt::print("ratio {:.2f}\n", bare > 0 ? render / bare : 0);
  const double unskipped = page_test::number(v, "unskipped");
  const Value* skips = v.find("skips");
  fmt::print("bare insertion, every row laid out and painted: {:8.2f} ms (content-visibility {})\n",
             unskipped,
             skips && skips->is_bool() && skips->as_bool() ? "supported" : "unsupported");
  fmt::print("ratio of renderList to it {:.2f} (goal: within 0.3)\n",
             unskipped > 0 ? render / unskipped : 0);
  fmt::print("a scroll by a screenful, to the second frame after: {:8.2f} ms (goal: within 50)\n",
             page_test::number(v, "scroll"));
  fmt::print("the same scroll over the bare rows:                  {:8.2f} ms\n",
             page_test::number(v, "bareScroll"));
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
