// The page's timers on a fake clock: the notice's time on screen and the minute redraw,
// which follows the clock without asking the program for anything.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE, asked } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const visible = (page) => page.evaluate(() => !document.getElementById("toast").hidden);

test("a notice stays 3500 ms, and a new one replaces it and starts that time again", async () => {
  const page = await b.open({ clock: new Date("2025-12-15T10:00:00Z") });
  // Time stands still between the steps below.
  await page.clock.pauseAt(new Date("2025-12-15T10:01:00Z"));
  await page.evaluate(() => OrlixMail.toast("Saved."));
  await page.clock.runFor(3499);
  assert.equal(await visible(page), true);
  await page.clock.runFor(1);
  assert.equal(await visible(page), false);

  await page.evaluate(() => OrlixMail.toast("First"));
  await page.clock.runFor(3000);
  await page.evaluate(() => OrlixMail.toast("Second"));
  await page.clock.runFor(3000);
  assert.equal(await visible(page), true);
  assert.equal(await page.textContent("#toast"), "Second");
  await page.clock.runFor(500);
  assert.equal(await visible(page), false);
  await page.close();
});

test("every minute the rail and list follow the clock without any command", { chromiumOnly: "WebKitGTK formats dates with Debian's ICU 72, which writes \"Wed, 14 Jan\" where Chromium's writes \"Wed 14 Jan\"" }, async () => {
  // 23:59:30 in London on Monday 15 December 2025; the newest inbox message is from 11:00.
  const page = await b.open({ clock: new Date("2025-12-15T23:59:00Z") });
  await page.clock.pauseAt(new Date("2025-12-15T23:59:30Z"));
  const newest = FIXTURE.summaries.filter((m) => m.role === "inbox").sort((x, y) => y.date - x.date)[0];
  const shown = () => page.evaluate((id) => ({
    date: document.getElementById("today-date").textContent,
    time: document.querySelector(`#message-list [data-id="${id}"] .when`).textContent,
  }), newest.id);
  const before = await shown();
  assert.equal(before.date, "Mon 15 Dec");
  assert.match(before.time, /^11:00$/);
  const calls = await asked(page);
  await page.clock.runFor(60000);
  assert.deepEqual(await shown(), { date: "Tue 16 Dec", time: "Yesterday" });
  assert.equal(await asked(page), calls);
  await page.close();
});

test("a chosen unread message is marked read 700 ms after the reader draws it, never when left sooner", async () => {
  const first = "am4x2k9p1c0:1:41";
  const slow = "am4x2k9p1c0:1:38";
  const left = "am4x2k9p1c0:1:40";
  const f = structuredClone(FIXTURE);
  for (const r of [f.summaries.find((s) => s.id === left), f.messages[left]]) r.seen = false;
  const page = await b.open({ fixture: f, clock: new Date("2025-12-15T10:00:00Z") });
  await page.clock.pauseAt(new Date("2025-12-15T10:01:00Z"));
  const marks = () => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_set_flags").map((c) => c.args));
  const loads = () => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_message").length);
  const drawn = (id) => page.waitForFunction((id) => {
    const s = window.__standin.box.messages[id].subject;
    return !document.getElementById("message").classList.contains("loading") && document.getElementById("message-subject").textContent === s;
  }, id);
  const read = (id) => ({ ids: [id], flags: { seen: true } });

  // The first row is shown at start without being chosen: it stays unread until pressed, and
  // the press keeps its frame.
  await drawn(first);
  await page.clock.runFor(2000);
  assert.deepEqual(await marks(), []);
  await page.evaluate(() => { document.querySelector("#message-body iframe").dataset.kept = "yes"; });
  const before = await loads();
  await page.click(`#message-list [data-id="${first}"]`);
  await page.clock.runFor(699);
  assert.deepEqual(await marks(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await marks(), [read(first)]);
  assert.equal(await loads(), before, "not loaded again");
  assert.equal(await page.evaluate(() => document.querySelector("#message-body iframe").dataset.kept), "yes");

  // An answer that comes 2 s after the press: 700 ms from when it is drawn.
  await page.evaluate(() => window.__standin.pause("mail_message"));
  await page.click(`#message-list [data-id="${slow}"]`);
  await page.clock.runFor(2000);
  await page.evaluate(() => { window.__standin.unpause("mail_message"); window.__standin.resume("mail_message", 0); });
  await drawn(slow);
  await page.clock.runFor(699);
  assert.equal((await marks()).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual((await marks()).at(-1), read(slow));

  // Left 300 ms after it is drawn: it stays unread.
  await page.click(`#message-list [data-id="${left}"]`);
  await drawn(left);
  await page.clock.runFor(300);
  await page.click(`#message-list [data-id="am4x2k9p1c0:1:39"]`);
  await page.clock.runFor(2000);
  assert.equal((await marks()).length, 2);
  await page.close();
});
