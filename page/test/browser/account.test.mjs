// The suite account against the stand-in: signing in from Settings through the browser round
// trip, the panel's three texts, signing out, and Add to tasks from a message, signed out and in.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const SIGNED_OUT_TEXT = "Sign in to send messages to your tasks in OrlixList.";
const LIST_TEXT = ". Messages you add to tasks go to your list in OrlixList.";

// Every answer so far has reached the page and been handled (the stand-in marks each one a
// task after delivering it).
const handled = (page, cmd, what) => until(page, what, (cmd) => window.__standin.answered(cmd), cmd);
const suite = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__standinSuite)));
const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const waitToast = (page, text) => page.waitForFunction((t) => !document.getElementById("toast").hidden && document.querySelector("#toast span").textContent === t, text);
const panel = (page) => page.evaluate(() => ({
  text: document.getElementById("settings-account-text").textContent,
  button: document.getElementById("settings-account-button").textContent,
  disabled: document.getElementById("settings-account-button").disabled,
}));
const waitPanel = (page, text) => page.waitForFunction((t) => document.getElementById("settings-account-text").textContent === t, text);
const dialog = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    open: $("task-dialog").open, title: $("task-title").value, notes: $("task-notes").value,
    priority: $("task-priority").value, due: $("task-due").value, hint: !$("task-hint").hidden,
    signIn: !$("task-signin").hidden, save: $("task-save").textContent, saveDisabled: $("task-save").disabled,
    error: $("task-error").hidden ? null : $("task-error").textContent, focus: document.activeElement.id,
  };
});

const base64url = (bytes) => Buffer.from(bytes).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

// A mailbox whose one chosen inbox message opens, with the given subject.
function mailboxWith(subject) {
  const f = structuredClone(FIXTURE);
  const m = f.summaries.find((s) => s.role === "inbox" && f.messages[s.id]);
  m.subject = subject;
  f.messages[m.id].subject = subject;
  return { fixture: f, message: f.messages[m.id] };
}

async function openMessage(page, id) {
  await page.click(`#message-list .row[data-id="${id}"]`);
  await page.waitForFunction((id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id &&
    !document.getElementById("message").classList.contains("loading") && !document.getElementById("message").hidden, id);
}

async function openTaskDialog(page, id) {
  await openMessage(page, id);
  await page.click('[data-action="task"]');
  await page.waitForFunction(() => document.getElementById("task-dialog").open);
  // The state asked on opening has come back and the hint follows it.
  await handled(page, "mail_account_state", "the account state asked on opening is answered");
}

test("signing in from Settings: the browser round trip, the panel, the remembered account and signing out", async () => {
  const page = await b.open();
  await page.click("#open-settings");
  await waitPanel(page, SIGNED_OUT_TEXT);
  assert.deepEqual(await panel(page), { text: SIGNED_OUT_TEXT, button: "Sign in", disabled: false });

  await page.evaluate(() => window.__standin.pause("await_sign_in"));
  await page.click("#settings-account-button");
  await page.waitForFunction(() => window.__standin.waiting("await_sign_in") === 1);
  assert.deepEqual(await panel(page), { text: SIGNED_OUT_TEXT, button: "Waiting for your browser…", disabled: true });
  await page.evaluate(() => { window.__standin.unpause("await_sign_in"); window.__standin.resume("await_sign_in", 0); });
  await waitToast(page, "Signed in to OrlixOffice as Ada Lovelace.");
  await waitPanel(page, "Signed in as Ada Lovelace" + LIST_TEXT);
  assert.deepEqual(await panel(page), { text: "Signed in as Ada Lovelace" + LIST_TEXT, button: "Sign out", disabled: false });

  const s = await suite(page);
  assert.equal(s.opened.length, 1);
  const url = s.opened[0];
  assert.ok(url.startsWith("https://account.orlixoffice.org/account/authorize/?redirect=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&device=Mail%20on%20"), url);
  const query = new URL(url).searchParams;
  assert.deepEqual([...query.keys()], ["redirect", "device", "app", "challenge", "state"]);
  assert.equal(query.get("app"), "mail");
  assert.equal(query.get("device"), "Mail on Linux");
  const [exchange] = s.exchanged;
  assert.equal(exchange.code, "code-1");
  assert.match(exchange.verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.match(query.get("state"), /^[A-Za-z0-9_-]{22}$/);
  assert.equal(query.get("challenge"), base64url(createHash("sha256").update(exchange.verifier).digest()));
  assert.deepEqual((await calls(page, "await_sign_in")).map((a) => a.state), [query.get("state")]);
  assert.equal(s.settings.accountState.username, "ada@example.org");
  assert.equal(s.settings.accountState.name, "Ada Lovelace");
  assert.equal(typeof s.settings.accountState.at, "number");

  await page.click("#settings-account-button");
  await waitPanel(page, SIGNED_OUT_TEXT);
  assert.deepEqual(await panel(page), { text: SIGNED_OUT_TEXT, button: "Sign in", disabled: false });
  assert.equal((await calls(page, "account_sign_out")).length, 1);
  assert.equal((await suite(page)).token, false);

  // A second attempt makes a fresh proof key and state.
  await page.click("#settings-account-button");
  await waitPanel(page, "Signed in as Ada Lovelace" + LIST_TEXT);
  const again = await suite(page);
  assert.notEqual(again.exchanged[1].verifier, exchange.verifier);
  assert.notEqual(new URL(again.opened[1]).searchParams.get("state"), query.get("state"));
  await page.close();
});

test("a state asked before signing out and answered after it leaves the panel signed out", async () => {
  const page = await b.open();
  await page.click("#open-settings");
  await waitPanel(page, SIGNED_OUT_TEXT);
  await page.click("#settings-account-button");
  await waitPanel(page, "Signed in as Ada Lovelace" + LIST_TEXT);
  await page.click("#settings-dialog [data-close]");
  await page.evaluate(() => window.__standin.pause("mail_account_state"));
  await page.click("#open-settings");
  await page.waitForFunction(() => window.__standin.waiting("mail_account_state") === 1);
  await page.evaluate(() => window.__standin.unpause("mail_account_state"));
  await page.click("#settings-account-button");
  await waitPanel(page, SIGNED_OUT_TEXT);
  // The answer asked while signed in comes last, still saying signed in.
  await page.evaluate(() => {
    window.__standinSuite.token = true;
    window.__standin.resume("mail_account_state", 0);
  });
  await page.waitForFunction(() => window.__standin.waiting("mail_account_state") === 0);
  await handled(page, "mail_account_state", "the late account state is answered and handled");
  assert.deepEqual(await panel(page), { text: SIGNED_OUT_TEXT, button: "Sign in", disabled: false });
  await page.close();
});

test("the panel: a name cut from the address, the offline answer, a refused sign-in and an own site", async () => {
  const page = await b.open();
  await page.evaluate(() => {
    const s = window.__standinSuite;
    s.token = true;
    s.person = { username: "ada@example.org", name: "  " };
  });
  await page.click("#open-settings");
  await waitPanel(page, "Signed in as ada" + LIST_TEXT);
  await page.keyboard.press("Escape");

  // The site cannot be reached: the remembered account, said to be the last answer.
  await page.evaluate(() => {
    const s = window.__standinSuite;
    s.whoami = { status: 503, body: null };
    s.settings.accountState = { username: "", name: "Countess", at: 1 };
  });
  await page.click("#open-settings");
  await waitPanel(page, "Signed in as Countess" + LIST_TEXT + " The site could not be reached, so this is the last answer.");
  await page.keyboard.press("Escape");

  // Signed out; the callback comes back with another state: nothing is exchanged.
  await page.evaluate(() => {
    const s = window.__standinSuite;
    s.token = false;
    s.whoami = null;
    s.settings.accountSite = " http://127.0.0.1:8123// ";
    s.callback = () => ({ code: "stolen", state: "someone-else", error: null });
  });
  await page.click("#open-settings");
  await waitPanel(page, SIGNED_OUT_TEXT);
  await page.click("#settings-account-button");
  await waitToast(page, "That sign-in did not match the one this app started.");
  await page.waitForFunction(() => document.getElementById("settings-account-button").textContent === "Sign in");
  const s = await suite(page);
  assert.deepEqual(s.exchanged, []);
  assert.ok(s.opened[0].startsWith("http://127.0.0.1:8123/account/authorize/?redirect="), s.opened[0]);

  // A failed wait closes the listener it began.
  await page.evaluate(() => window.__standin.failNext("await_sign_in", "the sign-in timed out"));
  await page.click("#settings-account-button");
  await waitToast(page, "The sign-in was not completed.");
  const names = (await page.evaluate(() => window.__standin.names())).filter((n) => /sign_in$/.test(n));
  assert.deepEqual(names.slice(-3), ["begin_sign_in", "await_sign_in", "cancel_sign_in"]);
  assert.equal((await suite(page)).listening, false);
  assert.deepEqual(await panel(page), { text: SIGNED_OUT_TEXT, button: "Sign in", disabled: false });
  await page.close();
});

test("closing Settings while its sign-in waits for the browser cancels it, without a toast", async () => {
  const page = await b.open();
  await page.evaluate(() => window.__standin.pause("await_sign_in"));
  await page.click("#open-settings");
  await waitPanel(page, SIGNED_OUT_TEXT);
  await page.click("#settings-account-button");
  await page.waitForFunction(() => window.__standin.waiting("await_sign_in") === 1);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === "cancel_sign_in"));
  // The program's wait ends as cancelled; the page says nothing of it.
  await page.evaluate(() => {
    window.__standin.failNext("await_sign_in", "The sign-in was cancelled.");
    window.__standin.resume("await_sign_in", 0);
    window.__standin.unpause("await_sign_in");
  });
  await page.waitForFunction(() => window.__standin.waiting("await_sign_in") === 0);
  await page.waitForFunction(() => document.getElementById("settings-account-button").dataset.busy === undefined);
  assert.equal(await page.evaluate(() => document.getElementById("toast").hidden), true);
  assert.deepEqual(await calls(page, "account_exchange"), []);
  await page.close();
});

test("Add to tasks signed out: the hint and Sign in; signing in from the dialog; the task sent", async () => {
  const { fixture, message } = mailboxWith("Carriage drawings");
  const page = await b.open({ fixture });
  await openTaskDialog(page, message.id);
  const from = message.from.name ? message.from.name + " <" + message.from.address + ">" : message.from.address;
  const opened = await dialog(page);
  const date = await page.evaluate((t) => new Date(t).toLocaleString(), message.date);
  assert.deepEqual(opened, {
    open: true, title: "Carriage drawings",
    notes: ["From: " + from, "Subject: Carriage drawings", "Date: " + date, "Message-ID: " + message.messageId].join("\n"),
    priority: "2", due: "", hint: true, signIn: true, save: "Add task", saveDisabled: true, error: null, focus: "task-title",
  });

  await page.click("#task-signin");
  await waitToast(page, "Signed in to OrlixOffice as Ada Lovelace.");
  await page.waitForFunction(() => document.getElementById("task-hint").hidden);
  let d = await dialog(page);
  assert.deepEqual([d.hint, d.signIn, d.saveDisabled], [false, false, false]);

  await page.fill("#task-title", "   ");
  await page.click("#task-save");
  d = await dialog(page);
  assert.deepEqual([d.open, d.error, d.focus], [true, "Give the task a title.", "task-title"]);
  assert.equal((await calls(page, "mail_add_task")).length, 0);

  await page.fill("#task-title", "  Check the drawings ");
  await page.fill("#task-notes", "By hand");
  await page.selectOption("#task-priority", "3");
  await page.evaluate(() => window.__standin.pause("mail_add_task"));
  await page.click("#task-save");
  await page.waitForFunction(() => window.__standin.waiting("mail_add_task") === 1);
  d = await dialog(page);
  assert.deepEqual([d.save, d.saveDisabled, d.error], ["Adding…", true, null]);
  await page.evaluate(() => { window.__standin.unpause("mail_add_task"); window.__standin.resume("mail_add_task", 0); });
  await waitToast(page, "Added to your tasks.");
  d = await dialog(page);
  assert.deepEqual([d.open, d.save, d.saveDisabled], [false, "Add task", false]);
  assert.deepEqual(await calls(page, "mail_add_task"), [{ title: "Check the drawings", notes: "By hand", priority: 3, dueDate: null }]);

  // Opened again from the rail: filled afresh, with a due date this time.
  await page.click('.rail [data-quick="addTask"]');
  await page.waitForFunction(() => document.getElementById("task-dialog").open);
  d = await dialog(page);
  assert.deepEqual([d.title, d.priority, d.due, d.error], ["Carriage drawings", "2", "", null]);
  await page.fill("#task-due", "2026-10-30");
  await page.click("#task-save");
  await waitToast(page, "Added to your tasks.");
  assert.deepEqual((await calls(page, "mail_add_task"))[1], { title: "Carriage drawings", notes: opened.notes, priority: 2, dueDate: "2026-10-30" });
  await page.close();
});

test("a failed task keeps the dialog; Add task comes back only while signed in", async () => {
  const { fixture, message } = mailboxWith("Engine budget");
  const page = await b.open({ fixture });
  await page.evaluate(() => { window.__standinSuite.token = true; });
  await openTaskDialog(page, message.id);
  await page.fill("#task-title", "Budget, typed");
  await page.evaluate(() => window.__standin.failNext("mail_add_task", "OrlixList answered with status 500."));
  await page.click("#task-save");
  await page.waitForFunction(() => !document.getElementById("task-error").hidden);
  let d = await dialog(page);
  assert.deepEqual([d.open, d.title, d.error, d.save, d.saveDisabled, d.hint],
    [true, "Budget, typed", "OrlixList answered with status 500.", "Add task", false, false]);

  // The sign-in lapsed on the site: the failure's state load shows Sign in again.
  await page.evaluate(() => { window.__standinSuite.token = false; });
  await page.click("#task-save");
  await page.waitForFunction(() => document.getElementById("task-error").textContent === "Sign in with your OrlixOffice account to add tasks.");
  d = await dialog(page);
  assert.deepEqual([d.open, d.title, d.save, d.saveDisabled, d.hint, d.signIn], [true, "Budget, typed", "Add task", true, true, true]);
  await page.close();
});

test("task titles: none gives (no subject); a long one is cut to 255 units, never inside an emoji", async () => {
  const letters = "a".repeat(254);
  const cases = [
    ["", "(no subject)"],
    ["x".repeat(300), "x".repeat(255)],
    [letters + "😀" + "more", letters],
    [letters + "b😀", letters + "b"],
  ];
  for (const [subject, title] of cases) {
    const { fixture, message } = mailboxWith(subject);
    const page = await b.open({ fixture });
    await page.evaluate(() => { window.__standinSuite.token = true; });
    await openTaskDialog(page, message.id);
    assert.equal((await dialog(page)).title, title, subject.slice(250));
    await page.click("#task-save");
    await waitToast(page, "Added to your tasks.");
    assert.equal((await calls(page, "mail_add_task"))[0].title, title);
    await page.close();
  }
});
