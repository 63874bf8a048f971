// The page's timers on a fake clock: the notice's time on screen and the minute redraw,
// which follows the clock without asking the program for anything.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

// Calls other than the update offer's one quiet look, which has its own timer at 45 s.
const asked = (page) => page.evaluate(() => window.__standin.calls
  .filter((c) => c.cmd !== "can_update_in_place" && c.cmd !== "plugin:updater|check").length);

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

test("every minute the rail and list follow the clock without any command", async () => {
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
