// The composer's allow-list and plain-text copy in Chromium, from the table the WebKitGTK
// window test reads too. The plain text is read as the composer hands it over on closing.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE_DIR } from "../support/page-files.mjs";
import { startBrowser } from "../support/browser.mjs";

const { test, before, after } = limited(120_000);
const TABLE = JSON.parse(readFileSync(join(PAGE_DIR, "test", "fixtures", "composer-content.json"), "utf8"));

// Chromium reports the policy refusing a handler attribute met in the inert parse.
const REFUSED = "Executing inline event handler violates";

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

test("the allow-list keeps only what the editor may hold, as new nodes of the given document", async () => {
  const page = await b.open();
  const got = await page.evaluate((rows) => rows.map(([, html]) => {
    const inert = document.implementation.createHTMLDocument("");
    const fragment = MailRender.composerContent(html, inert);
    const holder = inert.createElement("div");
    const owned = [...fragment.querySelectorAll("*")].every((el) => el.ownerDocument === inert);
    holder.append(fragment);
    return [holder.innerHTML, owned];
  }), TABLE.allow);
  TABLE.allow.forEach(([name, , want], i) => assert.deepEqual(got[i], [want, true], name));
  // Nothing from the markup loaded or ran in the page.
  assert.deepEqual(b.remote, []);
  assert.deepEqual(b.problems.filter((p) => !p.startsWith(REFUSED)), []);
  await page.close();
});

test("a hostile document of any depth passes the allow-list without running or loading anything", async () => {
  const page = await b.open();
  const got = await page.evaluate(() => {
    const deep = "<div>".repeat(20000) + "x" + "</div>".repeat(20000);
    const fragment = MailRender.composerContent(deep + '<img src=x onerror="window.__ran=1"><svg onload="window.__ran=1"></svg>');
    return [fragment.textContent, window.__ran === undefined, fragment.querySelectorAll("img, svg").length];
  });
  assert.deepEqual(got, ["x", true, 0]);
  // A short look for a script that must not run: one that never runs has no event to wait for.
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(b.remote, []);
  await page.close();
});

test("the plain-text copy and the formatting test, read from the editor on closing", async () => {
  const page = await b.open();
  const out = [];
  for (const [name, html] of TABLE.text) {
    await page.keyboard.press("c");
    await page.evaluate((html) => {
      document.getElementById("compose-to").value = "a@x.org";
      document.getElementById("compose-body").replaceChildren(MailRender.composerContent(html));
      document.getElementById("composer-close").click();
    }, html);
    await page.waitForFunction((n) => window.__standin.box.saved.length === n, out.length + 1);
    const saved = await page.evaluate(() => window.__standin.box.saved.at(-1));
    out.push([saved.text, saved.html !== null]);
    assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true, name);
  }
  TABLE.text.forEach(([name, , text, html], i) => assert.deepEqual(out[i], [text, html], name));
  await page.close();
});
