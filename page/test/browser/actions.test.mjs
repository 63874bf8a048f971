// Acting on messages: flags shown at once and put right on a refusal, moves shown once the
// engine answered with the next message chosen and an Undo, snoozing, and the menus.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { ENGINE, startBrowser, FIXTURE } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const INBOX = FIXTURE.summaries.filter((m) => m.role === "inbox").sort((x, y) => y.date - x.date);

// Every inbox message opens, and the personal account has a Trash and a Junk folder.
function mailbox({ labels = true } = {}) {
  const f = structuredClone(FIXTURE);
  const base = f.messages["am4x2k9p1c0:1:41"];
  for (const s of f.summaries) {
    if (!f.messages[s.id]) f.messages[s.id] = { ...structuredClone(base), ...structuredClone(s), text: s.subject, html: null, files: [] };
    if (!labels) {
      s.labels = [];
      f.messages[s.id].labels = [];
    }
  }
  f.state.folders[0].folders.push({ role: "trash", name: "Trash", path: "Trash", total: 0, unread: 0 },
    { role: "junk", name: "Junk", path: "Junk", total: 0, unread: 0 });
  return f;
}

const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const toastButton = (page) => page.evaluate(() => document.querySelector("#toast button")?.textContent ?? null);
const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const chosen = (page) => page.$$eval('#message-list [aria-selected="true"]', (els) => els.map((e) => e.dataset.id));
const ids = (page) => page.$$eval("#message-list .row", (els) => els.map((e) => e.dataset.id));
const menu = (page) => page.$$eval("#menu > *", (els) => els.map((e) => e.tagName === "HR" ? "-" : e.tagName === "INPUT" ? "input:" + e.placeholder
  : e.className === "menu-note" ? "note:" + e.textContent : e.textContent + (e.getAttribute("aria-checked") ? ":" + e.getAttribute("aria-checked") : "")));
const waitToast = (page, text) => page.waitForFunction((t) => !document.getElementById("toast").hidden && document.querySelector("#toast span").textContent === t, text);

async function open(page, id) {
  await page.click(`#message-list .row[data-id="${id}"]`);
  await page.waitForFunction((id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id &&
    !document.getElementById("message").classList.contains("loading") && !document.getElementById("message").hidden, id);
}

test("the row star flips at once without choosing; a refusal toasts and reloads; the quiet mark-read does not toast", async () => {
  const page = await b.open({ fixture: mailbox() });
  const star = (id) => page.$eval(`#message-list [data-id="${id}"] .star-button`, (s) => s.getAttribute("aria-pressed") + ":" + s.getAttribute("aria-label"));
  await page.evaluate(() => window.__standin.pause("mail_set_flags"));
  await page.click('#message-list [data-id="am4x2k9p1c0:1:39"] .star-button');
  assert.equal(await star("am4x2k9p1c0:1:39"), "false:Star", "before the engine answers");
  assert.deepEqual(await chosen(page), [INBOX[0].id]);
  assert.deepEqual(await calls(page, "mail_set_flags"), [{ ids: ["am4x2k9p1c0:1:39"], flags: { flagged: false } }]);
  await page.evaluate(() => { window.__standin.unpause("mail_set_flags"); window.__standin.resume("mail_set_flags", 0); });

  const lists = (await calls(page, "mail_list")).length;
  await page.evaluate(() => window.__standin.failNext("mail_set_flags", "The server refused the change."));
  await page.click('#message-list [data-id="am4x2k9p1c0:1:40"] .star-button');
  await waitToast(page, "The server refused the change.");
  await page.waitForFunction(() => document.querySelector('#message-list [data-id="am4x2k9p1c0:1:40"] .star-button').getAttribute("aria-pressed") === "false");
  assert.ok((await calls(page, "mail_list")).length > lists, "the lists are read again");

  // The reader's star and the keys s and u act on the open message.
  await open(page, "am4x2k9p1c0:1:39");
  await page.click("#message-star");
  assert.equal(await page.getAttribute("#message-star", "aria-pressed"), "true");
  await page.focus("#message-list");
  await page.keyboard.press("s");
  await page.keyboard.press("u");
  assert.deepEqual((await calls(page, "mail_set_flags")).slice(-3).map((c) => c.flags), [{ flagged: true }, { flagged: false }, { seen: false }]);
  assert.deepEqual([await page.getAttribute("#message-star", "aria-pressed"), await page.getAttribute("#message-star", "aria-label")], ["false", "Star"]);

  // The automatic mark-as-read fails quietly and the lists are read again.
  await page.evaluate(() => { document.getElementById("toast").hidden = true; window.__standin.failNext("mail_set_flags", "Refused."); });
  const before = (await calls(page, "mail_list")).length;
  await open(page, "am4x2k9p1c0:1:38");
  await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === "mail_list").length > n, before);
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1), { ids: ["am4x2k9p1c0:1:38"], flags: { seen: true } });
  assert.equal(await toastText(page), null);
  await page.close();
});

test("archive: the next message takes the place, the last chooses the one before, Undo moves back to the listed folder", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, INBOX[2].id);
  await page.evaluate(() => window.__standin.pause("mail_move"));
  await page.click('.toolbar [data-action="archive"]');
  await until(page, "the archive reaches the engine", () => window.__standin.waiting("mail_move") === 1);
  assert.deepEqual(await ids(page), INBOX.map((m) => m.id), "nothing changes until the engine answers");
  await page.evaluate(() => { window.__standin.unpause("mail_move"); window.__standin.resume("mail_move", 0); });
  await waitToast(page, "Archived");
  assert.equal(await toastButton(page), "Undo");
  assert.deepEqual(await chosen(page), [INBOX[3].id]);
  assert.deepEqual(await ids(page), INBOX.filter((m) => m.id !== INBOX[2].id).map((m) => m.id));
  await page.click("#toast button");
  await page.waitForFunction((id) => document.querySelector(`#message-list [data-id="${id}"]`), INBOX[2].id);
  assert.deepEqual((await calls(page, "mail_move")).map((c) => c.target), [{ role: "archive" }, { role: "inbox", folder: "INBOX" }]);
  assert.equal(await toastText(page), null);

  // The last of the list: the one before is chosen; e archives too.
  await open(page, INBOX.at(-1).id);
  await page.focus("#message-list");
  await page.keyboard.press("e");
  await waitToast(page, "Archived");
  assert.deepEqual(await chosen(page), [INBOX.at(-2).id]);
  // A refused move changes nothing on screen.
  await page.evaluate(() => window.__standin.failNext("mail_move", "The server took too long to answer."));
  await page.click('.toolbar [data-action="archive"]');
  await waitToast(page, "The server took too long to answer.");
  assert.deepEqual(await chosen(page), [INBOX.at(-2).id]);
  assert.equal((await ids(page)).length, INBOX.length - 1);
  await page.close();
});

test("archiving the only message of a folder without a role empties the reader and offers no Undo", async () => {
  const page = await b.open({ fixture: mailbox() });
  await page.click("#account-list .account-row >> nth=0");
  await page.click('#menu button:has-text("Receipts")');
  await page.waitForFunction(() => document.querySelector('#message-list [data-id="am4x2k9p1c0:4:3"]'));
  await open(page, "am4x2k9p1c0:4:3");
  await page.click('.toolbar [data-action="archive"]');
  await waitToast(page, "Archived");
  assert.equal(await toastButton(page), null);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("message").hidden, document.getElementById("reader-empty").hidden,
    document.getElementById("list-empty").textContent]), [true, false, "Receipts is empty."]);
  await page.close();
});

test("delete: to the Trash from the toolbar and keys; in the Trash they refuse and the More menu's Delete still moves", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, INBOX[0].id);
  await page.focus("#message-list");
  await page.keyboard.press("#");
  await waitToast(page, "Deleted");
  await open(page, INBOX[2].id);
  await page.focus("#message-list");
  await page.keyboard.press("Delete");
  // The first one's toast still shows: the second joins it.
  await waitToast(page, "Deleted 2 messages");
  assert.deepEqual((await calls(page, "mail_move")).map((c) => c.target), [{ role: "trash" }, { role: "trash" }]);
  await page.click('#smart-list .nav-row:has-text("Trash")');
  await page.waitForFunction((id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id, INBOX[0].id);
  await open(page, INBOX[2].id);
  await page.click('.toolbar [data-action="trash"]');
  await waitToast(page, "Already in the Trash.");
  await page.evaluate(() => { document.getElementById("toast").hidden = true; });
  await page.focus("#message-list");
  await page.keyboard.press("Delete");
  await waitToast(page, "Already in the Trash.");
  assert.equal((await calls(page, "mail_move")).length, 2);
  await page.click('.toolbar [data-action="more"]');
  assert.deepEqual(await menu(page), ["Mark as unread", "Star", "-", "Reply", "Reply all", "Forward", "Add to tasks", "-", "Archive", "Move to Junk", "Delete"]);
  await page.click('#menu button:has-text("Delete")');
  await waitToast(page, "Deleted");
  assert.equal((await calls(page, "mail_move")).length, 3);
  await page.close();
});

test("the More menu and a row's context menu: flags, junk", async () => {
  const page = await b.open({ fixture: mailbox() });
  await page.click('#message-list [data-id="am4x2k9p1c0:1:39"]', { button: "right" });
  assert.deepEqual((await menu(page)).slice(0, 2), ["Mark as unread", "Remove star"]);
  await page.click('#menu button:has-text("Remove star")');
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1), { ids: ["am4x2k9p1c0:1:39"], flags: { flagged: false } });
  await page.click('#message-list [data-id="am4x2k9p1c0:1:39"]', { button: "right" });
  await page.click('#menu button:has-text("Move to Junk")');
  await waitToast(page, "Moved to Junk");
  assert.equal(await toastButton(page), "Undo");
  assert.deepEqual((await calls(page, "mail_move")).at(-1), { ids: ["am4x2k9p1c0:1:39"], target: { role: "junk" } });
  await page.close();
});

// WebDriver has no Menu key: WebKitGTK gets Shift+F10 here, and both keys in the real window
// (ScreenReader.TheContextMenuKeysOpenTheFocusedPlacesOwnMenuOnAFullList).
test("Shift+F10 and the Menu key on the focused list open More at the chosen row", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, "am4x2k9p1c0:1:39");
  for (const key of ENGINE === "webkit" ? ["Shift+F10"] : ["Shift+F10", "ContextMenu"]) {
    await page.focus("#message-list");
    await page.keyboard.press(key);
    assert.deepEqual((await menu(page)).slice(0, 2), ["Mark as unread", "Remove star"], key);
    const [menuBox, rowBox] = await page.evaluate(() => [document.getElementById("menu"),
      document.querySelector('#message-list [aria-selected="true"]')].map((el) => el.getBoundingClientRect().toJSON()));
    assert.ok(Math.abs(menuBox.top - rowBox.bottom - 6) < 2 || Math.abs(menuBox.bottom - rowBox.top + 6) < 2, key + " opens at the row");
    assert.equal(await page.evaluate(() => document.getElementById("menu").contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement.id), "message-list", key + ": Escape gives the list back");
  }
  assert.deepEqual(await chosen(page), ["am4x2k9p1c0:1:39"]);
  await page.close();
});

test("snooze: four times, the message leaves its inbox, Undo brings it back; Unsnooze only for a snoozed one", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, INBOX[0].id);
  await page.focus("#message-list");
  await page.keyboard.press("b");
  const items = await menu(page);
  assert.deepEqual(items.map((i) => i.split(" · ")[0]), ["Later today", "Tomorrow", "This weekend", "Next week"]);
  assert.ok(items.every((i) => /^[^·]+ · \S+/.test(i)));
  await page.click('#menu button:has-text("Tomorrow")');
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  const [snoozed] = await calls(page, "mail_snooze");
  assert.deepEqual(snoozed.ids, [INBOX[0].id]);
  assert.ok(snoozed.until > Date.now());
  assert.match(await toastText(page), /^Snoozed until /);
  assert.equal(await toastButton(page), "Undo");
  assert.ok(!(await ids(page)).includes(INBOX[0].id));
  assert.deepEqual(await chosen(page), [INBOX[1].id]);
  await page.click("#toast button");
  await waitToast(page, "Back in the inbox");
  assert.equal(await toastButton(page), null);
  assert.deepEqual((await calls(page, "mail_snooze")).at(-1), { ids: [INBOX[0].id], until: null });
  assert.ok((await ids(page)).includes(INBOX[0].id));
  assert.deepEqual(await chosen(page), [INBOX[1].id], "unsnoozing keeps the choice");

  // A snoozed message offers Unsnooze under a line.
  await page.evaluate((id) => window.__standin.box.summaries.find((m) => m.id === id).snoozedUntil = Date.now() + 86400000, INBOX[0].id);
  await page.click('#smart-list .nav-row:has-text("Snoozed")');
  await page.waitForFunction((id) => document.querySelector(`#message-list [data-id="${id}"]`), INBOX[0].id);
  await open(page, INBOX[0].id);
  await page.click('.toolbar [data-action="snooze"]');
  assert.deepEqual((await menu(page)).slice(4), ["-", "Unsnooze"]);
  await page.click('#menu button:has-text("Unsnooze")');
  await waitToast(page, "Back in the inbox");
  await page.close();
});

test("the move menu leaves out the message's own role, Drafts and Sent; an account with no other folder says so", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, "am4x2k9p1c0:1:39");
  await page.focus("#message-list");
  await page.keyboard.press("v");
  assert.deepEqual(await menu(page), ["Archive", "Receipts", "Trash", "Junk"]);
  await page.click('#menu button:has-text("Receipts")');
  await waitToast(page, "Moved to Receipts");
  assert.deepEqual((await calls(page, "mail_move")).at(-1).target, { folder: "Receipts" });
  await open(page, "am4x2kb7d3q:5:5");
  await page.click('.toolbar [data-action="move"]');
  assert.deepEqual(await menu(page), ["note:This account has no other folders."]);
  await page.close();
});

test("two folders that share a name are told apart by the whole path the engine gives them", async () => {
  const f = mailbox();
  f.state.folders[0].folders.push({ role: null, name: "Clients / Acme", path: "Clients/Acme", total: 0, unread: 0 },
    { role: null, name: "Vendors / Acme", path: "Vendors/Acme", total: 0, unread: 0 });
  const page = await b.open({ fixture: f });
  await open(page, "am4x2k9p1c0:1:39");
  await page.click('.toolbar [data-action="move"]');
  assert.deepEqual(await menu(page), ["Archive", "Receipts", "Trash", "Junk", "Clients / Acme", "Vendors / Acme"]);
  await page.click('#menu button:has-text("Vendors / Acme")');
  await waitToast(page, "Moved to Vendors / Acme");
  assert.deepEqual((await calls(page, "mail_move")).at(-1).target, { folder: "Vendors/Acme" });
  await page.close();
});

test("the label menu: only the box when no label is known; trimmed, never twice, toggled", async () => {
  const page = await b.open({ fixture: mailbox({ labels: false }) });
  await open(page, "am4x2k9p1c0:1:39");
  await page.focus("#message-list");
  await page.keyboard.press("l");
  assert.deepEqual(await menu(page), ["input:New label, then Enter"]);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.className, document.activeElement.getAttribute("aria-label")]), ["label-input", "New label"]);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), false, "a blank label does nothing");
  await page.keyboard.type("  Travel plans  ");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), true);
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1), { ids: ["am4x2k9p1c0:1:39"], flags: { labels: ["Travel plans"] } });
  await page.click('.toolbar [data-action="label"]');
  assert.deepEqual(await menu(page), ["Travel plans:true", "-", "input:New label, then Enter"]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "checkbox");
  await page.fill("#menu input", "Travel plans");
  await page.press("#menu input", "Enter");
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1).flags, { labels: ["Travel plans"] });
  await page.click('.toolbar [data-action="label"]');
  await page.click('#menu button:has-text("Travel plans")');
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1).flags, { labels: [] });
  await open(page, "am4x2k9p1c0:1:40");
  await page.click('.toolbar [data-action="label"]');
  assert.deepEqual(await menu(page), ["input:New label, then Enter"], "a label no message carries any more is gone");
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("a chosen message whose body could not be opened is archived, starred and read all the same; answering it stays unavailable", async () => {
  const NOT_RUNNING = "Thunderbird is not running with the OrlixMail add-on, so this message cannot be opened now.";
  const f = mailbox();
  const page = await b.open({ fixture: f });
  await until(page, "the start's answers handled", () => window.__standin.answered("mail_sync"));
  // The list opens its own first pick at the start; this is another one, of the account with an
  // archive folder.
  const at = INBOX.findIndex((m, i) => i > 0 && m.account === FIXTURE.state.accounts[0].id);
  const [first, second] = [INBOX[at], INBOX[at + 1]];
  await page.evaluate((text) => { window.__standin.failNext("mail_message", text); }, NOT_RUNNING);
  await page.click(`#message-list [data-id="${first.id}"]`);
  await until(page, "the sentence shown", () => document.getElementById("reader-empty-text").textContent.startsWith("Thunderbird"));
  await page.evaluate(() => { document.getElementById("toast").hidden = true; });
  const enabled = () => page.$$eval(".toolbar [data-action]", (els) => els.filter((e) => !e.disabled).map((e) => e.dataset.action));
  assert.deepEqual(await enabled(), ["archive", "trash", "move", "label", "snooze", "more"]);

  // Star and read from the keys, as for an open message.
  await page.keyboard.press("s");
  await page.keyboard.press("u");
  await until(page, "the flags sent", () => window.__standin.calls.filter((c) => c.cmd === "mail_set_flags").length === 2);
  assert.deepEqual(await calls(page, "mail_set_flags"), [
    { ids: [first.id], flags: { flagged: !first.flagged } },
    { ids: [first.id], flags: { seen: !first.seen } },
  ]);
  // Answering needs the body: the More menu keeps the items, unavailable with the sentence.
  await page.click('.toolbar [data-action="more"]');
  const reply = await page.$eval('#menu button:has-text("Reply")', (e) => [e.getAttribute("aria-disabled"), e.title]);
  assert.deepEqual(reply, ["true", NOT_RUNNING]);
  // Playwright clicks nothing aria-disabled; a user's click reaches it.
  await page.$eval('#menu button:has-text("Forward")', (e) => e.click());
  await waitToast(page, NOT_RUNNING);
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true);
  await page.keyboard.press("Escape");
  await page.keyboard.press("r");
  await waitToast(page, NOT_RUNNING);
  // Add to tasks takes the chosen row's summary.
  await page.click('.rail [data-quick="addTask"]');
  await page.waitForFunction(() => document.getElementById("task-dialog").open);
  assert.ok((await page.inputValue("#task-notes")).includes("Subject: " + first.subject));
  assert.ok((await page.inputValue("#task-title")) !== "");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("task-dialog").open);

  // The closed dialog gave the focus back to the rail, where the list's keys rest.
  await page.focus("#message-list");
  await page.keyboard.press("e");
  await until(page, "the archive sent", () => window.__standin.calls.some((c) => c.cmd === "mail_move"));
  assert.deepEqual(await calls(page, "mail_move"), [{ ids: [first.id], target: { role: "archive" } }]);
  await waitToast(page, "Archived");
  assert.deepEqual(await chosen(page), [second.id]);
  assert.deepEqual(b.problems, []);
  await page.close();
});

// Every key of the list's table; the arrows are a radio button's own keys.
const LIST_KEYS = ["j", "k", "c", "n", "e", "#", "r", "a", "f", "s", "u", "b", "v", "l", "/", "Delete", "ArrowUp", "ArrowDown"];
// Typing in an address field asks for people: the field's own work, not a list key's; so are
// the calls the composer's text makes by itself (the logout held, its words handed over) and a
// notice told to screen readers.
const OWN_WORK = ["mail_people", "plugin:window|hold_logout", "plugin:window|announce", "mail_keep_draft"];

// Marks every focusable, shown and enabled element inside the region with data-probe and
// answers how each reads.
const probes = (page, region) => page.evaluate((region) => {
  const all = document.querySelector(region).querySelectorAll(
    'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"]), [contenteditable="true"]');
  // What a closed fold holds is not reached by Tab.
  const shown = [...all].filter((el) => !el.disabled && el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible" &&
    !el.closest("details:not([open]) > :not(summary)"));
  return shown.map((el, i) => {
    el.dataset.probe = region + " " + i;
    return { probe: el.dataset.probe, what: el.id || el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) || el.tagName, radio: el.type === "radio" };
  });
}, region);

test("the list's keys rest while the focus is anywhere in the composer, the rail or the settings panel", async () => {
  // A read message, so the reader's own mark-as-read sends nothing meanwhile.
  const read = INBOX.find((m, i) => i > 0 && m.seen);
  const page = await b.open({ fixture: mailbox() });
  await open(page, read.id);
  await page.click("#compose");
  await page.click("#compose-cc-toggle");
  await page.fill("#compose-subject", "Marker");
  await page.click("#compose-body");
  await page.keyboard.type("Written text");
  const regions = [["#composer", null], [".rail", null], ["#settings-dialog",
    // The open composer covers the rail's Settings button.
    () => page.$eval("#open-settings", (e) => e.click())]];
  for (const [region, show] of regions) {
    if (show) await show();
    // The panel fills its rows and facts from answers: probed once they are drawn.
    if (show) await until(page, region + ": its answers handled", () => ["mail_account_state", "about_info"].every((c) => window.__standin.answered(c)));
    const elements = await probes(page, region);
    assert.ok(elements.length >= 4, region + " has its controls: " + JSON.stringify(elements));
    for (const { probe, what, radio } of elements) {
      const before = (await page.evaluate(() => window.__standin.calls.length));
      await page.evaluate((p) => document.querySelector(`[data-probe="${p}"]`).focus(), probe);
      for (const key of LIST_KEYS) {
        if (radio && key.startsWith("Arrow")) continue;
        await page.keyboard.press(key);
      }
      const after = await page.evaluate(([before, p, own]) => ({
        commands: window.__standin.calls.slice(before).map((c) => c.cmd).filter((c) => !own.includes(c)),
        chosen: [...document.querySelectorAll('#message-list [aria-selected="true"]')].map((e) => e.dataset.id),
        focus: document.activeElement === document.querySelector(`[data-probe="${p}"]`),
        menu: !document.getElementById("menu").hidden,
        toast: document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent,
        subject: document.getElementById("compose-subject").value.startsWith("Marker"),
        composer: document.getElementById("composer").hidden,
      }), [before, probe, OWN_WORK]);
      assert.deepEqual(after, { commands: [], chosen: [read.id], focus: true, menu: false, toast: null, subject: true, composer: false }, region + ": " + what);
    }
  }
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("the list's keys act from the list, the sidebar after a folder click, the toolbars and the message frame", async () => {
  const loaded = (page) => until(page, "the chosen message open", () =>
    !document.getElementById("message").classList.contains("loading") && !document.getElementById("message").hidden);
  const PLACES = [
    ["the list", (page) => page.focus("#message-list")],
    ["the sidebar after a click on a folder", (page) => page.click("#inbox-tree .nav-row >> nth=0")],
    ["the list's filter bar", (page) => page.focus('[data-filter="attachments"]')],
    ["the reader's toolbar", (page) => page.focus('.toolbar [data-action="more"]')],
    ["the reader's reply buttons", (page) => page.focus('.reply-actions [data-action="task"]')],
    ["the message frame", async (page) => {
      await until(page, "the message frame drawn", () => document.querySelector("#message-body iframe")?.contentDocument?.body);
      await page.click("#message-body iframe");
    }],
  ];
  for (const [place, focus] of PLACES) {
    const page = await b.open({ fixture: mailbox() });
    await open(page, INBOX[1].id);
    await focus(page);
    await loaded(page);
    const [first] = await chosen(page);
    const at = INBOX.findIndex((m) => m.id === first);
    await page.keyboard.press("s");
    await until(page, place + ": s stars", () => window.__standin.calls.some((c) => c.cmd === "mail_set_flags"));
    assert.deepEqual(await calls(page, "mail_set_flags"), [{ ids: [INBOX[at].id], flags: { flagged: !INBOX[at].flagged } }], place);
    await page.keyboard.press("j");
    assert.deepEqual(await chosen(page), [INBOX[at + 1].id], place + ": j steps");
    await loaded(page);
    await focus(page);
    await page.keyboard.press("c");
    assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), false, place + ": c writes");
    await page.close();
  }
  assert.deepEqual(b.problems, []);
});

// Twenty read messages of one account's inbox, in the list's order, and nothing else.
function twenty() {
  const f = mailbox({ labels: false });
  const base = f.messages["am4x2k9p1c0:1:41"];
  const top = f.summaries.find((s) => s.id === "am4x2k9p1c0:1:41");
  const rows = Array.from({ length: 20 }, (_, i) => ({
    ...structuredClone(top), id: `am4x2k9p1c0:1:${200 + i}`, subject: "Message " + String(i + 1).padStart(2, "0"),
    date: top.date - i * 60_000, seen: true, flagged: false, labels: [], messageId: `<m${i}@x.example>`,
  }));
  f.summaries = rows;
  f.messages = Object.fromEntries(rows.map((r) => [r.id, { ...structuredClone(base), ...structuredClone(r), text: r.subject, html: null, files: [] }]));
  return { fixture: f, ids: rows.map((r) => r.id) };
}

const listed = ids;
const realPause = (ms) => new Promise((r) => setTimeout(r, ms));

// Records each row the list marks as chosen, one entry per change of the choice.
const watchChoice = (page) => page.evaluate(() => {
  const list = document.getElementById("message-list");
  const seen = [];
  const note = () => {
    const id = list.querySelector('.row[aria-selected="true"]')?.dataset.id ?? null;
    if (id !== null && seen.at(-1) !== id) seen.push(id);
  };
  note();
  new MutationObserver(note).observe(list, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-selected"] });
  window.__choices = seen;
});

// [key, first row, presses]: Delete or e pressed n times from row k.
const RUNS = [["Delete", 0, 1], ["Delete", 2, 3], ["Delete", 5, 6], ["Delete", 16, 4], ["e", 3, 2], ["Delete", 0, 20]];
const VERB = { Delete: ["Deleted", { role: "trash" }], e: ["Archived", { role: "archive" }] };

for (const gap of [50, 200, 500]) {
  test(`Delete and e pressed every ${gap} ms move exactly the rows chosen in turn, join one toast and come back by its Undo`, async () => {
    for (const [key, k, n] of RUNS) {
      const what = `${key} x${n} from row ${k} every ${gap} ms`;
      const { fixture, ids } = twenty();
      const page = await b.open({ fixture });
      await open(page, ids[k]);
      await page.evaluate(() => { for (const cmd of ["mail_move", "mail_list", "mail_message"]) window.__standin.delay(cmd, 100); });
      await watchChoice(page);
      await page.focus("#message-list");
      for (let i = 0; i < n; i++) {
        await page.keyboard.press(key);
        if (i < n - 1) await realPause(gap);
      }
      const [verb, target] = VERB[key];
      const text = n > 1 ? `${verb} ${n} messages` : verb;
      await until(page, what + ": the toast", (t) => document.querySelector("#toast span")?.textContent === t && window.__standin.answered("mail_move") && window.__standin.answered("mail_list"), text, { timeout: 30_000 });
      const moved = ids.slice(k, k + n);
      const after = k + n < ids.length ? ids[k + n] : k > 0 ? ids[k - 1] : null;
      assert.deepEqual(await calls(page, "mail_move"), moved.map((id) => ({ ids: [id], target })), what + ": the moves");
      assert.deepEqual(await chosen(page), after === null ? [] : [after], what + ": chosen at the end");
      assert.deepEqual(await page.evaluate(() => window.__choices), [...moved, ...(after === null ? [] : [after])], what + ": each row chosen in turn, none once moved");
      assert.deepEqual(await listed(page), ids.filter((id) => !moved.includes(id)), what + ": the list");
      await page.click("#toast button:has-text('Undo')");
      await until(page, what + ": Undo's moves", (count) => window.__standin.calls.filter((c) => c.cmd === "mail_move").length === count && window.__standin.answered("mail_move"), 2 * n, { timeout: 30_000 });
      await until(page, what + ": the list read again", (count) => document.querySelectorAll("#message-list .row").length === count, ids.length);
      assert.deepEqual((await calls(page, "mail_move")).slice(n), moved.map((id) => ({ ids: [id], target: { role: "inbox", folder: "INBOX" } })), what + ": Undo");
      assert.deepEqual(b.problems, [], what);
      await page.close();
    }
  });
}

test("Delete then e: two toasts, and the second's Undo takes back only its own", async () => {
  const { fixture, ids } = twenty();
  const page = await b.open({ fixture });
  await open(page, ids[4]);
  await page.evaluate(() => { for (const cmd of ["mail_move", "mail_list", "mail_message"]) window.__standin.delay(cmd, 100); });
  await page.focus("#message-list");
  for (const key of ["Delete", "Delete"]) {
    await page.keyboard.press(key);
    await realPause(200);
  }
  await waitToast(page, "Deleted 2 messages");
  await page.keyboard.press("e");
  await until(page, "the archive's toast", () => document.querySelector("#toast span")?.textContent === "Archived" && window.__standin.answered("mail_move"));
  assert.deepEqual(await calls(page, "mail_move"), [
    { ids: [ids[4]], target: { role: "trash" } }, { ids: [ids[5]], target: { role: "trash" } }, { ids: [ids[6]], target: { role: "archive" } }]);
  await page.click("#toast button:has-text('Undo')");
  await until(page, "Undo answered", () => window.__standin.calls.filter((c) => c.cmd === "mail_move").length === 4 && window.__standin.answered("mail_move"));
  assert.deepEqual((await calls(page, "mail_move")).at(-1), { ids: [ids[6]], target: { role: "inbox", folder: "INBOX" } });
  await until(page, "the archived row back", (id) => document.querySelector(`#message-list .row[data-id="${id}"]`), ids[6]);
  assert.deepEqual(await listed(page), ids.filter((id) => id !== ids[4] && id !== ids[5]), "the deleted stay in the Trash");
  await page.close();
});

test("while the chosen message opens, s u e # act on the row just chosen and r opens nothing, then or later", async () => {
  const ACTS = [
    ["s", "mail_set_flags", (id) => ({ ids: [id], flags: { flagged: true } })],
    ["u", "mail_set_flags", (id) => ({ ids: [id], flags: { seen: false } })],
    ["e", "mail_move", (id) => ({ ids: [id], target: { role: "archive" } })],
    ["#", "mail_move", (id) => ({ ids: [id], target: { role: "trash" } })],
  ];
  for (const [key, cmd, want] of ACTS) {
    const { fixture, ids } = twenty();
    const page = await b.open({ fixture });
    await open(page, ids[3]);
    await page.evaluate(() => window.__standin.delay("mail_message", 200));
    await page.focus("#message-list");
    await page.keyboard.press("j");
    await page.keyboard.press(key);
    await until(page, key + ": sent", (c) => window.__standin.calls.some((x) => x.cmd === c), cmd);
    assert.deepEqual(await calls(page, cmd), [want(ids[4])], key);
    await until(page, key + ": its answer handled", (c) => window.__standin.answered(c), cmd);
    assert.ok(!(await page.evaluate((id) => window.__standin.calls.some((c) => c.cmd.startsWith("mail_") && c.cmd !== "mail_message" &&
      JSON.stringify(c.args).includes(id)), ids[3])), key + ": the row before is untouched");
    await page.close();
  }
  const { fixture, ids } = twenty();
  const page = await b.open({ fixture });
  await open(page, ids[3]);
  await page.evaluate(() => window.__standin.delay("mail_message", 200));
  await page.focus("#message-list");
  await page.keyboard.press("j");
  await page.keyboard.press("r");
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true, "r while the message opens");
  await until(page, "the message open", (id) => !document.getElementById("message").classList.contains("loading") &&
    window.__standin.calls.some((c) => c.cmd === "mail_message" && c.args.id === id) && window.__standin.answered("mail_message"), ids[4]);
  await realPause(300);
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true, "nor later");
  assert.deepEqual(b.problems, []);
  await page.close();
});
