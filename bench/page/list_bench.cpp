// The message list in the real page under WebKitGTK (the window framework under Xvfb), with
// 5,000 inbox summaries (or the count given) answered through the command channel. Two figures,
// each beside a baseline measured in the same run and the same page:
// - drawing the list with renderList (reached through a filter press, which redraws it at
//   once) against a bare insertion of the same rows (the same elements and texts made with
//   createElement and textContent into a fragment: no narrowing, sort or avatars); both end
//   in one forced layout. Goal: within 1.5x.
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
    id: r.dataset.id, cls: r.className, unread: Boolean(r.querySelector(".unread-dot")),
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
  const bare = [];
  for (let i = 0; i < SAMPLES + 1; i++) {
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
      const button = el("button", "star-button");
      button.append(star.cloneNode(true));
      marks.append(button);
      lines.append(el("span", "who", t.who), el("span", "when", t.when), el("span", "subject", t.subject),
        el("span", t.chip ? "chip" : "", t.chip), el("span", "preview", t.preview), marks);
      row.append(lines);
      frag.append(row);
    }
    list.replaceChildren(frag);
    void list.offsetHeight;
    bare.push(performance.now() - t0);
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
    found, baseline, narrow: median(narrowed.slice(1)), loop: median(loop.slice(1)) };
)js";

}  // namespace

int main(int argc, char** argv) {
  const auto size = page_bench::size(argc, argv, 5000);
  if (!size) return 1;
  std::string script = fmt::format("const SIZE = {};\n", *size) + kScript;
  const std::string fragment = page_test::read_file(ORLIX_SOURCE_DIR "/page/main/45-narrow.js");
  script.replace(script.find("@NARROW@"), 8, fragment);

  const auto run = page_bench::run("page_list_bench", *size, script);
  if (run.status != 0) return run.status;
  const Value& v = run.value;
  const double render = page_test::number(v, "render"), bare = page_test::number(v, "bare");
  const double narrow = page_test::number(v, "narrow"), loop = page_test::number(v, "loop");
  fmt::print("renderList, {:.0f} rows, one forced layout:     {:8.2f} ms\n",
             page_test::number(v, "rows"), render);
  fmt::print("bare insertion of the same rows and layout: {:8.2f} ms\n", bare);
  fmt::print("ratio {:.2f} (goal: within 1.5)\n\n", bare > 0 ? render / bare : 0);
  fmt::print(
      "narrowing and sort of {:.0f} summaries, \"from:ann invoice -is:read\" ({:.0f} found): "
      "{:8.3f} ms\n",
      page_test::number(v, "summaries"), page_test::number(v, "found"), narrow);
  fmt::print("bare lower-case substring loop ({:.0f} found):                          {:8.3f} ms\n",
             page_test::number(v, "baseline"), loop);
  fmt::print("ratio {:.2f} (goal: within 3)\n", loop > 0 ? narrow / loop : 0);
  return 0;
}
