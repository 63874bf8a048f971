// Start-up and the change event: the first state and lists, one check for mail, re-reading
// on "mail://changed", and stale list answers dropped.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { eventually, until } from "../support/wait.mjs";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { readPageFile } from "../support/page-files.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const INBOX = { role: "inbox", folder: null, accounts: null };
const mailCalls = (page) => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd.startsWith("mail_")));
const subjects = (page) => page.$$eval("#message-list .subject", (els) => els.map((e) => e.textContent));
const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
// Every answer so far has reached the page and been handled (the stand-in marks each one a
// task after delivering it): a check that an answer changed nothing comes after this.
const handled = (page, cmd, what) => until(page, what, (cmd) => window.__standin.answered(cmd), cmd);

test("start: state, the inbox list, then one check for mail; the list drawn and its first row chosen", async () => {
  // On the test clock, so the time a chosen message takes to count as read can pass at once.
  const page = await b.open({ clock: Date.now() });
  assert.deepEqual(await mailCalls(page), [
    { cmd: "mail_state", args: {} },
    { cmd: "mail_list", args: { scope: INBOX } },
    { cmd: "mail_message", args: { id: FIXTURE.summaries.filter((m) => m.role === "inbox").sort((a, b) => b.date - a.date)[0].id } },
    { cmd: "mail_sync", args: {} },
  ]);
  assert.ok(await page.evaluate(() => window.__standin.listening("mail://changed")));
  const inbox = FIXTURE.summaries.filter((m) => m.role === "inbox").sort((a, b) => b.date - a.date);
  assert.deepEqual(await subjects(page), inbox.map((m) => m.subject));
  assert.deepEqual(await page.$$eval('#message-list [aria-selected="true"]', (els) => els.map((e) => e.dataset.id)), [inbox[0].id]);
  assert.equal(await page.evaluate(() => typeof OrlixMail.toast + typeof OrlixMail.saveBeforeUpdate), "functionfunction");
  assert.ok(await page.evaluate(() => Object.isFrozen(OrlixMail)));
  // The first row's message is opened, and nothing is marked read on its own, even once the
  // time a chosen message takes to count as read is past.
  await handled(page, "mail_message", "the first message reaches the reader");
  await page.clock.runFor(1000);
  await handled(page, "mail_message", "anything the reading time set off is answered");
  assert.equal((await mailCalls(page)).length, 4);
  // A change re-reads but does not check for mail again.
  await page.evaluate(() => window.__standin.emit("mail://changed", { ids: ["x"] }));
  await page.waitForFunction(() => window.__standin.names().filter((n) => n === "mail_list").length === 2);
  await handled(page, "mail_list", "the re-read lists reach the page");
  assert.equal((await mailCalls(page)).filter((c) => c.cmd === "mail_sync").length, 1);
  assert.equal(await toastText(page), null);
  await page.close();
});

// The window's own property names when each script of index.html has run (its load event) and
// once the page has started: the bundles keep their modules' names private.
test("the shipped scripts in their order add exactly OrlixTitlebar (shell/titlebar.js) and OrlixMail (main.js) as globals", async () => {
  const page = await b.open({ before: () => {
    const names = () => Object.getOwnPropertyNames(window);
    window.__globalsAt = [["before", names()]];
    document.addEventListener("load", (e) => {
      if (e.target instanceof HTMLScriptElement) window.__globalsAt.push([e.target.getAttribute("src"), names()]);
    }, true);
  } });
  await handled(page, "mail_sync", "the page has started");
  const at = new Map(await page.evaluate(() => [...window.__globalsAt, ["started", Object.getOwnPropertyNames(window)]]));
  const html = readPageFile("index.html").toString("utf8");
  const scripts = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  assert.deepEqual([...at.keys()], ["before", ...scripts, "started"]);
  // The window's indexes name its frames (the reader's), which no script publishes.
  const added = (from, to) => at.get(to).filter((n) => !at.get(from).includes(n) && n !== "__globalsAt" && !/^[0-9]+$/.test(n));
  assert.deepEqual(added("before", "shell/titlebar.js"), ["OrlixTitlebar"]);
  // main.js publishes its global when it starts, once the document is parsed; updates.js comes between.
  const before = scripts[scripts.indexOf("main.js") - 1];
  const after = scripts[scripts.indexOf("main.js") + 1];
  assert.deepEqual([...added(before, "main.js"), ...added(after, "started")], ["OrlixMail"]);
  await page.close();
});

test("start without accounts: the empty reader and note; a failing check for mail stays quiet; the first account changes the reader's text", async () => {
  const empty = structuredClone(FIXTURE);
  empty.state.accounts = [];
  empty.state.folders = [];
  empty.summaries = [];
  const page = await b.open({ fixture: empty, before: () => window.__standin.failNext("mail_sync", "No account can sync.") });
  const got = () => page.evaluate(() => ({
    reader: getComputedStyle(document.getElementById("reader-empty")).display !== "none",
    text: document.getElementById("reader-empty-text").textContent,
    message: document.getElementById("message").hidden,
    note: document.getElementById("no-accounts").hidden,
    rows: document.querySelectorAll("#message-list > .row").length,
  }));
  await eventually("the empty reader says to add an account", async () =>
    assert.deepEqual(await got(), { reader: true, text: "Add an account to start reading mail.", message: true, note: false, rows: 0 }));
  await handled(page, "mail_sync", "the failed check for mail reaches the page");
  assert.equal(await toastText(page), null);
  // The first account's mail is listed and nothing is chosen: the text says to choose.
  const account = FIXTURE.state.accounts[0];
  const mail = FIXTURE.summaries.filter((m) => m.account === account.id && m.role === "inbox");
  await page.evaluate(([accounts, summaries]) => {
    window.__standin.box.state.accounts = accounts;
    window.__standin.box.summaries = summaries;
    window.__standin.emit("mail://changed", { accounts: true });
  }, [[account], mail]);
  await page.waitForFunction(() => document.getElementById("no-accounts").hidden);
  await eventually("the page shows the change", async () => assert.deepEqual(await got(), { reader: true, text: "Choose a message to read it here.", message: true, note: true, rows: mail.length }));
  await page.close();
});

test("a state that cannot be read at start is shown and the lists still load", async () => {
  const page = await b.open({ before: () => window.__standin.failNext("mail_state", "The local copy of your mail could not be read: disk I/O error") });
  assert.equal(await toastText(page), "The local copy of your mail could not be read: disk I/O error");
  assert.deepEqual((await mailCalls(page)).map((c) => c.cmd), ["mail_state", "mail_list", "mail_message", "mail_sync"]);
  assert.equal((await subjects(page)).length, FIXTURE.summaries.filter((m) => m.role === "inbox").length);
  await page.close();
});

test("change events: with \"accounts\" the lists are re-read even when the state fails; without it they stay", async () => {
  const page = await b.open();
  const lists = () => page.evaluate(() => window.__standin.names().filter((n) => n === "mail_list").length);
  const states = () => page.evaluate(() => window.__standin.names().filter((n) => n === "mail_state").length);

  await page.evaluate(() => {
    window.__standin.failNext("mail_state", "The mail service stopped: poisoned");
    window.__standin.emit("mail://changed", { ids: ["a:1:1"] });
  });
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  await eventually("the page shows the change", async () => assert.equal(await toastText(page), "The mail service stopped: poisoned"));
  assert.equal(await lists(), 1, "no list re-read after a failed state without accounts");

  await page.evaluate(() => {
    window.__standin.failNext("mail_state", "");
    window.__standin.box.summaries[0].subject = "Changed while away";
    window.__standin.emit("mail://changed", { accounts: true });
  });
  await page.waitForFunction(() => window.__standin.names().filter((n) => n === "mail_list").length === 2);
  await eventually("the page shows the change", async () => assert.equal(await toastText(page), "Something went wrong."));
  await handled(page, "mail_list", "the re-read lists reach the page");
  assert.ok((await subjects(page)).includes("Changed while away"));

  // Every other payload re-reads state and lists and keeps the chosen message.
  const chosen = await page.$eval('#message-list [aria-selected="true"]', (e) => e.dataset.id);
  for (const payload of [{ account: FIXTURE.state.accounts[0].id }, { views: true }, { ids: [chosen] }, {}]) {
    const [s, l] = [await states(), await lists()];
    await page.evaluate((p) => window.__standin.emit("mail://changed", p), payload);
    await page.waitForFunction((n) => window.__standin.names().filter((x) => x === "mail_list").length === n, l + 1);
    await handled(page, "mail_list", "the re-read lists reach the page");
    assert.equal(await states(), s + 1, JSON.stringify(payload));
    assert.equal(await page.$eval('#message-list [aria-selected="true"]', (e) => e.dataset.id), chosen);
  }
  await page.close();
});

test("two refreshes answered out of order: the later one's lists are kept", async () => {
  const page = await b.open();
  await page.evaluate(() => {
    window.__standin.pause("mail_list");
    window.__standin.box.summaries[0].subject = "From the first refresh";
    window.__standin.emit("mail://changed", { account: "x" });
  });
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  await page.evaluate(() => window.__standin.emit("mail://changed", { account: "y" }));
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 2);
  // The later refresh is answered first, from the mailbox as it is now...
  await page.evaluate(() => {
    window.__standin.box.summaries[0].subject = "From the second refresh";
    window.__standin.resume("mail_list", 1);
  });
  await page.waitForFunction(() => [...document.querySelectorAll("#message-list .subject")].some((e) => e.textContent === "From the second refresh"));
  // ...then the earlier one arrives with an older mailbox, and is dropped.
  await page.evaluate(() => {
    window.__standin.box.summaries[0].subject = "Stale";
    window.__standin.resume("mail_list", 0);
  });
  await handled(page, "mail_list", "the earlier refresh's answer reaches the page");
  const got = await subjects(page);
  assert.ok(got.includes("From the second refresh"));
  assert.ok(!got.includes("Stale"));
  await page.close();
});

test("notices: a new one replaces the old; the hook passes the message alone; nothing to save before an update", async () => {
  // The errors of this page only: the file's earlier pages are others' to check.
  const earlier = b.problems.length;
  const page = await b.open();
  const got = await page.evaluate(async () => {
    OrlixMail.toast("First notice");
    OrlixMail.toast("Second notice", { label: "Undo", run() {} });
    const box = document.getElementById("toast");
    const before = window.__standin.calls.length;
    await OrlixMail.saveBeforeUpdate();
    return { spans: box.querySelectorAll("span").length, text: box.textContent, buttons: box.querySelectorAll("button").length,
      calls: window.__standin.calls.length - before };
  });
  assert.deepEqual(got, { spans: 1, text: "Second notice", buttons: 0, calls: 0 });
  assert.deepEqual(b.problems.slice(earlier), []);
  await page.close();
});

test("avatars: the pair chosen by the address's hash, the initials, and an account's own colour", async () => {
  const vm = await import("node:vm");
  const { context, loadFragment } = await import("../support/vm.mjs");
  const { ctx } = context();
  loadFragment(ctx, "helpers.js");
  const pair = (address) => Array.from(vm.runInContext(`AVATAR_PAIRS[hash(${JSON.stringify(address)}) % 8]`, ctx));
  const initials = (p) => vm.runInContext(`initials(${JSON.stringify(p.name)}, ${JSON.stringify(p.address)})`, ctx);

  const page = await b.open();
  const rows = await page.$$eval("#message-list > .row", (els) => els.map((li) => {
    const a = li.querySelector(".avatar");
    return { id: li.dataset.id, text: a.textContent, a1: a.style.getPropertyValue("--a1"), a2: a.style.getPropertyValue("--a2"),
      hidden: a.getAttribute("aria-hidden") };
  }));
  assert.ok(rows.length > 3);
  for (const row of rows) {
    const from = FIXTURE.summaries.find((m) => m.id === row.id).from;
    assert.deepEqual([row.a1, row.a2], pair(from.address), from.address);
    assert.equal(row.text, initials(from));
    assert.equal(row.hidden, "true");
  }
  const account = await page.$eval("#account-list .avatar", (a) => [a.textContent, a.style.getPropertyValue("--a1"), a.style.getPropertyValue("--a2")]);
  const first = FIXTURE.state.accounts[0];
  assert.deepEqual(account, ["P", first.color, `color-mix(in srgb, ${first.color} 70%, #10204a)`]);
  await page.close();
});
