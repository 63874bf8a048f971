// The hostile-mail corpus in Chromium, which has no native navigation rule: every message is
// opened and its links pressed; no script runs, nothing is fetched and the frame stays put.
// Then one web picture: held back at its size until Show once, then fetched exactly once.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE, UPDATE_LOOK } from "../support/browser.mjs";
import { corpus, corpusMailbox, remoteShapes } from "../support/hostile.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

// Any address off the page's server is answered and recorded by the browser's route. Not a
// port browsers refuse outright (9, discard, is one): WebKitGTK's run records requests at its
// proxy, which such a request never reaches.
const LOOPBACK = "http://127.0.0.1:4";
const REFUSED = "Executing inline event handler violates";
// A short look for what must not come (a script run, a request sent): nothing that never
// happens has an event to wait for, so these stay timed and only ever precede a check of absence.
const pause = (page, ms) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);

// The message's own document: until the frame's srcdoc has loaded, its document is the
// initial about:blank, which is complete and has a body too, and holds nothing to press.
async function drawn(page, subject) {
  await page.waitForFunction((subject) => {
    const frame = document.querySelector("#message-body iframe");
    return document.getElementById("message-subject").textContent === subject && frame && frame.contentDocument &&
      frame.contentDocument.URL === "about:srcdoc" && frame.contentDocument.readyState === "complete" &&
      frame.contentDocument.body;
  }, subject);
}

async function pressAll(page) {
  const spots = await page.evaluate(() => {
    const frame = document.querySelector("#message-body iframe");
    const box = frame.getBoundingClientRect();
    const doc = frame.contentDocument;
    return [...doc.querySelectorAll('[id^="press"]')].map((el) => {
      const target = el.localName === "area" ? doc.querySelector("img[usemap]") : el.querySelector("text") || el;
      const r = target.getBoundingClientRect();
      return [box.left + r.left + Math.min(r.width / 2, 20), box.top + r.top + r.height / 2];
    });
  });
  for (const [x, y] of spots) {
    await page.mouse.click(x, y);
    await page.mouse.click(x, y, { button: "middle" });
  }
  return spots.length;
}

test("the hostile corpus runs no script, fetches nothing and never moves the frame", async () => {
  const { messages } = corpus(LOOPBACK, b.server.url);
  const page = await b.open({ fixture: corpusMailbox(FIXTURE, messages) });
  const start = await page.evaluate(() => window.__standin.calls.length);
  b.remote.length = 0;
  let pressed = 0;
  for (const [i, { name }] of messages.entries()) {
    await page.click(`#message-list .row[data-id="am4x2k9p1c0:1:${300 + i}"]`);
    await drawn(page, name);
    pressed += await pressAll(page);
    await pause(page, 250);
    const seen = await page.evaluate(() => {
      const frame = document.querySelector("#message-body iframe");
      return {
        page: window.__hostile, frame: frame.contentWindow.__hostile, url: frame.contentDocument.URL,
        heads: [...frame.contentDocument.head.children].map((e) => e.localName + ":" + (e.getAttribute("http-equiv") || e.getAttribute("charset") || "")),
        frames: frame.contentDocument.body.querySelectorAll("iframe, frame, object, embed, form, meta, link, base, script").length,
      };
    });
    assert.deepEqual(seen.page, undefined, name);
    assert.deepEqual(seen.frame, undefined, name);
    assert.equal(seen.url, "about:srcdoc", name);
    assert.deepEqual(seen.heads.filter((h) => h !== "style:"), ["meta:utf-8", "meta:Content-Security-Policy"], name);
    assert.equal(seen.frames, 0, name);
    assert.deepEqual(b.remote, [], name);
    assert.ok(page.frames().every((fr) => fr === page.mainFrame() || fr.url() === "about:srcdoc"), name);
    assert.equal(page.url(), b.server.url, name);
  }
  assert.ok(pressed >= 10);
  const commands = await page.evaluate((n) => window.__standin.calls.slice(n), start);
  // Only the reader's commands (and the update offer's look, which a slow run reaches), and
  // the notices told to screen readers.
  const own = new Set(["mail_message", "mail_open_link", "plugin:window|announce", ...UPDATE_LOOK]);
  assert.deepEqual([...new Set(commands.map((c) => c.cmd))].filter((c) => !own.has(c)), []);
  const opened = commands.filter((c) => c.cmd === "mail_open_link").map((c) => c.args.url);
  assert.ok(opened.length >= 2 && opened.every((u) => /^https?:\/\//.test(u)), opened.join(" "));
  assert.ok(opened.includes(LOOPBACK + "/math"), "a MathML element's web address is a link");
  // Refusals the engine reports are fine; anything else is not.
  assert.deepEqual(b.problems.filter((p) => !p.startsWith(REFUSED) && !p.includes("Content Security Policy") && !p.startsWith("Unsafe attempt to load URL")), []);
  await page.close();
});

test("one web picture: a placeholder of its size and no request, then exactly that request after Show once", { chromiumOnly: "in WebKitGTK the message frame's body is narrower (by 3 px and 13 px here, cause not found yet), so the 520x120 placeholder is scaled to fit it: 517x119, 507x117" }, async () => {
  const { picture } = corpus(LOOPBACK, b.server.url);
  const page = await b.open({ fixture: corpusMailbox(FIXTURE, [{ name: "remote-picture", html: picture }]) });
  b.remote.length = 0;
  await drawn(page, "remote-picture");
  await pause(page, 200);
  const size = () => page.evaluate(() => {
    const img = document.querySelector("#message-body iframe").contentDocument.getElementById("picture");
    return [img.naturalWidth, img.naturalHeight, img.getAttribute("src").startsWith("data:")];
  });
  assert.deepEqual(await size(), [520, 120, true]);
  assert.equal(await page.evaluate(() => document.getElementById("remote-bar").hidden), false);
  assert.deepEqual(b.remote, []);
  await page.click("#remote-once");
  await drawn(page, "remote-picture");
  await page.waitForFunction(() => document.querySelector("#message-body iframe").contentDocument.getElementById("picture").complete);
  await pause(page, 200);
  assert.deepEqual(b.remote, [LOOPBACK + "/picture.png"]);
  assert.equal((await size())[2], false);
  await page.close();
});

// "http:host/x" and "http:/host/x" read as paths on an http page like this one; the window's page is app:.
test("every shape of a web picture shows the bar and Show once loads exactly it; fonts over http, imports and inline pictures do not", async () => {
  const rows = remoteShapes(LOOPBACK).filter((r) => !r.appBase);
  const page = await b.open({ fixture: corpusMailbox(FIXTURE, rows) });
  const bar = () => page.evaluate(() => !document.getElementById("remote-bar").hidden);
  for (const [i, row] of rows.entries()) {
    b.remote.length = 0;
    await page.click(`#message-list .row[data-id="am4x2k9p1c0:1:${300 + i}"]`);
    await drawn(page, row.name);
    await pause(page, 150);
    assert.equal(await bar(), row.bar, row.name);
    assert.deepEqual(b.remote, [], row.name + ": nothing before Show once");
    if (!row.bar) continue;
    await page.click("#remote-once");
    await drawn(page, row.name);
    // MiniBrowser never asks for an feImage's picture or a video's poster (the program's window
    // does: its window test checks these rows), so WebKitGTK's run checks only their bar.
    const loads = row.loads;
    if (loads === null) continue;
    for (let t = 0; t < 100 && b.remote.length < loads.length; t++) await pause(page, 50);
    await pause(page, 200);
    assert.deepEqual([...new Set(b.remote)].sort(), loads.map((p) => LOOPBACK + p), row.name);
    assert.equal(await bar(), false, row.name);
  }
  await page.close();
});
