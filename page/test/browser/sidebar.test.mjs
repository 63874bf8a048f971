// The sidebar, the account stack and the pills: accounts, inboxes, smart folders and views
// with their counts, the account menu's routing, and deleting a view.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { eventually, until } from "../support/wait.mjs";
import { startBrowser, FIXTURE } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

// Monday 15 December 2025, noon in London: the fixture's newest mail is from this morning.
const CLOCK = new Date("2025-12-15T12:00:00Z");
const [PERSONAL, WORK] = FIXTURE.state.accounts;

// Every answer so far has reached the page and been handled (the stand-in marks each one a
// task after delivering it): a check that nothing more happened comes after this.
const handled = (page, cmd, what) => until(page, what, (cmd) => window.__standin.answered(cmd), cmd);
const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const sidebar = (page) => page.evaluate(() => {
  const rows = (id) => [...document.querySelectorAll(`#${id} .nav-row`)].map((r) => ({
    label: r.querySelector(".label").textContent,
    count: r.querySelector(".count") ? r.querySelector(".count").textContent : null,
    current: r.getAttribute("aria-current"),
  }));
  return {
    note: !document.getElementById("no-accounts").hidden,
    accounts: [...document.querySelectorAll("#account-list .account-row")].map((r) => ({
      text: [...r.querySelector(".names").children].map((c) => c.tagName.toLowerCase() + ":" + c.className + ":" + c.textContent),
      title: r.title, dot: r.style.getPropertyValue("--dot"), controls: r.getAttribute("aria-controls"),
      kids: [...r.children].map((c) => c.className),
    })),
    inbox: rows("inbox-tree"),
    subs: [...document.querySelectorAll("#inbox-tree > li")].map((li) => li.className),
    smart: rows("smart-list"),
    views: rows("view-list"),
    stack: [...document.getElementById("account-stack").children].map((c) => c.className + ":" + c.textContent),
    pills: document.getElementById("account-pills").hidden ? null
      : [...document.querySelectorAll("#account-pills .pill")].map((p) => p.textContent + ":" + p.getAttribute("aria-pressed")),
    empty: document.getElementById("list-empty").hidden ? null : document.getElementById("list-empty").textContent,
  };
});

function withAccounts(n) {
  const f = structuredClone(FIXTURE);
  const extra = ["Club", "Family", "Shop"].map((label, i) => ({ ...structuredClone(PERSONAL), id: "az" + i, label,
    email: label.toLowerCase() + "@example.net", color: "#22b35e" }));
  f.state.accounts = [...f.state.accounts, ...extra].slice(0, n);
  const ids = new Set(f.state.accounts.map((a) => a.id));
  f.state.folders = f.state.folders.filter((g) => ids.has(g.account));
  f.summaries = f.summaries.filter((m) => ids.has(m.account));
  return f;
}

test("no account, one and four: the note, the inbox row, the pills and the stack", async () => {
  let page = await b.open({ fixture: withAccounts(0), clock: CLOCK });
  let got = await sidebar(page);
  assert.equal(got.note, true);
  assert.deepEqual(got.inbox, [{ label: "Inbox", count: null, current: "page" }]);
  assert.equal(got.pills, null);
  assert.deepEqual(got.stack, ["avatar avatar-sm:?"]);
  assert.equal(got.empty, "No accounts yet. Add one from the sidebar and its mail appears here.");
  await page.close();

  page = await b.open({ fixture: withAccounts(1), clock: CLOCK });
  got = await sidebar(page);
  assert.equal(got.note, false);
  assert.deepEqual(got.inbox.map((r) => r.label), ["Inbox"]);
  assert.deepEqual(got.pills, ["All accounts:true"]);
  assert.deepEqual(got.stack, ["avatar avatar-sm:P"]);
  // With one account no row carries a chip.
  assert.equal(await page.$$eval("#message-list .row .chip", (els) => els.length), 0);
  await page.close();

  page = await b.open({ fixture: withAccounts(4), clock: CLOCK });
  got = await sidebar(page);
  assert.deepEqual(got.inbox.map((r) => r.label), ["Unified Inbox", "Personal Inbox", "Work Inbox", "Club Inbox", "Family Inbox"]);
  assert.deepEqual(got.subs, ["", "nav-sub", "nav-sub", "nav-sub", "nav-sub"]);
  assert.deepEqual(got.pills, ["All accounts:true", "Personal:false", "Work:false", "Club:false", "Family:false"]);
  assert.deepEqual(got.stack, ["avatar avatar-sm:P", "avatar avatar-sm:W", "avatar avatar-sm:C", "more:+1"]);
  await page.close();
});

test("account rows: avatar, dot, names and the error text; the tooltip is the label and address, then the whole error", async () => {
  const page = await b.open({ clock: CLOCK });
  const got = await sidebar(page);
  assert.deepEqual(got.accounts[0], {
    text: ["strong::Personal", "span::ada@example.org"], title: "Personal, ada@example.org", dot: PERSONAL.color, controls: "menu",
    kids: ["avatar avatar-sm", "dot", "names", "icon-slot"],
  });
  assert.deepEqual(got.accounts[1].text, ["strong::Work", "span::ada@work.example.com", "span:state:" + WORK.error]);
  assert.equal(got.accounts[1].title, "Work, ada@work.example.com\n" + WORK.error);
  // Two accounts: every row of a known account carries its chip.
  assert.deepEqual(await page.$$eval("#message-list .row", (els) => els.map((e) => e.querySelector(".chip").textContent)),
    ["Personal", "Work", "Personal", "Personal", "Work", "Personal"]);
  await page.close();
});

test("counts: unread not snoozed in inboxes, today and focus; every snoozed; the first drafts folder's total", async () => {
  const f = structuredClone(FIXTURE);
  const later = new Date("2025-12-20T08:00:00Z").getTime();
  const byId = (id) => f.summaries.find((m) => m.id === id);
  byId("am4x2k9p1c0:1:38").snoozedUntil = later; // unread, Friday: waits
  byId("am4x2k9p1c0:1:39").snoozedUntil = later; // read: waits too
  byId("am4x2k9p1c0:1:40").seen = false; // list mail of today, unread
  f.state.folders[0].folders.push({ role: "drafts", name: "Drafts", path: "Drafts", total: 3, unread: 0 },
    { role: "drafts", name: "Old drafts", path: "Old", total: 100, unread: 0 });
  f.state.folders[1].folders.push({ role: "drafts", name: "Drafts", path: "Drafts", total: 4, unread: 0 });
  const page = await b.open({ fixture: f, clock: CLOCK });
  const got = await sidebar(page);
  assert.deepEqual(got.inbox, [
    { label: "Unified Inbox", count: "3", current: "page" },
    { label: "Personal Inbox", count: "2", current: null },
    { label: "Work Inbox", count: "1", current: null },
  ]);
  assert.deepEqual(got.smart.map((r) => r.label + ":" + r.count), ["Today:3", "Snoozed:2", "Focus:2", "Sent:null", "Drafts:7",
    "Archive:null", "Trash:null"]);
  // The counts ignore the account filter: checked once the sidebar shows the filter.
  await page.click('#account-pills .pill:has-text("Work")');
  await eventually("the Work inbox is the current place", async () => assert.deepEqual((await sidebar(page)).inbox.map((r) => r.current), [null, null, "page"]));
  assert.deepEqual((await sidebar(page)).smart.map((r) => r.count), ["3", "2", "2", null, "7", null, null]);
  await page.close();
});

test("the account menu: folders with unread counts, then the account's own items; each folder goes to its place", async () => {
  const f = structuredClone(FIXTURE);
  f.state.folders[0].folders.push({ role: "junk", name: "Spam", path: "Spam", total: 1, unread: 0 });
  f.summaries.push({ ...structuredClone(f.summaries[3]), id: "am4x2k9p1c0:9:1", role: "junk", folder: "Spam", subject: "Prize" });
  const page = await b.open({ fixture: f, clock: CLOCK });
  const menu = () => page.evaluate(() => [...document.getElementById("menu").children].map((c) =>
    c.tagName === "HR" ? "-" : c.textContent));
  const lastList = () => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_list").at(-1).args.scope);
  const current = () => page.evaluate(() => [...document.querySelectorAll('.nav-row[aria-current="page"] .label')].map((e) => e.textContent));
  const pressed = () => page.evaluate(() => [...document.querySelectorAll('#account-pills [aria-pressed="true"]')].map((e) => e.textContent));
  const subjects = () => page.$$eval("#message-list .subject", (els) => els.map((e) => e.textContent));
  const personal = "#account-list .account-row >> nth=0";

  await page.click(personal);
  assert.deepEqual(await menu(), ["Archive", "Inbox · 2", "Receipts · 1", "Sent", "Spam", "-", "Check for mail", "Account settings"]);
  assert.equal(await page.getAttribute(personal, "aria-expanded"), "true");
  await page.click('#menu button:has-text("Sent")');
  await eventually("the page shows the change", async () => assert.deepEqual(await lastList(), { role: "sent", folder: null, accounts: null }));
  await handled(page, "mail_list", "the Sent list's answer handled");
  assert.deepEqual([await current(), await pressed()], [["Sent"], ["Personal"]]);
  assert.deepEqual(await subjects(), ["Re: The difference engine"]);
  // A sent row shows its first recipient.
  assert.equal(await page.textContent("#message-list .row .who"), "Charles Babbage");

  for (const [item, scope, subject] of [
    ["Receipts", { role: null, folder: "Receipts", accounts: [PERSONAL.id] }, "Your order has shipped"],
    ["Spam", { role: null, folder: "Spam", accounts: [PERSONAL.id] }, "Prize"],
  ]) {
    await page.click(personal);
    await page.click(`#menu button:has-text("${item}")`);
    await eventually("the page shows the change", async () => assert.deepEqual(await lastList(), scope, item));
    await handled(page, "mail_list", "the folder's list answer handled");
    assert.deepEqual([await current(), await subjects()], [[], [subject]], item);
  }
  await page.click(personal);
  await page.click('#menu button:has-text("Inbox")');
  await eventually("the page shows the change", async () => assert.deepEqual([await current(), await pressed()], [["Personal Inbox"], ["Personal"]]));

  // The work account needs its password: the prompt opens for it, and so do the settings.
  await page.click("#account-list .account-row >> nth=1");
  assert.deepEqual(await menu(), ["Inbox · 1", "Sent Items", "-", "Enter the password again", "Check for mail", "Account settings"]);
  await page.click('#menu button:has-text("Enter the password again")');
  await page.waitForFunction(() => document.getElementById("password-dialog").open);
  assert.ok((await page.$eval("#password-for", (el) => el.textContent)).startsWith("ada@work.example.com: "));
  await page.click("#password-dialog .dialog-foot [data-close]");
  await page.click("#account-list .account-row >> nth=1");
  await page.click('#menu button:has-text("Account settings")');
  await page.waitForFunction(() => document.getElementById("settings-dialog").open);
  await page.click("#settings-dialog [data-close]");

  await page.click("#account-list .account-row >> nth=1");
  await page.click('#menu button:has-text("Check for mail")');
  await handled(page, "mail_sync", "the check's answer handled");
  assert.equal(await toastText(page), "Checked ada@work.example.com");
  await page.evaluate(() => window.__standin.failNext("mail_sync", "No connection to mail.work.example.com."));
  await page.click("#account-list .account-row >> nth=1");
  await page.click('#menu button:has-text("Check for mail")');
  await page.waitForFunction(() => document.querySelector("#toast span").textContent.startsWith("No connection"));
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("views: swatch or glyph, the query as tooltip; a view narrows the inboxes; deleting one, and its failure", async () => {
  const page = await b.open({ clock: CLOCK });
  const views = () => page.evaluate(() => [...document.querySelectorAll("#view-list .nav-row")].map((r) => {
    const icon = r.firstElementChild;
    return [r.querySelector(".label").textContent, icon.className, icon.style.getPropertyValue("--dot"), r.title];
  }));
  assert.deepEqual(await views(), [
    ["Personal", "swatch", "#3b8beb", "account:am4x2k9p1c0"],
    ["Work", "swatch", "#8b5cf6", "account:am4x2kb7d3q"],
    ["Newsletters", "icon-slot", "", "is:list"],
    ["From Charles", "swatch", "#22b35e", "from:charles@engine.example"],
  ]);
  await page.click('#view-list .nav-row:has-text("Newsletters")');
  await eventually("the page shows the change", async () => assert.deepEqual(await page.$$eval("#message-list .subject", (els) => els.map((e) => e.textContent)), ["Weekly letter: gears and governors"]));
  assert.equal(await page.getAttribute('#view-list .nav-row:has-text("Newsletters")', "aria-current"), "page");

  await page.evaluate(() => window.__standin.failNext("mail_delete_view", "The local copy of your mail could not be read: busy"));
  await page.click('#view-list .nav-row:has-text("From Charles")', { button: "right" });
  assert.deepEqual(await page.$$eval("#menu > button", (els) => els.map((e) => e.textContent)), ["Delete view"]);
  await page.click('#menu button:has-text("Delete view")');
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(page), "The local copy of your mail could not be read: busy");
  assert.equal((await views()).length, 4);

  // Deleting the view on screen: the place keeps naming it and shows its whole source list.
  const states = await page.evaluate(() => window.__standin.names().filter((n) => n === "mail_state").length);
  await page.click('#view-list .nav-row:has-text("Newsletters")', { button: "right" });
  await page.click('#menu button:has-text("Delete view")');
  await page.waitForFunction((n) => window.__standin.names().filter((x) => x === "mail_state").length === n + 1, states);
  await eventually("the deleted view leaves the list", async () => assert.deepEqual((await views()).map((v) => v[0]), ["Personal", "Work", "From Charles"]));
  assert.deepEqual(await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_delete_view").map((c) => c.args)),
    [{ id: "v-charles" }, { id: "v-newsletters" }]);
  assert.deepEqual((await views()).map((v) => v[0]), ["Personal", "Work", "From Charles"]);
  assert.equal(await page.$$eval("#message-list .row", (els) => els.length), 6);
  await page.close();
});

test("pills: an account pill narrows the list and a second press clears it; All accounts clears it", async () => {
  const page = await b.open({ clock: CLOCK });
  const rows = () => page.$$eval("#message-list .row", (els) => els.map((e) => e.querySelector(".chip").textContent));
  const pills = async () => (await sidebar(page)).pills;
  const selected = () => page.$$eval('#message-list [aria-selected="true"]', (els) => els.map((e) => e.dataset.id));
  await page.click('#account-pills .pill:has-text("Work")');
  assert.deepEqual(await pills(), ["All accounts:false", "Personal:false", "Work:true"]);
  assert.deepEqual(await rows(), ["Work", "Work"]);
  assert.equal((await selected()).length, 1);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#account-pills .pill:nth-child(3) .dot")).backgroundColor),
    "rgb(139, 92, 246)");
  await page.click('#account-pills .pill:has-text("Work")');
  assert.deepEqual(await pills(), ["All accounts:true", "Personal:false", "Work:false"]);
  await page.click('#account-pills .pill:has-text("Personal")');
  assert.deepEqual(await rows(), ["Personal", "Personal", "Personal", "Personal"]);
  await page.click('#account-pills .pill:has-text("All accounts")');
  assert.equal((await rows()).length, 6);
  // Pills redraw from what is loaded: no command besides opening the chosen message, also
  // once the opened messages are in the reader.
  await handled(page, "mail_message", "the chosen messages reach the reader");
  assert.deepEqual(await page.evaluate(() => window.__standin.names().filter((n) => n.startsWith("mail_") && n !== "mail_message")),
    ["mail_state", "mail_list", "mail_sync"]);
  await page.close();
});
