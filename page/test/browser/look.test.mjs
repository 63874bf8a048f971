// Glyphs, drawings and the handwriting font in the page.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

test("every placeholder is painted once at start, and painting again changes nothing", async () => {
  const page = await b.open();
  const count = () => page.evaluate(() => ({
    icons: [...document.querySelectorAll("[data-icon]")].map((el) => el.querySelectorAll("svg.icon").length),
    art: [...document.querySelectorAll("[data-art]")].map((el) => el.getAttribute("data-art") + ":" + el.querySelectorAll("svg").length),
    slots: [...document.querySelectorAll("[data-icon]")].every((el) => el.classList.contains("icon-slot")),
  }));
  const first = await count();
  assert.ok(first.icons.length > 40);
  assert.ok(first.icons.every((n) => n === 1), "one glyph per placeholder");
  assert.deepEqual(first.art.slice().sort(), ["envelope:1", "hills:1", "mark:1", "peaks:1"]);
  assert.ok(first.slots);
  await page.evaluate(() => { MailIcons.paint(); MailArt.paint(); MailIcons.paint(document.body); });
  assert.deepEqual(await count(), first);
  await page.close();
});

test("unknown names: a glyph falls back to the envelope, a drawing stays empty", async () => {
  const page = await b.open();
  const got = await page.evaluate(() => {
    const root = document.createElement("div");
    const icon = document.createElement("span");
    icon.dataset.icon = "no-such-glyph";
    const art = document.createElement("span");
    art.dataset.art = "no-such-drawing";
    const filled = document.createElement("span");
    filled.dataset.icon = "star";
    filled.textContent = "kept";
    root.append(icon, art, filled);
    document.body.append(root);
    MailIcons.paint(root);
    MailArt.paint(root);
    const made = MailIcons.node("trash", "big");
    return {
      fallback: icon.innerHTML === MailIcons.node("mail").innerHTML && icon.innerHTML !== MailIcons.node("star").innerHTML,
      art: art.childNodes.length,
      filled: filled.textContent,
      node: [made.tagName, made.className, made.firstElementChild.getAttribute("class")],
      attrs: ["viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "aria-hidden", "focusable"]
        .map((a) => icon.firstElementChild.getAttribute(a)),
    };
  });
  assert.deepEqual(got, {
    fallback: true, art: 0, filled: "kept", node: ["SPAN", "icon-slot", "icon big"],
    attrs: ["0 0 24 24", "none", "currentColor", "1.7", "round", "round", "true", "false"],
  });
  await page.close();
});

test("drawings carry the classes the palette colours", async () => {
  const page = await b.open();
  const classes = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll("[data-art]")].map((el) => [
    el.getAttribute("data-art"),
    [...new Set([...el.querySelectorAll("[class]")].map((n) => n.getAttribute("class")))].sort(),
  ])));
  assert.deepEqual(classes.mark, ["art art-mark", "mark-ridge", "stop-hill-a", "stop-hill-b", "stop-sky-a", "stop-sky-b"]);
  assert.deepEqual(classes.hills, ["art art-hills", "art-far", "art-glow", "art-near", "art-tree"]);
  assert.deepEqual(classes.peaks, ["art art-peaks", "art-far", "art-glow", "art-mid", "art-snow", "art-sun", "art-tree", "art-tree-far"]);
  assert.deepEqual(classes.envelope, ["art art-envelope", "art-card", "art-flap", "art-sun"]);
  const hidden = await page.evaluate(() => [...document.querySelectorAll("[data-art] > svg")]
    .every((svg) => svg.getAttribute("aria-hidden") === "true" && svg.getAttribute("focusable") === "false"));
  assert.ok(hidden);
  // The motto's shapes are drawn at 75%.
  const motto = await page.evaluate(() => getComputedStyle(document.querySelector(".motto-art .art-far")).opacity);
  assert.equal(motto, "0.75");
  await page.close();
});

test("the handwriting font loads from the page's own file and sets the motto", async () => {
  const page = await b.open();
  const got = await page.evaluate(async () => {
    const faces = await document.fonts.load('24px "Caveat"', "Clear mind");
    await document.fonts.ready;
    const motto = getComputedStyle(document.querySelector(".motto p"));
    const bold = await document.fonts.load('700 24px "Caveat"');
    return {
      loaded: faces.map((f) => [f.family, f.status, f.weight, f.display]),
      bold: bold.length,
      check: document.fonts.check('24px "Caveat"'),
      family: motto.fontFamily.split(",")[0].replace(/"/g, "").trim(),
      size: motto.fontSize,
      fetched: performance.getEntriesByType("resource").some((r) => r.name.endsWith("/fonts/caveat-latin.woff2")),
    };
  });
  assert.deepEqual(got, { loaded: [["Caveat", "loaded", "400 700", "swap"]], bold: 1, check: true, family: "Caveat", size: "24px", fetched: true });
  assert.deepEqual(b.problems, []);
  await page.close();
});
