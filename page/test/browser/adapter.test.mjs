// The command adapter over the framework's global: each method's command and argument keys,
// answers as JSON values, and which failures mean "not in this version".
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const UNAVAILABLE = "This is not available in this version of Mail yet.";

// Run one adapter call in the page; answer what it resolved or how it failed, and the last
// command the transport saw.
async function call(page, method, args) {
  return page.evaluate(async ([method, args]) => {
    const before = window.__standin.calls.length;
    let outcome;
    try {
      outcome = { value: await MailBackend[method](...args) };
    } catch (e) {
      outcome = { error: e instanceof Error ? e.message : String(e), unavailable: e && e.unavailable, isError: e instanceof Error };
    }
    const seen = window.__standin.calls.slice(before);
    return { ...outcome, sent: seen.length ? seen[seen.length - 1] : null };
  }, [method, args]);
}

test("every method sends its command with exactly its keys", async () => {
  const page = await b.open();
  const draft = { account: "a1", to: [], cc: [], bcc: [], subject: "s", text: "t", html: null, files: [] };
  const table = [
    ["state", [], "mail_state", {}],
    ["list", [{ role: "sent", folder: null, accounts: ["a1"] }], "mail_list", { scope: { role: "sent", folder: null, accounts: ["a1"] } }],
    ["message", ["a1:1:2"], "mail_message", { id: "a1:1:2" }],
    ["setFlags", [["a1:1:2"], { seen: true }], "mail_set_flags", { ids: ["a1:1:2"], flags: { seen: true } }],
    ["move", [["a1:1:2"], { role: "archive" }], "mail_move", { ids: ["a1:1:2"], target: { role: "archive" } }],
    ["snooze", [["a1:1:2"], 1767000000000], "mail_snooze", { ids: ["a1:1:2"], until: 1767000000000 }],
    ["snooze", [["a1:1:2"], null], "mail_snooze", { ids: ["a1:1:2"], until: null }],
    ["send", [draft], "mail_send", { draft }],
    ["saveDraft", [draft], "mail_save_draft", { draft }],
    ["send", [draft, "composer"], "mail_send", { draft, slot: "composer" }],
    ["saveDraft", [draft, "quick"], "mail_save_draft", { draft, slot: "quick" }],
    ["keepDraft", ["composer", draft], "mail_keep_draft", { slot: "composer", draft }],
    ["keepDraft", ["quick", null], "mail_keep_draft", { slot: "quick", draft: null }],
    ["saveView", [{ id: "v-1", name: "n", icon: "view", query: "q" }], "mail_save_view", { view: { id: "v-1", name: "n", icon: "view", query: "q" } }],
    ["deleteView", ["v-1"], "mail_delete_view", { id: "v-1" }],
    ["addAccount", [{ email: "x@y" }], "mail_add_account", { config: { email: "x@y" } }],
    ["removeAccount", ["a1"], "mail_remove_account", { id: "a1" }],
    ["people", ["an", 8], "mail_people", { prefix: "an", limit: 8 }],
    ["updateAccount", ["a1", { label: "L" }], "mail_update_account", { id: "a1", patch: { label: "L" } }],
    ["respondToInvite", ["a1:1:2", "accept"], "mail_respond_to_invite", { id: "a1:1:2", answer: "accept" }],
    ["setPassword", ["a1", "pw"], "mail_set_password", { id: "a1", password: "pw" }],
    ["setSetting", ["theme", "dark"], "mail_set_setting", { key: "theme", value: "dark" }],
    ["saveAttachment", ["a1:1:2", "f1"], "mail_save_attachment", { messageId: "a1:1:2", fileId: "f1" }],
    ["openLink", ["https://example.org/"], "mail_open_link", { url: "https://example.org/" }],
    ["sync", [], "mail_sync", {}],
    ["thunderbirdSetup", [], "mail_thunderbird_setup", {}],
    ["accountState", [], "mail_account_state", {}],
    ["addTask", [{ title: "T", notes: "N", priority: 2, dueDate: "2026-10-30" }], "mail_add_task",
      { title: "T", notes: "N", priority: 2, dueDate: "2026-10-30" }],
    ["addTask", [{ title: "T", notes: "", priority: null, dueDate: "" }], "mail_add_task",
      { title: "T", notes: "", priority: null, dueDate: null }],
  ];
  for (const [method, args, cmd, sent] of table) {
    const got = await call(page, method, args);
    assert.deepEqual(got.sent, { cmd, args: sent }, method);
  }
  assert.equal(await page.evaluate(() => MailBackend.desktop), true);
  assert.ok(await page.evaluate(() => Object.isFrozen(MailBackend)));
  await page.close();
});

test("answers arrive as the program's JSON values", async () => {
  const page = await b.open();
  assert.deepEqual((await call(page, "state", [])).value, FIXTURE.state);
  const inbox = (await call(page, "list", [{ role: "inbox", folder: null, accounts: null }])).value;
  assert.deepEqual(inbox, FIXTURE.summaries.filter((m) => m.role === "inbox"));
  const id = FIXTURE.summaries[0].id;
  assert.deepEqual((await call(page, "message", [id])).value, FIXTURE.messages[id]);
  assert.equal((await call(page, "sync", [])).value, null);
  await page.close();
});

test("only the framework's own refusals of a mail command read as not available", async () => {
  const page = await b.open();
  const cases = [
    // [set-up, method, args, expected error, unavailable]
    [["lack", "mail_people"], "people", ["a", 5], UNAVAILABLE, true],
    [["failNext", "mail_list", "mail_list not allowed by ACL"], "list", [{}], UNAVAILABLE, true],
    [["failNext", "mail_state", "Command mail_state not found"], "state", [], UNAVAILABLE, true],
    // Engine sentences pass unchanged, whatever words they hold.
    [["failNext", "mail_message", "Mailbox not found"], "message", ["x:1:1"], "Mailbox not found", undefined],
    [["failNext", "mail_move", "The server said the folder was not found."], "move", [["x:1:1"], { role: "trash" }],
      "The server said the folder was not found.", undefined],
    [["failNext", "mail_set_password", "That is not allowed by the server."], "setPassword", ["a", "p"],
      "That is not allowed by the server.", undefined],
    [["failNext", "mail_state", "Command mail_list not found"], "state", [], "Command mail_list not found", undefined],
    [["failNext", "mail_message", "That message is no longer here."], "message", ["x:1:1"], "That message is no longer here.", undefined],
  ];
  for (const [setup, method, args, error, unavailable] of cases) {
    await page.evaluate(([fn, ...rest]) => window.__standin[fn](...rest), setup);
    const got = await call(page, method, args);
    assert.equal(got.error, error, `${method} after ${setup.join(" ")}`);
    assert.equal(got.unavailable, unavailable, `${method} after ${setup.join(" ")}`);
  }
  await page.close();
});

test("the suite sign-in goes to its client as the app \"mail\" named \"Mail\"; change events hand over their payload", async () => {
  const page = await b.open();
  const got = await call(page, "signIn", []);
  assert.equal(got.error, undefined);
  const opened = await page.evaluate(() => window.__standinSuite.opened.map((u) => Object.fromEntries(new URL(u).searchParams)));
  assert.deepEqual(opened.map((q) => [q.app, q.device.startsWith("Mail on ")]), [["mail", true]]);
  assert.equal((await call(page, "signOut", [])).error, undefined);
  assert.equal(await page.evaluate(() => window.__standin.names().filter((n) => n === "account_sign_out").length), 1);
  const payloads = await page.evaluate(async () => {
    const seen = [];
    await MailBackend.onChange((p) => seen.push(p));
    window.__standin.emit("mail://changed", { account: "a1" });
    window.__standin.emit("mail://changed");
    window.__standin.emit("mail://other", { views: true });
    return seen;
  });
  assert.deepEqual(payloads, [{ account: "a1" }, {}]);
  await page.close();
});

test("the stand-in changes its mailbox as the engine would: only the flags given, in lists and messages; views deleted", async () => {
  const page = await b.open();
  const id = FIXTURE.summaries[0].id;
  assert.equal((await call(page, "setFlags", [[id], { seen: true, labels: ["A"] }])).value, null);
  const listed = (await call(page, "list", [{ role: "inbox", folder: null, accounts: null }])).value.find((m) => m.id === id);
  const opened = (await call(page, "message", [id])).value;
  for (const record of [listed, opened]) {
    assert.deepEqual([record.seen, record.flagged, record.labels], [true, FIXTURE.summaries[0].flagged, ["A"]]);
  }
  await call(page, "deleteView", ["v-charles"]);
  assert.deepEqual((await call(page, "state", [])).value.views.map((v) => v.id), ["account-am4x2k9p1c0", "account-am4x2kb7d3q", "v-newsletters"]);
  await page.close();
});
