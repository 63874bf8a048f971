// A folder without one of the six sync roles: showing it asks the program to sync it, the list
// says "Loading…" until that answer, and a failed sync leaves its sentence there.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { until } from "../support/wait.mjs";
import { startBrowser, FIXTURE } from "../support/browser.mjs";

const { test, before, after } = limited(120_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const CLOCK = new Date("2025-12-15T12:00:00Z");
const [PERSONAL] = FIXTURE.state.accounts;
const handled = (page, cmd, what) => until(page, what, (cmd) => window.__standin.answered(cmd), cmd);
const emptyText = (page) => page.evaluate(() => {
  const el = document.getElementById("list-empty");
  return el.hidden ? null : el.textContent;
});
const subjects = (page) => page.evaluate(() => [...document.querySelectorAll("#message-list .subject")].map((e) => e.textContent));
const folderSyncs = (page) => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_sync" && c.args && c.args.folder).map((c) => c.args));

test("a folder without a sync role: Loading… until its sync answers, then its rows; a failure's sentence in its place", async () => {
  const f = structuredClone(FIXTURE);
  const receipts = f.summaries.filter((m) => m.folder === "Receipts");
  assert.ok(receipts.length > 0);
  f.summaries = f.summaries.filter((m) => m.folder !== "Receipts");
  const page = await b.open({ fixture: f, clock: CLOCK });
  await handled(page, "mail_sync", "the start's answers handled");
  await page.evaluate(() => window.__standin.pause("mail_sync"));
  const openReceipts = async () => {
    await page.click("#account-list .account-row >> nth=0");
    await page.click('#menu button:has-text("Receipts")');
  };

  await openReceipts();
  await until(page, "the folder's sync asked for", () => window.__standin.waiting("mail_sync") === 1);
  await until(page, "the empty folder drawn", () => !document.getElementById("list-empty").hidden);
  assert.deepEqual(await folderSyncs(page), [{ account: PERSONAL.id, folder: "Receipts" }]);
  assert.equal(await emptyText(page), "Loading…");
  // The sync stores the folder's mail, then answers.
  await page.evaluate((rows) => {
    window.__standin.box.summaries.push(...rows);
    window.__standin.resume("mail_sync", 0);
  }, receipts);
  await until(page, "the synced rows shown", () => document.querySelectorAll("#message-list .row").length > 0);
  assert.deepEqual(await subjects(page), receipts.map((m) => m.subject));
  assert.equal(await emptyText(page), null);

  // Shown again with nothing stored, its failed sync says why.
  await page.evaluate(() => {
    const box = window.__standin.box;
    box.summaries = box.summaries.filter((m) => m.folder !== "Receipts");
    window.__standin.unpause("mail_sync");
    window.__standin.failNext("mail_sync", "Could not open Receipts: the server is down.");
  });
  await page.click("#account-list .account-row >> nth=0");
  await page.click('#menu button:has-text("Inbox")');
  await handled(page, "mail_list", "the inbox shown");
  await openReceipts();
  await until(page, "the failure shown", () => document.getElementById("list-empty").textContent.startsWith("Could not open"));
  assert.equal(await emptyText(page), "Could not open Receipts: the server is down.");

  // Check for mail while it is shown syncs it again.
  await page.click("#account-list .account-row >> nth=0");
  await page.click('#menu button:has-text("Check for mail")');
  await handled(page, "mail_sync", "the check's answers handled");
  assert.equal((await folderSyncs(page)).length, 3);
  assert.equal(await emptyText(page), "Receipts is empty.");
  assert.deepEqual(b.problems, []);
  await page.close();
});

// Thunderbird lists only what it has downloaded: a Thunderbird account's folder that lists
// nothing says what Thunderbird counts there; an IMAP account's is empty.
test("an empty folder of a Thunderbird account says what Thunderbird counts there", async () => {
  const rows = [
    [{ backend: "thunderbird", thunderbirdCount: 2000 },
      "Thunderbird has not downloaded Receipts yet (it counts 2,000 messages there). Open it once in Thunderbird, and they show here."],
    [{ backend: "thunderbird", thunderbirdCount: 1 },
      "Thunderbird has not downloaded Receipts yet (it counts 1 message there). Open it once in Thunderbird, and they show here."],
    [{ backend: "thunderbird", thunderbirdCount: 0 },
      "Thunderbird holds no messages of Receipts. If it has mail on the server, open it once in Thunderbird, and they show here."],
    [{ backend: "thunderbird", thunderbirdCount: null },
      "Thunderbird holds no messages of Receipts. If it has mail on the server, open it once in Thunderbird, and they show here."],
    [{ backend: "imap" }, "Receipts is empty."],
  ];
  for (const [{ backend, ...count }, want] of rows) {
    const f = structuredClone(FIXTURE);
    f.summaries = f.summaries.filter((m) => m.folder !== "Receipts");
    f.state.accounts.find((a) => a.id === PERSONAL.id).backend = backend;
    const group = f.state.folders.find((g) => g.account === PERSONAL.id);
    Object.assign(group.folders.find((x) => x.path === "Receipts"), count);
    const page = await b.open({ fixture: f, clock: CLOCK });
    await handled(page, "mail_list", "the start's answers handled");
    await page.click("#account-list .account-row >> nth=0");
    await page.click('#menu button:has-text("Receipts")');
    await handled(page, "mail_sync", "the folder's sync answered");
    await until(page, "the empty folder drawn", () => !document.getElementById("list-empty").hidden);
    assert.equal(await emptyText(page), want, JSON.stringify({ backend, ...count }));
    await page.close();
  }
  assert.deepEqual(b.problems, []);
});
