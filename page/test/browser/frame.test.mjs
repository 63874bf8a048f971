// The page's frame in Chromium under the window's policy: regions in document order, the
// load order of styles and scripts, [hidden] winning, the layouts by width and both themes.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { PAGE_DIR } from "../support/page-files.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const IDS = `add-account account-list no-accounts inbox-tree smart-list view-list newsletters-about create-view search search-key
compose account-stack account-pills message-list list-empty sort-button prev-message next-message reader-scroll
message message-subject message-avatar message-from-name message-from-address message-account details-toggle
recipients-toggle message-to message-details message-time message-star remote-bar remote-once remote-always
invite-card invite-kind invite-state invite-title invite-when invite-where invite-who invite-clash invite-actions
invite-note summary-card summary-title summary-close summary-list summary-note message-body gallery files
continue-draft reader-empty reader-empty-text quick-reply quick-reply-text quick-attach quick-emoji quick-send quick-reply-error
today-date agenda agenda-empty agenda-next-head agenda-next open-settings
composer composer-title composer-close compose-form compose-from compose-to compose-cc-toggle compose-cc compose-bcc
suggest compose-subject compose-link compose-body compose-files compose-send compose-attach compose-status
compose-discard
password-dialog password-form password-for password-new password-error password-save
task-dialog task-form task-title task-notes task-priority task-due task-hint task-error task-signin task-save
account-dialog account-form acct-email acct-name acct-label acct-colours imap-fields provider-note acct-password
server-details acct-imap-host acct-imap-port acct-imap-security acct-smtp-host acct-smtp-port acct-smtp-security
acct-user oauth-note thunderbird-note thunderbird-setup thunderbird-setup-note account-error account-save
edit-dialog edit-form edit-for edit-label edit-colours edit-name edit-servers edit-password edit-server-details
edit-imap-host edit-imap-port edit-imap-security edit-smtp-host edit-smtp-port edit-smtp-security edit-user edit-note
edit-error edit-save
settings-dialog settings-accounts settings-secrets settings-account-text settings-account-button settings-thunderbird
settings-thunderbird-note setting-remote about-body
view-dialog view-form view-name view-query
menu update-bar update-text update-later update-site update-install toast file-picker`.split(/\s+/);

const HIDDEN = `no-accounts newsletters-about list-empty unread-note attachments-note replied-note starred-note message message-details remote-bar invite-card invite-state invite-where
invite-clash invite-actions invite-note summary-card gallery files continue-draft quick-reply quick-reply-error quick-reply-status agenda-empty
agenda-next-head agenda-next composer suggest compose-files password-error task-hint task-signin provider-note
oauth-note thunderbird-note edit-note settings-secrets menu update-bar update-site toast file-picker`.split(/\s+/);

test("the document as served: regions, overlays, ids in order, styles and scripts in order", async () => {
  const page = await b.open();
  // The markup as shipped, before any script ran.
  const doc = await page.evaluate(async () => {
    const html = await (await fetch("index.html")).text();
    const d = new DOMParser().parseFromString(html, "text/html");
    return {
      lang: d.documentElement.lang,
      title: d.title,
      viewport: d.querySelector('meta[name="viewport"]').content,
      styles: [...d.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
      scripts: [...d.querySelectorAll("script")].map((s) => s.getAttribute("src")),
      grid: [...d.querySelector("body > .app").children].map((e) => e.tagName.toLowerCase() + "." + e.className),
      overlays: [...d.body.children].slice(1).filter((e) => e.tagName !== "SCRIPT").map((e) => e.id),
      ids: [...d.querySelectorAll("[id]")].map((e) => e.id),
      hidden: [...d.querySelectorAll("[hidden]")].map((e) => e.id || e.tagName),
      dialogs: [...d.querySelectorAll("dialog.dialog")].map((e) => e.id),
      closers: [...d.querySelectorAll("dialog.dialog")].map((e) => e.querySelector(".dialog-head [data-close]")?.getAttribute("aria-label")),
    };
  });
  assert.equal(doc.lang, "en-GB");
  assert.equal(doc.title, "Mail");
  assert.equal(doc.viewport, "width=device-width, initial-scale=1");
  assert.deepEqual(doc.styles, ["shell/theme.css", "shell/titlebar.css", "mail.css"]);
  assert.deepEqual(doc.scripts, ["shell/titlebar.js", "shell/about.js", "shell/account.js", "icons.js", "art.js",
    "query.js", "summary.js", "slots.js", "render.js", "backend.js", "main.js", "updates.js"]);
  assert.deepEqual(doc.grid, ["nav.sidebar", "header.topbar", "main.board", "aside.rail"]);
  assert.deepEqual(doc.overlays, ["composer", "password-dialog", "task-dialog", "account-dialog", "edit-dialog",
    "settings-dialog", "view-dialog", "menu", "update-bar", "toast", "file-picker"]);
  assert.equal(new Set(doc.ids).size, doc.ids.length, "ids are unique");
  assert.deepEqual(doc.ids.filter((id) => IDS.includes(id)), IDS, "every region in document order");
  assert.deepEqual(doc.hidden.filter((id) => id !== "DIV").sort(), HIDDEN.slice().sort(), "what starts hidden");
  assert.equal(doc.hidden.filter((id) => id === "DIV").length, 2, "the Cc and Bcc rows start hidden");
  assert.deepEqual(doc.closers, Array(6).fill("Close"));
  assert.equal(await page.title(), "Mail");
  assert.deepEqual(b.problems, []);
  await page.close();
});

test("[hidden] wins over any class that displays an element", async () => {
  const page = await b.open();
  const shown = await page.evaluate(() => {
    const probe = (el) => getComputedStyle(el).display;
    const qr = document.getElementById("quick-reply");
    qr.hidden = true;
    const before = probe(qr);
    qr.hidden = false;
    const after = probe(qr);
    qr.hidden = true;
    const extra = document.createElement("button");
    extra.className = "primary nav-row quick";
    extra.hidden = true;
    document.body.append(extra);
    return [before, after, probe(extra), probe(document.getElementById("toast"))];
  });
  assert.deepEqual(shown, ["none", "flex", "none", "none"]);
  await page.close();
});

async function measure(page) {
  return page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const rail = document.querySelector(".rail");
    return {
      side: Math.round(box(".sidebar").width),
      list: Math.round(box(".list-pane").width),
      rail: getComputedStyle(rail).display === "none" ? 0 : Math.round(rail.getBoundingClientRect().right - box(".board").right),
      topRight: Math.round(box(".topbar").right),
      views: getComputedStyle(document.querySelector(".views")).display,
      motto: getComputedStyle(document.querySelector(".motto")).display,
      brand: getComputedStyle(document.querySelector(".brand-words")).display,
    };
  });
}

test("layouts: rail above 1240px, narrower sidebar at 1240px, icon strip at 1020px", async () => {
  const page = await b.open();
  const cases = [
    [1440, { side: 252, list: 412, rail: 206, topRight: 1440, views: "block", motto: "block", brand: "flex" }],
    [1241, { side: 252, list: 412, rail: 206, topRight: 1241, views: "block", motto: "block", brand: "flex" }],
    [1240, { side: 232, list: 412, rail: 0, topRight: 1240, views: "block", motto: "block", brand: "flex" }],
    [1021, { side: 232, list: 412, rail: 0, topRight: 1021, views: "block", motto: "block", brand: "flex" }],
    [1020, { side: 76, list: 340, rail: 0, topRight: 1020, views: "block", motto: "none", brand: "none" }],
    [900, { side: 76, list: 340, rail: 0, topRight: 900, views: "block", motto: "none", brand: "none" }],
  ];
  for (const [width, want] of cases) {
    await page.setViewportSize({ width, height: 940 });
    assert.deepEqual(await measure(page), want, `at ${width}px`);
  }
  await page.close();
});

const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;

async function colours(page) {
  return page.evaluate(() => {
    const cs = (el) => getComputedStyle(el);
    const glyph = document.querySelector("#compose svg");
    const far = document.querySelector(".rail-art .art-far");
    return {
      theme: document.documentElement.getAttribute("data-theme"),
      scheme: cs(document.documentElement).colorScheme,
      page: cs(document.body).backgroundColor,
      ink: cs(document.querySelector(".brand-words strong")).color,
      glyph: cs(glyph).stroke,
      far: cs(far).fill,
      uiText: cs(document.documentElement).getPropertyValue("--orx-ui-text").trim(),
    };
  });
}

test("themes: the desktop's preference under \"system\", forced light, dark palettes repaint in place", async () => {
  const page = await b.open({ colorScheme: "light" });
  const light = await colours(page);
  assert.deepEqual(light, { theme: "light", scheme: "light", page: rgb("#edf1f8"), ink: rgb("#1b2a6b"),
    glyph: rgb("#2462db"), far: rgb("#cfd8ea"), uiText: "#16181d" });
  const drawing = await page.evaluateHandle(() => document.querySelector(".rail-art svg"));
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  const dark = await colours(page);
  assert.deepEqual(dark, { theme: "dark", scheme: "dark", page: rgb("#0e1320"), ink: rgb("#e4e9ff"),
    glyph: rgb("#79a6ff"), far: rgb("#1d2740"), uiText: "#ffffff" });
  assert.ok(await drawing.evaluate((svg) => svg.isConnected && document.querySelector(".rail-art svg") === svg),
    "the drawing is recoloured, not repainted");
  await page.close();

  const forced = structuredClone(FIXTURE);
  forced.state.settings.theme = "light";
  const still = await b.open({ fixture: forced, colorScheme: "dark" });
  assert.equal((await colours(still)).theme, "light");
  await still.emulateMedia({ colorScheme: "light" });
  await still.emulateMedia({ colorScheme: "dark" });
  assert.equal((await colours(still)).page, rgb("#edf1f8"));
  await still.close();

  forced.state.settings.theme = "dark";
  const darkened = await b.open({ fixture: forced, colorScheme: "light" });
  assert.equal((await colours(darkened)).page, rgb("#0e1320"));
  await darkened.close();
});

test("in the dark theme an HTML message keeps its white card and light scheme; plain text takes the dark colours", async () => {
  const page = await b.open({ colorScheme: "dark" });
  const got = await page.evaluate(() => {
    const body = document.getElementById("message-body");
    const frame = document.createElement("iframe");
    body.append(frame);
    const look = () => [getComputedStyle(body).backgroundColor, getComputedStyle(body).colorScheme, getComputedStyle(frame).colorScheme];
    const plain = look();
    body.classList.add("paper");
    const html = look();
    return { theme: document.documentElement.dataset.theme, plain, html };
  });
  assert.deepEqual(got, {
    theme: "dark",
    plain: ["rgba(0, 0, 0, 0)", "dark", "dark"],
    html: ["rgb(255, 255, 255)", "light", "light"],
  });
  await page.close();
});

test("screenshots of both themes and the narrow layouts", async () => {
  const dir = join(PAGE_DIR, "test-results", "screenshots");
  mkdirSync(dir, { recursive: true });
  for (const colorScheme of ["light", "dark"]) {
    for (const width of [1440, 1200, 1000]) {
      const page = await b.open({ colorScheme, width });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(dir, `${colorScheme}-${width}.png`) });
      await page.close();
    }
  }
  assert.deepEqual(b.problems, []);
});

test("the page runs under the window's policy: no inline script, style attributes allowed; the toast above the update bar", async () => {
  const page = await b.open();
  const got = await page.evaluate(async () => {
    const policy = (await fetch("index.html")).headers.get("content-security-policy");
    window.__inlineRan = false;
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.append(s);
    const styled = document.createElement("div");
    styled.setAttribute("style", "width: 37px");
    document.body.append(styled);
    document.getElementById("toast").hidden = false;
    document.getElementById("update-bar").hidden = false;
    const z = (id) => Number(getComputedStyle(document.getElementById(id)).zIndex);
    return { policy, inline: window.__inlineRan, width: styled.getBoundingClientRect().width, toast: z("toast"), bar: z("update-bar") };
  });
  assert.match(got.policy, /^default-src 'self'; script-src 'self';/);
  assert.equal(got.inline, false);
  assert.equal(got.width, 37);
  assert.ok(got.toast > got.bar);
  // The refused inline script is the only complaint.
  assert.ok(b.problems.every((p) => /Content Security Policy/.test(p)), b.problems.join("\n"));
  b.problems.length = 0;
  await page.close();
});

test("fixed sizes of the frame", async () => {
  const page = await b.open();
  const got = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      topbar: Math.round(box(".topbar").height),
      search: [Math.round(box(".search-box").height), cs(".search-box").borderRadius, cs(".search-box input").fontSize],
      compose: Math.round(box(".compose-button").height),
      board: cs(".board").borderTopLeftRadius + " " + cs(".board").borderTopRightRadius + " " + cs(".board").borderBottomLeftRadius,
      heads: [...document.querySelectorAll(".pane-head")].map((e) => Math.round(e.getBoundingClientRect().height)),
      toolbar: Math.round(box(".toolbar").height),
      row: [cs("#message-list > .row").paddingLeft, cs("#message-list > .row").borderRadius, cs("#message-list .who").fontSize, cs("#message-list .subject").fontSize],
      subject: [cs(".message-subject").fontSize, cs(".message-subject").fontWeight, cs(".message-subject").fontFamily.split(",")[0]],
      quick: [Math.round(box('.quick[data-quick="summarize"]').height), cs(".quick").borderRadius],
      settings: [Math.round(box("#open-settings").height), Math.round(box("#open-settings").width), Math.round(box(".rail").width)],
      sideRows: Math.round(box("#inbox-tree .nav-row").height),
      avatar: [Math.round(box("#message-list .avatar").width), Math.round(box("#account-list .avatar").width)],
      toast: [cs("#toast").zIndex, cs("#update-bar").zIndex, cs("#menu").zIndex, cs("#composer").zIndex],
      body: [cs("body").fontSize, cs("body").overflow, cs("body").fontFamily.split(",")[0]],
      motto: Math.round(box(".motto").height) >= 84,
    };
  });
  assert.deepEqual(got, {
    topbar: 66,
    search: [38, "12px", "15px"],
    compose: 38,
    board: "18px 18px 0px",
    heads: [62, 62],
    toolbar: 56,
    row: ["18px", "12px", "15.5px", "14.5px"],
    subject: ["31px", "500", '"Source Serif 4"'],
    quick: [42, "12px"],
    settings: [56, 198, 198],
    sideRows: 38,
    avatar: [44, 34],
    toast: ["50", "49", "40", "20"],
    body: ["14px", "hidden", "system-ui"],
    motto: true,
  });
  await page.close();
});

test("the in-page checks that the program's own window runs too", async () => {
  const { readFileSync } = await import("node:fs");
  const body = readFileSync(join(PAGE_DIR, "test", "checks", "page.js"), "utf8");
  const page = await b.open();
  const report = await page.evaluate(`(async () => {\n${body}\n})()`);
  assert.deepEqual(report.failures, []);
  assert.equal(report.facts.accounts, FIXTURE.state.accounts.length);
  assert.ok(report.facts.rows > 0);
  await page.close();
});
