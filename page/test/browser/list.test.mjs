// The message list: rows and their fallbacks, day headings by sort, the empty texts, keeping
// the selection on a redraw, the search box with its timer and stale answers, and the keys.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE, asked } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

// Monday 15 December 2025, noon in London.
const CLOCK = new Date("2025-12-15T12:00:00Z");
const INBOX = FIXTURE.summaries.filter((m) => m.role === "inbox").sort((x, y) => y.date - x.date);

const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const subjects = (page) => page.$$eval("#message-list .subject", (els) => els.map((e) => e.textContent));
const chosen = (page) => page.$$eval('#message-list [aria-selected="true"]', (els) => els.map((e) => e.dataset.id));
const heads = (page) => page.$$eval("#message-list > *", (els) => els.map((e) => (e.tagName === "H3" ? "# " + e.textContent : e.className)));
const emptyText = (page) => page.evaluate(() => (document.getElementById("list-empty").hidden ? null : document.getElementById("list-empty").textContent));
const lists = (page) => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_list").length);
const smart = (page, label) => page.click(`#smart-list .nav-row:has-text("${label}")`);

test("rows: marks, the star, the unread dot, and fallbacks for missing members", async () => {
  const f = structuredClone(FIXTURE);
  f.summaries.push({ id: "am4x2k9p1c0:1:99", account: "a-gone", role: "inbox", folder: "INBOX", date: 0, seen: false });
  const page = await b.open({ fixture: f, clock: CLOCK });
  const rows = await page.$$eval("#message-list .row", (els) => els.map((e) => ({
    id: e.dataset.id, cls: e.className, role: e.getAttribute("role"),
    parts: [...e.querySelector(".row-lines").children].map((c) => c.className || c.tagName.toLowerCase()),
    who: e.querySelector(".who").textContent, subject: e.querySelector(".subject").textContent,
    chip: e.querySelector(".row-lines > :nth-child(4)").textContent,
    dot: e.querySelector(".unread-dot") ? e.querySelector(".unread-dot").title : null,
    marks: [...e.querySelector(".marks").children].map((c) => c.title || c.className + ":" + c.getAttribute("aria-pressed") + ":" + c.getAttribute("aria-label")),
  })));
  assert.deepEqual(rows.map((r) => r.id), [...INBOX.map((m) => m.id), "am4x2k9p1c0:1:99"]);
  assert.ok(rows.every((r) => r.role === "option"));
  assert.deepEqual(rows[0].parts, ["who", "when", "subject", "chip", "preview", "marks"]);
  const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
  assert.deepEqual(byId["am4x2kb7d3q:5:5"].marks, ["2 attachments", "star-button:false:Star"]);
  assert.deepEqual(byId["am4x2k9p1c0:1:39"].marks, ["1 attachment", "Replied", "star-button:true:Unstar"]);
  assert.deepEqual([byId["am4x2k9p1c0:1:39"].cls, byId["am4x2k9p1c0:1:39"].dot], ["row read", null]);
  assert.deepEqual([byId["am4x2k9p1c0:1:41"].cls, byId["am4x2k9p1c0:1:41"].dot], ["row", "Unread"]);
  const odd = byId["am4x2k9p1c0:1:99"];
  assert.deepEqual([odd.who, odd.subject, odd.chip, odd.parts[3]], ["Unknown sender", "(no subject)", "", "span"]);
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("the Sent and Drafts folders show the first recipient, or No recipient", async () => {
  const f = structuredClone(FIXTURE);
  const sent = f.summaries.find((m) => m.role === "sent");
  f.summaries.push({ ...structuredClone(sent), id: "am4x2k9p1c0:2:13", to: [], subject: "To nobody", date: sent.date - 1 });
  f.summaries.push({ ...structuredClone(sent), id: "am4x2k9p1c0:6:1", role: "drafts", folder: "Drafts", draft: true,
    to: [{ name: "", address: "mary@royal.example" }, { name: "Bob", address: "b@x" }], subject: "Half written" });
  const page = await b.open({ fixture: f, clock: CLOCK });
  const who = () => page.$$eval("#message-list .row", (els) => els.map((e) => [e.querySelector(".who").textContent, e.querySelector(".avatar").textContent]));
  await smart(page, "Sent");
  await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 2);
  assert.deepEqual(await who(), [["Charles Babbage", "CB"], ["No recipient", "NR"]]);
  await smart(page, "Drafts");
  await page.waitForFunction(() => document.querySelector("#message-list .subject")?.textContent === "Half written");
  assert.deepEqual(await who(), [["mary@royal.example", "M"]]);
  await page.close();
});

test("headings by day under newest and oldest first, none under unread or starred first", async () => {
  const f = structuredClone(FIXTURE);
  f.summaries.push({ ...structuredClone(INBOX[0]), id: "am4x2k9p1c0:1:2", subject: "From November", seen: true,
    date: new Date("2025-11-20T10:00:00Z").getTime() });
  const page = await b.open({ fixture: f, clock: CLOCK });
  const sortBy = async (label) => {
    await page.click("#sort-button");
    await page.click(`#menu button:has-text("${label}")`);
  };
  const groups = async () => (await heads(page)).filter((h) => h.startsWith("# "));
  assert.deepEqual(await groups(), ["# Today", "# Yesterday", "# Last week", "# November 2025"]);
  assert.deepEqual((await heads(page)).slice(0, 5), ["# Today", "row", "row", "row read", "# Yesterday"]);
  await page.click("#sort-button");
  assert.deepEqual(await page.$$eval("#menu > button", (els) => els.map((e) => e.textContent + ":" + e.getAttribute("role") + ":" + e.getAttribute("aria-checked"))),
    ["Newest first:menuitemcheckbox:true", "Oldest first:menuitemcheckbox:false", "Unread first:menuitemcheckbox:false", "Starred first:menuitemcheckbox:false"]);
  await page.click('#menu button:has-text("Oldest first")');
  assert.deepEqual(await groups(), ["# November 2025", "# Last week", "# Yesterday", "# Today"]);
  await sortBy("Unread first");
  assert.deepEqual(await groups(), []);
  assert.deepEqual((await heads(page)).map((h) => h === "row" ? "unread" : "read"), ["unread", "unread", "unread", "read", "read", "read", "read"]);
  await sortBy("Starred first");
  assert.deepEqual(await groups(), []);
  assert.equal((await subjects(page))[0], "Tea on Thursday?");
  await page.click("#sort-button");
  assert.deepEqual(await page.$$eval('#menu [aria-checked="true"]', (els) => els.map((e) => e.textContent)), ["Starred first"]);
  await page.close();
});

test("the empty texts: search (by the place's role), filters, snoozed and an empty place", async () => {
  const page = await b.open({ clock: CLOCK });
  await smart(page, "Snoozed");
  await page.waitForFunction(() => !document.getElementById("list-empty").hidden);
  assert.equal(await emptyText(page), "Nothing is snoozed. Snoozed mail waits here and comes back to the inbox when its time comes.");
  await smart(page, "Trash");
  await page.waitForFunction(() => document.getElementById("list-empty").textContent === "Trash is empty.");
  assert.equal(await page.evaluate(() => document.getElementById("reader-empty").hidden), false);
  await page.fill("#search", "  zebra  ");
  await page.waitForFunction(() => document.getElementById("list-empty").textContent.startsWith("Nothing matches"));
  assert.equal(await emptyText(page), "Nothing matches “zebra” in any folder.");
  await page.click('#inbox-tree .nav-row:has-text("Unified Inbox")');
  await page.waitForFunction(() => document.getElementById("list-empty").textContent.endsWith("Junk."));
  assert.equal(await emptyText(page), "Nothing matches “zebra” in any folder except the Trash and Junk.");
  await page.press("#search", "Escape");
  await page.waitForFunction(() => document.getElementById("list-empty").hidden);
  assert.equal(await page.evaluate(() => document.activeElement.id), "message-list");
  await page.click('[data-filter="attachments"]');
  await page.click('[data-filter="unread"]');
  assert.deepEqual(await page.$$eval("[data-filter]", (els) => els.map((e) => e.getAttribute("aria-pressed"))), ["true", "false", "true"]);
  // The chosen message stays listed: the first row is still the unread one chosen at start.
  assert.deepEqual(await subjects(page), ["Lecture notes"]);
  await page.click('#account-pills .pill:has-text("Personal")');
  assert.equal(await emptyText(page), "Nothing here with those filters on.");
  await page.click('[data-filter="unread"]');
  await page.click('[data-filter="attachments"]');
  await page.click("#account-list .account-row >> nth=1");
  await page.click('#menu button:has-text("Sent Items")');
  await page.waitForFunction(() => document.getElementById("list-empty").textContent === "Sent is empty.");
  await page.close();
});

// The fixture with `count` more read inbox messages, "Old 0" to "Old count-1", an hour apart
// from October on.
function withOld(count) {
  const f = structuredClone(FIXTURE);
  for (let i = 0; i < count; i++) {
    f.summaries.push({ ...structuredClone(INBOX[3]), id: "am4x2k9p1c0:7:" + i, subject: "Old " + i, seen: true,
      date: new Date("2025-10-01T10:00:00Z").getTime() - i * 3600000 });
  }
  return f;
}

test("Unread keeps the message being read; a kept redraw keeps the choice and the scroll even when its row is gone", async () => {
  const page = await b.open({ fixture: withOld(120), clock: CLOCK });
  await page.click('#message-list .row:has-text("Tea on Thursday?")');
  assert.deepEqual(await chosen(page), ["am4x2k9p1c0:1:39"]);
  await page.click('[data-filter="unread"]');
  assert.deepEqual(await subjects(page), ["The difference engine, part two", "Lecture notes", "Tea on Thursday?", "Invitation: Examination board"]);
  await page.click('#message-list .row:has-text("Lecture notes")');
  await page.click('[data-filter="attachments"]');
  await page.click('[data-filter="attachments"]');
  assert.ok(!(await subjects(page)).includes("Tea on Thursday?"), "once another is chosen, the read one goes");
  await page.click('[data-filter="unread"]');

  // Scroll down, choose a row there, then let it vanish from the engine's lists.
  await page.$eval("#message-list", (l) => { l.scrollTop = 2000; });
  const id = await page.evaluate(() => {
    const list = document.getElementById("message-list");
    const box = list.getBoundingClientRect();
    const row = [...list.querySelectorAll(".row")].find((r) => r.getBoundingClientRect().top > box.top + 10);
    row.click();
    return row.dataset.id;
  });
  const top = await page.$eval("#message-list", (l) => l.scrollTop);
  assert.ok(top > 1000);
  await page.evaluate((gone) => {
    window.__standin.box.summaries = window.__standin.box.summaries.filter((m) => m.id !== gone);
    window.__standin.emit("mail://changed", { ids: [gone] });
  }, id);
  await page.waitForFunction((gone) => !document.querySelector(`#message-list [data-id="${gone}"]`), id);
  assert.deepEqual(await chosen(page), [], "nothing else is chosen for it");
  assert.equal(await page.$eval("#message-list", (l) => l.scrollTop), top);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("prev-message").disabled, document.getElementById("next-message").disabled]), [true, true]);
  // j with nothing listed chosen takes the first row.
  await page.focus("#message-list");
  await page.keyboard.press("j");
  assert.deepEqual(await chosen(page), [INBOX[0].id]);
  await page.close();
});

test("a long list drawn at its top goes in with the rows in view drawn; those near below the view follow the frame after its own", async () => {
  // Which rows have contents as the list's first draw goes in, and at each of the two frames after.
  const page = await b.open({ fixture: withOld(600), before: () => {
    // The page only, not the message's frame.
    if (window !== window.top) return;
    document.addEventListener("DOMContentLoaded", () => {
      const list = document.getElementById("message-list");
      const drawn = () => [...list.querySelectorAll(":scope > .row")].map((r) => !r.classList.contains("far") && r.childElementCount > 0);
      new MutationObserver((records, observer) => {
        if (list.querySelectorAll(":scope > .row").length < 600) return;
        observer.disconnect();
        const seen = { inserted: drawn() };
        window.__firstDraw = seen;
        requestAnimationFrame(() => { seen.first = drawn(); requestAnimationFrame(() => { seen.second = drawn(); }); });
      }).observe(list, { childList: true });
    });
  } });
  await until(page, "the list's first draw and the two frames after it", () => window.__firstDraw && window.__firstDraw.second);
  const { seen, below } = await page.evaluate(() => {
    const list = document.getElementById("message-list");
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll(":scope > .row")];
    return { seen: window.__firstDraw, below: rows.findIndex((r) => r.getBoundingClientRect().top >= box.bottom) };
  });
  assert.ok(below > 0 && below + 50 < 600, `the first row below the view: ${below}`);
  for (const at of ["inserted", "first", "second"]) {
    assert.ok(seen[at].slice(0, below).every(Boolean), `every row in view drawn (${at})`);
    assert.equal(seen[at][below + 50], false, `the row 50 below the view is not drawn yet (${at})`);
  }
  await until(page, "the rows 50 below the view are drawn", (n) => {
    const rows = document.querySelectorAll("#message-list > .row");
    return [...rows].slice(0, n).every((r) => r.querySelector(".row-lines")?.getClientRects().length > 0);
  }, below + 51);
  await page.close();
});

test("a long list draws the contents of the rows near the visible part only, at one height, and of the rows scrolled or stepped to", async () => {
  const page = await b.open({ fixture: withOld(600), clock: CLOCK });
  const drawn = () => page.evaluate(() => {
    const list = document.getElementById("message-list");
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll(":scope > .row")];
    // A row far from the view since the redraw holds no contents at all.
    const has = (r) => (r.querySelector(".row-lines")?.getClientRects().length ?? 0) > 0;
    const seen = rows.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; });
    const chosen = list.querySelector('[aria-selected="true"]');
    return {
      rows: rows.length, drawn: rows.filter(has).length, heights: [...new Set(rows.map((r) => r.getBoundingClientRect().height))],
      bare: rows.filter((r) => r.childElementCount === 0).length,
      seenDrawn: seen.length > 0 && seen.every(has), first: has(rows[0]), last: has(rows.at(-1)),
      chosen: chosen && { drawn: has(chosen), seen: seen.includes(chosen), subject: chosen.querySelector(".subject")?.textContent ?? null },
    };
  });
  let got = await drawn();
  assert.ok(got.rows > 600 && got.drawn < got.rows / 2, `${got.drawn} of ${got.rows} rows drawn`);
  assert.equal(got.bare, got.rows - got.drawn, "the rows never drawn are built bare");
  assert.equal(got.heights.length, 1, "a row without its contents keeps its height");
  assert.deepEqual([got.seenDrawn, got.first, got.last], [true, true, false]);

  // Scrolled to the middle: the rows there are drawn by the frame, the first no longer.
  await page.$eval("#message-list", (l) => { l.scrollTop = l.scrollHeight / 2; });
  await until(page, "the rows scrolled to are drawn", () => {
    const list = document.getElementById("message-list");
    const box = list.getBoundingClientRect();
    return [...list.querySelectorAll(":scope > .row")].filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; })
      .every((r) => r.querySelector(".row-lines")?.getClientRects().length > 0);
  });
  got = await drawn();
  assert.deepEqual([got.seenDrawn, got.first, got.last], [true, false, false]);

  // Small steps down: the rows in view are drawn at each step's own frame, and the drawn rows
  // follow the view after it (the switch of rows far outside the view waits for the frame).
  const steps = await page.evaluate(async () => {
    const list = document.getElementById("message-list");
    const inView = () => {
      const box = list.getBoundingClientRect();
      return [...list.querySelectorAll(":scope > .row")].filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; });
    };
    const blank = [];
    for (let i = 0; i < 12; i++) {
      list.scrollTop += 300;
      await new Promise((r) => requestAnimationFrame(() => r()));
      if (!inView().every((r) => r.querySelector(".row-lines")?.getClientRects().length > 0)) blank.push(i);
    }
    return { blank, moved: Math.round((list.scrollTop - list.scrollHeight / 2) / 88) };
  });
  assert.deepEqual(steps.blank, [], "steps whose frame showed a row without its contents");
  assert.ok(steps.moved > 30, `moved ${steps.moved} rows`);
  await until(page, "the rows 50 below the view are drawn", () => {
    const list = document.getElementById("message-list");
    const rows = [...list.querySelectorAll(":scope > .row")];
    const box = list.getBoundingClientRect();
    const last = rows.findIndex((r) => r.getBoundingClientRect().top >= box.bottom);
    return rows[last + 50].querySelector(".row-lines")?.getClientRects().length > 0;
  });

  // A kept redraw keeps the scroll and draws what is in view.
  const top = await page.$eval("#message-list", (l) => l.scrollTop);
  await page.evaluate(() => {
    window.__standin.box.summaries = window.__standin.box.summaries.filter((m) => m.id !== "am4x2k9p1c0:7:599");
    window.__standin.emit("mail://changed", { ids: ["am4x2k9p1c0:7:599"] });
  });
  await until(page, "the redraw", () => !document.querySelector('#message-list [data-id="am4x2k9p1c0:7:599"]'));
  assert.equal(await page.$eval("#message-list", (l) => l.scrollTop), top);
  assert.equal((await drawn()).seenDrawn, true);

  // Back at the top with the first row chosen, j steps to the next one: scrolled into view and drawn
  // at once, so it is read out with its contents.
  await page.click('#message-list .row:has-text("Old 300")');
  await page.$eval("#message-list", (l) => { l.scrollTop = 0; });
  await until(page, "the top rows drawn", () => document.querySelector("#message-list > .row .row-lines")?.getClientRects().length > 0);
  await page.focus("#message-list");
  // The key and the look in one task: no scroll event or frame comes between.
  const now = await page.evaluate(() => {
    const list = document.getElementById("message-list");
    list.dispatchEvent(new KeyboardEvent("keydown", { key: "j", bubbles: true, cancelable: true }));
    const chosen = list.querySelector('[aria-selected="true"]');
    return [chosen.querySelector(".subject").textContent, chosen.querySelector(".row-lines").getClientRects().length > 0];
  });
  assert.deepEqual(now, ["Old 301", true]);
  got = await drawn();
  assert.deepEqual(got.chosen, { drawn: true, seen: true, subject: "Old 301" });
  assert.equal(got.seenDrawn, true);
  await page.close();
});

test("snoozed mail comes back to the inbox when its time comes, at the minute's redraw", async () => {
  const f = structuredClone(FIXTURE);
  f.summaries.find((m) => m.id === "am4x2k9p1c0:1:39").snoozedUntil = new Date("2025-12-15T12:00:30Z").getTime();
  const page = await b.open({ fixture: f, clock: CLOCK });
  await page.clock.pauseAt(new Date("2025-12-15T12:00:10Z"));
  assert.ok(!(await subjects(page)).includes("Tea on Thursday?"));
  const calls = await asked(page);
  await page.clock.runFor(60000);
  assert.ok((await subjects(page)).includes("Tea on Thursday?"));
  assert.equal(await asked(page), calls);
  await page.close();
});

test("the search box: 120 ms after typing, the loaded lists at once, then the whole mailbox", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.clock.pauseAt(new Date("2025-12-15T12:00:10Z"));
  const n = await lists(page);
  await page.focus("#search");
  await page.keyboard.type("order");
  await page.clock.runFor(119);
  assert.equal((await subjects(page)).length, 6);
  await page.evaluate(() => window.__standin.pause("mail_list"));
  await page.clock.runFor(1);
  // The inbox answers at once (nothing there), the whole mailbox follows.
  assert.deepEqual(await subjects(page), []);
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  assert.deepEqual(await page.evaluate(() => window.__standin.calls.at(-1)), { cmd: "mail_list", args: { scope: { role: null, folder: null, accounts: null } } });
  await page.evaluate(() => { window.__standin.unpause("mail_list"); window.__standin.resume("mail_list", 0); });
  await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 1);
  assert.deepEqual(await subjects(page), ["Your order has shipped"]);
  assert.deepEqual(await chosen(page), ["am4x2k9p1c0:4:3"], "the first result is chosen");
  assert.equal(await lists(page), n + 1);
  // Text is folded, never read as a pattern.
  await page.fill("#search", "(.*");
  await page.clock.runFor(120);
  await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === "mail_list").length === n, n + 2);
  assert.equal(await emptyText(page), "Nothing matches “(.*” in any folder except the Trash and Junk.");
  await page.fill("#search", "TEA ON THURSDAY");
  await page.clock.runFor(120);
  await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 1);
  // A failing whole-mailbox list is shown; the loaded lists still answer.
  await page.evaluate(() => window.__standin.failNext("mail_list", "The local copy of your mail could not be read: busy"));
  await page.fill("#search", "lecture");
  await page.clock.runFor(120);
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(page), "The local copy of your mail could not be read: busy");
  assert.deepEqual(await subjects(page), ["Lecture notes"]);
  // Escape before the timer fires: the text typed last is not searched after all.
  await page.press("#search", "Escape");
  await page.focus("#search");
  await page.keyboard.type("zebra");
  await page.keyboard.press("Escape");
  await page.clock.runFor(500);
  assert.deepEqual([await subjects(page), await emptyText(page)], [INBOX.map((m) => m.subject), null]);
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("a stale whole-mailbox answer is dropped, by its token and by the text it was for", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.clock.pauseAt(new Date("2025-12-15T12:00:10Z"));
  await page.evaluate(() => window.__standin.pause("mail_list"));
  await page.fill("#search", "engine");
  await page.clock.runFor(120);
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  await page.fill("#search", "letter");
  await page.clock.runFor(120);
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 2);
  await page.evaluate(() => window.__standin.box.summaries.push({ ...window.__standin.box.summaries[8], id: "am4x2k9p1c0:3:8", subject: "Another letter" }));
  await page.evaluate(() => window.__standin.resume("mail_list", 1));
  await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 3);
  const answered = await subjects(page);
  assert.deepEqual(answered, ["Weekly letter: gears and governors", "A letter", "Another letter"]);
  await page.evaluate(() => window.__standin.resume("mail_list", 0));
  await page.clock.runFor(50);
  assert.deepEqual(await subjects(page), answered);

  // Started, then the box emptied: its answer no longer belongs to the text on screen.
  await page.fill("#search", "engine");
  await page.clock.runFor(120);
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  await page.press("#search", "Escape");
  assert.equal((await subjects(page)).length, 6);
  await page.evaluate(() => window.__standin.resume("mail_list", 2));
  await page.clock.runFor(50);
  assert.equal((await subjects(page)).length, 6);
  // Nothing of it was kept: a new search answers at once from the inbox alone.
  await page.fill("#search", "letter");
  await page.clock.runFor(120);
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  assert.deepEqual(await subjects(page), ["Weekly letter: gears and governors"]);
  await page.close();
});

test("keys: j and k step within the list; J, Ctrl+J and Alt+J do nothing; keys in the box type", async () => {
  const page = await b.open({ clock: CLOCK });
  // Messages chosen from here on stay loading, so the reader holds no open message.
  await page.evaluate(() => window.__standin.pause("mail_message"));
  await page.focus("#message-list");
  assert.deepEqual(await chosen(page), [INBOX[0].id]);
  const steps = [["j", 1], ["ArrowDown", 2], ["k", 1], ["ArrowUp", 0], ["k", 0], ["Shift+J", 0], ["Control+j", 0], ["Alt+j", 0]];
  for (const [key, at] of steps) {
    await page.keyboard.press(key);
    assert.deepEqual(await chosen(page), [INBOX[at].id], key);
  }
  assert.deepEqual(await page.evaluate(() => [document.getElementById("prev-message").disabled, document.getElementById("next-message").disabled]), [true, false]);
  for (let i = 0; i < INBOX.length + 2; i++) await page.keyboard.press("j");
  assert.deepEqual(await chosen(page), [INBOX.at(-1).id], "j on the last row keeps it");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("prev-message").disabled, document.getElementById("next-message").disabled]), [false, true]);
  await page.click("#prev-message");
  assert.deepEqual(await chosen(page), [INBOX.at(-2).id]);
  await page.click("#next-message");
  assert.deepEqual(await chosen(page), [INBOX.at(-1).id]);

  // The clock stands still from here, so the search the typing starts (after 120 ms) cannot
  // empty the list before it is read, however slow the engine's keys are.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.keyboard.press("/");
  assert.equal(await page.evaluate(() => document.activeElement.id), "search");
  await page.keyboard.type("jk");
  assert.equal(await page.inputValue("#search"), "jk");
  assert.deepEqual(await chosen(page), [INBOX.at(-1).id]);
  // Ctrl+K works while typing: the box keeps the focus and its text is selected.
  await page.keyboard.press("Home");
  await page.keyboard.press("Control+k");
  assert.deepEqual(await page.evaluate(() => { const s = document.getElementById("search"); return [document.activeElement.id, s.value, s.selectionStart, s.selectionEnd]; }),
    ["search", "jk", 0, 2]);
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.id), "message-list");
  await page.keyboard.press("Control+K");
  assert.equal(await page.evaluate(() => document.activeElement.id), "search");
  assert.equal(await page.textContent("#search-key"), "Ctrl K");

  // While the chosen message opens, the answers do nothing; the flags and the snooze menu take
  // the chosen row.
  await page.focus("#message-list");
  for (const key of ["r", "a", "f"]) await page.keyboard.press(key);
  assert.equal(await toastText(page), null);
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true);
  assert.deepEqual(await page.evaluate(() => window.__standin.names().filter((n) => !["mail_state", "mail_list", "mail_sync", "mail_message"].includes(n) && n.startsWith("mail_"))), []);
  await page.keyboard.press("s");
  assert.deepEqual(await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_set_flags").map((c) => c.args)),
    [{ ids: [INBOX.at(-1).id], flags: { flagged: !INBOX.at(-1).flagged } }]);
  await page.keyboard.press("b");
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), false, "b opens the snooze menu");
  await page.keyboard.press("Escape");
  // c and n write a new message, with or without one open.
  for (const key of ["c", "n"]) {
    await page.focus("#message-list");
    await page.keyboard.press(key);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("composer").hidden, document.activeElement.id]), [false, "compose-to"], key);
    await page.click("#composer-close");
  }
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("Escape: the menu first, then the composer unless a modal dialog is open", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.evaluate(() => {
    window.__closed = 0;
    document.getElementById("composer").hidden = false;
    document.getElementById("composer-close").addEventListener("click", () => { window.__closed += 1; });
  });
  const closed = () => page.evaluate(() => window.__closed);
  await page.click("#sort-button");
  await page.keyboard.press("Escape");
  assert.deepEqual([await page.evaluate(() => document.getElementById("menu").hidden), await closed()], [true, 0]);
  await page.evaluate(() => document.getElementById("view-dialog").showModal());
  await page.keyboard.press("Escape");
  assert.equal(await closed(), 0);
  await page.evaluate(() => document.getElementById("view-dialog").close());
  await page.focus("#compose-subject");
  await page.keyboard.press("Escape");
  assert.equal(await closed(), 1);
  // While a modal dialog is open the list keys rest too.
  await page.evaluate(() => document.getElementById("view-dialog").showModal());
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press("j");
  assert.deepEqual(await chosen(page), [INBOX[0].id]);
  await page.close();
});
