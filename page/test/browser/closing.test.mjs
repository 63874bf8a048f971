// The window's Close that waits for work under way tells the user so: its sentence stands in
// the notice, told once to a screen reader, while the Close waits, and gives way to the Close's
// own word. The controller is served as a bundle that also publishes what its modules export.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";
import { serveOpenController } from "../support/page-files.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => {
  b = await startBrowser();
  await serveOpenController(b.context);
});
after(async () => { await b.close(); });

const ME = "am4x2k9p1c0";
const INVITED = ME + ":1:38";
const SENDING = "Sending… The window closes when it has been sent.";
const SAVING = "Saving… The window closes when it is done.";
const KEPT = "Your work could not be saved, so the window stays open.";

const told = (page) => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "plugin:window|announce").map((c) => c.args.text));
const notice = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const words = (page) => page.evaluate(() => window.__standin.calls
  .filter((c) => c.cmd === "plugin:window|finish_close" || c.cmd === "plugin:window|cancel_close")
  .map((c) => (c.cmd.endsWith("finish_close") ? "finish" : "cancel")));

async function openRow(page, id) {
  await page.click(`#message-list .row[data-id="${id}"]`);
  await page.waitForFunction((id) => document.querySelector("#message-list .row[aria-selected=true]")?.dataset.id === id &&
    !document.getElementById("message").classList.contains("loading"), id);
}

test("a Close that waits says what it waits for in the notice, told once and kept while it waits, until its own word", async () => {
  const page = await b.open();
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  const ask = () => page.evaluate(() => window.__webshellCloseRequested());
  // [case, the command held, what starts the work before the Close (null: the Close starts it),
  //  the Close's sentence, whether the held answer is a failure]
  const rows = [
    ["a send from the composer", "mail_send", async () => {
      await page.evaluate(() => compose({ to: [{ name: "", address: "ann@x.org" }], subject: "Hi", text: "Body" }));
      await page.click("#compose-send");
    }, SENDING, false],
    ["a quick reply", "mail_send", async () => {
      await page.fill("#quick-reply-text", "Yes, gladly.");
      await page.click("#quick-send");
    }, SENDING, false],
    ["an invitation answer", "mail_respond_to_invite", async () => {
      await openRow(page, INVITED);
      await page.click('#invite-actions [data-answer="accept"]');
    }, SENDING, false],
    ["a draft the Close saves", "mail_save_draft", async () => {
      await page.evaluate(() => compose({ subject: "Plans", text: "Body" }));
    }, SAVING, false],
    ["a quick reply the Close saves", "mail_save_draft", async () => {
      await page.fill("#quick-reply-text", "Maybe later.");
    }, SAVING, false],
    ["a refused send", "mail_send", async () => {
      await page.fill("#quick-reply-text", "No, thanks.");
      await page.click("#quick-send");
    }, SENDING, true],
  ];
  const held = new Map();  // how many answers of each command were held so far
  for (const [name, cmd, start, sentence, refused] of rows) {
    const at = held.get(cmd) || 0;
    held.set(cmd, at + 1);
    await page.evaluate((c) => window.__standin.pause(c), cmd);
    await start();
    const before = (await told(page)).length;
    const spoken = (await words(page)).length;
    assert.equal(await ask(), "wait", name);
    await page.waitForFunction((c) => window.__standin.waiting(c) === 1, cmd);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await notice(page), sentence, name);
    // A second Close while it waits asks nothing more and tells nothing again.
    assert.equal(await ask(), "wait", name);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual((await told(page)).slice(before), [sentence], name);
    if (refused) await page.evaluate((c) => window.__standin.failNext(c, "The server refused the reply."), cmd);
    await page.evaluate(([c, at]) => { window.__standin.unpause(c); window.__standin.resume(c, at); }, [cmd, at]);
    await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd.endsWith("|finish_close") || c.cmd.endsWith("|cancel_close")).length === n, spoken + 1);
    assert.equal((await words(page)).at(-1), refused ? "cancel" : "finish", name);
    if (refused) {
      // The window stays: the Close's own sentence takes the notice's place, and is told.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await notice(page), KEPT, name);
      assert.deepEqual((await told(page)).slice(before).filter((t) => t !== ""), [sentence, "The server refused the reply.", KEPT], name);
    }
  }
  assert.deepEqual(b.problems, []);
  await page.close();
});

// The sentence stands while the Close waits: a notice's time does not end it, a passing notice
// shows over it and it comes back after that one; a send started while the Close saves turns it
// into the sending sentence, told then.
test("the waiting sentence outlasts a notice's time and a passing notice, and follows a send started meanwhile", async () => {
  const page = await b.open({ clock: new Date("2025-12-15T10:00:00Z") });
  await page.clock.pauseAt(new Date("2025-12-15T10:01:00Z"));
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  await page.evaluate(() => {
    window.__standin.pause("mail_save_draft");
    window.__standin.pause("mail_send");
    compose({ subject: "Plans", text: "Body" });
  });
  await page.fill("#quick-reply-text", "Yes, gladly.");
  const before = (await told(page)).length;
  assert.equal(await page.evaluate(() => window.__webshellCloseRequested()), "wait");
  await page.clock.runFor(0);
  assert.equal(await notice(page), SAVING);
  await page.clock.runFor(10000);
  assert.equal(await notice(page), SAVING, "no time limit while the Close waits");
  await page.evaluate(() => toast("Archived"));
  assert.equal(await notice(page), "Archived");
  await page.clock.runFor(3500);
  assert.equal(await notice(page), SAVING, "back after the passing notice");
  await page.evaluate(() => document.getElementById("quick-send").click());
  await page.clock.runFor(0);
  assert.equal(await notice(page), SENDING);
  assert.deepEqual((await told(page)).slice(before).filter((t) => t !== ""), [SAVING, "Archived", SENDING]);
  assert.deepEqual(b.problems, []);
  await page.close();
});
