// The reader: a chosen message drawn with its header, details, body frame, pictures and files;
// links and keys pressed in the frame; web pictures let in; loading and its failures.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { readerFixture, NEWS, PNG } from "../support/reader-fixture.mjs";
import { until, eventually, steadyHeight } from "../support/wait.mjs";
import { corpusMailbox } from "../support/hostile.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const REFUSED = "Executing inline event handler violates";
const problems = () => b.problems.filter((p) => !p.startsWith(REFUSED));
const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);

// Chooses the row with this subject and waits until its frame has its document.
async function open(page, subject) {
  await page.click(`#message-list .row:has-text(${JSON.stringify(subject)})`);
  await drawn(page, subject);
}

async function drawn(page, subject) {
  await page.waitForFunction((subject) => {
    const frame = document.querySelector("#message-body iframe");
    return document.getElementById("message-subject").textContent === subject && !document.getElementById("message").hidden &&
      frame && frame.contentDocument && frame.contentDocument.readyState === "complete" && frame.contentDocument.body &&
      frame.contentDocument.body.childNodes.length > 0;
  }, subject);
}

// The body becomes a function here: the page's policy refuses eval (WebKitGTK holds to it
// for the driver's scripts too).
const inFrame = (page, fn, arg) => page.evaluate(new Function("arg",
  'const doc = document.querySelector("#message-body iframe").contentDocument;\n' + fn), arg);

test("a plain message: header, account chip, recipients, details kept open for the next one", async () => {
  const page = await b.open();
  await open(page, "Tea on Thursday?");
  const header = await page.evaluate(() => ({
    subject: document.getElementById("message-subject").textContent,
    avatar: [document.getElementById("message-avatar").className, document.getElementById("message-avatar").textContent],
    name: document.getElementById("message-from-name").textContent,
    address: document.getElementById("message-from-address").textContent,
    chip: [document.getElementById("message-account").textContent, document.getElementById("message-account").hidden],
    to: document.getElementById("message-to").textContent,
    time: [document.getElementById("message-time").textContent !== "", document.getElementById("message-time").title !== ""],
    star: [document.getElementById("message-star").getAttribute("aria-pressed"), document.getElementById("message-star").getAttribute("aria-label")],
    details: document.getElementById("message-details").hidden,
    files: [...document.querySelectorAll("#files .file-chip")].map((b) => [b.title, b.textContent]),
    gallery: document.getElementById("gallery").hidden,
    plain: document.querySelector("#message-body iframe").contentDocument.body.className,
    placeholder: document.getElementById("quick-reply-text").placeholder,
    quick: document.getElementById("quick-reply").hidden,
    buttons: [...document.querySelectorAll(".toolbar [data-action]")].every((b) => !b.disabled),
  }));
  assert.deepEqual(header, {
    subject: "Tea on Thursday?",
    avatar: ["avatar avatar-lg", "MS"],
    name: "Mary Somerville",
    address: "<mary@royal.example>",
    chip: ["Personal", false],
    to: "to me",
    time: [true, true],
    star: ["true", "Unstar"],
    details: true,
    files: [["Save bernoulli.pdf", "bernoulli.pdf54 B"]],
    gallery: true,
    plain: "orlix-plain",
    placeholder: "Write a reply to Mary Somerville…",
    quick: false,
    buttons: true,
  });
  await page.click("#recipients-toggle");
  const details = () => page.evaluate(() => ({
    open: !document.getElementById("message-details").hidden,
    toggles: ["details-toggle", "recipients-toggle"].map((id) => document.getElementById(id).getAttribute("aria-expanded")),
    entries: [...document.querySelectorAll("#message-details dt")].map((dt) => dt.textContent + ": " + dt.nextElementSibling.textContent),
  }));
  const one = await details();
  assert.deepEqual([one.open, one.toggles], [true, ["true", "true"]]);
  assert.deepEqual(one.entries.map((e) => e.split(":")[0]), ["From", "To", "Date", "Account"]);
  assert.equal(one.entries[0], "From: Mary Somerville <mary@royal.example>");
  assert.equal(one.entries[3], "Account: Personal, ada@example.org · INBOX");
  await open(page, "The difference engine, part two");
  assert.equal((await details()).open, true, "the details stay open for the next message");
  await page.click("#details-toggle");
  assert.deepEqual((await details()).toggles, ["false", "false"]);
  await open(page, "Tea on Thursday?");
  assert.equal((await details()).open, false);
  assert.deepEqual(problems(), []);
  await page.close();
});

test("a message shows whole: when the reader shows its subject, its only frame already holds its text", async () => {
  const page = await b.open();
  await page.waitForFunction(() => document.getElementById("message-subject").textContent !== "" && !document.getElementById("message").hidden);
  // What the reader shows each time its subject changes, read when the page's script is done.
  await page.evaluate(() => {
    window.__shown = [];
    const subject = document.getElementById("message-subject");
    new MutationObserver(() => {
      const frames = [...document.querySelectorAll("#message-body iframe")];
      const frame = frames[frames.length - 1];
      const doc = frame && frame.contentDocument;
      window.__shown.push({ subject: subject.textContent, frames: frames.length,
        visible: Boolean(frame) && getComputedStyle(frame).visibility === "visible",
        text: doc && doc.body ? doc.body.textContent : "" });
    }).observe(subject, { childList: true, characterData: true, subtree: true });
  });
  const cases = [
    ["a plain message", "Tea on Thursday?", "Would Thursday at four suit you?"],
    ["a message with HTML", "Weekly letter: gears and governors", "centrifugal governor"],
    ["a plain one after it", "The difference engine, part two", "I have redrawn the carriage mechanism"],
  ];
  for (const [what, subject, text] of cases) {
    await open(page, subject);
    const shown = (await page.evaluate(() => window.__shown)).filter((s) => s.subject === subject);
    assert.ok(shown.length > 0, what + ": the subject was shown");
    for (const s of shown) {
      assert.deepEqual([s.frames, s.visible, s.text.includes(text)], [1, true, true],
        what + ": when its subject showed, its body frame held " + JSON.stringify(s.text.slice(0, 60)));
    }
  }
  assert.deepEqual(problems(), []);
});

test("recipients lines, and fallbacks for a record with missing members", async () => {
  const f = structuredClone(FIXTURE);
  const base = f.messages["am4x2k9p1c0:1:41"];
  const me = { name: "Ada", address: "ADA@example.org" };
  const ann = { name: "Ann", address: "ann@x.org" };
  const bob = { name: "", address: "bob@x.org" };
  const cat = { name: "Cat", address: "cat@x.org" };
  // [subject, record changes, recipients line]
  const table = [
    ["only me", { to: [me] }, "to me"],
    ["me and two", { to: [me, ann], cc: [bob] }, "to me and 2 others"],
    ["me and one", { to: [ann], cc: [me] }, "to me and 1 other"],
    ["three others", { to: [ann, bob, cat] }, "to Ann and 2 more"],
    ["one other", { to: [bob] }, "to bob@x.org"],
    ["nobody", { to: [], cc: [] }, "to ada@example.org"],
    ["sent", { role: "sent", to: [ann, bob] }, "to Ann, bob@x.org"],
    ["a draft", { draft: true, to: [], cc: [] }, "to nobody yet"],
    ["unknown account", { account: "a-gone", to: [], cc: undefined, from: {}, text: undefined, html: "", files: undefined, date: undefined, subject: "" }, ""],
  ];
  table.forEach(([subject, changes], i) => {
    const id = "am4x2k9p1c0:1:" + (200 + i);
    const record = { ...structuredClone(base), id, subject: "Case " + subject, ...changes, date: base.date + 1000 * (i + 1) };
    f.messages[id] = record;
    f.summaries.push({ id, account: "am4x2k9p1c0", role: "inbox", folder: "INBOX", subject: "Case " + subject, date: base.date + 1000 * (i + 1), seen: true });
  });
  const page = await b.open({ fixture: f });
  for (const [i, [subject, , line]] of table.entries()) {
    await page.click(`#message-list .row[data-id="am4x2k9p1c0:1:${200 + i}"]`);
    await page.waitForFunction((id) => document.getElementById("message").hidden === false && !document.getElementById("message").classList.contains("loading"), null);
    await page.waitForFunction((want) => document.getElementById("message-to").textContent === want, line);
    assert.equal(await page.textContent("#message-to"), line, subject);
  }
  // The last record has no sender, subject, text, files, date nor known account.
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById("message-subject").textContent, document.getElementById("message-from-name").textContent,
    document.getElementById("message-from-address").textContent, document.getElementById("message-account").hidden,
    document.getElementById("files").hidden, document.getElementById("quick-reply-text").placeholder,
    document.getElementById("continue-draft").hidden,
  ]), ["(no subject)", "Unknown sender", "", true, true, "Write a reply to the sender…", true]);
  await page.click(`#message-list .row[data-id="am4x2k9p1c0:1:207"]`);
  await page.waitForFunction(() => document.getElementById("message-to").textContent === "to nobody yet");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("continue-draft").hidden, document.getElementById("quick-reply").hidden,
    [...document.querySelectorAll(".reply-actions [data-action]")].map((b) => b.hidden)]), [false, true, [true, true, true, true]]);
  assert.deepEqual(problems(), []);
  await page.close();
});

test("HTML sits on a light card in the dark theme; plain text takes the dark colours", async () => {
  const page = await b.open({ colorScheme: "dark" });
  await open(page, "Weekly letter: gears and governors");
  const look = () => page.evaluate(() => {
    const frame = document.querySelector("#message-body iframe");
    return {
      paper: document.getElementById("message-body").classList.contains("paper"),
      ink: getComputedStyle(frame.contentDocument.body).color,
      scheme: getComputedStyle(frame.contentDocument.documentElement).colorScheme,
      sandbox: frame.hasAttribute("sandbox"),
      title: frame.title,
    };
  });
  assert.deepEqual(await look(), { paper: true, ink: "rgb(27, 35, 82)", scheme: "light", sandbox: false, title: "Message body" });
  await open(page, "Tea on Thursday?");
  const plain = await look();
  assert.equal(plain.paper, false);
  assert.equal(plain.scheme, "dark");
  assert.notEqual(plain.ink, "rgb(27, 35, 82)");
  await page.close();
});

test("pictures: inline, held back at their size, Show once for this window, Always show for the sender", { chromiumOnly: "in WebKitGTK the message frame's body is narrower (by 3 px and 13 px here, cause not found yet), so the 520x120 placeholder is scaled to fit it: 517x119, 507x117" }, async () => {
  b.remote.length = 0;
  const page = await b.open({ fixture: readerFixture() });
  await drawn(page, "Pictures and links");
  await until(page, "the frame's pictures have loaded", () => [...document.querySelector("#message-body iframe").contentDocument.images].every((i) => i.complete));
  const pictures = () => inFrame(page, `return [...doc.images].map((i) => [i.id, i.getAttribute("src").slice(0, 30), i.naturalWidth + "x" + i.naturalHeight, i.getAttribute("data-remote-src")]);`);
  const got = await pictures();
  assert.deepEqual(got.map((g) => g[0]), ["logo", "banner", "broken"]);
  assert.equal(got[0][1], PNG.slice(0, 30));
  assert.deepEqual(got[1].slice(1), ["data:image/svg+xml;charset=utf", "520x120", "https://pics.example/banner.png"]);
  assert.deepEqual(got[2].slice(1), ["data:image/svg+xml;charset=utf", "30x30", null]);
  assert.equal(await page.evaluate(() => document.getElementById("remote-bar").hidden), false);
  assert.deepEqual(b.remote, [], "nothing from the web, nor the inline part or file without a picture of their own");
  // Files: the gallery picture, the rest listed; inline parts never.
  assert.deepEqual(await page.evaluate(() => ({
    gallery: [...document.querySelectorAll("#gallery button")].map((b) => [b.title, b.querySelector("img").alt, b.querySelector("img").src.slice(0, 22)]),
    files: [...document.querySelectorAll("#files .file-chip")].map((b) => b.title + "|" + b.querySelector("small").textContent),
  })), {
    gallery: [["photo.png, 2 KB", "photo.png", "data:image/png;base64,"]],
    files: ["Save fake.png|0 B", "Save nourl.png|10 B", "Save attachment|"],
  });

  await page.click("#remote-once");
  await drawn(page, "Pictures and links");
  await page.waitForFunction(() => document.getElementById("remote-bar").hidden);
  await page.waitForFunction(() => document.querySelector("#message-body iframe").contentDocument.images[1]?.complete);
  await eventually("the shown picture is fetched", () => assert.deepEqual(b.remote, ["https://pics.example/banner.png"]));
  // Once lasts for the window: back on the message it still shows; a new window holds it back.
  await open(page, "Tea on Thursday?");
  await open(page, "Pictures and links");
  assert.equal(await page.evaluate(() => document.getElementById("remote-bar").hidden), true);
  await page.close();

  const again = await b.open({ fixture: readerFixture() });
  await drawn(again, "Pictures and links");
  assert.equal(await again.evaluate(() => document.getElementById("remote-bar").hidden), false);
  await again.evaluate(() => window.__standin.failNext("mail_set_setting", "The settings could not be saved."));
  await again.click("#remote-always");
  await again.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(again), "The settings could not be saved.");
  assert.deepEqual(await calls(again, "mail_set_setting"), [{ key: "remoteSenders", value: ["news@letters.example", "pat@news.example"] }]);
  await drawn(again, "Pictures and links");
  assert.equal(await again.evaluate(() => document.getElementById("remote-bar").hidden), true, "shown in this window anyway");
  await again.evaluate(() => document.getElementById("remote-always").click());
  await until(again, "the second Always show is saved", () => window.__standin.calls.filter((c) => c.cmd === "mail_set_setting").length === 2);
  assert.deepEqual((await calls(again, "mail_set_setting")).at(-1).value, ["news@letters.example", "pat@news.example"], "not added twice");
  assert.deepEqual(problems(), []);
  await again.close();
  b.remote.length = 0;
});

test("links pressed in the frame are never followed: web links go out, others are refused", async () => {
  b.remote.length = 0;
  const page = await b.open({ fixture: readerFixture() });
  await drawn(page, "Pictures and links");
  const press = async (id, how = "click") => {
    await inFrame(page, `const el = doc.getElementById(arg[0]);
      const target = el.namespaceURI === "http://www.w3.org/2000/svg" ? el.querySelector("text") : el;
      const r = target.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];`, [id]).then(async ([x, y]) => {
      const box = await page.$eval("#message-body iframe", (f) => { const r = f.getBoundingClientRect(); return [r.left, r.top]; });
      await page.mouse.click(box[0] + x, box[1] + y, { button: how === "middle" ? "middle" : "left" });
    });
  };
  const opened = (n) => until(page, `link ${n} is sent out`, (n) => window.__standin.calls.filter((c) => c.cmd === "mail_open_link").length === n, n);
  let n = 0;
  for (const [id, how] of [["web", "click"], ["web", "middle"], ["svg", "click"], ["xlink", "middle"]]) {
    await press(id, how);
    await opened(++n);
  }
  assert.deepEqual(await calls(page, "mail_open_link"),
    [{ url: "https://shop.example/deal" }, { url: "https://shop.example/deal" }, { url: "https://svg.example/" }, { url: "https://xlink.example/" }]);
  await press("ftp");
  await until(page, "the ftp link's refusal shows", () => !document.getElementById("toast").hidden);
  assert.equal(await toastText(page), "That link cannot be opened from here.");
  await page.evaluate(() => document.getElementById("toast").hidden = true);
  // The clean-up took the javascript: and file: addresses away; pressing them opens nothing.
  // A web link pressed after them marks the end: what they did has come before its call.
  for (const id of ["js", "tab", "file"]) await press(id, id === "tab" ? "middle" : "click");
  await press("web");
  await opened(++n);
  assert.equal(await toastText(page), null);
  assert.deepEqual((await calls(page, "mail_open_link")).slice(4), [{ url: "https://shop.example/deal" }], "only the web link after them");
  // A mail link writes a message here instead of going out.
  await press("mail");
  await until(page, "the mail link opens the composer", () => !document.getElementById("composer").hidden);
  assert.equal((await calls(page, "mail_open_link")).length, n);
  assert.equal(await page.evaluate(() => document.querySelector("#message-body iframe").contentDocument.URL), "about:srcdoc");
  assert.equal(page.frames().length, 2);
  assert.ok(page.frames().every((fr) => fr.url() === page.url() || fr.url() === "about:srcdoc"));
  assert.deepEqual(problems(), [], "the malformed mailto escape raised nothing");
  assert.deepEqual(b.remote, []);
  await page.close();
});

// WebKit follows an href on a MathML element itself: the clean-up keeps only web and mail
// addresses there, and a press on one is a link press like any other.
test("an href on a MathML element is a link: web and mail ones are kept and pressed as links, others dropped", async () => {
  const html = '<p><math><mrow><mi id="web" href="https://math.example/x">web</mi><mo>+</mo>' +
    '<mtext id="own" href="app://localhost/index.html">own</mtext><mo>+</mo><mi id="rel" href="index.html">rel</mi>' +
    '<mo>+</mo><mi id="mail" href="mailto:m@x.org?subject=Sum">mail</mi><mo>+</mo>' +
    '<mn id="inner" href="https://inner.example/"><mi id="deep">deep</mi></mn></mrow></math></p>';
  const page = await b.open({ fixture: corpusMailbox(FIXTURE, [{ name: "MathML links", html }]) });
  await open(page, "MathML links");
  assert.deepEqual(await inFrame(page, `return ["web", "own", "rel", "mail", "inner"].map((id) => doc.getElementById(id).getAttribute("href"));`),
    ["https://math.example/x", null, null, "mailto:m@x.org?subject=Sum", "https://inner.example/"]);
  const press = async (id) => {
    const [x, y] = await inFrame(page, `const r = doc.getElementById(arg).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`, id);
    const box = await page.$eval("#message-body iframe", (f) => { const r = f.getBoundingClientRect(); return [r.left, r.top]; });
    await page.mouse.click(box[0] + x, box[1] + y);
  };
  await press("web");
  await until(page, "the MathML web link goes out", () => window.__standin.calls.some((c) => c.cmd === "mail_open_link"));
  await press("deep");
  await until(page, "a press inside a MathML link goes out", () => window.__standin.calls.filter((c) => c.cmd === "mail_open_link").length === 2);
  await press("own");
  await press("rel");
  await press("mail");
  await until(page, "the MathML mail link opens the composer", () => !document.getElementById("composer").hidden);
  assert.equal(await page.inputValue("#compose-subject"), "Sum");
  assert.deepEqual(await calls(page, "mail_open_link"), [{ url: "https://math.example/x" }, { url: "https://inner.example/" }]);
  assert.equal(await page.evaluate(() => document.querySelector("#message-body iframe").contentDocument.URL), "about:srcdoc");
  assert.deepEqual(problems(), []);
  await page.close();
});

// A mailto link's fields as RFC 6068 reads them: "&" between fields, each cut at its first
// "=", percent-decoded as UTF-8; a "+" stays a plus and a malformed escape stays as written.
const MAILTO_ROWS = [
  ["plus", "mailto:a@x.org?subject=1+1=2&body=a+b", "1+1=2", "a+b"],
  ["escapes", "mailto:a@x.org?subject=%2B1%20more&body=caf%C3%A9", "+1 more", "café"],
  ["malformed", "mailto:a@x.org?subject=cost%E2%82&body=100%&zz", "cost%E2%82", "100%"],
  ["empty", "mailto:a@x.org?body=&subject", "", ""],
];

test("mailto links: subject and body read as RFC 6068 reads them, a plus kept", async () => {
  const html = MAILTO_ROWS.map(([id, href]) => `<p><a id="${id}" href="${href.replace(/&/g, "&amp;")}">${id}</a></p>`).join("");
  const page = await b.open({ fixture: corpusMailbox(FIXTURE, [{ name: "Mail links", html }]) });
  await open(page, "Mail links");
  for (const [id, , subject, body] of MAILTO_ROWS) {
    const [x, y] = await inFrame(page, `const r = doc.getElementById(arg).getBoundingClientRect(); return [r.left + 5, r.top + r.height / 2];`, id);
    const box = await page.$eval("#message-body iframe", (f) => { const r = f.getBoundingClientRect(); return [r.left, r.top]; });
    await page.mouse.click(box[0] + x, box[1] + y);
    await until(page, `the ${id} link opens the composer`, () => !document.getElementById("composer").hidden);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("compose-to").value, document.getElementById("compose-subject").value,
      document.getElementById("compose-body").innerText.trim()]), ["a@x.org", subject, body], id);
    await page.click("#composer-close");
    await until(page, "the composer closes", () => document.getElementById("composer").hidden);
  }
  assert.deepEqual(problems(), []);
  await page.close();
});

test("saving files: a cancelled dialog shows nothing, a save shows its path, a failure its sentence", async () => {
  const page = await b.open({ fixture: readerFixture() });
  await drawn(page, "Pictures and links");
  await page.evaluate(() => { window.__standin.box.savePath = null; });
  await page.click("#gallery button");
  // The stand-in answers in microtasks, which all run before the next look at the page.
  await until(page, "the save is asked for", () => window.__standin.calls.some((c) => c.cmd === "mail_save_attachment"));
  assert.equal(await toastText(page), null);
  await page.evaluate(() => { window.__standin.box.savePath = "/home/ada/Downloads/"; });
  await page.click('#files .file-chip[title="Save attachment"]');
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(page), "Saved to /home/ada/Downloads/attachment");
  await page.evaluate(() => window.__standin.failNext("mail_save_attachment", "The file could not be written."));
  await page.click('#files .file-chip[title="Save fake.png"]');
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "The file could not be written.");
  assert.deepEqual(await calls(page, "mail_save_attachment"), [
    { messageId: NEWS, fileId: "f3" }, { messageId: NEWS, fileId: "f6" }, { messageId: NEWS, fileId: "f4" }]);
  await page.close();
});

test("file names show without direction overrides and isolates, in the reader and in a forward's chips", async () => {
  const f = readerFixture();
  f.messages[NEWS].files = [
    { id: "x1", name: "invoice_2026_\u202Egpj.exe", type: "application/octet-stream", size: 100, inline: false, cid: null, url: null },
    { id: "x2", name: "\u2067photo\u2069\u202A.png", type: "image/png", size: 70, inline: false, cid: null, url: PNG },
    { id: "x3", name: "\u202D\u202C", type: "text/plain", size: 1, inline: false, cid: null, url: null },
  ];
  const page = await b.open({ fixture: f });
  await drawn(page, "Pictures and links");
  assert.deepEqual(await page.evaluate(() => ({
    gallery: [...document.querySelectorAll("#gallery button")].map((b) => [b.title, b.querySelector("img").alt]),
    files: [...document.querySelectorAll("#files .file-chip")].map((b) => [b.title, b.querySelector("strong").textContent]),
  })), {
    gallery: [["photo.png, 70 B", "photo.png"]],
    files: [["Save invoice_2026_gpj.exe", "invoice_2026_gpj.exe"], ["Save attachment", "attachment"]],
  });
  await page.evaluate(() => { window.__standin.box.savePath = "/home/ada/Downloads/"; });
  await page.click("#files .file-chip >> nth=0");
  await until(page, "the save is asked for", () => window.__standin.calls.some((c) => c.cmd === "mail_save_attachment"));
  assert.deepEqual(await calls(page, "mail_save_attachment"), [{ messageId: NEWS, fileId: "x1" }]);
  await page.click('.reply-actions [data-action="forward"]');
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#compose-files .file-chip")].map((c) =>
    [c.querySelector("strong").textContent, c.querySelector("button").getAttribute("aria-label")])), [
    ["invoice_2026_gpj.exe", "Remove invoice_2026_gpj.exe"], ["photo.png", "Remove photo.png"], ["", "Remove "]]);
  await page.close();
});

test("keys pressed in the frame reach the window's keys", async () => {
  const page = await b.open({ fixture: readerFixture() });
  await drawn(page, "Pictures and links");
  const box = await page.$eval("#message-body iframe", (f) => { const r = f.getBoundingClientRect(); return [r.left + 5, r.top + 5]; });
  await page.mouse.click(box[0], box[1]);
  await page.keyboard.press("j");
  await page.waitForFunction(() => document.querySelector('#message-list [aria-selected="true"]').dataset.id === "am4x2k9p1c0:1:41");
  await page.close();
});

test("the frame settles at a finite height for content sized by the frame, and still grows for a late picture", { chromiumOnly: "holds an https picture back; WebKitGTK's WebDriver proxies http only, so an https request cannot be held" }, async () => {
  const f = structuredClone(FIXTURE);
  const base = f.messages["am4x2k9p1c0:1:41"];
  const shapes = [
    ["Sized in vh", '<div style="height:100vh">tall</div>'],
    ["Padded full height", "<style>html,body{height:100%}body{min-height:100%;padding:20px 0}</style><p>padded</p>"],
    ["A late picture", '<p>before</p><img id="late" src="https://late.example/tall.svg" alt="tall"><p>after</p>'],
  ];
  shapes.forEach(([subject, html], i) => {
    const id = "am4x2k9p1c0:1:" + (400 + i);
    f.messages[id] = { ...structuredClone(base), id, subject, html, files: [] };
    f.summaries.push({ id, account: "am4x2k9p1c0", role: "inbox", folder: "INBOX", subject, seen: true, date: base.date + 1000 * (i + 1) });
  });
  f.state.settings.remoteAlways = true;
  const page = await b.open({ fixture: f });
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("https://late.example/**", async (route) => {
    await held;
    await route.fulfill({ status: 200, contentType: "image/svg+xml", body: '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="900"></svg>' });
  });
  for (const [subject] of shapes.slice(0, 2)) {
    await open(page, subject);
    const first = await steadyHeight(page, "#message-body iframe");
    assert.ok(first < 3000, subject + ": " + first);
  }
  // The held picture keeps the frame's document from completing, so wait for its body only.
  await page.click('#message-list .row:has-text("A late picture")');
  await page.waitForFunction(() => document.getElementById("message-subject").textContent === "A late picture" &&
    document.querySelector("#message-body iframe")?.contentDocument?.getElementById("late"));
  await page.waitForFunction(() => document.querySelector("#message-body iframe").getBoundingClientRect().height > 60);
  const small = await steadyHeight(page, "#message-body iframe");
  assert.ok(small < 900, String(small));
  // The message's nodes come into the frame's shell after it has loaded, so the held picture
  // no longer keeps the document from completing: it is the picture that has not loaded.
  assert.equal(await page.evaluate(() => document.querySelector("#message-body iframe").contentDocument.getElementById("late").complete), false, "the frame fits its text while the picture loads");
  release();
  await page.waitForFunction(() => document.querySelector("#message-body iframe").getBoundingClientRect().height >= 900);
  await page.close();
});

// Last: the fake clock stays installed on the browser's context for the pages after it.
test("the open message's marks follow the list, and a renumbered copy with its Message-ID becomes the choice quietly", async () => {
  const page = await b.open();
  const id = "am4x2k9p1c0:1:39";
  await open(page, "Tea on Thursday?");
  await page.fill("#quick-reply-text", "Half past four");
  await page.evaluate(() => { document.querySelector("#message-body iframe").dataset.kept = "yes"; });
  const loads = (await calls(page, "mail_message")).length;
  const reader = () => page.evaluate(() => ({
    star: [document.getElementById("message-star").getAttribute("aria-pressed"), document.getElementById("message-star").getAttribute("aria-label")],
    kept: document.querySelector("#message-body iframe").dataset.kept,
    reply: document.getElementById("quick-reply-text").value,
    chosen: document.querySelector('#message-list [aria-selected="true"]')?.dataset.id,
  }));
  // The mailbox changes, the page lists it again, and every answer that set off is handled. The
  // edit joins the function here: the page's policy refuses eval.
  const change = async (edit) => {
    const lists = (await calls(page, "mail_list")).length;
    await page.evaluate(new Function(`((box) => { ${edit} })(window.__standin.box);
      window.__standin.emit("mail://changed", {});`));
    await until(page, "the change is listed again", (lists) => window.__standin.calls.filter((c) => c.cmd === "mail_list").length > lists, lists);
    await until(page, "the new list is answered and handled", () => window.__standin.answered("mail_list"));
  };

  await change(`box.summaries.find((s) => s.id === "${id}").flagged = false;`);
  assert.deepEqual(await reader(), { star: ["false", "Star"], kept: "yes", reply: "Half past four", chosen: id });

  const moved = "am4x2k9p1c0:1:90";
  await change(`const s = box.summaries.find((s) => s.id === "${id}");
    box.messages["${moved}"] = { ...box.messages[s.id], id: "${moved}", flagged: true };
    delete box.messages[s.id];
    Object.assign(s, { id: "${moved}", flagged: true });`);
  assert.deepEqual(await reader(), { star: ["true", "Unstar"], kept: "yes", reply: "Half past four", chosen: moved });
  assert.equal((await calls(page, "mail_message")).length, loads, "never loaded again");
  assert.deepEqual(await calls(page, "mail_set_flags"), [], "nothing marked");
  await page.click("#message-star");
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1), { ids: [moved], flags: { flagged: false } });
  await page.close();
});

test("loading: the 700 ms mark-read rule, the list's own pick, stale and failing answers", async () => {
  const clock = new Date("2025-12-15T12:00:00Z");
  const page = await b.open({ fixture: readerFixture(), clock });
  await page.clock.pauseAt(new Date("2025-12-15T12:00:10Z"));
  await page.clock.runFor(2000);
  assert.deepEqual(await calls(page, "mail_set_flags"), [], "the list's own first pick stays unread");
  // Chosen and left within 700 ms: stays unread.
  await page.click('#message-list .row:has-text("The difference engine, part two")');
  await page.clock.runFor(500);
  await page.click('#message-list .row:has-text("Pictures and links")');
  await page.clock.runFor(2000);
  assert.deepEqual(await calls(page, "mail_set_flags"), [{ ids: [NEWS], flags: { seen: true } }]);
  assert.equal(await page.evaluate((id) => document.querySelector(`#message-list [data-id="${id}"]`).className, "am4x2k9p1c0:1:41"), "row");

  // A slow answer for a message left meanwhile is dropped.
  await page.evaluate(() => window.__standin.pause("mail_message"));
  await page.click('#message-list .row:has-text("Tea on Thursday?")');
  await page.click('#message-list .row:has-text("A letter")').catch(() => {});
  await page.click('#message-list .row:has-text("Weekly letter")');
  await page.waitForFunction(() => window.__standin.waiting("mail_message") === 2);
  assert.equal(await page.evaluate(() => document.getElementById("message").classList.contains("loading")), true);
  await page.evaluate(() => window.__standin.resume("mail_message", 1));
  await page.waitForFunction(() => document.getElementById("message-subject").textContent === "Weekly letter: gears and governors");
  await page.evaluate(() => window.__standin.resume("mail_message", 0));
  await page.clock.runFor(100);
  assert.equal(await page.textContent("#message-subject"), "Weekly letter: gears and governors");
  // A failing open shows the empty reader with the sentence, also in a notice, until the choice
  // changes; a late failure for a message left meanwhile shows nothing.
  await page.evaluate(() => window.__standin.unpause("mail_message"));
  await page.click('#message-list .row:has-text("Lecture notes")');
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  const empty = () => page.evaluate(() => [document.getElementById("message").hidden,
    document.getElementById("reader-empty").hidden, document.getElementById("reader-empty-text").textContent,
    [...document.querySelectorAll(".toolbar [data-action]")].every((b) => b.disabled)]);
  assert.equal(await toastText(page), "That message is no longer here.");
  // The toolbar stays for the chosen row: its moves and flags need no body.
  assert.deepEqual(await empty(), [true, false, "That message is no longer here.", false]);
  const [states, lists] = [(await calls(page, "mail_state")).length, (await calls(page, "mail_list")).length];
  await page.evaluate(() => window.__standin.emit("mail://changed", {}));
  await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === "mail_list").length > n, lists);
  assert.ok((await calls(page, "mail_state")).length > states);
  assert.deepEqual(await empty(), [true, false, "That message is no longer here.", false], "kept over a state load");
  await page.evaluate(() => { document.getElementById("toast").hidden = true; window.__standin.pause("mail_message"); window.__standin.failNext("mail_message", "Gone."); });
  await page.click('#message-list .row:has-text("Star charts")');
  assert.equal((await empty())[2], "Choose a message to read it here.", "a new choice drops the sentence");
  await page.click('#message-list .row:has-text("Tea on Thursday?")');
  await page.evaluate(() => window.__standin.resume("mail_message", 2));
  await page.clock.runFor(100);
  assert.equal(await toastText(page), null);
  await page.close();
});

test("a message its account could not open is opened again once the account's state changes", async () => {
  const NOT_RUNNING = "Thunderbird is not running with the OrlixMail add-on, so this message cannot be opened now.";
  const page = await b.open({ fixture: readerFixture() });
  await until(page, "the start's answers handled", () => window.__standin.answered("mail_sync"));
  const row = await page.evaluate(() => window.__standin.box.summaries.find((m) => m.subject === "Tea on Thursday?"));
  await page.evaluate(([account, text]) => {
    window.__standin.box.state.accounts.find((a) => a.id === account).error = text;
    window.__standin.emit("mail://changed", { accounts: true });
  }, [row.account, NOT_RUNNING]);
  await until(page, "the account's state read", () => window.__standin.answered("mail_state"));
  await page.evaluate((text) => window.__standin.failNext("mail_message", text), NOT_RUNNING);
  await page.click('#message-list .row:has-text("Tea on Thursday?")');
  await until(page, "the sentence shown", () => document.getElementById("reader-empty-text").textContent.startsWith("Thunderbird"));
  const opens = (await calls(page, "mail_message")).length;

  // A change that leaves the account as it was opens nothing again.
  await page.evaluate(() => window.__standin.emit("mail://changed", { accounts: true }));
  await until(page, "the change handled", () => window.__standin.answered("mail_state"));
  assert.equal((await calls(page, "mail_message")).length, opens);
  assert.equal(await page.textContent("#reader-empty-text"), NOT_RUNNING);

  // Thunderbird is back: the account's error goes, and the chosen message opens.
  await page.evaluate((account) => {
    delete window.__standin.box.state.accounts.find((a) => a.id === account).error;
    window.__standin.emit("mail://changed", { accounts: true });
  }, row.account);
  await drawn(page, "Tea on Thursday?");
  assert.equal((await calls(page, "mail_message")).length, opens + 1);
  assert.deepEqual(problems(), []);
  await page.close();
});

test("right-to-left text: rows, the head, the invitation's title and a plain body's paragraphs take their text's direction; a reply quotes with no dir", async () => {
  const f = structuredClone(FIXTURE);
  const base = f.messages["am4x2k9p1c0:1:41"];
  const invite = f.messages["am4x2k9p1c0:1:38"].invites[0];
  // [case, record changes, directions: who, subject, preview, name, invitation title, then the
  // body's paragraphs and quoted blocks in order, each [its first words, direction]]
  const table = [
    ["arabic", {
      from: { name: "سارة الأحمد", address: "sara@x.org" }, subject: "مرحبا: تقرير المبيعات Q3 2026",
      preview: "الأرقام Q3 2026 جاهزة", invites: [{ ...invite, title: "اجتماع المبيعات Q3 2026" }],
      text: "مرحبا: تقرير المبيعات Q3 2026\nشكرا\n\n> الأرقام جاهزة\n> Q3 2026\n\nSee you on Monday.",
    }, { who: "rtl", subject: "rtl", preview: "rtl", name: "rtl", title: "rtl",
      body: [["مرحبا:", "rtl"], ["الأرقام", "rtl", "quote"], ["الأرقام", "rtl"], ["See", "ltr"]] }],
    ["hebrew", {
      from: { name: "", address: "noa@x.org" }, subject: "דוח 2026 מספר 17", preview: "3 קבצים מצורפים",
      text: "12 שורות בדוח\n\n> 2026 was a good year\n>> שנה 2025",
    }, { who: "ltr", subject: "rtl", preview: "rtl", name: "ltr",
      body: [["12", "rtl"], ["2026", "ltr", "quote"], ["2026", "ltr"], ["שנה", "rtl", "quote"], ["שנה", "rtl"]] }],
    ["a left-to-right subject from a right-to-left name", {
      from: { name: "דוד כהן", address: "david@x.org" }, subject: "Quarterly report 2026", preview: "Figures for Q3",
      text: "Hello team,\n\nשלום לכולם",
    }, { who: "rtl", subject: "ltr", preview: "ltr", name: "rtl", body: [["Hello", "ltr"], ["שלום", "rtl"]] }],
  ];
  table.forEach(([, changes], i) => {
    const id = "am4x2k9p1c0:1:" + (300 + i);
    const record = { ...structuredClone(base), id, invites: [], html: "", ...changes, date: base.date + 1000 * (i + 1) };
    f.messages[id] = record;
    const summary = { ...record };
    for (const key of ["text", "html", "files", "replyTo", "references", "invites"]) delete summary[key];
    f.summaries.unshift(summary);
  });
  const page = await b.open({ fixture: f });
  const read = () => page.evaluate(() => {
    const dir = (el) => el.matches(":dir(rtl)") ? "rtl" : el.matches(":dir(ltr)") ? "ltr" : "none";
    const row = document.querySelector('#message-list .row[aria-selected="true"]');
    const doc = document.querySelector("#message-body iframe").contentDocument;
    const title = document.getElementById("invite-title");
    const out = {
      who: dir(row.querySelector(".who")), subject: dir(row.querySelector(".subject")), preview: dir(row.querySelector(".preview")),
      head: dir(document.getElementById("message-subject")), name: dir(document.getElementById("message-from-name")),
      title: document.getElementById("invite-card").hidden ? null : dir(title),
      body: [...doc.querySelectorAll(".orlix-text p, .orlix-text blockquote")].map((el) => {
        const word = el.textContent.trim().split(/\s+/)[0];
        return el.localName === "p" ? [word, dir(el)] : [word, dir(el), "quote"];
      }),
    };
    // Where "Q3 2026" is drawn beside the first Arabic word, in the row, the head and the body.
    const place = (el, words) => {
      const text = el.firstChild && el.firstChild.nodeType === 3 ? el.firstChild : el.querySelector("p").firstChild;
      const range = (word) => {
        const r = text.ownerDocument.createRange();
        const at = text.data.indexOf(word);
        r.setStart(text, at);
        r.setEnd(text, at + word.length);
        return r.getBoundingClientRect();
      };
      const [a, b] = [range(words[0]), range(words[1])];
      return a.right <= b.left + 0.5 ? "left" : a.left >= b.right - 0.5 ? "right" : "over";
    };
    if (document.getElementById("message-subject").textContent.includes("Q3 2026")) {
      out.drawn = [row.querySelector(".subject"), document.getElementById("message-subject"), doc.querySelector(".orlix-text p")]
        .map((el) => place(el, ["Q3 2026", "مرحبا"]));
    }
    return out;
  });
  for (const [i, [name, , want]] of table.entries()) {
    const id = "am4x2k9p1c0:1:" + (300 + i);
    await page.click(`#message-list .row[data-id="${id}"]`);
    await page.waitForFunction((id) => {
      const frame = document.querySelector("#message-body iframe");
      return window.OrlixMail && document.getElementById("message").hidden === false && !document.getElementById("message").classList.contains("loading") &&
        document.querySelector("#message-list .row[aria-selected=true]").dataset.id === id &&
        frame && frame.contentDocument && frame.contentDocument.readyState === "complete" && frame.contentDocument.querySelector(".orlix-text p");
    }, id);
    const got = await read();
    const expected = { who: want.who, subject: want.subject, preview: want.preview, head: want.subject, name: want.name,
      title: want.title || null, body: want.body };
    if (name === "arabic") expected.drawn = ["left", "left", "left"];
    assert.deepEqual(got, expected, name);
  }
  // A reply to the Arabic message: the quote it sends is the plain markup, with no dir.
  await page.click('#message-list .row[data-id="am4x2k9p1c0:1:300"]');
  await page.waitForFunction(() => document.getElementById("message-subject").textContent.startsWith("مرحبا") &&
    !document.getElementById("message").classList.contains("loading"));
  await page.click('.reply-actions [data-action="reply"]');
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.keyboard.type("Thanks");
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction(() => window.__standin.box.sent.length > 0);
  const sent = await page.evaluate(() => window.__standin.box.sent.at(-1).html);
  assert.match(sent, /<blockquote type="cite"><p>مرحبا: تقرير المبيعات Q3 2026<br>شكرا<\/p><blockquote type="cite"><p>الأرقام جاهزة<br>Q3 2026<\/p>/);
  assert.doesNotMatch(sent, /\bdir=/);
  assert.deepEqual(problems(), []);
  await page.close();
});
