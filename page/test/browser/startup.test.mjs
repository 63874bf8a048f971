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

  // Every other payload re-reads the state and keeps the chosen message; the lists are read
  // again unless only the views changed, which the rows are narrowed by here.
  const chosen = await page.$eval('#message-list [aria-selected="true"]', (e) => e.dataset.id);
  for (const [payload, read] of [[{ account: FIXTURE.state.accounts[0].id }, 1], [{ views: true }, 0], [{ ids: [chosen] }, 1], [{}, 1]]) {
    const [s, l] = [await states(), await lists()];
    await page.evaluate((p) => window.__standin.emit("mail://changed", p), payload);
    await page.waitForFunction((n) => window.__standin.names().filter((x) => x === "mail_state").length === n, s + 1);
    await handled(page, "mail_state", "the re-read state reaches the page");
    if (read) await handled(page, "mail_list", "the re-read lists reach the page");
    assert.deepEqual([await states(), await lists()], [s + 1, l + read], JSON.stringify(payload));
    assert.equal(await page.$eval('#message-list [aria-selected="true"]', (e) => e.dataset.id), chosen);
  }
  await page.close();
});

test("a change during a load: one load after it, with the mailbox as it is then; nothing stale drawn", async () => {
  const page = await b.open();
  await page.evaluate(() => {
    window.__standin.pause("mail_list", { readNow: true });
    window.__standin.box.summaries[0].subject = "From the first refresh";
    window.__standin.emit("mail://changed", { account: "x" });
  });
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  await page.evaluate(() => {
    window.__standin.box.summaries[0].subject = "From the second refresh";
    window.__standin.emit("mail://changed", { account: "y" });
  });
  // The second change waits for the first load, which reads nothing more meanwhile.
  await page.evaluate(() => window.__standin.resume("mail_list", 0));
  await page.waitForFunction(() => [...document.querySelectorAll("#message-list .subject")].some((e) => e.textContent === "From the first refresh"));
  await page.waitForFunction(() => window.__standin.waiting("mail_list") === 1);
  assert.equal(await page.evaluate(() => window.__standin.names().filter((n) => n === "mail_list").length), 3);
  await page.evaluate(() => {
    window.__standin.box.summaries[0].subject = "Stale";
    window.__standin.unpause("mail_list");
    window.__standin.resume("mail_list", 1);
  });
  await page.waitForFunction(() => [...document.querySelectorAll("#message-list .subject")].some((e) => e.textContent === "From the second refresh"));
  await handled(page, "mail_list", "the second load's answer reaches the page");
  assert.ok(!(await subjects(page)).includes("Stale"));
  assert.equal(await page.evaluate(() => window.__standin.peak("mail_list")), 1);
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
      // The notices told to screen readers are the window's, not the engine's.
      calls: window.__standin.calls.slice(before).filter((c) => c.cmd !== "plugin:window|announce").length };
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

// Five accounts of 500 inbox messages each: a 2,500-row inbox.
function fiveAccounts() {
  const f = structuredClone(FIXTURE);
  const [first] = f.state.accounts;
  const template = FIXTURE.summaries.find((m) => m.role === "inbox");
  f.state.accounts = [];
  f.state.folders = [];
  f.summaries = [];
  for (let a = 0; a < 5; a++) {
    const id = "acct" + a;
    f.state.accounts.push({ ...structuredClone(first), id, email: `user${a}@example.org`, label: "Account " + a });
    f.state.folders.push({ account: id, folders: [
      { role: "inbox", name: "Inbox", path: "INBOX", total: 500, unread: 0 },
      { role: "sent", name: "Sent", path: "Sent", total: 1, unread: 0 },
      { role: "archive", name: "Archive", path: "Archive", total: 0, unread: 0 }] });
    for (let i = 0; i < 500; i++) {
      f.summaries.push({ ...structuredClone(template), id: `${id}:1:${i + 1}`, account: id, subject: `Message ${a}-${i}`,
        seen: true, date: template.date - (a * 500 + i) * 60_000 });
    }
    f.summaries.push({ ...structuredClone(template), id: `${id}:2:1`, account: id, role: "sent", folder: "Sent", subject: "Sent " + a });
  }
  return f;
}

const settled = (page, what) => until(page, what, () => ["mail_state", "mail_list"].every((c) => window.__standin.answered(c)) &&
  window.__standin.waiting("mail_list") === 0 && window.__standin.waiting("mail_state") === 0, undefined, { timeout: 60_000 });
const count = (page, cmd) => page.evaluate((cmd) => window.__standin.names().filter((n) => n === cmd).length, cmd);
const emitAll = (page, payloads) => page.evaluate((ps) => { for (const p of ps) window.__standin.emit("mail://changed", p); }, payloads);

// Each road that may ask for the lists again over a start: the changes that come during the
// first load, then groups of changes each sent at once after the list is drawn. Every load
// lists the inbox, and the place as well when it is another.
const ROADS = [
  { what: "nothing new", during: [], after: [], lists: 1, states: 1, draws: 1 },
  { what: "each account's first sync stored mail", during: [0, 1, 2, 3, 4].map((a) => ({ account: "acct" + a })), after: [],
    lists: 2, states: 2, draws: 2 },
  // The errors show in the sidebar; the rows show nothing of them.
  { what: "each account's first sync failed", errors: true, during: Array(5).fill({ accounts: true }), after: [],
    lists: 1, states: 2, draws: 1 },
  { what: "an account was added", added: true, during: [{ accounts: true }], after: [], lists: 2, states: 2, draws: 2 },
  { what: "a view was saved", view: true, during: [{ views: true }], after: [], lists: 1, states: 2, draws: 2 },
  { what: "flags changed, three times", during: Array(3).fill({ ids: ["acct0:1:1"] }), after: [], lists: 2, states: 2, draws: 2 },
  { what: "changes after the list is drawn, one alone then three at once", during: [],
    after: [[{ account: "acct1" }], [{ account: "acct2" }, { ids: ["acct0:1:1"] }, { account: "acct3" }]], lists: 4, states: 4, draws: 4 },
  { what: "in Sent, five syncs at once", place: "Sent", during: [], after: [[0, 1, 2, 3, 4].map((a) => ({ account: "acct" + a }))],
    lists: 1 + 2 + 2 + 2, states: 3, draws: 4 },
];

test("the lists are read once per change, never twice at once, and changes during a load give one load after it", async () => {
  for (const road of ROADS) {
    const page = await b.open({ fixture: fiveAccounts(), wait: false, before: () => {
      window.__standin.pause("mail_list");
      // Each task that left rows in the list drew it once.
      window.__draws = 0;
      document.addEventListener("DOMContentLoaded", () => {
        const list = document.getElementById("message-list");
        new MutationObserver(() => { if (list.children.length > 0) window.__draws += 1; }).observe(list, { childList: true });
      });
    } });
    await until(page, road.what + ": the first load asks for the inbox", () => window.__standin?.waiting("mail_list") === 1, undefined, { timeout: 60_000 });
    await page.evaluate(({ errors, added, view }) => {
      const box = window.__standin.box;
      if (view) box.state.views.push({ id: "v1", name: "From Ada", query: "from:ada" });
      if (errors) for (const a of box.state.accounts) a.error = "Could not connect to " + a.email + ".";
      if (added) {
        box.state.accounts.push({ ...box.state.accounts[0], id: "acct5", label: "Account 5" });
        box.summaries.push({ ...box.summaries[0], id: "acct5:1:1", account: "acct5", subject: "From the new account", date: box.summaries[0].date + 1 });
      }
    }, road);
    await emitAll(page, road.during);
    await page.evaluate(() => {
      window.__standin.unpause("mail_list");
      for (let i = 0; i < 20; i++) window.__standin.resume("mail_list", i);
    });
    await settled(page, road.what + ": the start settled");
    await until(page, road.what + ": 2,500 rows drawn", () => document.querySelectorAll("#message-list > .row").length >= 2500, undefined, { timeout: 60_000 });
    if (road.place) {
      await page.click(`#smart-list .nav-row:has-text("${road.place}")`);
      await settled(page, road.what + ": the place shown");
    }
    for (const group of road.after) {
      await emitAll(page, group);
      await settled(page, road.what + ": the changes handled");
    }
    const got = {
      lists: await count(page, "mail_list"), states: await count(page, "mail_state"),
      atOnce: await page.evaluate(() => [window.__standin.peak("mail_list"), window.__standin.peak("mail_state")]),
      draws: await page.evaluate(() => window.__draws),
    };
    assert.deepEqual(got, { lists: road.lists, states: road.states, atOnce: [1, 1], draws: road.draws }, road.what);
    if (road.errors) assert.equal(await page.$$eval("#account-list .state", (els) => els.length), 5, road.what + ": the errors shown");
    if (road.added) assert.ok(await page.evaluate(() =>
      document.querySelector('#message-list .row[data-id="acct5:1:1"]') !== null), road.what + ": the new account's mail");
    await page.close();
  }
});

// A list read before the engine made a flag change and answered after it shows the row as it
// was; the row keeps the change until a list read after the engine's answer, so the next press
// acts on what the user sees: the key and the row's star alike.
test("a list read before a star and answered after it keeps the star on its row and the next press takes it off", async () => {
  const presses = {
    key: (page) => page.focus("#message-list").then(() => page.keyboard.press("s")),
    "row's star": (page, id) => page.click(`#message-list [data-id="${id}"] .star-button`),
  };
  for (const [how, press] of Object.entries(presses)) {
    const page = await b.open({ fixture: fiveAccounts() });
    await settled(page, "the start settled");
    const id = await page.$eval("#message-list > .row", (e) => e.dataset.id);
    await until(page, "the first row chosen", (id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id, id);
    const stars = () => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_set_flags" && "flagged" in c.args.flags).map((c) => c.args.flags.flagged));
    await page.evaluate(() => window.__standin.pause("mail_list", { readNow: true }));
    await emitAll(page, [{ account: "acct0" }]);
    await until(page, "the change's load read the lists", () => window.__standin.waiting("mail_list") === 1);
    await press(page, id);
    await until(page, "the star answered", () => window.__standin.answered("mail_set_flags"));
    await page.evaluate(() => {
      window.__standin.unpause("mail_list");
      for (let i = 0; i < 4; i++) window.__standin.resume("mail_list", i);
    });
    await settled(page, "the loads settled");
    const first = (await stars())[0];
    assert.equal(await page.$eval(`#message-list [data-id="${id}"] .star-button`, (s) => s.getAttribute("aria-pressed")), String(first), `${how}: the row after the old list came`);
    await press(page, id);
    await until(page, "the second press sent", () => window.__standin.calls.filter((c) => c.cmd === "mail_set_flags" && "flagged" in c.args.flags).length === 2);
    assert.deepEqual(await stars(), [first, !first], `${how}: the second press undoes the first`);
    await page.close();
  }
});

// The engine tells of every flag change it made, the page's own as well, as a {ids} change
// before its answer: the page's change is on its rows already, so its own change reads the
// state (the folders' counts) and draws the list no second time. Any other change of those
// rows still reads the lists.
const ECHOES = [
  { what: "a read mark, its change told before its answer", key: "u", order: "before", lists: 0, states: 1, draws: 1 },
  { what: "a read mark, its change told after its answer", key: "u", order: "after", lists: 0, states: 1, draws: 1 },
  { what: "a star, its change told before its answer", key: "s", order: "before", lists: 0, states: 1, draws: 1 },
  { what: "a change of the marked row and another", key: "u", order: "before", more: true, lists: 1, states: 1, draws: 2 },
  { what: "the same change told twice", key: "u", order: "before", twice: true, lists: 1, states: 2, draws: 2 },
  // A refused mark puts the row back from a list read; the change told after it is another's.
  { what: "a refused mark, then a change of its row", key: "u", order: "after", refused: true, lists: 2, states: 1, draws: 3 },
];

test("a flag change the page made is drawn once: the engine's change for it reads the state, not the lists", async () => {
  for (const road of ECHOES) {
    const page = await b.open({ before: () => {
      window.__draws = 0;
      document.addEventListener("DOMContentLoaded", () => {
        const list = document.getElementById("message-list");
        new MutationObserver(() => { if (list.children.length > 0) window.__draws += 1; }).observe(list, { childList: true });
      });
    } });
    await settled(page, road.what + ": the start settled");
    const id = await page.$eval("#message-list > .row", (e) => e.dataset.id);
    await until(page, road.what + ": the first message open", (id) => document.querySelector("#message-subject")?.closest("#message")?.hidden === false &&
      document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id, id);
    const other = await page.$$eval("#message-list > .row", (els) => els[1].dataset.id);
    const before = { lists: await count(page, "mail_list"), states: await count(page, "mail_state"), draws: await page.evaluate(() => window.__draws) };
    const ids = road.more ? [id, other] : [id];
    await page.evaluate((refused) => {
      window.__standin.pause("mail_set_flags");
      if (refused) window.__standin.failNext("mail_set_flags", "The server refused the change.");
    }, road.refused === true);
    await page.focus("#message-list");
    await page.keyboard.press(road.key);
    await until(page, road.what + ": the change asked for", () => window.__standin.waiting("mail_set_flags") === 1);
    const tell = async () => {
      await emitAll(page, road.twice ? [{ ids }, { ids }] : [{ ids }]);
      await settled(page, road.what + ": the change handled");
    };
    if (road.order === "before") await tell();
    await page.evaluate(() => {
      window.__standin.unpause("mail_set_flags");
      window.__standin.resume("mail_set_flags", 0);
    });
    await handled(page, "mail_set_flags", road.what + ": the answer handled");
    await settled(page, road.what + ": the answer's loads settled");
    if (road.order === "after") await tell();
    const got = {
      lists: (await count(page, "mail_list")) - before.lists, states: (await count(page, "mail_state")) - before.states,
      draws: (await page.evaluate(() => window.__draws)) - before.draws,
    };
    assert.deepEqual(got, { lists: road.lists, states: road.states, draws: road.draws }, road.what);
    await page.close();
  }
});

test("a move asked for while a load is under way takes its next row from a load that began after the move's answer", async () => {
  const page = await b.open({ fixture: fiveAccounts() });
  await settled(page, "the start settled");
  const ids = await page.$$eval("#message-list > .row", (els) => els.slice(0, 3).map((e) => e.dataset.id));
  await until(page, "the first row chosen", (id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id, ids[0]);
  // A change's load reads the mailbox before the move and is answered after it.
  await page.evaluate(() => window.__standin.pause("mail_list", { readNow: true }));
  await emitAll(page, [{ account: "acct0" }]);
  await until(page, "the change's load under way", () => window.__standin.waiting("mail_list") === 1);
  await page.focus("#message-list");
  await page.keyboard.press("e");
  await until(page, "the move answered", () => window.__standin.answered("mail_move"));
  await page.evaluate(() => {
    window.__standin.unpause("mail_list");
    for (let i = 0; i < 4; i++) window.__standin.resume("mail_list", i);
  });
  await settled(page, "the loads settled");
  assert.deepEqual({
    chosen: await page.$$eval('#message-list [aria-selected="true"]', (els) => els.map((e) => e.dataset.id)),
    listed: await page.$$eval("#message-list > .row", (els, id) => els.some((e) => e.dataset.id === id), ids[0]),
    lists: await count(page, "mail_list"),
    atOnce: await page.evaluate(() => window.__standin.peak("mail_list")),
  }, { chosen: [ids[1]], listed: false, lists: 3, atOnce: 1 });
  await page.close();
});
