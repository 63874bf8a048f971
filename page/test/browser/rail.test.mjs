// The rail around a fake clock: today's entries and the week ahead, the invitation card and
// its answers, key points, and free times proposed in a reply.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(240_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

// Wednesday 14 January 2026, 10:00 in London (on GMT, so UTC and local agree).
const CLOCK = new Date("2026-01-14T10:00:00Z");
const T = (s) => Date.parse(s + "Z");
const INVITED = "am4x2k9p1c0:1:38";

const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const shown = (page, id) => page.$eval("#" + id, (el) => (el.hidden ? null : el.textContent));

function withAgenda(agenda) {
  const f = structuredClone(FIXTURE);
  f.state.agenda = agenda;
  return f;
}

const rail = (page) => page.evaluate(() => {
  const items = (id) => [...document.getElementById(id).children].map((li) => ({
    when: li.querySelector("time").textContent,
    title: li.querySelector("strong").textContent,
    where: li.querySelector(".agenda-where")?.textContent ?? null,
    past: li.classList.contains("past"),
    bar: li.style.getPropertyValue("--bar"),
    button: li.querySelector("button")?.title ?? null,
  }));
  const hidden = (id) => document.getElementById(id).hidden;
  return {
    date: document.getElementById("today-date").textContent,
    today: hidden("agenda") ? null : items("agenda"),
    empty: hidden("agenda-empty") ? null : document.getElementById("agenda-empty").textContent,
    next: hidden("agenda-next") ? null : items("agenda-next"),
    head: !hidden("agenda-next-head"),
  };
});

test("today's entries, the week ahead and the two empty notes", { chromiumOnly: "WebKitGTK formats dates with Debian's ICU 72, which writes \"Wed, 14 Jan\" where Chromium's writes \"Wed 14 Jan\"" }, async () => {
  const agenda = [
    { title: "Coming, day eight", start: T("2026-01-22T00:00"), end: T("2026-01-22T01:00"), allDay: false, location: "", color: "#22b35e" },
    { title: "Night watch", start: T("2026-01-13T23:00"), end: T("2026-01-14T01:00"), allDay: false, location: "Observatory", color: "#f08a24" },
    { title: "Yesterday's talk", start: T("2026-01-13T09:00"), end: T("2026-01-13T10:00"), allDay: false, location: "", color: "#f08a24" },
    { title: "Lunch", start: T("2026-01-14T12:00"), allDay: false, color: "#3b8beb" },
    { title: "", start: T("2026-01-14T00:00"), end: T("2026-01-15T00:00"), allDay: true },
    { title: "Standup", start: T("2026-01-14T08:00"), end: T("2026-01-14T09:00"), allDay: false, color: "#8b5cf6", message: INVITED },
    { title: "Backwards", start: T("2026-01-14T15:00"), end: T("2026-01-14T14:00"), allDay: false, color: "#8b5cf6" },
    { title: "Board", start: T("2026-01-15T09:30"), end: T("2026-01-15T10:30"), allDay: false, color: "#3b8beb" },
    { title: "Away", start: T("2026-01-15T00:00"), end: T("2026-01-16T00:00"), allDay: true, color: "#3b8beb" },
    { title: "Week's end", start: T("2026-01-21T23:00"), end: T("2026-01-21T23:30"), allDay: false, color: "#3b8beb" },
    { title: "Friday", start: T("2026-01-16T14:00"), end: T("2026-01-16T15:00"), allDay: false, color: "#3b8beb" },
  ];
  const page = await b.open({ fixture: withAgenda(agenda), clock: CLOCK });
  const got = await rail(page);
  assert.equal(got.date, "Wed 14 Jan");
  assert.deepEqual(got.today, [
    { when: "23:00 – 1:00", title: "Night watch", where: "Observatory", past: true, bar: "#f08a24", button: null },
    { when: "All day", title: "(no title)", where: null, past: false, bar: "var(--orx-mail-accent)", button: null },
    { when: "8:00 – 9:00", title: "Standup", where: null, past: true, bar: "#8b5cf6", button: "Open the invitation" },
    { when: "12:00", title: "Lunch", where: null, past: false, bar: "#3b8beb", button: null },
    { when: "15:00", title: "Backwards", where: null, past: false, bar: "#8b5cf6", button: null },
  ]);
  assert.equal(got.empty, null);
  assert.deepEqual(got.next.map((e) => [e.when, e.title]), [
    ["Tomorrow, all day", "Away"],
    ["Tomorrow, 9:30", "Board"],
    ["Fri 16 Jan, 14:00", "Friday"],
    ["Wed 21 Jan, 23:00", "Week's end"],
  ]);
  assert.ok(got.head);

  // Entries in the state arrive with a change; at most six are listed.
  await page.evaluate((more) => {
    window.__standin.box.state.agenda.push(...more);
    window.__standin.emit("mail://changed", {});
  }, [1, 2, 3].map((i) => ({ title: "Extra " + i, start: T("2026-01-17T0" + i + ":00"), end: T("2026-01-17T0" + i + ":30"), allDay: false })));
  await page.waitForFunction(() => document.getElementById("agenda-next").children.length === 6);
  assert.deepEqual((await rail(page)).next.map((e) => e.title), ["Away", "Board", "Friday", "Extra 1", "Extra 2", "Extra 3"]);

  // The entry with a message opens it in the reader.
  await page.click('#agenda button[title="Open the invitation"]');
  await page.waitForFunction((id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id &&
    !document.getElementById("invite-card").hidden, INVITED);
  await page.close();

  for (const [why, entries, note] of [
    ["no agenda at all", [], "No calendar connected yet."],
    ["only later entries", [agenda[7]], "Nothing on the calendar today."],
  ]) {
    const p = await b.open({ fixture: withAgenda(entries), clock: CLOCK });
    const r = await rail(p);
    assert.equal(r.today, null, why);
    assert.equal(r.empty, note, why);
    assert.equal(r.head, entries.length > 0, why);
    await p.close();
  }
});

test("the day rolls over in a window left open", { chromiumOnly: "WebKitGTK formats dates with Debian's ICU 72, which writes \"Wed, 14 Jan\" where Chromium's writes \"Wed 14 Jan\"" }, async () => {
  const agenda = [{ title: "Thursday's", start: T("2026-01-15T09:00"), end: T("2026-01-15T10:00"), allDay: false }];
  const page = await b.open({ fixture: withAgenda(agenda), clock: new Date("2026-01-14T23:59:30Z") });
  assert.equal((await rail(page)).next[0].when, "Tomorrow, 9:00");
  await page.clock.runFor(60000);
  await page.waitForFunction(() => document.getElementById("today-date").textContent === "Thu 15 Jan");
  assert.deepEqual((await rail(page)).today.map((e) => e.when), ["9:00 – 10:00"]);
  await page.close();
});

// Opens the invitation with its invites (and the state) changed as given.
async function card(invites, { account = {}, agenda = [], fixture } = {}) {
  const f = fixture || structuredClone(FIXTURE);
  f.messages[INVITED].invites = invites;
  Object.assign(f.state.accounts[0], account);
  f.state.agenda = agenda;
  const page = await b.open({ fixture: f, clock: CLOCK });
  await page.click(`#message-list .row[data-id="${INVITED}"]`);
  await page.waitForFunction((id) => !document.getElementById("message").hidden && document.getElementById("message-subject").textContent !== "" &&
    !document.getElementById("message").classList.contains("loading") && window.__standin.calls.some((c) => c.cmd === "mail_message" && c.args.id === id), INVITED);
  await until(page, "the invitation's message is on screen", (subject) => document.getElementById("message-subject").textContent === subject,
    f.messages[INVITED].subject || "(no subject)");
  return { page, read: await readCard(page) };
}

function readCard(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const text = (id) => (el(id).hidden ? null : el(id).textContent);
    return {
      hidden: el("invite-card").hidden,
      cancelled: el("invite-card").classList.contains("cancelled"),
      kind: text("invite-kind"),
      state: text("invite-state"),
      title: text("invite-title"),
      struck: el("invite-title").classList.contains("struck"),
      when: text("invite-when"),
      where: text("invite-where"),
      who: text("invite-who"),
      clash: text("invite-clash"),
      buttons: el("invite-actions").hidden ? null
        : [...el("invite-actions").querySelectorAll("button")].map((b) => b.textContent + ":" + b.getAttribute("aria-pressed")),
      note: text("invite-note"),
    };
  });
}

const BASE = FIXTURE.messages[INVITED].invites[0];
const ADM = { name: "Augustus De Morgan", address: "adm@college.example" };

test("the invitation card: days, people, clashes and its notes", { chromiumOnly: "WebKitGTK formats dates with Debian's ICU 72, which writes \"Wed, 14 Jan\" where Chromium's writes \"Wed 14 Jan\"" }, async () => {
  const allDay = { ...BASE, allDay: true, start: T("2026-01-19T00:00"), end: T("2026-01-26T00:00"), location: "" };
  const people = ["Ann", "", "Bea", "cy@example.org", "Dee", "Eve"].map((n) => (n.includes("@") ? { name: "", address: n } : { name: n, address: "" }));
  const table = [
    ["Monday to Monday reads to the Sunday", [allDay], {},
      { when: "Monday 19 January to Sunday 25 January", where: null }],
    ["one all-day day", [{ ...allDay, end: T("2026-01-20T00:00") }], {}, { when: "Monday 19 January, all day", where: null }],
    ["an all-day entry without an end", [{ ...allDay, end: undefined }], {}, { when: "Monday 19 January, all day", where: null }],
    ["timed across midnight, repeating", [{ ...BASE, start: T("2026-01-19T22:00"), end: T("2026-01-20T01:00"), repeats: "every week" }], {},
      { when: "Monday 19 January, 22:00 to Tuesday 20 January, 1:00, every week" }],
    ["timed without an end", [{ ...BASE, start: T("2026-01-19T22:00"), end: undefined }], {}, { when: "Monday 19 January, 22:00" }],
    ["five attendees, a blank one left out", [{ ...BASE, attendees: people }], {},
      { who: "From Augustus De Morgan, with Ann, Bea, cy@example.org and 2 more", state: null }],
    ["four attendees all named, no organiser", [{ ...BASE, organizer: null, attendees: people.slice(0, 5) }], {},
      { who: "with Ann, Bea, cy@example.org, Dee", buttons: null,
        note: "This invitation does not say who sent it, so there is no one to answer." }],
    ["no one at all", [{ ...BASE, organizer: { name: "", address: "" }, attendees: [] }], {},
      { who: null, buttons: null, note: "This invitation does not say who sent it, so there is no one to answer." }],
    ["a reply is not shown", [{ ...BASE, method: "REPLY" }], {}, { hidden: true }],
    ["the first that is not a reply", [{ ...BASE, method: "REPLY", title: "Old" }, { ...BASE, title: "New" }], {}, { title: "New" }],
    ["a cancellation", [{ ...BASE, method: "CANCEL" }], {},
      { cancelled: true, kind: "Cancelled", struck: true, buttons: null, note: null, state: null }],
    ["cancelled in a request", [{ ...BASE, cancelled: true, attendees: [{ ...ADM, address: "ada@example.org", status: "accepted" }] }], {},
      { cancelled: true, kind: "Cancelled", struck: true, buttons: null, state: null }],
    ["a Thunderbird account", [BASE], { backend: "thunderbird" }, { buttons: null, note: "Answer this invitation in Thunderbird." }],
    ["no title, my earlier answer", [{ ...BASE, title: "", attendees: [{ name: "Ada", address: "ADA@example.org", status: "tentative" }] }], {},
      { title: "(no title)", state: "You: maybe", buttons: ["Accept:false", "Maybe:true", "Decline:false"] }],
  ];
  for (const [why, invites, account, want] of table) {
    const { page, read } = await card(invites, { account });
    const base = {
      hidden: false, cancelled: false, kind: "Invitation", state: null, title: "Examination board", struck: false,
      where: "Senate House", clash: null, buttons: ["Accept:false", "Maybe:false", "Decline:false"], note: null,
    };
    const wanted = want.hidden ? want : { ...base, ...want };
    for (const key of Object.keys(wanted)) assert.deepEqual(read[key], wanted[key], why + ": " + key);
    await page.close();
  }
});

test("the recorded invitations draw as the engine reads them", { chromiumOnly: "WebKitGTK formats dates with Debian's ICU 72, which writes \"Wed, 14 Jan\" where Chromium's writes \"Wed 14 Jan\"" }, async () => {
  const page = await b.open({ clock: CLOCK });
  await page.click('#smart-list .nav-row:has-text("Archive")');
  const base = { hidden: false, cancelled: false, kind: "Invitation", state: null, struck: false, clash: null, note: null,
    buttons: ["Accept:false", "Maybe:false", "Decline:false"] };
  // [why, message, what differs from base]
  const table = [
    ["five attendees", "am4x2k9p1c0:3:4",
      { title: "Society council", when: "Thursday 20 November, 15:00 to 16:30", where: "Burlington House",
        who: "From Augustus De Morgan, with Ada Lovelace, Mary Somerville, John Herschel and 2 more" }],
    ["its cancellation", "am4x2k9p1c0:3:5",
      { title: "Society council", when: "Thursday 20 November, 15:00 to 16:30", where: "Burlington House",
        who: "From Augustus De Morgan, with Ada Lovelace", cancelled: true, kind: "Cancelled", struck: true, buttons: null }],
    ["no organiser", "am4x2k9p1c0:3:3",
      { title: "Reading group", when: "Wednesday 12 November, 18:00 to 19:30", where: null,
        who: "with Mary Somerville, Ada Lovelace", buttons: null,
        note: "This invitation does not say who sent it, so there is no one to answer." }],
    ["all day, Monday to Monday", "am4x2k9p1c0:3:2",
      { title: "A week at Bath", when: "Monday 3 November to Sunday 9 November", where: null,
        who: "From Mary Somerville, with Ada Lovelace" }],
  ];
  for (const [why, id, want] of table) {
    await page.click(`#message-list .row[data-id="${id}"]`);
    await page.waitForFunction((id) => window.__standin.calls.some((c) => c.cmd === "mail_message" && c.args.id === id) &&
      !document.getElementById("message").classList.contains("loading") && !document.getElementById("invite-card").hidden, id);
    assert.deepEqual(await readCard(page), { ...base, ...want }, why);
  }
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("the clash line leaves out this message, the same event and all-day entries", async () => {
  const inv = { ...BASE, start: T("2026-01-19T10:00"), end: T("2026-01-19T11:00") };
  const agenda = [
    { title: "From this message", start: T("2026-01-19T10:00"), end: T("2026-01-19T11:00"), message: INVITED },
    { title: "Examination board", start: T("2026-01-19T10:00"), end: T("2026-01-19T11:00"), message: "elsewhere" },
    { title: "Holiday", start: T("2026-01-19T00:00"), end: T("2026-01-20T00:00"), allDay: true },
    { title: "Before", start: T("2026-01-19T09:00"), end: T("2026-01-19T10:00") },
    { title: "Committee", start: T("2026-01-19T10:30"), end: T("2026-01-19T12:00") },
  ];
  let { page, read } = await card([inv], { agenda });
  assert.equal(read.clash, "This overlaps Committee at 10:30.");
  await page.close();
  ({ page, read } = await card([{ ...inv, allDay: true }], { agenda }));
  assert.equal(read.clash, null, "an all-day invitation clashes with nothing");
  await page.close();
  ({ page, read } = await card([{ ...inv, method: "CANCEL" }], { agenda }));
  assert.equal(read.clash, null, "a cancellation clashes with nothing");
  await page.close();
});

test("answering moves the pressed mark; a failure keeps the marks and shows its sentence", async () => {
  const { page, read } = await card([BASE]);
  assert.deepEqual(read.buttons, ["Accept:false", "Maybe:false", "Decline:false"]);
  const marks = () => page.$$eval("#invite-actions button", (els) => els.map((b) => b.getAttribute("aria-pressed") + (b.getAttribute("aria-disabled") === "true" ? ":off" : "")));
  await page.evaluate(() => window.__standin.pause("mail_respond_to_invite"));
  await page.click('#invite-actions [data-answer="tentative"]');
  assert.deepEqual(await marks(), ["false:off", "false:off", "false:off"], "one answer in flight");
  await page.evaluate(() => { window.__standin.unpause("mail_respond_to_invite"); window.__standin.resume("mail_respond_to_invite", 0); });
  await page.waitForFunction(() => !document.getElementById("invite-state").hidden);
  assert.equal(await shown(page, "invite-state"), "You: maybe");
  assert.deepEqual(await marks(), ["false", "true", "false"]);
  assert.equal(await toastText(page), "Sent your answer to Augustus De Morgan.");
  assert.deepEqual(await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_respond_to_invite").map((c) => c.args)),
    [{ id: INVITED, answer: "tentative" }]);

  await page.evaluate(() => window.__standin.failNext("mail_respond_to_invite", "The organiser's server refused the answer."));
  await page.click('#invite-actions [data-answer="decline"]');
  await page.waitForFunction(() => !document.getElementById("invite-note").hidden);
  assert.equal(await shown(page, "invite-note"), "The organiser's server refused the answer.");
  assert.deepEqual(await marks(), ["false", "true", "false"]);
  assert.equal(await shown(page, "invite-state"), "You: maybe");
  await page.close();
});

test("the answer's own status wins; without one the button's; the toast names the organiser", async () => {
  // [why, organiser, button, the stand-in's answer, state line, pressed, toast]
  const table = [
    ["the engine says accepted", ADM, "tentative", { status: "accepted" }, "You: accepted", ["true", "false", "false"],
      "Sent your answer to Augustus De Morgan."],
    ["no status: the button's", { name: "", address: "adm@college.example" }, "decline", {}, "You: declined",
      ["false", "false", "true"], "Sent your answer to adm@college.example."],
    ["an unknown status as it is", ADM, "accept", { status: "delegated" }, "You: delegated", ["false", "false", "false"],
      "Sent your answer to Augustus De Morgan."],
  ];
  for (const [why, organizer, button, answer, line, pressed, toast] of table) {
    const { page } = await card([{ ...BASE, organizer }]);
    await page.evaluate((answer) => { window.__standin.box.inviteAnswer = answer; }, answer);
    await page.click(`#invite-actions [data-answer="${button}"]`);
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await shown(page, "invite-state"), line, why);
    assert.deepEqual(await page.$$eval("#invite-actions button", (els) => els.map((b) => b.getAttribute("aria-pressed"))), pressed, why);
    assert.equal(await toastText(page), toast, why);
    await page.close();
  }
});

test("with no message open each quick action says so", async () => {
  const f = structuredClone(FIXTURE);
  f.summaries = [];
  const page = await b.open({ fixture: f, clock: CLOCK });
  for (const [action, text] of [
    ["summarize", "Choose a message to summarize first."],
    ["findTime", "Choose a message to answer first."],
    ["addTask", "Choose a message to add to your tasks first."],
    ["snooze", "Choose a message to snooze first."],
  ]) {
    await page.click(`[data-quick="${action}"]`);
    assert.equal(await toastText(page), text, action);
    assert.equal(await page.$eval("#menu", (m) => m.hidden), true, action);
  }
  await page.click("#open-settings");
  assert.equal(await page.$eval("#settings-dialog", (d) => d.open), true, "Settings");
  await page.close();
});

const LONG = [
  "The committee meets on Thursday at 10:30 to settle the engine budget.",
  "Everyone should bring the engine drawings and the budget figures for the year.",
  "The tea room will be open as usual for anyone who arrives early to the meeting.",
  "Please note that the engine budget must be approved before the end of March.",
  "Parking is available behind the main building near the old gate and the garden.",
  "Could you confirm whether the engine drawings will be ready before the meeting?",
].join(" ");

test("key points: the short answer, chosen sentences, HTML read in its own document, and closing", async () => {
  const f = structuredClone(FIXTURE);
  f.messages[INVITED].invites = [];
  f.messages[INVITED].text = LONG + "\n\nOn Mon, 12 Jan 2026, Ann wrote:\n> The garden party is on Friday at 12:00 and everyone should come to it.";
  // Read already: an unread one is marked read 700 ms after it opens and the list is drawn
  // again, and a press whose button went down on a row that the redraw then replaced makes no
  // click.
  f.messages[INVITED].seen = true;
  const page = await b.open({ fixture: f, clock: CLOCK });
  await page.click(`#message-list .row[data-id="${INVITED}"]`);
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  await page.click('[data-quick="summarize"]');
  const points = () => page.evaluate(() => ({
    hidden: document.getElementById("summary-card").hidden,
    items: [...document.querySelectorAll("#summary-list li")].map((li) => li.textContent),
    note: document.getElementById("summary-note").textContent,
  }));
  const got = await points();
  assert.equal(got.hidden, false);
  assert.equal(got.items.length, 3);
  assert.ok(got.items.every((s) => LONG.includes(s)), "only the sender's own sentences");
  assert.equal(got.items[0], "The committee meets on Thursday at 10:30 to settle the engine budget.");
  assert.equal(got.note, "Sentences picked from the message, in the order they were written. Nothing leaves this computer.");
  await page.click("#summary-close");
  assert.equal((await points()).hidden, true);

  // A short HTML message, and one whose script and style would read as sentences.
  await page.evaluate((long) => {
    const m = window.__standin.box.messages["am4x2k9p1c0:1:39"];
    m.text = "";
    m.html = "<p>Tea?</p>";
    const n = window.__standin.box.messages["am4x2k9p1c0:1:40"];
    n.text = "";
    n.html = "<head><title>Title Words That Are Long Enough Here.</title></head><body><style>Styles Words That Are Long Enough.</style>" +
      "<script>Script Words That Are Long Enough Here.</script><p>" + long + "</p><img src=x onerror=\"window.__ran=1\"></body>";
  }, LONG);
  await page.click('#message-list .row[data-id="am4x2k9p1c0:1:39"]');
  await page.waitForFunction(() => document.getElementById("message-subject").textContent === "Tea on Thursday?" && !document.getElementById("message").classList.contains("loading"));
  await page.click('[data-quick="summarize"]');
  assert.deepEqual(await points(), { hidden: false, items: ["This message is short enough to read as it is."], note: "" });
  await page.click('#message-list .row[data-id="am4x2k9p1c0:1:40"]');
  await page.waitForFunction(() => document.getElementById("summary-card").hidden && !document.getElementById("message").classList.contains("loading"));
  await page.click('[data-quick="summarize"]');
  const html = await points();
  assert.equal(html.items.length, 3);
  assert.ok(html.items.every((s) => LONG.includes(s)), "no head, style or script text");
  assert.equal(await page.evaluate(() => window.__ran), undefined, "the parsed document ran nothing");
  await page.close();
});

test("find a time: the menu's lengths and notes, and the reply it opens", { chromiumOnly: "WebKitGTK formats dates with Debian's ICU 72, which writes \"Wed, 14 Jan\" where Chromium's writes \"Wed 14 Jan\"" }, async () => {
  const page = await b.open({ clock: new Date("2026-01-16T16:20:00Z") });
  await page.click('#message-list .row[data-id="am4x2k9p1c0:1:39"]');
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  await page.click('[data-quick="findTime"]');
  const menu = await page.$$eval("#menu > *", (els) => els.map((e) => (e.tagName === "HR" ? "-" : e.className === "menu-note" ? "note:" + e.textContent : e.textContent)));
  assert.deepEqual(menu, [
    "note:30 minutes", "Mon 19 Jan, 9:00", "Tue 20 Jan, 9:00", "Wed 21 Jan, 9:00",
    "note:1 hour", "Mon 19 Jan, 9:00", "Tue 20 Jan, 9:00", "Wed 21 Jan, 9:00",
    "-", "note:No calendar events are known yet, so every working hour looks free.",
  ]);
  await page.click("#menu button >> nth=4");
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  const body = await page.$eval("#compose-body", (el) => el.innerText);
  assert.ok(body.startsWith("How about Tuesday 20 January at 9:00? That is an hour and it is free on my calendar."), body);
  assert.equal(await page.$eval("#compose-subject", (el) => el.value), "Re: Tea on Thursday?");
  await page.close();

  // A busy week: all of it taken, and the note for a known calendar.
  const busy = [];
  for (let d = 16; d <= 31; d++) busy.push({ title: "Busy", start: T(`2026-01-${d}T08:00`), end: T(`2026-01-${d}T18:00`), allDay: false });
  const full = await b.open({ fixture: withAgenda(busy), clock: new Date("2026-01-16T16:20:00Z") });
  await full.click('#message-list .row[data-id="am4x2k9p1c0:1:39"]');
  await full.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  await full.click('[data-quick="findTime"]');
  assert.deepEqual(await full.$$eval("#menu > *", (els) => els.map((e) => (e.tagName === "HR" ? "-" : e.textContent))), [
    "30 minutes", "Nothing free in the next five working days.", "1 hour", "Nothing free in the next five working days.",
    "-", "Free as far as Mail can tell: it reads the invitations in your mail.",
  ]);
  await full.close();
});

test("snooze from the rail", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.click('#message-list .row[data-id="am4x2k9p1c0:1:39"]');
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  await page.click('[data-quick="snooze"]');
  assert.equal(await page.$eval("#menu", (m) => m.hidden), false);
  assert.ok((await page.$$eval("#menu button", (els) => els.map((e) => e.textContent))).some((t) => t.startsWith("Tomorrow")));
  await page.close();
});
