// The account, password, settings and view dialogs against the stand-in: what each sends,
// what it shows on a refusal, and the fields that follow the typed address.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(240_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const CLOCK = new Date("2026-01-14T10:00:00Z");
const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const waitToast = (page, text) => page.waitForFunction((t) => !document.getElementById("toast").hidden && document.querySelector("#toast span").textContent === t, text);
const toastButton = (page) => page.evaluate(() => document.querySelector("#toast button")?.textContent ?? null);
const value = (page, id) => page.$eval("#" + id, (el) => el.value);
const shown = (page, id) => page.$eval("#" + id, (el) => (el.hidden ? null : el.textContent));
const isOpen = (page, id) => page.$eval("#" + id, (d) => d.open);

async function addDialog(page) {
  await page.click("#add-account");
  await page.waitForFunction(() => document.getElementById("account-dialog").open);
}

const servers = (page) => page.evaluate(() => {
  const v = (id) => document.getElementById(id).value;
  return {
    signIn: document.querySelector('#account-form input[name="backend"]:checked').value,
    imap: v("acct-imap-host"), imapPort: v("acct-imap-port"), smtp: v("acct-smtp-host"), smtpPort: v("acct-smtp-port"), user: v("acct-user"),
    note: document.getElementById("provider-note").hidden ? null : document.getElementById("provider-note").textContent,
    passwordFields: !document.getElementById("imap-fields").hidden,
    save: document.getElementById("account-save").textContent,
  };
});

test("the typed address picks servers, sign-in and note; a typed server is overwritten", async () => {
  const page = await b.open({ clock: CLOCK });
  await addDialog(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), "acct-email");
  assert.equal(await page.$eval("#server-details", (d) => d.open), false);
  await page.click("#server-details summary");
  const UNI = "University accounts usually sign in with Microsoft or Google. If the university has not approved Mail, connect through Thunderbird, which it may have approved.";
  // [address, sign-in, imap, smtp, smtp port, note (a start of it), password fields]
  const table = [
    ["ada@hotmail.co.uk", "microsoft", "outlook.office365.com", "smtp-mail.outlook.com", "587", "Outlook.com no longer accepts", false],
    ["ada@outlook.de", "microsoft", "outlook.office365.com", "smtp-mail.outlook.com", "587", "Outlook.com no longer accepts", false],
    ["ada@orlix.test", "imap", "imap.orlix.test", "smtp.orlix.test", "465", null, true],
    ["  Ada@GMail.com ", "google", "imap.gmail.com", "smtp.gmail.com", "465", "Sign in with Google, or use an app password", false],
    ["ada@icloud.com", "imap", "imap.mail.me.com", "smtp.mail.me.com", "587", "iCloud needs an app-specific password", true],
    ["ada@fastmail.fm", "imap", "imap.fastmail.com", "smtp.fastmail.com", "465", "Fastmail needs an app password", true],
    ["ada@ymail.com", "imap", "imap.mail.yahoo.com", "smtp.mail.yahoo.com", "465", "Yahoo needs an app password", true],
    ["ada@cs.ox.ac.uk", "imap", "imap.cs.ox.ac.uk", "smtp.cs.ox.ac.uk", "465", UNI, true],
    ["ada@mit.edu", "imap", "imap.mit.edu", "smtp.mit.edu", "465", UNI, true],
    ["ada@kuleuven.be", "imap", "imap.kuleuven.be", "smtp.kuleuven.be", "465", UNI, true],
    ["ada@ac.ukx", "imap", "imap.ac.ukx", "smtp.ac.ukx", "465", null, true],
    ["ada@outlook.info", "imap", "imap.outlook.info", "smtp.outlook.info", "465", null, true],
    ["ada", "imap", "", "", "465", null, true],
    ["ada@one@two.test", "imap", "imap.one@two.test", "smtp.one@two.test", "465", null, true],
  ];
  for (const [address, signIn, imap, smtp, smtpPort, note, passwordFields] of table) {
    await page.$eval("#acct-smtp-host", (el) => { el.value = "typed.example"; });
    await page.fill("#acct-email", address);
    const got = await servers(page);
    assert.deepEqual({ signIn: got.signIn, imap: got.imap, smtp: got.smtp, smtpPort: got.smtpPort, user: got.user, passwordFields: got.passwordFields },
      { signIn, imap, smtp, smtpPort, user: address.trim(), passwordFields }, address);
    if (note === null) assert.equal(got.note, null, address);
    else assert.ok(got.note && got.note.startsWith(note), address + ": " + got.note);
    assert.equal(got.imapPort, "993", address + ": the IMAP port is left alone");
  }
  await page.fill("#acct-email", "ada@live.com");
  assert.equal((await servers(page)).save, "Sign in with Microsoft");
  assert.equal(await shown(page, "oauth-note"),
    "Mail opens your browser to sign in with Microsoft. Your password stays with Microsoft; Mail keeps only the permission to read and send this account's mail.");
  await page.check('#account-form input[value="thunderbird"]');
  assert.equal((await servers(page)).save, "Connect through Thunderbird");
  assert.equal(await page.$eval("#thunderbird-note", (el) => el.hidden), false);
  assert.equal(await shown(page, "oauth-note"), null);
  await page.click("#thunderbird-setup");
  await page.waitForFunction(() => document.getElementById("thunderbird-setup-note").textContent === "The Mail add-on is ready in Thunderbird.");
  await page.close();
});

test("encryption moves a port still at the other style's number", async () => {
  const page = await b.open({ clock: CLOCK });
  await addDialog(page);
  await page.click("#server-details summary");
  // [kind, port before, choice, port after]
  const table = [
    ["imap", "993", "starttls", "143"],
    ["imap", "143", "tls", "993"],
    ["imap", "1993", "starttls", "1993"],
    ["imap", "993", "none", "993"],
    ["imap", "143", "", "143"],
    ["smtp", "465", "starttls", "587"],
    ["smtp", "587", "tls", "465"],
    ["smtp", "587", "none", "587"],
    ["smtp", "993", "starttls", "993"],
  ];
  for (const [kind, before, choice, after] of table) {
    await page.fill(`#acct-${kind}-port`, before);
    await page.selectOption(`#acct-${kind}-security`, "tls" === choice ? "starttls" : "tls");
    await page.fill(`#acct-${kind}-port`, before);
    await page.selectOption(`#acct-${kind}-security`, choice);
    assert.equal(await value(page, `acct-${kind}-port`), after, `${kind} ${before} ${choice || "from the port"}`);
  }
  await page.close();
});

test("adding: the configuration sent, the waiting text, a refusal kept open with the Servers fold, then success", async () => {
  const f = structuredClone(FIXTURE);
  f.state.accounts.push(
    { ...structuredClone(f.state.accounts[0]), id: "a3", label: "Three", color: "#22b35e" },
    { ...structuredClone(f.state.accounts[0]), id: "a4", label: "Four", color: "#3b8beb" });
  const page = await b.open({ fixture: f, clock: CLOCK });
  await addDialog(page);
  assert.equal(await page.$eval("#acct-label", (el) => el.placeholder), "Other");
  const swatches = () => page.$$eval("#acct-colours .swatch", (els) => els.map((e) => e.getAttribute("aria-label") + ":" + e.getAttribute("aria-checked")));
  const sw = await swatches();
  assert.equal(sw.length, 8);
  assert.deepEqual(sw.filter((s) => s.endsWith("true")), ["Colour #f08a24:true"], "the first colour no account uses");

  // The browser's own address check: nothing is sent.
  await page.fill("#acct-email", "not an address");
  await page.click("#account-save");
  assert.deepEqual(await calls(page, "mail_add_account"), []);
  assert.equal(await isOpen(page, "account-dialog"), true);

  await page.fill("#acct-email", "ada@orlix.test");
  await page.fill("#acct-name", "  Ada  ");
  await page.fill("#acct-password", " secret ");
  await page.click("#server-details summary");
  await page.fill("#acct-imap-port", "");
  await page.fill("#acct-smtp-port", "0");
  await page.fill("#acct-user", "");
  await page.click('#acct-colours .swatch[aria-label="Colour #e0457b"]');
  await page.click("#server-details summary");
  await page.evaluate(() => {
    window.__standin.pause("mail_add_account");
    window.__standin.failNext("mail_add_account", "Mail could not reach imap.orlix.test on port 993.");
  });
  await page.click("#account-save");
  await page.waitForFunction(() => window.__standin.waiting("mail_add_account") === 1);
  assert.deepEqual(await page.$eval("#account-save", (b) => [b.getAttribute("aria-disabled") === "true", b.textContent]), [true, "Signing in…"]);
  await page.evaluate(() => { window.__standin.unpause("mail_add_account"); window.__standin.resume("mail_add_account", 0); });
  await page.waitForFunction(() => !document.getElementById("account-error").hidden);
  assert.equal(await shown(page, "account-error"), "Mail could not reach imap.orlix.test on port 993.");
  assert.equal(await page.$eval("#server-details", (d) => d.open), true, "the Servers fold opens");
  assert.deepEqual(await page.$eval("#account-save", (b) => [b.getAttribute("aria-disabled") === "true", b.textContent]), [false, "Add account"]);
  assert.equal(await isOpen(page, "account-dialog"), true);
  assert.equal(await value(page, "acct-password"), " secret ", "what was typed stays");
  assert.deepEqual((await calls(page, "mail_add_account"))[0].config, {
    email: "ada@orlix.test", name: "Ada", label: "Other", color: "#e0457b", backend: "imap", auth: "", provider: null,
    imap: { host: "imap.orlix.test", port: 993, security: "" }, smtp: { host: "smtp.orlix.test", port: 465, security: "" },
    user: "ada@orlix.test", password: " secret ",
  });

  await page.click("#account-save");
  await waitToast(page, "Added ada@orlix.test. The first copy of the mailbox can take a few minutes.");
  assert.equal(await isOpen(page, "account-dialog"), false);
  assert.ok((await page.evaluate(() => window.__standin.calls.slice(-4).map((c) => c.cmd))).includes("mail_state"), "everything reloaded");
  await page.close();
});

test("an error line is an alert and comes into view in a short window", async () => {
  const page = await b.open({ clock: CLOCK });
  assert.deepEqual(await page.$$eval("#password-error, #task-error, #account-error, #edit-error", (els) => els.map((e) => e.getAttribute("role"))),
    ["alert", "alert", "alert", "alert"]);
  await page.setViewportSize({ width: 1440, height: 600 });
  await addDialog(page);
  await page.fill("#acct-email", "ada@example.net");
  await page.fill("#acct-password", "secret");
  await page.evaluate(() => {
    document.querySelector("#account-dialog .dialog-body").scrollTop = 0;
    window.__standin.failNext("mail_add_account", "Could not find imap.example.net: Name or service not known");
  });
  await page.click("#account-save");
  await page.waitForFunction(() => !document.getElementById("account-error").hidden);
  const boxes = await page.evaluate(() => {
    const area = document.querySelector("#account-dialog .dialog-body");
    const rect = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
    return { area: rect(area), line: rect(document.getElementById("account-error")), scrolls: area.scrollHeight > area.clientHeight };
  });
  assert.equal(boxes.scrolls, true, "the form is taller than its area");
  assert.ok(boxes.line.top >= boxes.area.top && boxes.line.bottom <= boxes.area.bottom, JSON.stringify(boxes));
  await page.close();
});

test("which sentences open the Servers fold", async () => {
  const page = await b.open({ clock: CLOCK });
  await addDialog(page);
  await page.fill("#acct-email", "ada@orlix.test");
  const table = [
    ["The server name imap.orlix.test is not known.", true],
    ["imap.orlix.test stopped answering.", true],
    ["The PORT 99999 is out of range.", true],
    ["Could Not Reach the server.", true],
    ["The server refused the password.", false],
    ["The port is closed.", false],
    ["Support answered.", false],
  ];
  for (const [sentence, opens] of table) {
    await page.evaluate(() => { document.getElementById("server-details").open = false; });
    await page.evaluate((t) => window.__standin.failNext("mail_add_account", t), sentence);
    await page.click("#account-save");
    await page.waitForFunction((t) => document.getElementById("account-error").textContent === t, sentence);
    assert.equal(await page.$eval("#server-details", (d) => d.open), opens, sentence);
  }
  // A sign-in account never opens it.
  await page.fill("#acct-email", "ada@gmail.com");
  await page.evaluate(() => { document.getElementById("server-details").open = false; window.__standin.pause("mail_add_account"); });
  await page.click("#account-save");
  await page.waitForFunction(() => window.__standin.waiting("mail_add_account") === 1);
  assert.equal(await page.$eval("#account-save", (b) => b.textContent), "Finish signing in in your browser…");
  await page.evaluate(() => {
    window.__standin.unpause("mail_add_account");
    window.__standin.failNext("mail_add_account", "Mail could not reach Google.");
    window.__standin.resume("mail_add_account", 0);
  });
  await page.waitForFunction(() => document.getElementById("account-error").textContent === "Mail could not reach Google.");
  assert.equal(await page.$eval("#server-details", (d) => d.open), false);
  assert.equal(await page.$eval("#account-save", (b) => b.textContent), "Sign in with Google");
  const sent = (await calls(page, "mail_add_account")).at(-1).config;
  assert.deepEqual([sent.auth, sent.provider, sent.backend], ["oauth", "google", "imap"]);
  await page.close();
});

// Edit from Settings; `back`: Settings comes back by itself, since the last dialog was opened
// from it (its close event comes after the dialog has closed).
async function editDialog(page, label, back = true) {
  if (!back) await page.click("#account-stack");
  await page.waitForFunction(() => document.getElementById("settings-dialog").open);
  await page.click(`#settings-accounts li:has-text("${label}") button:text-is("Edit")`);
  await page.waitForFunction(() => document.getElementById("edit-dialog").open);
}

test("editing sends only what changed", async () => {
  const f = structuredClone(FIXTURE);
  f.state.accounts.push({ ...structuredClone(f.state.accounts[0]), id: "tb", label: "Bird", backend: "thunderbird", imap: undefined, smtp: undefined, user: "", color: "#123456" },
    { ...structuredClone(f.state.accounts[0]), id: "ms", label: "Outlook", provider: "microsoft", imap: undefined, smtp: undefined, user: "" });
  const page = await b.open({ fixture: f, clock: CLOCK });
  // [why, account label, edits, patch or null for no call]
  const table = [
    ["unchanged", "Personal", async () => {}, null],
    ["colour only", "Personal", () => page.click('#edit-colours .swatch[aria-label="Colour #22b35e"]'), { color: "#22b35e" }],
    ["emptied name", "Personal", () => page.fill("#edit-name", "  "), { name: "" }],
    ["emptied label", "Personal", () => page.fill("#edit-label", ""), null],
    ["label and password", "Personal", async () => { await page.fill("#edit-label", " Home "); await page.fill("#edit-password", " pw "); },
      { label: "Home", password: " pw " }],
    ["a server's port emptied", "Work", async () => { await page.click("#edit-server-details summary"); await page.fill("#edit-imap-port", ""); },
      { imap: { host: "mail.work.example.com", security: "starttls" } }],
    ["a server's host emptied sends nothing", "Work", async () => { await page.click("#edit-server-details summary"); await page.fill("#edit-smtp-host", ""); }, null],
    ["user and encryption", "Work", async () => {
      await page.click("#edit-server-details summary");
      await page.selectOption("#edit-smtp-security", "tls");
      await page.fill("#edit-user", " ada2 ");
    }, { smtp: { host: "mail.work.example.com", port: 587, security: "tls" }, user: "ada2" }],
    ["Thunderbird's own colour kept", "Bird", () => page.fill("#edit-label", "Bird"), null],
  ];
  for (const [i, [why, label, edit, patch]] of table.entries()) {
    const before = (await calls(page, "mail_update_account")).length;
    await editDialog(page, label, i > 0);
    await edit();
    await page.click("#edit-save");
    await page.waitForFunction(() => !document.getElementById("edit-dialog").open);
    const sent = (await calls(page, "mail_update_account")).slice(before);
    if (patch === null) assert.deepEqual(sent, [], why);
    else assert.deepEqual(sent.map((c) => c.patch), [patch], why);
    if (patch && patch.label) await waitToast(page, "Saved " + patch.label + ".");
    // The stand-in keeps what was sent; put it back, and wait until the page has read it again.
    const states = (await calls(page, "mail_state")).length;
    await page.evaluate((fixture) => { window.__standin.box.state.accounts = fixture; window.__standin.emit("mail://changed", { accounts: true }); },
      f.state.accounts);
    await until(page, "the accounts put back are read again", (n) => window.__standin.calls.filter((c) => c.cmd === "mail_state").length > n, states);
    await until(page, "the accounts read again are handled", () => window.__standin.answered("mail_state"));
  }

  await editDialog(page, "Bird");
  assert.equal(await shown(page, "edit-note"), "Thunderbird keeps this account's servers and sign-in. Change them in Thunderbird.");
  assert.equal(await page.$eval("#edit-servers", (el) => el.hidden), true);
  assert.deepEqual(await page.$$eval('#edit-colours .swatch[aria-checked="true"]', (els) => els.map((e) => e.getAttribute("aria-label"))), ["Colour #123456"]);
  assert.equal(await page.$$eval("#edit-colours .swatch", (els) => els.length), 9);
  await page.click("#edit-dialog [data-close]");
  await editDialog(page, "Outlook");
  assert.equal(await shown(page, "edit-note"), "This account signs in with Microsoft, so there is no password or server to change here.");
  await page.click("#edit-dialog [data-close]");

  // A refusal about the server opens the fold and keeps the dialog.
  await editDialog(page, "Work");
  assert.equal(await page.evaluate(() => document.activeElement.id), "edit-label");
  assert.equal(await page.$eval("#edit-server-details", (d) => d.open), false);
  await page.click("#edit-server-details summary");
  await page.fill("#edit-imap-port", "70000");
  await page.click("#edit-server-details summary");
  await page.evaluate(() => { window.__standin.pause("mail_update_account"); window.__standin.failNext("mail_update_account", "The port 70000 is not a port."); });
  await page.click("#edit-save");
  await page.waitForFunction(() => window.__standin.waiting("mail_update_account") === 1);
  assert.deepEqual(await page.$eval("#edit-save", (b) => [b.getAttribute("aria-disabled") === "true", b.textContent]), [true, "Trying the server…"]);
  await page.evaluate(() => { window.__standin.unpause("mail_update_account"); window.__standin.resume("mail_update_account", 0); });
  await page.waitForFunction(() => !document.getElementById("edit-error").hidden);
  assert.equal(await shown(page, "edit-error"), "The port 70000 is not a port.");
  assert.equal(await page.$eval("#edit-server-details", (d) => d.open), true);
  assert.deepEqual(await page.$eval("#edit-save", (b) => [b.getAttribute("aria-disabled") === "true", b.textContent]), [false, "Save"]);
  assert.equal(await isOpen(page, "edit-dialog"), true);
  await page.close();
});

test("the password prompt, from the account menu and the settings", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.click("#account-stack");
  await page.click('#settings-accounts li:has-text("Work") button:text-is("Enter the password")');
  await page.waitForFunction(() => document.getElementById("password-dialog").open);
  assert.equal(await isOpen(page, "settings-dialog"), false);
  const work = FIXTURE.state.accounts[1];
  assert.equal(await shown(page, "password-for"), work.email + ": " + work.error);
  assert.equal(await page.evaluate(() => document.activeElement.id), "password-new");
  await page.click("#password-save");
  assert.deepEqual(await calls(page, "mail_set_password"), [], "the field is required");
  await page.fill("#password-new", "wrong");
  await page.evaluate(() => window.__standin.failNext("mail_set_password", "mail.work.example.com refused the user name or password."));
  await page.click("#password-save");
  await page.waitForFunction(() => !document.getElementById("password-error").hidden);
  assert.equal(await shown(page, "password-error"), "mail.work.example.com refused the user name or password.");
  assert.deepEqual(await page.$eval("#password-save", (b) => [b.getAttribute("aria-disabled") === "true", b.textContent]), [false, "Sign in"]);
  await page.fill("#password-new", " right ");
  await page.click("#password-save");
  await waitToast(page, "Signed in to " + work.email + ".");
  assert.equal(await isOpen(page, "password-dialog"), false);
  assert.equal(await value(page, "password-new"), "");
  assert.deepEqual((await calls(page, "mail_set_password")).map((a) => a.password), ["wrong", " right "]);
  await page.close();
});

test("a browser sign-in ends with its dialog: Cancel, Escape and the close button cancel it, and its late answer is not shown", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.evaluate(() => window.__standin.pause("mail_add_account"));
  const ways = {
    Cancel: () => page.click('#account-dialog button[data-close]:text-is("Cancel")'),
    Escape: () => page.keyboard.press("Escape"),
    Close: () => page.click('#account-dialog button[aria-label="Close"]'),
  };
  let started = 0;
  for (const [way, close] of Object.entries(ways)) {
    await addDialog(page);
    await page.fill("#acct-email", "ada@gmail.com");
    await page.click("#account-save");
    started += 1;
    await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === "mail_add_account").length === n, started);
    assert.equal(await page.$eval("#account-save", (b) => b.textContent), "Finish signing in in your browser…", way);
    await close();
    await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === "cancel_sign_in").length === n, started);
    assert.equal(await isOpen(page, "account-dialog"), false, way);
  }
  // The engine answers the cancelled sign-ins with its sentence; nothing of it shows, and the
  // dialog opened again is ready for the next sign-in.
  await addDialog(page);
  await page.evaluate(() => {
    for (let i = 0; i < 3; i++) {
      window.__standin.failNext("mail_add_account", "The sign-in was cancelled.");
      window.__standin.resume("mail_add_account", i);
    }
    window.__standin.unpause("mail_add_account");
  });
  await page.waitForFunction(() => window.__standin.waiting("mail_add_account") === 0);
  assert.equal(await shown(page, "account-error"), null);
  assert.equal(await toastText(page), null);
  assert.deepEqual(await page.$eval("#account-save", (b) => [b.getAttribute("aria-disabled") === "true", b.textContent]), [false, "Add account"]);
  await page.fill("#acct-email", "ada@gmail.com");
  await page.click("#account-save");
  await waitToast(page, "Added ada@gmail.com. The first copy of the mailbox can take a few minutes.");
  assert.equal((await calls(page, "cancel_sign_in")).length, 3, "a sign-in that finished is not cancelled");
  await page.close();
});

test("an account its provider signed out: Sign in again from Settings or the menu, and closing Settings cancels it", async () => {
  const f = structuredClone(FIXTURE);
  const out = "Google has signed OrlixMail out of this account. Sign in again from the account's menu.";
  Object.assign(f.state.accounts[0], { provider: "google", error: out, needsSignIn: true });
  delete f.state.accounts[0].imap;
  delete f.state.accounts[0].smtp;
  const page = await b.open({ fixture: f, clock: CLOCK });
  const id = f.state.accounts[0].id;
  const row = '#settings-accounts li:has-text("Personal")';
  await page.click("#account-stack");
  assert.equal(await page.$eval(row + " small", (el) => el.textContent), "ada@example.org · not signed in with Google");

  // Closing Settings while the browser is open cancels the sign-in; its answer is not shown.
  await page.evaluate(() => window.__standin.pause("mail_sign_in_again"));
  await page.click(row + ' button:text-is("Sign in again")');
  await page.waitForFunction(() => window.__standin.waiting("mail_sign_in_again") === 1);
  assert.equal(await page.$eval(row + " button >> nth=0", (b) => [b.disabled, b.textContent].join("|")), "true|Finish signing in in your browser…");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === "cancel_sign_in"));
  await page.evaluate(() => {
    window.__standin.failNext("mail_sign_in_again", "The sign-in was cancelled.");
    window.__standin.resume("mail_sign_in_again", 0);
    window.__standin.unpause("mail_sign_in_again");
  });
  await page.waitForFunction(() => window.__standin.waiting("mail_sign_in_again") === 0);
  assert.notEqual(await toastText(page), "The sign-in was cancelled.");

  // From the account's menu: the same sign-in, then the account as it is again.
  await page.click("#account-list .account-row >> nth=0");
  await page.click('#menu button:has-text("Sign in again")');
  await waitToast(page, "Signed in to ada@example.org.");
  assert.deepEqual(await calls(page, "mail_sign_in_again"), [{ id }, { id }]);
  await page.click("#account-stack");
  assert.equal(await page.$eval(row + " small", (el) => el.textContent), "ada@example.org · signed in with Google");
  assert.equal(await page.$$eval(row + ' button:text-is("Sign in again")', (els) => els.length), 0);
  await page.close();
});

test("Sign in again while another account's sign-in waits in the browser says so; its Cancel starts the new one, and a first that ends by itself starts nothing", async () => {
  const f = structuredClone(FIXTURE);
  const out = "Google has signed OrlixMail out of this account. Sign in again from the account's menu.";
  for (const a of f.state.accounts) {
    Object.assign(a, { provider: "google", error: out, needsSignIn: true });
    delete a.imap;
    delete a.smtp;
  }
  const [ada, dave] = f.state.accounts;
  const again = async (account) => {
    await page.click(`#account-list .account-row[data-account="${account.id}"]`);
    await page.click('#menu button:has-text("Sign in again")');
  };
  const page = await b.open({ fixture: f, clock: CLOCK });
  await page.evaluate(() => window.__standin.pause("mail_sign_in_again"));
  await again(dave);
  await page.waitForFunction(() => window.__standin.waiting("mail_sign_in_again") === 1);

  // The second says which sign-in waits; its Cancel ends that one and starts its own.
  await again(ada);
  await waitToast(page, "A sign-in for ada@work.example.com is waiting in your browser.");
  assert.equal(await toastButton(page), "Cancel");
  assert.deepEqual(await calls(page, "mail_sign_in_again"), [{ id: dave.id }], "nothing starts before Cancel");
  await page.click("#toast button");
  await page.waitForFunction(() => window.__standin.waiting("mail_sign_in_again") === 2);
  assert.equal((await calls(page, "cancel_sign_in")).length, 1);
  assert.deepEqual(await calls(page, "mail_sign_in_again"), [{ id: dave.id }, { id: ada.id }]);
  assert.equal(await toastText(page), "Finish signing in to ada@example.org in your browser.");
  await page.evaluate(() => {
    window.__standin.failNext("mail_sign_in_again", "The sign-in was cancelled.");
    window.__standin.resume("mail_sign_in_again", 0);
  });
  await page.waitForFunction(() => window.__standin.waiting("mail_sign_in_again") === 1);

  // A second asked while ada's waits, then ada's ends by itself: nothing else starts.
  await again(dave);
  await waitToast(page, "A sign-in for ada@example.org is waiting in your browser.");
  await page.evaluate(() => { window.__standin.unpause("mail_sign_in_again"); window.__standin.resume("mail_sign_in_again", 1); });
  await waitToast(page, "Signed in to ada@example.org.");
  assert.deepEqual(await calls(page, "mail_sign_in_again"), [{ id: dave.id }, { id: ada.id }]);
  assert.equal((await calls(page, "cancel_sign_in")).length, 1);
  await page.close();
});

test("a dialog opened from Settings goes back to Settings when it closes, the focus on its opener or on that account's Edit", async () => {
  const f = structuredClone(FIXTURE);
  f.state.accounts[1].needsPassword = true;
  const page = await b.open({ fixture: f, clock: CLOCK });
  const work = f.state.accounts[1];
  const row = `#settings-accounts li:has-text("${work.email}")`;
  const focus = () => page.evaluate(() => {
    const el = document.activeElement;
    const li = el && el.closest("#settings-accounts li[data-account]");
    return [document.getElementById("settings-dialog").open, li ? li.querySelector("small").textContent.split(" · ")[0] : null, el ? el.textContent.trim() : null];
  });
  const openers = [
    ["Edit", row + ' button:text-is("Edit")', "edit-dialog", [work.email, "Edit"]],
    ["Enter the password", row + ' button:text-is("Enter the password")', "password-dialog", [work.email, "Enter the password"]],
    ["Add an account", '#settings-accounts button:has-text("Add an account")', "account-dialog", [null, "Add an account"]],
  ];
  const ways = {
    Escape: () => page.keyboard.press("Escape"),
    Cancel: (dialog) => page.click(`#${dialog} .dialog-foot [data-close]`),
    Close: (dialog) => page.click(`#${dialog} .dialog-head [data-close]`),
  };
  for (const [name, opener, dialog, [account, label]] of openers) {
    for (const [way, close] of Object.entries(ways)) {
      await page.click("#account-stack");
      await page.click(opener);
      assert.deepEqual([await isOpen(page, dialog), await isOpen(page, "settings-dialog")], [true, false], `${name}: one dialog at a time`);
      await close(dialog);
      await page.waitForFunction(() => document.getElementById("settings-dialog").open);
      assert.deepEqual(await focus(page), [true, account, label], `${name}, ${way}`);
      await page.keyboard.press("Escape");
      assert.equal(await isOpen(page, "settings-dialog"), false);
    }
  }
  // A password entered: its button is gone, so the focus is on that account's Edit.
  await page.click("#account-stack");
  await page.click(row + ' button:text-is("Enter the password")');
  await page.fill("#password-new", "secret");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("settings-dialog").open && !document.getElementById("password-dialog").open);
  await page.waitForFunction((email) => !document.querySelector("#settings-accounts").textContent.includes("Enter the password"), work.email);
  assert.deepEqual(await focus(page), [true, work.email, "Edit"]);
  await page.close();
});

test("the built-in newsletters view is described in words, its tooltip stays the query", async () => {
  const page = await b.open({ clock: CLOCK });
  const got = await page.$eval('[data-view="v-newsletters"]', (row) => ({
    tip: row.dataset.tip,
    described: (row.getAttribute("aria-describedby") || "").split(" ").map((id) => document.getElementById(id)?.textContent).join(" "),
  }));
  assert.deepEqual(got, { tip: "Newsletters\nis:list", described: "Mail sent through mailing lists" });
  await page.close();
});

test("settings: the account rows, the secrets note, Remove's two steps, theme and web pictures", async () => {
  const f = structuredClone(FIXTURE);
  f.state.accounts.push({ ...structuredClone(f.state.accounts[0]), id: "tb", email: "bird@example.org", label: "Bird", backend: "thunderbird", needsPassword: false },
    { ...structuredClone(f.state.accounts[0]), id: "gg", email: "g@gmail.com", label: "G", provider: "google" });
  f.state.settings.theme = "dark";
  const page = await b.open({ fixture: f, clock: CLOCK });
  await page.click("#open-settings");
  const rows = await page.$$eval("#settings-accounts li", (els) => els.map((li) => li.textContent));
  assert.deepEqual(rows, [
    "PPersonalada@example.org · IMAP with a passwordEditRemove",
    "WWorkada@work.example.com · IMAP with a password" + FIXTURE.state.accounts[1].error + "Enter the passwordEditRemove",
    "BBirdbird@example.org · through ThunderbirdEditRemove",
    "GGg@gmail.com · signed in with GoogleEditRemove",
    "Add an account",
  ]);
  // The error is there in full, not cut to the line.
  assert.deepEqual(await page.$eval('#settings-accounts li:has-text("Work") .settings-account-error', (e) =>
    [e.textContent, e.scrollWidth <= e.clientWidth, getComputedStyle(e).whiteSpace]), [FIXTURE.state.accounts[1].error, true, "normal"]);
  assert.equal(await shown(page, "settings-secrets"), FIXTURE.state.secretStore === "keyring"
    ? "Passwords and sign-ins are kept in this computer's keyring."
    : "Passwords and sign-ins are kept in a file only your user account can read.");
  assert.equal(await page.$eval('#settings-dialog input[value="dark"]', (i) => i.checked), true);

  // Remove: the first press only asks.
  const remove = '#settings-accounts li:has-text("Bird") button:text-is("Remove"), #settings-accounts li:has-text("Bird") button:text-is("Remove from Mail?")';
  await page.click(remove);
  assert.deepEqual(await calls(page, "mail_remove_account"), []);
  assert.equal(await page.$eval(remove, (b) => b.textContent), "Remove from Mail?");
  await page.evaluate(() => window.__standin.failNext("mail_remove_account", "The account is busy."));
  await page.click(remove);
  await waitToast(page, "The account is busy.");
  await page.click(remove);
  await waitToast(page, "Removed bird@example.org. The mail on the server is untouched.");
  assert.deepEqual(await calls(page, "mail_remove_account"), [{ id: "tb" }, { id: "tb" }]);
  assert.equal(await page.$$eval("#settings-accounts li", (els) => els.length), 4, "the list drawn again");

  // Theme and pictures take effect at once.
  await page.click('#settings-dialog label:has(input[value="light"])');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  await page.click('#settings-dialog label:has(input[value="system"])');
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.check("#setting-remote");
  assert.deepEqual(await calls(page, "mail_set_setting"), [
    { key: "theme", value: "light" }, { key: "theme", value: "system" }, { key: "remoteAlways", value: true }]);
  await page.evaluate(() => window.__standin.failNext("mail_set_setting", "The settings file could not be written."));
  await page.uncheck("#setting-remote");
  await waitToast(page, "The settings file could not be written.");
  await page.close();

  for (const [why, store, text] of [
    ["keyring", "keyring", "Passwords and sign-ins are kept in this computer's keyring."],
    ["file", "file", "Passwords and sign-ins are kept in a file only your user account can read."],
    ["none", null, null],
  ]) {
    const g = structuredClone(FIXTURE);
    g.state.secretStore = store;
    const p = await b.open({ fixture: g, clock: CLOCK });
    await p.click("#open-settings");
    assert.equal(await shown(p, "settings-secrets"), text, why);
    await p.close();
  }
});

test("the theme: only system or no value follow the desktop; anything else but dark is light", async () => {
  // [setting, desktop, theme]
  const table = [
    [undefined, "dark", "dark"], [undefined, "light", "light"], ["system", "dark", "dark"], ["system", "light", "light"],
    ["dark", "light", "dark"], ["light", "dark", "light"], ["sepia", "dark", "light"], ["", "dark", "light"],
  ];
  for (const [setting, desktop, theme] of table) {
    const f = structuredClone(FIXTURE);
    if (setting === undefined) delete f.state.settings.theme;
    else f.state.settings.theme = setting;
    const page = await b.open({ fixture: f, clock: CLOCK, colorScheme: desktop });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme, `${setting} on a ${desktop} desktop`);
    await page.close();
  }
  // A change of the desktop's preference draws the open message again.
  const page = await b.open({ clock: CLOCK, colorScheme: "light" });
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  await page.evaluate(() => { document.querySelector("#message-body iframe").dataset.old = "1"; });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.querySelector("#message-body iframe") && !document.querySelector("#message-body iframe").dataset.old);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.close();
});

test("views: saved with a base-36 id, shown with the account filter; a failure as a toast", async () => {
  const page = await b.open({ clock: CLOCK });
  await page.fill("#search", "  from:babbage  ");
  await page.click("#create-view");
  await page.waitForFunction(() => document.getElementById("view-dialog").open);
  assert.equal(await value(page, "view-query"), "from:babbage");
  assert.equal(await page.evaluate(() => document.activeElement.id), "view-name");
  await page.click('#view-form button[type="submit"]');
  assert.deepEqual(await calls(page, "mail_save_view"), [], "the name is required");
  await page.fill("#view-name", "   ");
  await page.click('#view-form button[type="submit"]');
  assert.deepEqual(await calls(page, "mail_save_view"), [], "a blank name sends nothing");
  await page.fill("#view-name", " Babbage ");
  await page.evaluate(() => window.__standin.failNext("mail_save_view", "The view could not be kept."));
  await page.click('#view-form button[type="submit"]');
  await waitToast(page, "The view could not be kept.");
  assert.equal(await isOpen(page, "view-dialog"), true);
  await page.click('#view-form button[type="submit"]');
  await page.waitForFunction(() => !document.getElementById("view-dialog").open);
  const sent = await calls(page, "mail_save_view");
  assert.equal(sent.length, 2);
  const view = sent[1].view;
  assert.deepEqual({ ...view, id: undefined }, { id: undefined, name: "Babbage", icon: "view", query: "from:babbage" });
  const at = parseInt(view.id.slice(2), 36);
  assert.ok(at >= CLOCK.getTime() && at < CLOCK.getTime() + 60000, view.id + " is the time it was made");
  assert.match(view.id, /^v-[0-9a-z]+$/);
  await page.waitForFunction((id) => document.querySelector(`[data-view="${id}"]`)?.getAttribute("aria-current") === "page", view.id);
  await page.close();
});
