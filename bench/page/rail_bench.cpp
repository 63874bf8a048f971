// The rail's work in the real page under WebKitGTK (the window framework under Xvfb), each
// beside a bare baseline from the same run and page, runs interleaved, medians printed:
// - MailSummary.summarize of a 100 KB message, and of 200 everyday messages (a few
//   paragraphs, a quoted reply, a signature), against a bare pass that splits the same texts
//   into sentences and counts their words. Goal: within 3x.
// - renderRail with 500 agenda entries (or the count given) over the week from today, against a
//   bare insertion of the same items (the same elements, classes, texts and attributes, and a
//   press handler on each button) into the same lists, drawn again with the same agenda (as
//   after every state load and each minute) and with entries not drawn before. Goal: within
//   1.5x. renderRail is private to the controller, so the controller's modules of page/main/
//   (without its start-up), bundled to publish their exports, are run in the page beside it, on
//   a state of their own.
// Run: xvfb-run -a page_rail_bench [agenda entries]
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench_page.hpp"
#include "webshell/app.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_base::json::Value;

// The controller's modules less its start, bundled (bench/CMakeLists.txt), and the names
// the benchmark uses.
std::string controller() {
  // The bundle has to define a global PageController, because the added line unpacks its $,
  // renderRail and state as constants. kScript, joined on after this text, uses those three names
  // bare and so must not declare them again at its top level. The trailing newline keeps that line
  // apart from the script's first statement.
  return page_test::read_file(ORLIX_PAGE_BUNDLES "/controller.js") +
         "const { $, renderRail, state } = PageController;\n";
}

// Runs as the body of an async function: it awaits the page, expects SIZE to be declared ahead of
// it and returns one object that main reads by key. Each timing loop makes SAMPLES + 1 passes and
// slice(1) drops the first as warm-up, so median picks the middle of 15. Times are divided by
// ROUNDS or DRAWS, giving milliseconds per pass or per draw. The data is made by arithmetic, so
// runs on the same day with the same SIZE get the same agenda in the same shuffled order: entry 8
// falls on day 1 at 420 + 104 minutes, 08:44.
constexpr char kScript[] = R"js(
  await until(() => window.OrlixMail && window.MailSummary && document.querySelectorAll("#message-list .row").length > 0,
    "the page and its list");
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const SAMPLES = 15;
  const ROUNDS = 3;

  // Sentences as people write them: times, days, questions, links, lists.
  const SAY = [
    "The committee will meet on Thursday at 14:30 in the small room on the second floor.",
    "Could you send me the figures for the third quarter before the end of the week?",
    "We reviewed the proposal and most of the changes look sensible to everyone here.",
    "The shipment from the warehouse was delayed again, this time by the weather in March.",
    "I have attached the draft agreement; the clauses on payment terms are still open.",
    "Please remember that the office is closed on Monday for the public holiday.",
    "Our numbers for 2025 came in slightly above the forecast we made in the spring.",
    "If the train is late I will call you from the station and we can start without me.",
    "The new version of the report is at https://intranet.example/reports/q3 for now.",
    "- one more point on the list: the budget for travel needs a second look",
  ];
  const paragraph = (i, n) => {
    let p = "";
    for (let k = 0; k < n; k++) p += SAY[(i * 7 + k * 3) % SAY.length] + " ";
    return p.trim();
  };
  let big = "";
  for (let i = 0; big.length < 100 * 1024; i++) big += paragraph(i, 2 + (i % 5)) + "\n\n";
  const everyday = [];
  for (let m = 0; m < 200; m++) {
    let body = "Hi Ann,\n\n";
    for (let i = 0; i < 2 + (m % 4); i++) body += paragraph(m + i, 2 + ((m + i) % 4)) + "\n\n";
    body += "Best,\nBen\n-- \nBen Example, Accounts\n\nOn Mon, 12 Jan 2026 at 09:00, Ann wrote:\n";
    for (let i = 0; i < 10; i++) body += "> " + SAY[(m + i) % SAY.length] + "\n";
    everyday.push(body);
  }
  const bareSplit = (text) => {
    const parts = text.split(/(?<=[.!?])\s+/);
    let words = 0;
    for (const p of parts) words += (p.match(/\S+/g) || []).length;
    return parts.length + words;
  };
  const timeBoth = (texts) => {
    const ours = [];
    const bare = [];
    let points = 0;
    for (let i = 0; i < SAMPLES + 1; i++) {
      let t0 = performance.now();
      for (let k = 0; k < ROUNDS; k++) for (const t of texts) points += MailSummary.summarize(t).points.length;
      ours.push((performance.now() - t0) / ROUNDS);
      t0 = performance.now();
      let n = 0;
      for (let k = 0; k < ROUNDS; k++) for (const t of texts) n += bareSplit(t);
      bare.push((performance.now() - t0) / ROUNDS);
      if (n === 0) return null;
    }
    return { ours: median(ours.slice(1)), bare: median(bare.slice(1)), points };
  };
  const summaryBig = timeBoth([big]);
  const summaryEveryday = timeBoth(everyday);

  // SIZE entries over the week from today's midnight; a few timed, all-day and invitations.
  const midnight = new Date(); midnight.setHours(0, 0, 0, 0);
  const agenda = [];
  for (let i = 0; i < SIZE; i++) {
    const day = i % 7;
    const start = midnight.getTime() + day * 86400000 + (7 * 60 + (i * 13) % (14 * 60)) * 60000;
    const allDay = i % 25 === 0;
    agenda.push({
      account: "a1", title: "Meeting " + i, location: i % 3 === 0 ? "Room " + (i % 9) : "",
      start: allDay ? midnight.getTime() + day * 86400000 : start,
      end: allDay ? midnight.getTime() + (day + 1) * 86400000 : start + 45 * 60000,
      allDay, color: ["#3b8beb", "#8b5cf6", "#22b35e"][i % 3], organizer: "", message: i % 4 === 0 ? "a1:1:" + i : null,
    });
  }
  // Shuffled as the engine's merge of several messages may give them.
  for (let i = agenda.length - 1; i > 0; i--) { const j = (i * 7919) % (i + 1); [agenda[i], agenda[j]] = [agenda[j], agenda[i]]; }

  // The same items written bare: the entries drawn and their order taken from renderRail's run.
  const drawn = () => ["agenda", "agenda-next"].map((id) => [...$(id).children].map((li) => ({
    past: li.classList.contains("past"), bar: li.style.getPropertyValue("--bar"),
    button: li.firstChild.tagName === "BUTTON", when: li.querySelector("time").textContent,
    title: li.querySelector("strong").textContent, where: li.querySelector(".agenda-where")?.textContent ?? null })));
  state.agenda = agenda;
  renderRail();
  const items = drawn();
  const bareRail = () => {
    for (const [k, id] of ["agenda", "agenda-next"].entries()) {
      const list = $(id);
      list.replaceChildren();
      for (const it of items[k]) {
        const li = document.createElement("li");
        if (it.past) li.className = "past";
        li.style.setProperty("--bar", it.bar);
        const body = document.createElement(it.button ? "button" : "div");
        body.className = "agenda-body";
        if (it.button) {
          body.type = "button";
          body.title = "Open the invitation";
          body.addEventListener("click", () => {});
        }
        const time = document.createElement("time");
        time.textContent = it.when;
        const strong = document.createElement("strong");
        strong.textContent = it.title;
        body.append(time, strong);
        if (it.where !== null) {
          const where = document.createElement("span");
          where.className = "agenda-where";
          where.textContent = it.where;
          body.append(where);
        }
        li.append(body);
        list.append(li);
      }
    }
  };
  // The page's clock counts whole milliseconds: each sample times several draws.
  // The rest of what a draw must do besides inserting, in bare form, timed apart: the shuffled
  // agenda ordered by start, and the drawn times in the locale's words.
  const DAY_MS = 86400000;
  const stamps = [];
  for (const e of agenda) {
    if (e.allDay || !(e.start < midnight.getTime() + DAY_MS && e.end > midnight.getTime())) continue;
    stamps.push(e.start, e.end);
  }
  const coming = agenda.filter((e) => e.start >= midnight.getTime() + DAY_MS).sort((a, b) => a.start - b.start).slice(0, 6);
  for (const e of coming) stamps.push(e.start);
  const clock = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
  const day = new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric" });
  const bareSort = () => agenda.slice().sort((a, b) => a.start - b.start);
  const bareFormat = () => {
    let n = 0;
    for (const t of stamps) n += clock.format(t).length;
    for (const e of coming) n += day.format(e.start).length;
    return n;
  };
  const DRAWS = 25;
  // Entries the rail has not drawn yet: the same agenda moved on by a minute per draw.
  const moved = (m) => agenda.map((e) => ({ ...e, start: e.start + m * 60000, end: e.end + m * 60000 }));
  const oursRail = [];
  const oursFresh = [];
  const bareRails = [];
  const sorts = [];
  const formats = [];
  for (let i = 0; i < SAMPLES + 1; i++) {
    state.agenda = agenda;
    let t0 = performance.now();
    for (let k = 0; k < DRAWS; k++) renderRail();
    oursRail.push((performance.now() - t0) / DRAWS);
    t0 = performance.now();
    for (let k = 0; k < DRAWS; k++) bareRail();
    bareRails.push((performance.now() - t0) / DRAWS);
    t0 = performance.now();
    for (let k = 0; k < DRAWS; k++) bareSort();
    sorts.push((performance.now() - t0) / DRAWS);
    t0 = performance.now();
    for (let k = 0; k < DRAWS; k++) bareFormat();
    formats.push((performance.now() - t0) / DRAWS);
    const fresh = [];
    for (let k = 0; k < DRAWS; k++) fresh.push(moved(1 + i * DRAWS + k));
    t0 = performance.now();
    for (let k = 0; k < DRAWS; k++) {
      state.agenda = fresh[k];
      renderRail();
    }
    oursFresh.push((performance.now() - t0) / DRAWS);
  }
  state.agenda = agenda;
  const bareMedian = median(bareRails.slice(1));
  return { bigBytes: big.length, summaryBig, summaryEveryday,
    rail: { entries: agenda.length, today: items[0].length, next: items[1].length,
            ours: median(oursRail.slice(1)), bare: bareMedian },
    railFresh: { ours: median(oursFresh.slice(1)), bare: bareMedian },
    railRest: { sort: median(sorts.slice(1)), format: median(formats.slice(1)), stamps: stamps.length } };
)js";

// Prints one comparison from an object holding "ours" and "bare" in milliseconds. The goal is only
// shown beside the ratio: a run that misses it prints the same way and changes no exit status.
// With ours at 4.5 and bare at 3.0 the ratio reads 1.50.
void print(const char* what, const char* ours_name, const char* bare_name, const Value& v,
           double goal) {
  const double ours = page_test::number(v, "ours"), bare = page_test::number(v, "bare");
  fmt::print("{}\n", what);
  // The 34 is a minimum width that lines up the numbers; a longer name is printed whole and pushes
  // its number to the right.
  fmt::print("  {:<34} {:8.3f} ms\n", ours_name, ours);
  fmt::print("  {:<34} {:8.3f} ms\n", bare_name, bare);
  // A bare time of zero would make the division meaningless, so the ratio is then printed as 0.00.
  fmt::print("  ratio {:.2f} (goal: within {})\n", bare > 0 ? ours / bare : 0, goal);
}

}  // namespace

// Measures in the page once, then only reads and prints the returned object. A status of zero or
// more from idle_then_busy ends the program at once with that status; only a negative one goes on
// to the measuring below.
int main(int argc, char** argv) {
  // ORLIX_BENCH_BUSY=1: the whole run idle, then again with half the cores busy.
  if (const int status = bench::idle_then_busy(argv); status >= 0) return status;
  const auto size = page_bench::size(argc, argv, 500);
  // Without a usable count the program ends with 1 before any page is started.
  if (!size) return 1;
  // The order of the pieces matters: SIZE first, then the controller's names, then the script that
  // uses both. Only the SIZE line goes through fmt::format; the JavaScript is joined on afterwards
  // because its braces would be read as replacement fields.
  const auto run = page_bench::run(
      "page_rail_bench", 20, fmt::format("const SIZE = {};\n", *size) + controller() + kScript);
  // A failed run hands its status on as the exit code, before any key of its value is looked up.
  if (run.status != 0) return run.status;
  const Value& v = run.value;
  // The formatted heading is a temporary that lives until the end of this whole call, so its
  // c_str() is good inside print but must not be kept in a variable. The text is built by whole
  // paragraphs until it reaches 102400 characters, so the length shown is that or a little more.
  print(fmt::format("summarize, one message of {:.0f} characters", page_test::number(v, "bigBytes"))
            .c_str(),
        "MailSummary.summarize:", "bare sentence split and word count:", *v.find("summaryBig"), 3);
  // These times are for one pass over all 200 messages together, not for a single message.
  print("summarize, 200 everyday messages",
        "MailSummary.summarize:", "bare sentence split and word count:", *v.find("summaryEveryday"),
        3);
  const Value& rail = *v.find("rail");
  // The first count is the whole agenda; the other two count the list items that renderRail really
  // put in its two lists, so they need not add up to it.
  print(fmt::format("renderRail, {:.0f} entries over the week ({:.0f} today, {:.0f} coming up)",
                    page_test::number(rail, "entries"), page_test::number(rail, "today"),
                    page_test::number(rail, "next"))
            .c_str(),
        "renderRail:", "bare insertion of the same items:", rail, 1.5);
  // Each timed draw here gets an agenda moved by a different number of minutes, 1 + i * 25 + k:
  // draw 3 of pass 2 is moved by 54. The moved copies are made before the clock starts, so copying
  // is not counted. The bare time is the same median as in "rail", so the two ratios differ only
  // in renderRail's own time.
  const Value& fresh = *v.find("railFresh");
  print("renderRail of entries not drawn before (at start, or a changed agenda)",
        "renderRail:", "bare insertion of the same items:", fresh, 1.5);
  // The floor of a draw: the insertion, the order and the words it must also make.
  const Value& rest = *v.find("railRest");
  // Time to copy and sort the full shuffled agenda once.
  const double sort_ms = page_test::number(rest, "sort");
  // Time to format the stamps and the coming days once; the two formatters are built outside the
  // clock, so their set-up is left out.
  const double words_ms = page_test::number(rest, "format");
  // All three parts are milliseconds per draw, so they can be added. It is a sum of separate
  // medians: 2.0, 0.3 and 0.2 give a floor of 2.5.
  const double floor_ms = page_test::number(rail, "bare") + sort_ms + words_ms;
  // The 6 adds the day texts of the coming entries, which slice(0, 6) in kScript caps, so change
  // both together. With 500 entries, 69 timed ones fall today and give 138 stamps, the coming
  // starts give 6 more and the days another 6: 150 is printed.
  fmt::print(
      "the rest of a draw, bare: sorting the agenda {:.3f} ms, {:.0f} times in words {:.3f} ms\n",
      sort_ms, page_test::number(rest, "stamps") + 6, words_ms);
  // Both ratios share one floor: with 2.5, a draw of 3.0 reads 1.20. A zero floor prints 0.00.
  fmt::print(
      "  ratio to insertion, sorting and words together: {:.2f} again, {:.2f} not drawn before\n",
      floor_ms > 0 ? page_test::number(rail, "ours") / floor_ms : 0,
      floor_ms > 0 ? page_test::number(fresh, "ours") / floor_ms : 0);
  // Reaching this point means the page ran and the figures were printed, whether or not the goals
  // were met.
  return 0;
}
