// Glyphs, drawings and the handwriting font in the page.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser, FIXTURE } from "../support/browser.mjs";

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

test("layout: the agenda item's parts on their own lines, the Settings account line, About's facts and button, the Encryption choice", async () => {
  const f = structuredClone(FIXTURE);
  f.state.agenda = [{ title: "Design review", start: Date.parse("2026-01-14T18:00Z"), end: Date.parse("2026-01-14T19:00Z"), allDay: false,
    location: "planningonline", color: "#3b8beb" }];
  const page = await b.open({ fixture: f, clock: new Date("2026-01-14T10:00:00Z") });
  const agenda = await page.evaluate(() => [...document.querySelector("#agenda > li .agenda-body").children].map((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom };
  }));
  assert.equal(agenda.length, 3);
  for (let i = 1; i < agenda.length; i++) assert.ok(agenda[i].top > agenda[i - 1].bottom, "a gap between the parts: " + JSON.stringify(agenda));

  await page.click("#open-settings");
  await page.click(".about-fold > summary");
  await page.waitForFunction(() => document.querySelector("#about-body .about-facts dt"));
  // The measure is written in the page's function: the page's policy refuses eval.
  const settings = await page.evaluate(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
    const row = document.querySelector("#settings-accounts .settings-account");
    const [face, name, address] = [row.querySelector(".avatar"), row.querySelector("strong"), row.querySelector("small")];
    const dt = document.querySelector("#about-body .about-facts dt");
    const copy = document.querySelector("#about-body .about-copy");
    return {
      face: box(face), words: box(name.parentElement), name: box(name), address: box(address),
      fact: [box(dt), box(dt.nextElementSibling)],
      copy: [getComputedStyle(copy).borderTopWidth, getComputedStyle(copy).borderTopStyle, copy.getBoundingClientRect().height],
    };
  });
  assert.ok(settings.face.right < settings.words.left, "the avatar beside the words");
  assert.ok(settings.face.top < settings.words.bottom && settings.face.bottom > settings.words.top, "on one line");
  assert.ok(settings.name.bottom <= settings.address.top, "the name above the address");
  assert.equal(settings.fact[0].top, settings.fact[1].top, "a fact's name and value on one line");
  assert.ok(settings.fact[0].right < settings.fact[1].left);
  assert.deepEqual(settings.copy.slice(0, 2), ["1px", "solid"]);
  assert.ok(settings.copy[2] >= 30, "Copy details is a button");
  await page.click("#settings-dialog [data-close]");

  await page.click("#add-account");
  await page.click("#server-details summary");
  const fits = await page.evaluate(() => [...document.querySelectorAll("#account-dialog .field.security select")].map((select) => {
    const css = getComputedStyle(select);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = css.font;
    const widest = Math.max(...[...select.options].map((o) => ctx.measureText(o.textContent).width));
    // Room for the text once the padding and the drop-down arrow are taken off.
    return select.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight) - 20 - widest;
  }));
  assert.equal(fits.length, 2);
  assert.ok(fits.every((room) => room >= 0), JSON.stringify(fits));
  await page.close();
});

// The contrast of a text colour on the first opaque background at or above el, both as the
// engine computes them ("rgb(...)" or "rgba(...)"), by the WCAG formula.
const contrastOf = (el, text) => {
  const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
  let at = el;
  let back = null;
  while (at && at.nodeType === 1) {
    const [r, g, b, a = 1] = rgb(getComputedStyle(at).backgroundColor);
    if (a === 1) { back = [r, g, b]; break; }
    at = at.parentElement;
  }
  const lum = ([r, g, b]) => [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((s, c, i) => s + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [x, y] = [lum(rgb(text).slice(0, 3)), lum(back || [255, 255, 255])];
  return Math.round(((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)) * 100) / 100;
};

test("the chosen sidebar row's count and every field's placeholder keep 4.5:1 on their surface, in both themes", { chromiumOnly: "WebKitGTK computes no ::placeholder style; PageLook.EveryPlaceholderIsDrawnAtLeastFourAndAHalfToOneInBothThemes reads the real window's pixels" }, async () => {
  const page = await b.open();
  await page.waitForSelector('#message-list .row[aria-selected="true"]');
  // The text boxes of the menus and the quick reply are drawn when they open.
  await page.evaluate(() => { document.getElementById("quick-reply").hidden = false; });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    const got = await page.evaluate((contrast) => {
      const contrastOf = new Function("return " + contrast)();
      const out = {};
      const count = document.querySelector('.nav-row[aria-current="page"] .count');
      out.count = count ? contrastOf(count, getComputedStyle(count).color) : null;
      for (const el of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
        out[el.id] = contrastOf(el, getComputedStyle(el, "::placeholder").color);
      }
      return out;
    }, contrastOf.toString());
    assert.deepEqual(Object.keys(got).sort(), ["acct-label", "count", "quick-reply-text", "search", "view-query"], theme);
    for (const [name, ratio] of Object.entries(got)) assert.ok(ratio >= 4.5, `${theme} ${name}: ${ratio}:1`);;
  }
  await page.close();
});
