// Address suggestions under To, Cc and Bcc: what is asked and when, what is offered, the
// keys and the mouse, late answers, and a program that lacks the command.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { eventually } from "../support/wait.mjs";
import { startBrowser, FIXTURE } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const CLOCK = new Date("2025-12-16T10:00:00Z").getTime();

function mailbox() {
  const f = structuredClone(FIXTURE);
  const base = f.summaries.find((s) => s.role === "inbox");
  const people = [["Ann Lee", "ann@x.org"], ["Anna Bell", "anna@y.org"], ["", "annex@z.org"], ["Dan Annis", "dan@x.org"]];
  people.forEach(([name, address], i) => {
    f.summaries.push({ ...structuredClone(base), id: "am4x2k9p1c0:1:" + (60 + i), from: { name, address }, date: base.date - 1000 * (i + 1) });
  });
  return f;
}

const asked = (page) => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_people").map((c) => c.args));
const rows = (page) => page.$$eval("#suggest [role=option]", (els) => els.map((e) => (e.getAttribute("aria-selected") === "true" ? "*" : "") +
  e.querySelector(".suggest-name").textContent + (e.querySelector(".suggest-address")?.textContent ?? "")));
const listOpen = (page) => page.evaluate(() => !document.getElementById("suggest").hidden);
const caret = (page, id) => page.$eval(id, (el) => [el.value, el.selectionStart, el.selectionEnd, document.activeElement === el]);

async function typed(page, id, text) {
  await page.click(id);
  await page.keyboard.type(text);
  await page.clock.runFor(100);
}

// The page's frames and timers stand still with its clock, so waiting is done from here.
async function until(page, fn, tries = 250) {
  for (let i = 0; i < tries; i++) {
    if (await page.evaluate(fn)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail("timed out waiting for " + fn);
}

// Every answer so far has reached the page and been handled: the stand-in marks each one a
// MessageChannel hop after delivering it, a task the page's clock does not hold back.
const handled = (page, what) => eventually(what, async () =>
  assert.equal(await page.evaluate(() => window.__standin.answered("mail_people")), true, "an answer is still on its way"));

// The page's clock stands still, so only runFor lets the pause pass.
async function opened() {
  const page = await b.open({ fixture: mailbox(), clock: CLOCK });
  await page.clock.pauseAt(CLOCK + 60_000);
  return page;
}

async function composer(page) {
  await page.keyboard.press("c");
  // Not waitForFunction: its frame polling stands still with the page's clock.
  await until(page, () => !document.getElementById("composer").hidden, 1500);
}

test("the word after the last comma is asked for once after the pause; accepting keeps the earlier address", async () => {
  const page = await opened();
  await composer(page);
  await page.click("#compose-to");
  await page.keyboard.type("bob@x.org, ann");
  await page.clock.runFor(60);
  assert.deepEqual(await asked(page), [], "nothing within the pause");
  await page.clock.runFor(40);
  await page.waitForSelector("#suggest [role=option]");
  assert.deepEqual(await asked(page), [{ prefix: "ann", limit: 8 }]);
  assert.deepEqual(await rows(page), ["*Ann Leeann@x.org", "Anna Bellanna@y.org", "annex@z.org", "Dan Annisdan@x.org"]);
  assert.equal(await page.getAttribute("#compose-to", "aria-expanded"), "true");
  assert.equal(await page.$eval("#suggest", (l) => l.parentElement.contains(document.getElementById("compose-to"))), true);

  await page.keyboard.press("ArrowUp");
  assert.equal((await rows(page))[3], "*Dan Annisdan@x.org", "Up from the first wraps to the last");
  await page.keyboard.press("ArrowDown");
  assert.equal((await rows(page))[0], "*Ann Leeann@x.org", "Down from the last wraps to the first");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  const text = 'bob@x.org, "Anna Bell" <anna@y.org>, ';
  assert.deepEqual(await caret(page, "#compose-to"), [text, text.length, text.length, true]);
  assert.equal(await listOpen(page), false);
  assert.equal(await page.getAttribute("#compose-to", "aria-expanded"), "false");
  assert.equal((await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_send").length)), 0, "Enter went to the list");

  // Text after the caret loses its leading separator; Tab accepts and keeps the focus.
  await page.click("#compose-cc-toggle");
  await page.$eval("#compose-cc", (el) => { el.value = "dan , carl@x.org"; el.setSelectionRange(3, 3); el.dispatchEvent(new Event("input")); });
  await page.clock.runFor(100);
  await page.waitForSelector("#suggest [role=option]");
  assert.equal(await page.$eval("#suggest", (l) => l.parentElement.contains(document.getElementById("compose-cc"))), true);
  await page.keyboard.press("Tab");
  const cc = '"Dan Annis" <dan@x.org>, ';
  assert.deepEqual(await caret(page, "#compose-cc"), [cc + "carl@x.org", cc.length, cc.length, true]);

  // WebKitGTK's Shift+Tab, key "Unidentified" with code "Tab", accepts as Tab does.
  await typed(page, "#compose-bcc", "ann");
  await page.waitForSelector("#suggest [role=option]");
  await page.$eval("#compose-bcc", (el) => el.dispatchEvent(new KeyboardEvent("keydown",
    { key: "Unidentified", code: "Tab", shiftKey: true, bubbles: true, cancelable: true })));
  const bcc = '"Ann Lee" <ann@x.org>, ';
  assert.deepEqual(await caret(page, "#compose-bcc"), [bcc, bcc.length, bcc.length, true]);
  assert.equal(await listOpen(page), false);
  await page.close();
});

test("addresses already in the field are not offered, and unsuitable words ask nothing", async () => {
  const page = await opened();
  await composer(page);
  await typed(page, "#compose-to", "ANN@X.org; Anna");
  await page.waitForSelector("#suggest [role=option]");
  assert.deepEqual(await rows(page), ["*Anna Bellanna@y.org"]);

  const words = ["Ann <ann", "a".repeat(81), "x, "];
  for (const word of words) {
    await page.fill("#compose-to", "");
    await typed(page, "#compose-to", word);
    assert.equal(await listOpen(page), false, word);
  }
  assert.equal((await asked(page)).length, 1);
  // Exactly 80 characters still asks.
  await page.fill("#compose-to", "");
  await typed(page, "#compose-to", "a".repeat(80));
  assert.equal((await asked(page)).length, 2);
  await page.close();
});

test("Escape closes the list, then the composer; the mouse accepts without taking the focus", async () => {
  const page = await opened();
  await composer(page);
  await typed(page, "#compose-to", "bob@x.org, ann");
  await page.waitForSelector("#suggest [role=option]");
  await page.keyboard.press("Escape");
  assert.equal(await listOpen(page), false);
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), false);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true);
  await until(page, () => window.__standin.box.saved.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__standin.box.saved[0].to), [{ name: "", address: "bob@x.org" }]);

  await composer(page);
  await typed(page, "#compose-to", "anna");
  await page.waitForSelector("#suggest [role=option]");
  await page.click("#suggest [role=option]");
  assert.deepEqual(await caret(page, "#compose-to"), ['"Anna Bell" <anna@y.org>, ', 26, 26, true]);

  // Leaving the field closes the list.
  await typed(page, "#compose-to", "dan");
  await page.waitForSelector("#suggest [role=option]");
  await page.click("#compose-subject");
  assert.equal(await listOpen(page), false);
  await page.close();
});

test("late answers are dropped: an older request, or a field that lost the focus", async () => {
  const page = await opened();
  await composer(page);
  await page.evaluate(() => window.__standin.pause("mail_people"));
  await typed(page, "#compose-to", "an");
  await typed(page, "#compose-to", "na");
  assert.deepEqual((await asked(page)).map((a) => a.prefix), ["an", "anna"]);
  await page.evaluate(() => window.__standin.resume("mail_people", 1));
  await page.waitForSelector("#suggest [role=option]");
  await page.evaluate(() => window.__standin.resume("mail_people", 0));
  await handled(page, "the older answer reaches the page");
  assert.deepEqual(await rows(page), ["*Anna Bellanna@y.org"], "the older answer is dropped");

  await page.keyboard.press("Escape");
  await typed(page, "#compose-to", ",dan");
  assert.deepEqual((await asked(page)).map((a) => a.prefix), ["an", "anna", "dan"]);
  await page.click("#compose-subject");
  await page.evaluate(() => window.__standin.resume("mail_people", 2));
  await handled(page, "the answer for the field left reaches the page");
  assert.equal(await listOpen(page), false, "the field lost the focus");
  await page.close();
});

test("a lacking program turns suggestions off for the page's life; another failure only closes the list", async () => {
  const page = await opened();
  await composer(page);
  await typed(page, "#compose-to", "ann");
  await page.waitForSelector("#suggest [role=option]");
  await page.evaluate(() => window.__standin.failNext("mail_people", "The mailbox is busy."));
  await typed(page, "#compose-to", "a");
  await until(page, () => document.getElementById("suggest").hidden);
  await typed(page, "#compose-to", "-");
  await page.fill("#compose-to", "");
  await typed(page, "#compose-to", "dan");
  await page.waitForSelector("#suggest [role=option]");
  const before = (await asked(page)).length;

  await page.evaluate(() => window.__standin.lack("mail_people"));
  await page.fill("#compose-to", "");
  await typed(page, "#compose-to", "ann");
  assert.equal((await asked(page)).length, before + 1);
  assert.equal(await listOpen(page), false);
  await typed(page, "#compose-to", "a");
  await typed(page, "#compose-to", "n");
  assert.equal((await asked(page)).length, before + 1, "nothing more is asked");
  assert.deepEqual(b.problems, []);
  await page.close();
});
