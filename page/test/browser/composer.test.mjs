// The composer: drafts built from the open message, the send check and its failures, saving
// on close, reopening and discarding drafts, files, and the quick reply.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(240_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const ME = "am4x2k9p1c0";
const DRAFT = ME + ":9:1";

// Every inbox message opens; the personal account has an alias, Drafts and Trash; the inbox
// messages carry the cases the replies are built from, and one saved draft waits in Drafts.
function mailbox() {
  const f = structuredClone(FIXTURE);
  const base = f.messages[ME + ":1:41"];
  for (const s of f.summaries) {
    if (!f.messages[s.id]) f.messages[s.id] = { ...structuredClone(base), ...structuredClone(s), text: s.subject, html: null, files: [] };
  }
  f.state.accounts[0].aliases = ["ada@alias.example"];
  f.state.folders[0].folders.push({ role: "drafts", name: "Drafts", path: "Drafts", total: 1, unread: 0 },
    { role: "trash", name: "Trash", path: "Trash", total: 0, unread: 0 });
  const patch = (id, fields) => {
    Object.assign(f.messages[id], fields);
    Object.assign(f.summaries.find((s) => s.id === id), fields);
  };
  patch(ME + ":1:41", { from: { name: "Doe, John", address: "j@x.org" } });
  patch(ME + ":1:40", {
    subject: "RE: Weekly letter",
    from: { name: "Charles Babbage", address: "charles@engine.example" },
    replyTo: [],
    to: [{ name: "Ada", address: "ada@example.org" }, { name: "", address: "ADA@Alias.example" },
      { name: "Charles", address: "CHARLES@engine.example" }, { name: "Bob", address: "bob@x.org" }],
    cc: [{ name: "", address: "Bob@X.org" }, { name: "Carl", address: "carl@x.org" }, { name: "", address: "ada@work.example.com" }],
  });
  patch(ME + ":1:39", { subject: "", replyTo: [{ name: "Tea list", address: "tea@x.org" }] });
  patch(ME + ":1:38", {
    subject: "Fw: Board",
    files: [{ id: "f1", name: "minutes.pdf", type: "application/pdf", size: 2048 },
      { id: "f2", name: "logo.png", type: "image/png", size: 10, inline: true, cid: "logo" }],
  });
  const draft = {
    ...structuredClone(base), id: DRAFT, role: "drafts", folder: "Drafts", draft: true, seen: true,
    to: [{ name: "Ann Lee", address: "ann@x.org" }], cc: [{ name: "", address: "cc@x.org" }], subject: "Plans",
    text: "Hello there\r\n\r\n", html: '<div class="orlix-mail-body"><p>Hello <b>there</b></p></div>',
    files: [{ id: "d1", name: "plan.txt", type: "text/plain", size: 12 }],
  };
  f.messages[DRAFT] = draft;
  const { text, html, files, ...summary } = draft;
  f.summaries.push({ ...summary, preview: "Hello there" });
  return f;
}

const box = (page) => page.evaluate(() => ({ sent: window.__standin.box.sent, saved: window.__standin.box.saved }));
// What the program keeps of the open composer and quick reply, by slot.
const kept = (page) => page.evaluate(() => window.__standin.box.kept);
const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const waitToast = (page, text) => page.waitForFunction((t) => !document.getElementById("toast").hidden && document.querySelector("#toast span").textContent === t, text);
const hidden = (page) => page.evaluate(() => document.getElementById("composer").hidden);
const fields = (page) => page.evaluate(() => {
  const v = (id) => document.getElementById(id).value;
  return {
    title: document.getElementById("composer-title").textContent,
    from: v("compose-from"), to: v("compose-to"), cc: v("compose-cc"), bcc: v("compose-bcc"), subject: v("compose-subject"),
    ccShown: !document.querySelector("[data-cc]").hidden,
    files: [...document.querySelectorAll("#compose-files strong")].map((e) => e.textContent),
    focus: document.activeElement.id,
  };
});
const status = (page) => page.evaluate(() => [document.getElementById("compose-status").textContent, document.getElementById("compose-status").className]);

async function open(page, id) {
  await page.click(`#message-list .row[data-id="${id}"]`);
  await page.waitForFunction((id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id &&
    !document.getElementById("message").classList.contains("loading") && !document.getElementById("message").hidden &&
    window.__standin.calls.some((c) => c.cmd === "mail_message" && c.args.id === id), id);
}

async function openSavedDraft(page) {
  await page.click('#smart-list .nav-row:has-text("Drafts")');
  await page.waitForSelector(`#message-list .row[data-id="${DRAFT}"]`);
  await page.dblclick(`#message-list .row[data-id="${DRAFT}"]`);
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
}

test("replies, replies to all and forwards are drafted from the open message", async () => {
  const page = await b.open({ fixture: mailbox() });
  const cases = [
    // A plain reply has no Cc; an upper-case RE: stays as it is.
    [ME + ":1:40", "reply", { title: "Reply", to: '"Charles Babbage" <charles@engine.example>', cc: "", subject: "RE: Weekly letter", ccShown: false, files: [] }],
    // Own addresses, aliases, the reply's To and repeats are left out of Cc, in To-then-Cc order.
    [ME + ":1:40", "replyAll", { title: "Reply", to: '"Charles Babbage" <charles@engine.example>', cc: '"Bob" <bob@x.org>, "Carl" <carl@x.org>',
      subject: "RE: Weekly letter", ccShown: true, files: [] }],
    // Reply-To is answered; an empty subject gives "Re: ".
    [ME + ":1:39", "reply", { title: "Reply", to: '"Tea list" <tea@x.org>', cc: "", subject: "Re: ", ccShown: false, files: [] }],
    // Fw is not a prefix of ours; the inline picture is not forwarded.
    [ME + ":1:38", "forward", { title: "Forward", to: "", cc: "", subject: "Fwd: Fw: Board", ccShown: false, files: ["minutes.pdf"] }],
  ];
  for (const [id, kind, want] of cases) {
    await open(page, id);
    await page.click(`.reply-actions [data-action="${kind}"]`);
    const got = await fields(page);
    assert.deepEqual({ title: got.title, to: got.to, cc: got.cc, subject: got.subject, ccShown: got.ccShown, files: got.files }, want, id + " " + kind);
    assert.equal(got.from, ME);
    // With a recipient the caret starts in the editor, above the quote.
    assert.equal(got.focus, want.to ? "compose-body" : "compose-to");
    await page.click("#compose-discard");
  }
  await open(page, ME + ":1:38");
  await page.keyboard.press("f");
  const forward = await page.$eval("#compose-body", (el) => el.textContent);
  assert.match(forward, /^---------- Forwarded message ----------From: Augustus De Morgan <adm@college.example>Date: .+Subject: Fw: BoardTo: Ada Lovelace <ada@example.org>The board meets/);
  await page.fill("#compose-to", "ann@x.org");
  await page.click("#compose-send");
  await waitToast(page, "Sent");
  const sent = (await box(page)).sent.at(-1);
  assert.deepEqual(sent.files, [{ name: "minutes.pdf", type: "application/pdf", size: 2048, fromMessage: ME + ":1:38", fileId: "f1" }]);
  assert.equal(sent.forwardOf, ME + ":1:38");
  assert.equal(sent.inReplyTo, null);
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("a reply to a quoted comma name sends with the name kept; Enter in a field never sends, Ctrl+Enter does", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, ME + ":1:41");
  await page.click('.reply-actions [data-action="reply"]');
  assert.equal((await fields(page)).to, '"Doe, John" <j@x.org>');
  await page.keyboard.type("Thanks");
  await page.click("#compose-cc-toggle");
  for (const id of ["compose-to", "compose-cc", "compose-bcc"]) {
    await page.click("#" + id);
    await page.keyboard.press("End");
    const before = await fields(page);
    await page.keyboard.press("Enter");
    assert.deepEqual(await fields(page), before, id + ": nothing changes, the caret stays");
    assert.equal(await page.$eval("#" + id, (el) => el.selectionStart), before[id.slice(8)].length, id);
  }
  await page.click("#compose-subject");
  await page.keyboard.press("Enter");
  assert.equal((await fields(page)).focus, "compose-body", "Enter in Subject moves to the body");
  assert.equal(await hidden(page), false);
  assert.equal((await calls(page, "mail_send")).length, 0, "nothing sent by Enter");
  await page.keyboard.press("Control+Enter");
  await waitToast(page, "Sent");
  assert.equal(await hidden(page), true);
  const sent = (await box(page)).sent.at(-1);
  assert.deepEqual(sent.to, [{ name: "Doe, John", address: "j@x.org" }]);
  assert.equal(sent.inReplyTo, ME + ":1:41");
  assert.equal(sent.messageId, "<c41@engine.example>");
  assert.match(sent.text, /^Thanks\n\nOn .+, Doe, John wrote:\n> Dear Ada,\n>\n> I have redrawn/);
  assert.match(sent.html, /<blockquote type="cite"><p>Dear Ada,<\/p>/);

  await page.keyboard.press("c");
  await page.fill("#compose-to", "ann@x.org");
  await page.click("#compose-body");
  await page.keyboard.type("Plain words");
  await page.keyboard.press("Control+Enter");
  await waitToast(page, "Sent");
  const plain = (await box(page)).sent.at(-1);
  assert.equal(plain.text, "Plain words");
  assert.equal(plain.html, null, "plain lines send no HTML");
  assert.deepEqual(b.problems, []);
  await page.close();
});

// Each format key does what its button does, and the button shows it pressed.
test("Ctrl+B, Ctrl+I and Ctrl+U in the body bold, italicize and underline what is typed next", async () => {
  const page = await b.open({ fixture: mailbox() });
  await page.click("#compose");
  await page.click("#compose-body");
  const got = [];
  for (const [letter, tag, format] of [["b", "b", "bold"], ["i", "i", "italic"], ["u", "u", "underline"]]) {
    await page.keyboard.press("Control+" + letter);
    await page.keyboard.type(tag + "1");
    const pressed = await page.$eval(`[data-format="${format}"]`, (el) => el.getAttribute("aria-pressed"));
    await page.keyboard.press("Control+" + letter);
    got.push([letter, await page.$eval("#compose-body", (el, t) => [...el.querySelectorAll(t)].map((e) => e.textContent).join(), tag), pressed]);
  }
  assert.deepEqual(got, [["b", "b1", "true"], ["i", "i1", "true"], ["u", "u1", "true"]]);
  assert.equal(await page.$eval("#compose-body", (el) => el.textContent), "b1i1u1");
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("the send check, and a failed send keeps the composer as it was", async () => {
  const page = await b.open({ fixture: mailbox() });
  await page.keyboard.press("c");
  await page.fill("#compose-subject", "Hello");
  await page.click("#compose-send");
  assert.deepEqual(await status(page), ["Add at least one recipient.", "compose-status error"]);
  assert.equal((await fields(page)).focus, "compose-to");
  const bad = [
    ["#compose-to", "Lee, Ann <ann@x.org>", "Check the addresses: “Lee, Ann <ann@x.org>”."],
    ["#compose-to", "ann@x.org, bob", "Check the addresses: “ann@x.org, bob”."],
    ["#compose-to", "a@b@c", "Check the addresses: “a@b@c”."],
  ];
  for (const [id, text, want] of bad) {
    await page.fill(id, text);
    await page.click("#compose-send");
    assert.deepEqual(await status(page), [want, "compose-status error"], text);
  }
  await page.fill("#compose-to", "ann@x.org");
  await page.click("#compose-cc-toggle");
  assert.equal((await fields(page)).focus, "compose-cc");
  await page.fill("#compose-bcc", "  nobody  ");
  await page.click("#compose-send");
  assert.deepEqual(await status(page), ["Check the addresses: “nobody”.", "compose-status error"], "Cc is skipped when empty, Bcc checked");
  await page.fill("#compose-bcc", "");
  assert.equal((await calls(page, "mail_send")).length, 0);

  await page.evaluate(() => { window.__standin.pause("mail_send"); window.__standin.failNext("mail_send", "The server refused the message."); });
  await page.click("#compose-body");
  await page.keyboard.type("Body");
  const beforeSend = await fields(page);
  await page.click("#compose-send");
  await page.waitForFunction(() => window.__standin.waiting("mail_send") === 1);
  assert.deepEqual(await status(page), ["Sending…", "compose-status"]);
  assert.equal(await page.$eval("#compose-send", (el) => el.getAttribute("aria-disabled") === "true"), true);
  await page.evaluate(() => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", 0); });
  await page.waitForFunction(() => document.getElementById("compose-status").textContent === "The server refused the message.");
  assert.deepEqual(await status(page), ["The server refused the message.", "compose-status error"]);
  assert.equal(await hidden(page), false);
  assert.equal(await page.$eval("#compose-send", (el) => el.getAttribute("aria-disabled") === "true"), false);
  assert.deepEqual({ ...(await fields(page)), focus: null }, { ...beforeSend, focus: null });
  assert.equal(await page.$eval("#compose-body", (el) => el.textContent), "Body");
  await page.click("#compose-send");
  await waitToast(page, "Sent");
  assert.equal((await box(page)).sent.length, 1);
  await page.close();
});

// Thunderbird asks in its own window before it sends over 20 MB in Base64; the send goes on.
test("a Thunderbird send over 20 MB says that Thunderbird asks, and goes on", { chromiumOnly: "reads two 15 MiB files into the page and hands the stand-in 20 MB calls: 3 s alone in WebKitGTK, over a minute beside its other files; the sentence is the page's own arithmetic on the files' sizes" }, async () => {
  const asks = "Thunderbird asks before it sends a message this large: answer it in Thunderbird's window.";
  const f = mailbox();
  f.state.accounts[0].backend = "thunderbird";
  const page = await b.open({ fixture: f });
  const dir = mkdtempSync(join(tmpdir(), "orlix-large-"));
  const rows = [
    [15 * 1024 * 1024, "Sending…"], // 20,971,520 in Base64: not over
    [15 * 1024 * 1024 + 3, asks],
  ];
  for (const [size, want] of rows) {
    await page.keyboard.press("c");
    await page.fill("#compose-to", "ann@x.org");
    await page.fill("#compose-subject", "Large");
    const path = join(dir, "file-" + size + ".bin");
    writeFileSync(path, "");
    truncateSync(path, size);
    const chooser = page.waitForEvent("filechooser");
    await page.click("#compose-attach");
    await (await chooser).setFiles([path]);
    await page.waitForFunction(() => document.querySelectorAll("#compose-files li").length === 1);
    await page.evaluate(() => window.__standin.pause("mail_send"));
    await page.click("#compose-send");
    await page.waitForFunction(() => window.__standin.waiting("mail_send") === 1);
    assert.deepEqual(await status(page), [want, "compose-status"], String(size));
    await page.evaluate(() => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", 0); });
    await waitToast(page, "Sent");
  }
  rmSync(dir, { recursive: true, force: true });
  await page.close();
});

const NO_DRAFTS = "This account has no Drafts folder to save into.";

// Writes a subject and a body, then closes with a save that fails: the composer comes back.
async function failClose(page, close) {
  await page.keyboard.press("n");
  await page.fill("#compose-subject", "Kept");
  await page.click("#compose-body");
  await page.keyboard.type("Some text");
  await page.evaluate((t) => window.__standin.failNext("mail_save_draft", t), NO_DRAFTS);
  await close();
  await page.waitForFunction((t) => document.getElementById("compose-status").textContent === t, NO_DRAFTS);
  assert.deepEqual(await status(page), [NO_DRAFTS, "compose-status error"]);
  assert.equal(await hidden(page), false);
  const got = await fields(page);
  assert.deepEqual([got.subject, got.focus], ["Kept", "composer-close"]);
  assert.equal(await page.$eval("#compose-body", (el) => el.textContent), "Some text");
  assert.equal(await page.evaluate(() => document.getElementById("toast").hidden), true, "the sentence is in the composer");
}

test("closing saves what is written, a failed save keeps the composer open, and nothing is asked", async () => {
  const page = await b.open({ fixture: mailbox() });
  page.on("dialog", () => assert.fail("closing asked a question"));
  await page.keyboard.press("c");
  await page.click("#composer-close");
  assert.equal(await hidden(page), true);
  assert.equal((await calls(page, "mail_save_draft")).length, 0, "nothing written, nothing saved");

  await failClose(page, () => page.keyboard.press("Escape"));
  await page.keyboard.press("Escape");
  await waitToast(page, "Saved to Drafts");
  const saved = (await box(page)).saved;
  assert.equal(saved.length, 1);
  assert.equal(saved[0].subject, "Kept");
  assert.equal(saved[0].text, "Some text");
  // With the draft saved, New message opens an empty one.
  await page.click("#compose");
  assert.equal((await fields(page)).subject, "");
  await page.close();
});

test("Discard after a failed save closes the composer without a copy", async () => {
  const page = await b.open({ fixture: mailbox() });
  await failClose(page, () => page.click("#composer-close"));
  await page.click("#compose-discard");
  assert.equal(await hidden(page), true);
  await waitToast(page, "Draft discarded");
  assert.equal((await box(page)).saved.length, 0);
  await page.click("#compose");
  assert.equal((await fields(page)).subject, "", "nothing kept after a discard");
  await page.close();
});

test("a reopened draft: unwrapped, Bcc empty, saved only when changed, discarded to the Trash and brought back by Undo", async () => {
  const page = await b.open({ fixture: mailbox() });
  await openSavedDraft(page);
  const got = await fields(page);
  assert.deepEqual([got.title, got.to, got.cc, got.bcc, got.subject, got.files], ["New message", '"Ann Lee" <ann@x.org>', "cc@x.org", "", "Plans", ["plan.txt"]]);
  assert.equal(await page.$eval("#compose-body", (el) => el.innerHTML), "<p>Hello <b>there</b></p>");
  await page.click("#composer-close");
  assert.equal((await calls(page, "mail_save_draft")).length, 0, "unchanged, not saved again");

  const changes = [
    ["subject", () => page.fill("#compose-subject", "Plans, again")],
    ["recipient", () => page.fill("#compose-to", "ann@x.org, bob@x.org")],
    ["text", async () => { await page.click("#compose-body"); await page.keyboard.press("End"); await page.keyboard.type("!"); }],
    ["markup", () => page.evaluate(() => { const b = document.querySelector("#compose-body b"); b.replaceWith(...b.childNodes); })],
    ["file names", () => page.click('#compose-files [aria-label="Remove plan.txt"]')],
  ];
  for (const [what, change] of changes) {
    await openSavedDraft(page);
    await change();
    const before = (await box(page)).saved.length;
    await page.click("#composer-close");
    await waitToast(page, "Saved to Drafts");
    const saved = (await box(page)).saved;
    assert.equal(saved.length, before + 1, what);
    assert.equal(saved.at(-1).draftOf, DRAFT, what);
  }
  // Saved back as the program writes it, then reopened: the same editor content every time.
  const once = (await box(page)).saved[0];
  await page.evaluate(({ id, html }) => {
    const m = window.__standin.box.messages[id];
    m.html = '<div class="orlix-mail-body">' + html + "</div>";
  }, { id: DRAFT, html: once.html });
  for (let i = 0; i < 3; i++) {
    await openSavedDraft(page);
    assert.equal(await page.$eval("#compose-body", (el) => el.innerHTML), "<p>Hello <b>there</b></p>", "round " + i);
    await page.click("#composer-close");
  }

  await openSavedDraft(page);
  await page.click("#compose-discard");
  assert.equal(await hidden(page), true);
  await waitToast(page, "Draft discarded");
  await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === "mail_move"));
  assert.deepEqual((await calls(page, "mail_move")).at(-1), { ids: [DRAFT], target: { role: "trash" } });
  await page.click("#toast button:has-text('Undo')");
  assert.equal((await fields(page)).subject, "Plans");
  assert.deepEqual((await fields(page)).files, ["plan.txt"]);
  await page.click("#composer-close");
  await waitToast(page, "Saved to Drafts");
  assert.equal((await box(page)).saved.at(-1).draftOf, null, "saved as a new draft");
  await page.close();
});

test("a discarded forward comes back by Undo with its files once, and a failed close keeps them once too", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, ME + ":1:38");
  await page.click('.reply-actions [data-action="forward"]');
  await page.click("#compose-discard");
  await page.click("#toast button:has-text('Undo')");
  assert.deepEqual((await fields(page)).files, ["minutes.pdf"]);
  await page.evaluate(() => window.__standin.failNext("mail_save_draft", "No."));
  await page.click("#composer-close");
  await page.waitForFunction(() => document.getElementById("compose-status").textContent === "No.");
  assert.equal(await hidden(page), false);
  assert.deepEqual((await fields(page)).files, ["minutes.pdf"]);
  assert.equal((await fields(page)).title, "Forward");
  await page.close();
});

test("files: the 25 MB line, an empty file, a file with no type, removing a chip; pasting and dropping add only text", async () => {
  const page = await b.open({ fixture: mailbox() });
  await page.keyboard.press("c");
  const pick = async (files) => {
    const chooser = page.waitForEvent("filechooser");
    await page.click("#compose-attach");
    await (await chooser).setFiles(files);
  };
  // The two large files go by path: buffers that size crawl through the browser's pipe.
  const dir = mkdtempSync(join(tmpdir(), "orlix-files-"));
  const sized = (name, size) => {
    const path = join(dir, name);
    writeFileSync(path, "");
    truncateSync(path, size);
    return path;
  };
  await pick([sized("huge.bin", 26214401), sized("edge.bin", 26214400)]);
  await waitToast(page, "huge.bin is over 25 MB, which most mail servers refuse.");
  await page.waitForFunction(() => document.querySelectorAll("#compose-files li").length === 1);
  await pick([
    { name: "empty.txt", mimeType: "text/plain", buffer: Buffer.alloc(0) },
    { name: "noext", mimeType: "", buffer: Buffer.from("hi") },
  ]);
  await page.waitForFunction(() => document.querySelectorAll("#compose-files li").length === 3);
  assert.deepEqual((await fields(page)).files, ["edge.bin", "empty.txt", "noext"]);
  rmSync(dir, { recursive: true, force: true });
  assert.equal(await page.$eval("#file-picker", (el) => el.value), "");
  await page.click('#compose-files [aria-label="Remove edge.bin"]');
  await page.fill("#compose-to", "ann@x.org");
  await page.click("#compose-send");
  await waitToast(page, "Sent");
  const sent = (await box(page)).sent.at(-1);
  assert.deepEqual(sent.files, [
    { name: "empty.txt", type: "text/plain", size: 0, data: "" },
    { name: "noext", type: "application/octet-stream", size: 2, data: "aGk=" },
  ]);

  await page.keyboard.press("c");
  await page.click("#compose-body");
  // A web page on the clipboard, and a file and text dropped on the editor.
  await page.evaluate(() => {
    const body = document.getElementById("compose-body");
    const paste = new DataTransfer();
    paste.setData("text/html", '<b>Bold</b><img src="https://x.org/p.png">');
    paste.setData("text/plain", "Bold words");
    body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: paste, bubbles: true, cancelable: true }));
    const picture = new DataTransfer();
    picture.items.add(new File(["x"], "p.png", { type: "image/png" }));
    body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: picture, bubbles: true, cancelable: true }));
    const drop = new DataTransfer();
    drop.items.add(new File(["x"], "dropped.txt", { type: "text/plain" }));
    body.dispatchEvent(new DragEvent("drop", { dataTransfer: drop, bubbles: true, cancelable: true }));
  });
  assert.equal(await page.$eval("#compose-body", (el) => el.innerHTML), "Bold words");
  assert.deepEqual((await fields(page)).files, []);
  await page.close();
});

test("formatting: Bold follows the selection, links take their address by the rules, Escape closes only the link menu", async () => {
  const page = await b.open({ fixture: mailbox() });
  await page.keyboard.press("c");
  await page.click("#compose-body");
  const bold = () => page.getAttribute('[data-format="bold"]', "aria-pressed");
  await page.click('[data-format="bold"]');
  await page.keyboard.type("strong");
  assert.equal(await bold(), "true");
  await page.click('[data-format="bold"]');
  await page.keyboard.type(" plain");
  assert.equal(await bold(), "false");
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.querySelector('[data-format="bold"]').getAttribute("aria-pressed") === "true");

  const links = [
    ["https://x.org/a", "https://x.org/a", "https://x.org/a"],
    ["ann@x.org", "mailto:ann@x.org", "ann@x.org"],
    ["MAILTO:bob@x.org", "MAILTO:bob@x.org", "bob@x.org"],
    ["x.org/@ann", "https://x.org/@ann", "x.org/@ann"],
  ];
  for (const [typed, href, text] of links) {
    await page.click("#compose-body");
    await page.keyboard.press("Control+End");
    await page.click("#compose-link");
    await page.keyboard.type(typed);
    await page.keyboard.press("Enter");
    const last = await page.$eval("#compose-body", (el) => { const a = [...el.querySelectorAll("a")].at(-1); return [a.getAttribute("href"), a.textContent]; });
    assert.deepEqual(last, [href, text], typed);
    assert.equal(await page.evaluate(() => document.activeElement.id), "compose-body");
  }
  // A selection becomes the link.
  await page.evaluate(() => {
    const text = document.querySelector("#compose-body b").firstChild;
    const range = document.createRange();
    range.setStart(text, 0);
    range.setEnd(text, 3);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await page.click("#compose-link");
  await page.keyboard.type("example.org");
  await page.keyboard.press("Enter");
  assert.equal(await page.$eval('#compose-body a[href="https://example.org"]', (a) => a.textContent), "str");

  await page.click("#compose-link");
  assert.equal(await page.getAttribute("#menu input", "placeholder"), "Web address, then Enter");
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#menu", (m) => m.hidden), true);
  assert.equal(await hidden(page), false, "the composer stays open");
  assert.equal((await calls(page, "mail_save_draft")).length, 0, "nothing saved");
  await page.close();
});

test("the quick reply grows, sends as a reply with the text above the quote, and keeps the text on a failure", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, ME + ":1:41");
  const reply = "#quick-reply-text";
  const ready = () => page.$eval("#quick-reply", (f) => f.classList.contains("ready"));
  assert.equal(await ready(), false);
  await page.click(reply);
  await page.keyboard.type("  ");
  assert.equal(await ready(), false, "blank text is not ready");
  await page.keyboard.press("Control+Enter");
  assert.equal((await calls(page, "mail_send")).length, 0);
  await page.keyboard.type("Yes, gladly.");
  assert.equal(await ready(), true);
  const small = await page.$eval(reply, (t) => t.getBoundingClientRect().height);
  for (let i = 0; i < 20; i++) await page.keyboard.press("Shift+Enter");
  const tall = await page.$eval(reply, (t) => t.getBoundingClientRect().height);
  assert.ok(tall > small && tall <= 180, small + " then " + tall);
  await page.$eval(reply, (t) => { t.value = "Yes, gladly."; t.dispatchEvent(new Event("input")); });

  // A failure's sentence stays whole under the box until the reply is edited or sent.
  const said = () => page.$eval("#quick-reply-error", (p) => (p.hidden ? null : p.textContent));
  const refused = "Thunderbird said: Sending the message failed. The server refused the message after it was sent.";
  for (let i = 0; i < 2; i++) {
    await page.evaluate((t) => window.__standin.failNext("mail_send", t), refused);
    await page.click(reply);
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => !document.getElementById("quick-reply-error").hidden);
    assert.equal(await said(), refused);
    assert.equal(await page.inputValue(reply), "Yes, gladly.");
    assert.equal(await page.$eval("#quick-send", (el) => el.getAttribute("aria-disabled") === "true"), false);
    if (i === 0) {
      await page.keyboard.type("!");
      assert.equal(await said(), null, "edited");
      await page.keyboard.press("Backspace");
    }
  }

  await page.keyboard.press("Control+Enter");
  await waitToast(page, "Reply sent to Doe, John");
  assert.equal(await said(), null, "sent");
  const sent = (await box(page)).sent.at(-1);
  assert.equal(sent.inReplyTo, ME + ":1:41");
  assert.deepEqual(sent.to, [{ name: "Doe, John", address: "j@x.org" }]);
  assert.match(sent.text, /^Yes, gladly\.\n\nOn .+ wrote:\n> Dear Ada,/);
  assert.match(sent.html, /^<p>Yes, gladly\.<\/p><div><br><\/div><div>On /);
  assert.equal(await page.inputValue(reply), "");
  assert.equal(await ready(), false);
  // Marked answered in the list at once: the stand-in's copy was not changed by the send.
  assert.equal(await page.$eval(`#message-list .row[data-id="${ME}:1:41"]`, (r) => r.querySelector('[title="Replied"]') !== null), true);

  // Emoji go in at the caret, two code points and all.
  await page.fill(reply, "ab");
  await page.$eval(reply, (t) => t.setSelectionRange(1, 1));
  await page.click("#quick-emoji");
  assert.equal(await page.$$eval("#menu.emoji button", (els) => els.length), 24);
  await page.click('#menu button:has-text("❤️")');
  assert.equal(await page.inputValue(reply), "a❤️b");
  assert.equal(await page.$eval(reply, (t) => [t.selectionStart, document.activeElement === t].join()), "3,true");

  const sparkle = '#quick-reply [data-icon="sparkle"]';
  assert.equal(await page.getAttribute(sparkle, "aria-disabled"), "true");
  assert.equal(await page.getAttribute(sparkle, "title"), "Writing help is not available yet.");
  await page.click(sparkle);
  await waitToast(page, "Writing help is not available yet.");

  // Attach from the quick reply opens the composer on a reply holding the typed text.
  await page.fill(reply, "See attached");
  const chooser = page.waitForEvent("filechooser");
  await page.click("#quick-attach");
  await chooser;
  assert.equal((await fields(page)).title, "Reply");
  assert.match(await page.$eval("#compose-body", (el) => el.textContent), /^See attached/);
  assert.equal(await page.inputValue(reply), "");
  assert.deepEqual(b.problems, []);
  await page.close();
});

// While the reply goes out its text stays as written and cannot change, and a line under it says
// so; a refusal gives the text back to edit, a success empties it.
test("a quick reply being sent says Sending… under its text, which is kept read-only until the answer", async () => {
  const page = await b.open({ fixture: mailbox() });
  await open(page, ME + ":1:41");
  const look = () => page.evaluate(() => {
    const line = document.getElementById("quick-reply-status");
    const box = document.getElementById("quick-reply-text");
    return { status: line && !line.hidden ? line.textContent : null, text: box.value, readOnly: box.readOnly };
  });
  // [case, the answer's failure (null: sent), what the box holds after the answer]
  const rows = [
    ["refused", "The server refused the reply.", { status: null, text: "Yes, gladly.", readOnly: false }],
    ["sent", null, { status: null, text: "", readOnly: false }],
  ];
  for (const [at, [name, failure, after]] of rows.entries()) {
    await page.fill("#quick-reply-text", "Yes, gladly.");
    await page.evaluate((f) => {
      window.__standin.pause("mail_send");
      if (f) window.__standin.failNext("mail_send", f);
    }, failure);
    await page.click("#quick-reply-text");
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => window.__standin.waiting("mail_send") === 1);
    assert.deepEqual(await look(), { status: "Sending…", text: "Yes, gladly.", readOnly: true }, name);
    await page.keyboard.type("x");
    assert.equal((await look()).text, "Yes, gladly.", name + ": the text cannot change while it is sent");
    await page.evaluate((at) => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", at); }, at);
    await page.waitForFunction(() => window.__standin.answered("mail_send"));
    await page.waitForFunction(() => document.getElementById("quick-reply-status").hidden);
    assert.deepEqual(await look(), after, name);
    if (failure) {
      await page.click("#quick-reply-text");
      await page.keyboard.press("End");
      await page.keyboard.type("!");
      assert.equal((await look()).text, "Yes, gladly.!", "editable again after the refusal");
    }
  }
  const told = await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "plugin:window|announce").map((c) => c.args.text));
  assert.equal(told.includes("Sending…"), false, "a progress text is only shown");
  assert.equal((await box(page)).sent.length, 1);
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("with no account, writing mail says to add one first", async () => {
  const f = structuredClone(FIXTURE);
  f.state.accounts = [];
  f.state.folders = [];
  f.summaries = [];
  const page = await b.open({ fixture: f });
  await page.click("#compose");
  await waitToast(page, "Add an account before writing mail.");
  assert.equal(await hidden(page), true);
  await page.close();
});

// The framework asks the page before its window closes (or the program ends or restarts): it
// answers at once, and after "wait" lets what is under way answer and keeps what is written,
// then gives its word; a failure keeps the window, with the sentence where the work was.
test("the window's Close waits for sends and saves, keeps what is written, and stays open on a failure", async () => {
  const page = await b.open({ fixture: mailbox() });
  const ask = () => page.evaluate(() => window.__webshellCloseRequested());
  const words = () => page.evaluate(() => window.__standin.calls
    .filter((c) => c.cmd === "plugin:window|finish_close" || c.cmd === "plugin:window|cancel_close")
    .map((c) => (c.cmd.endsWith("finish_close") ? "finish" : "cancel: " + c.args.reason)));
  const nextWord = async (count) => {
    await page.waitForFunction((n) => window.__standin.calls
      .filter((c) => c.cmd === "plugin:window|finish_close" || c.cmd === "plugin:window|cancel_close").length === n, count);
    return (await words()).at(-1);
  };
  const write = async (subject) => {
    await page.keyboard.press("c");
    await page.fill("#compose-to", "ann@x.org");
    await page.fill("#compose-subject", subject);
  };
  assert.equal(await ask(), "close", "nothing open");
  await page.keyboard.press("c");
  assert.equal(await ask(), "close", "an empty composer");
  await page.click("#compose-discard");

  // A written composer is saved as its own Close saves it; a second question while it is kept
  // saves nothing more.
  await page.evaluate(() => window.__standin.pause("mail_save_draft"));
  await write("Kept on close");
  assert.equal(await ask(), "wait");
  assert.equal(await ask(), "wait");
  await page.waitForFunction(() => window.__standin.waiting("mail_save_draft") === 1);
  await page.evaluate(() => { window.__standin.unpause("mail_save_draft"); window.__standin.resume("mail_save_draft", 0); });
  assert.equal(await nextWord(1), "finish");
  assert.deepEqual((await box(page)).saved.map((d) => d.subject), ["Kept on close"]);
  assert.equal(await hidden(page), true);

  // A failed save: the composer comes back with the sentence, and the window still closes, as
  // the program keeps what was handed over to it first (and saves it at its next start); a
  // later Close, where the window is still there, tries again.
  await write("Not yet kept");
  await page.evaluate(() => window.__standin.failNext("mail_save_draft", "The server said: NO [OVERQUOTA] Quota exceeded"));
  assert.equal(await ask(), "wait");
  assert.equal(await nextWord(2), "finish");
  assert.equal((await kept(page)).composer.subject, "Not yet kept");
  assert.equal(await hidden(page), false);
  assert.deepEqual(await status(page), ["The server said: NO [OVERQUOTA] Quota exceeded", "compose-status error"]);
  assert.equal(await ask(), "wait");
  assert.equal(await nextWord(3), "finish");
  assert.deepEqual((await box(page)).saved.map((d) => d.subject), ["Kept on close", "Not yet kept"]);
  assert.deepEqual(await kept(page), {}, "the saved draft's kept copy went with its save");

  // A send under way: the composer keeps saying so and the word waits for the answer; a failed
  // send keeps the window with its failure, and the draft is not saved instead.
  for (const [at, failure] of [null, "The server refused the message."].entries()) {
    await write("Sent while closing");
    await page.click("#compose-body");
    await page.keyboard.type("Body");
    await page.evaluate((f) => { window.__standin.pause("mail_send"); if (f) window.__standin.failNext("mail_send", f); }, failure);
    await page.click("#compose-send");
    await page.waitForFunction(() => window.__standin.waiting("mail_send") === 1);
    const before = (await words()).length;
    assert.equal(await ask(), "wait", failure);
    assert.deepEqual(await status(page), ["Sending…", "compose-status"]);
    assert.equal((await words()).length, before, "no word while the send is under way");
    await page.evaluate((at) => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", at); }, at);
    const word = await nextWord(before + 1);
    if (failure === null) {
      assert.equal(word, "finish");
      assert.equal(await hidden(page), true);
    } else {
      assert.match(word, /^cancel: /);
      assert.deepEqual(await status(page), [failure, "compose-status error"]);
      assert.equal((await box(page)).saved.length, 2, "a failed send is not saved as a draft");
      await page.click("#compose-discard");
    }
  }

  // Text in the quick reply is kept as a draft reply to the open message.
  await open(page, ME + ":1:41");
  await page.fill("#quick-reply-text", "Yes, Thursday.");
  const before = (await words()).length;
  assert.equal(await ask(), "wait");
  assert.equal(await nextWord(before + 1), "finish");
  const reply = (await box(page)).saved.at(-1);
  assert.equal(reply.inReplyTo, ME + ":1:41");
  assert.match(reply.text, /^Yes, Thursday\.\n\nOn /);
  assert.equal(await page.inputValue("#quick-reply-text"), "");
  assert.equal(await ask(), "close", "nothing left");
  assert.deepEqual(b.problems, []);
  await page.close();
});

// What the composer and the quick reply hold reaches the program 2 s after their last change, so
// that an end which never asks the page loses nothing; a slot's copy goes once it is discarded,
// saved or sent, and a send under way keeps its own (nothing is handed over meanwhile).
test("the composer's and the quick reply's words are handed to the program 2 s after the last change", async () => {
  const page = await b.open({ fixture: mailbox(), clock: new Date("2026-01-14T10:00:00Z") });
  await page.clock.pauseAt(new Date(await page.evaluate(() => Date.now()) + 1000));
  const keeps = async () => (await calls(page, "mail_keep_draft")).length;
  // The clock is held, so waits poll from here on real time.
  const until = async (fn, arg) => {
    for (let i = 0; i < 100; i++) {
      if (await page.evaluate(fn, arg)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail("never came true: " + fn);
  };
  await page.keyboard.press("c");
  await page.fill("#compose-to", "ann@x.org");
  await page.fill("#compose-subject", "Handed over");
  await page.clock.runFor(1999);
  await page.fill("#compose-subject", "Handed over later");
  await page.clock.runFor(1999);
  assert.deepEqual(await kept(page), {}, "each change waits 2 s anew");
  await page.clock.runFor(1);
  await until(() => window.__standin.box.kept.composer?.subject === "Handed over later");
  assert.equal((await kept(page)).composer.to[0].address, "ann@x.org");

  // Emptied and closed within the 2 s: the ending takes the kept words back first.
  await page.fill("#compose-to", "");
  await page.fill("#compose-subject", "");
  assert.equal(await page.evaluate(() => window.__webshellCloseRequested()), "wait");
  await until(() => window.__standin.calls.some((c) => c.cmd === "plugin:window|finish_close"));
  assert.deepEqual(await kept(page), {});
  assert.equal(await page.evaluate(() => window.__webshellCloseRequested()), "close", "nothing kept, nothing to do");

  await page.keyboard.press("c");
  await page.fill("#compose-to", "ann@x.org");
  await page.fill("#compose-subject", "Handed over");
  await page.clock.runFor(2000);
  await until(() => window.__standin.box.kept.composer?.subject === "Handed over");
  await page.click("#compose-discard");
  await until(() => !("composer" in window.__standin.box.kept));

  await page.keyboard.press("c");
  await page.fill("#compose-to", "ann@x.org");
  await page.fill("#compose-subject", "Sent from here");
  await page.clock.runFor(2000);
  await until(() => window.__standin.box.kept.composer?.subject === "Sent from here");
  await page.evaluate(() => window.__standin.pause("mail_send"));
  await page.click("#compose-send");
  await until(() => window.__standin.waiting("mail_send") === 1);
  const before = await keeps();
  await page.fill("#compose-subject", "Changed while sending");
  await page.clock.runFor(2000);
  assert.equal(await keeps(), before, "nothing handed over while the send is under way");
  await page.evaluate(() => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", 0); });
  await until(() => document.getElementById("composer").hidden);
  assert.deepEqual((await box(page)).sent.map((d) => d.subject), ["Sent from here"]);
  assert.deepEqual(await page.evaluate(() => window.__standin.box.slots), ["composer"]);
  await page.clock.runFor(2000);
  assert.deepEqual(await kept(page), {});

  // The quick reply under the open message; opening another empties it and its copy goes.
  await open(page, ME + ":1:41");
  await page.fill("#quick-reply-text", "Yes, Thursday.");
  await page.clock.runFor(2000);
  await until((id) => window.__standin.box.kept.quick?.inReplyTo === id, ME + ":1:41");
  assert.match((await kept(page)).quick.text, /^Yes, Thursday\.\n\nOn /);
  await open(page, ME + ":1:40");
  await page.clock.runFor(2000);
  await until(() => !("quick" in window.__standin.box.kept));
  assert.deepEqual(b.problems, []);
  await page.close();
});

// The composer taken by another draft while its own is being sent is handed to the program as
// any composer: at once as it is taken, then 2 s after each change. A failed send of the draft
// it held is kept once: where the program says it kept it in Drafts, the page saves nothing;
// where it does not (it had no word of the new draft in time), the page saves it.
test("a composer taken while its draft is sent is handed over as any, and the failed send is kept once", async () => {
  const engineKept = "smtp.example.com would not send it: 554 no The message is in Drafts.";
  const refused = "smtp.example.com would not send it: 554 no";
  for (const [answer, pageSaves] of [[engineKept, false], [refused, true]]) {
    const page = await b.open({ fixture: mailbox(), clock: new Date("2026-01-14T10:00:00Z") });
    await page.clock.pauseAt(new Date(await page.evaluate(() => Date.now()) + 1000));
    const until = async (fn, arg) => {
      for (let i = 0; i < 100; i++) {
        if (await page.evaluate(fn, arg)) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.fail(answer + ": never came true: " + fn);
    };
    await page.click("#compose");
    await page.fill("#compose-to", "ann@x.org");
    await page.fill("#compose-subject", "Sent first");
    await page.evaluate(() => window.__standin.pause("mail_send"));
    await page.click("#compose-send");
    await until(() => window.__standin.waiting("mail_send") === 1);
    const before = (await calls(page, "mail_keep_draft")).length;
    await page.click("#compose");
    await until(() => document.getElementById("compose-subject").value === "");
    await until((n) => window.__standin.calls.filter((c) => c.cmd === "mail_keep_draft").length > n, before);
    assert.equal((await calls(page, "mail_keep_draft")).at(-1).draft, null, answer + ": the empty composer at once");
    await page.fill("#compose-to", "bob@x.org");
    await page.fill("#compose-subject", "Written meanwhile");
    await page.clock.runFor(2000);
    await until(() => window.__standin.box.kept.composer?.subject === "Written meanwhile");

    await page.evaluate((t) => window.__standin.failNext("mail_send", t), answer);
    await page.evaluate(() => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", 0); });
    await until(() => window.__standin.answered("mail_send"));
    const toastText = pageSaves ? refused + " The message is in Drafts." : engineKept;
    await waitToast(page, toastText);
    assert.deepEqual((await box(page)).saved.map((d) => d.subject), pageSaves ? ["Sent first"] : [], answer);
    assert.equal(await page.evaluate(() => document.getElementById("compose-subject").value), "Written meanwhile");
    assert.deepEqual(b.problems, [], answer);
    await page.close();
  }
});

// Every way another draft takes the composer, over every state the composer can be in: what
// is written is saved once before the new draft shows, a failed save keeps it with the
// engine's sentence, a second opener joins the save under way, and a send's answer closes
// only the composer it sent.
const WRITTEN = "Draft keep test";
const WRITTEN_BODY = "Second text I wrote";
const READ = ME + ":1:40";
const NEW = { title: "New message", subject: "" };
const REPLY = { title: "Reply", subject: "RE: Weekly letter" };
const readIt = (page) => open(page, READ);
const listKey = (key) => async (page) => {
  await page.focus("#message-list");
  await page.keyboard.press(key);
};
const OPENERS = [
  ["the Reply button", readIt, (page) => page.click('.reply-actions [data-action="reply"]'), REPLY],
  ["the Reply all button", readIt, (page) => page.click('.reply-actions [data-action="replyAll"]'), REPLY],
  ["the Forward button", readIt, (page) => page.click('.reply-actions [data-action="forward"]'), { title: "Forward", subject: "Fwd: RE: Weekly letter" }],
  ["the New message button", null, (page) => page.click("#compose"), NEW],
  ["key c", null, listKey("c"), NEW],
  ["key n", null, listKey("n"), NEW],
  ["key r", readIt, listKey("r"), REPLY],
  ["key a", readIt, listKey("a"), REPLY],
  ["key f", readIt, listKey("f"), { title: "Forward", subject: "Fwd: RE: Weekly letter" }],
  ["a draft opened from Drafts", async (page) => {
    await page.click('#smart-list .nav-row:has-text("Drafts")');
    await page.waitForSelector(`#message-list .row[data-id="${DRAFT}"]`);
  }, (page) => page.dblclick(`#message-list .row[data-id="${DRAFT}"]`), { title: "New message", subject: "Plans" }],
  // Its toast goes with the press, so the second opener is the New message button.
  ["the Undo of Draft discarded", async (page) => {
    await page.click("#compose");
    await page.fill("#compose-subject", "Gone text");
    await page.click("#compose-discard");
    await waitToast(page, "Draft discarded");
  }, (page) => page.click("#toast button:has-text('Undo')"), { title: "New message", subject: "Gone text" }, { once: true }],
];
const shown = (page) => page.evaluate(() => ({
  hidden: document.getElementById("composer").hidden,
  title: document.getElementById("composer-title").textContent,
  subject: document.getElementById("compose-subject").value,
  body: document.getElementById("compose-body").textContent,
  status: document.getElementById("compose-status").textContent,
  locked: ["compose-to", "compose-cc", "compose-bcc", "compose-subject"].map((id) => document.getElementById(id).readOnly)
    .concat(document.getElementById("compose-from").disabled, document.getElementById("compose-body").isContentEditable === false),
}));
const opened = (page, want) => until(page, "the composer shows " + JSON.stringify(want), (w) =>
  !document.getElementById("composer").hidden && document.getElementById("composer-title").textContent === w.title &&
  document.getElementById("compose-subject").value === w.subject, want);
const UNLOCKED = [false, false, false, false, false, false];

async function takeOver([name, prepare, press, want, { once = false } = {}], composerState) {
  const what = name + " over " + composerState;
  // Wide enough that the open composer leaves the reader's reply buttons uncovered.
  const page = await b.open({ fixture: mailbox(), width: 1920 });
  if (prepare) await prepare(page);
  await page.click("#compose");
  if (composerState !== "empty") {
    await page.fill("#compose-to", "ann@x.org");
    await page.fill("#compose-subject", WRITTEN);
    await page.click("#compose-body");
    await page.keyboard.type(WRITTEN_BODY);
  }
  const saves = () => calls(page, "mail_save_draft");
  if (composerState === "written" || composerState === "empty") {
    await press(page);
    await opened(page, want);
    const got = await shown(page);
    assert.ok(!got.body.includes(WRITTEN_BODY), what);
    assert.deepEqual(got.locked, UNLOCKED, what);
    if (composerState === "empty") {
      assert.deepEqual(await saves(), [], what + ": nothing written, nothing saved");
    } else {
      assert.deepEqual((await box(page)).saved.map((d) => [d.subject, d.text.includes(WRITTEN_BODY)]), [[WRITTEN, true]], what);
      // As the composer's own, so the words the program keeps for it go with that save.
      assert.deepEqual((await saves()).map((a) => a.slot), ["composer"], what + ": saved as the composer's");
      await waitToast(page, "Saved to Drafts");
    }
  } else if (composerState === "save fails") {
    const sentence = "The server said: NO [OVERQUOTA] Quota exceeded";
    await page.evaluate((t) => window.__standin.failNext("mail_save_draft", t), sentence);
    await press(page);
    await until(page, what + ": the sentence", (t) => document.getElementById("compose-status").textContent === t, sentence);
    await until(page, what + ": the save's answer handled", () => window.__standin.answered("mail_save_draft"));
    const got = await shown(page);
    assert.deepEqual([got.hidden, got.subject, got.body, got.locked], [false, WRITTEN, WRITTEN_BODY, UNLOCKED], what);
    assert.deepEqual(await status(page), [sentence, "compose-status error"], what);
    assert.equal((await saves()).length, 1, what);
  } else if (composerState === "save slow") {
    await page.evaluate(() => window.__standin.pause("mail_save_draft"));
    await press(page);
    await until(page, what + ": the save is asked", () => window.__standin.waiting("mail_save_draft") === 1);
    const during = await shown(page);
    assert.deepEqual([during.hidden, during.subject, during.body, during.status, during.locked],
      [false, WRITTEN, WRITTEN_BODY, "Saving…", [true, true, true, true, true, true]], what + ": while the save runs");
    await (once ? page.click("#compose") : press(page));
    assert.equal((await saves()).length, 1, what + ": the second opener waits for the same save");
    assert.equal((await shown(page)).subject, WRITTEN, what + ": nothing opens before the save answers");
    await page.evaluate(() => { window.__standin.unpause("mail_save_draft"); window.__standin.resume("mail_save_draft", 0); });
    await opened(page, once ? NEW : want);
    assert.deepEqual((await shown(page)).locked, UNLOCKED, what);
    assert.deepEqual((await box(page)).saved.map((d) => d.subject), [WRITTEN], what);
  } else {
    await page.evaluate(() => window.__standin.pause("mail_send"));
    await page.click("#compose-send");
    await until(page, what + ": the send is asked", () => window.__standin.waiting("mail_send") === 1);
    await press(page);
    await opened(page, want);
    await page.click("#compose-body");
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("Meanwhile");
    await page.evaluate(() => { window.__standin.unpause("mail_send"); window.__standin.resume("mail_send", 0); });
    await waitToast(page, "Sent");
    const got = await shown(page);
    assert.deepEqual([got.hidden, got.title, got.subject, got.body.startsWith("Meanwhile")], [false, want.title, want.subject, true], what);
    assert.deepEqual((await box(page)).sent.map((d) => d.subject), [WRITTEN], what);
    assert.deepEqual(await saves(), [], what + ": a draft being sent is not saved as well");
  }
  assert.deepEqual(b.problems, [], what);
  await page.close();
}

for (const opener of OPENERS) {
  test(`${opener[0]} takes the composer only once what it holds is saved`, async () => {
    for (const composerState of ["written", "empty", "save fails", "save slow", "sending"]) await takeOver(opener, composerState);
  });
}

test("a reopened draft left unchanged is replaced without a save", async () => {
  const page = await b.open({ fixture: mailbox() });
  await openSavedDraft(page);
  await page.dblclick(`#message-list .row[data-id="${DRAFT}"]`);
  await page.focus("#message-list");
  await page.keyboard.press("c");
  await opened(page, NEW);
  assert.deepEqual(await calls(page, "mail_save_draft"), []);
  await page.close();
});
