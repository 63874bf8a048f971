// The integrated caption in Chromium with the stand-in answering its commands: the mode, the
// desktop's layout, radius and icons, a failed install, maximise and restore, dragging and the
// fallback variant's hover polling on the fake clock.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

// A 1 x 1 PNG.
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
const ICONS = { minimise: PNG, maximise: PNG, restore: PNG, close: PNG };
const LINUX = { platform: "linux", style: "adwaita", layout: ":minimize,maximize,close", icons: ICONS, cornerRadius: 12 };

const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const count = async (page, cmd) => (await calls(page, cmd)).length;
// A few turns of the page's task queue, which the fake clock does not hold back.
const settle = (page) => page.evaluate(async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
  }
});
const mark = (page, name) => page.evaluate((name) => document.documentElement.getAttribute(name), name);

// The page's warnings from its first script on.
const WARNINGS = "window.__warnings = []; { const warn = console.warn; console.warn = (...a) => { " +
  "window.__warnings.push(a.map(String).join(' ')); warn.apply(console, a); }; }";
const warnings = (page) => page.evaluate(() => window.__warnings);

// An empty spot of the top bar, away from its controls.
async function emptySpot(page) {
  return page.evaluate(() => {
    const spacer = document.querySelector(".top-spacer").getBoundingClientRect();
    const bar = document.querySelector(".topbar").getBoundingClientRect();
    return { x: spacer.x + spacer.width / 2, y: bar.y + bar.height / 2 };
  });
}
const dblclickEmpty = async (page) => { const p = await emptySpot(page); await page.mouse.dblclick(p.x, p.y); };
const hoverEmpty = async (page) => { const p = await emptySpot(page); await page.mouse.move(p.x, p.y); };

// Opens the page with the caption's commands answered as given; waits until start-up chose and,
// for the integrated caption, asked for the install.
async function open({ caption = {}, fail = {}, clock = null } = {}) {
  const setup = WARNINGS + "window.__standin.caption(" + JSON.stringify(caption) + ");" +
    Object.entries(fail).map(([cmd, text]) => "window.__standin.failNext(" + JSON.stringify(cmd) + "," + JSON.stringify(text) + ");").join("");
  const page = await b.open({ before: { content: setup }, clock, wait: false });
  await page.waitForFunction(() => window.__standin.names().includes("mail_sync"));
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-titlebar"));
  if ((await mark(page, "data-titlebar")) === "integrated" || (await page.evaluate(() => window.__standin.names().includes("titlebar_install")))) {
    await page.waitForFunction(() => window.__standin.names().includes("titlebar_install"));
  }
  // Time stands still on the fake clock from here on.
  if (clock) await page.clock.pauseAt(new Date(clock.getTime() + 10_000));
  await settle(page);
  return page;
}

// The buttons' accessible names, group by group, and where the groups sit in the row.
const groups = (page) => page.evaluate(() => {
  const row = document.querySelector("[data-orx-caption-host]");
  const names = (g) => (g ? [...g.querySelectorAll(".orx-caption-btn")].map((x) => x.getAttribute("aria-label")) : null);
  const leading = row.querySelector(".orx-caption-leading");
  const trailing = row.querySelector(".orx-caption-buttons:not(.orx-caption-leading)");
  return {
    leading: names(leading),
    trailing: names(trailing),
    leadingFirst: leading ? row.firstElementChild === leading : null,
    trailingLast: trailing ? row.lastElementChild === trailing : null,
  };
});

// The layout's rules are the unit test's (caption.test.mjs); here the groups it builds in the row.
test("the desktop's layout builds the groups: a leading one only when it holds a button, first and last in the row", async () => {
  const rows = [
    [":minimize,maximize,close", { leading: null, trailing: ["Minimise", "Maximise", "Close"], leadingFirst: null, trailingLast: true }],
    ["close,maximize,minimize:", { leading: ["Close", "Maximise", "Minimise"], trailing: [], leadingFirst: true, trailingLast: true }],
    ["close:minimize,close", { leading: ["Close"], trailing: ["Minimise"], leadingFirst: true, trailingLast: true }],
  ];
  for (const [layout, want] of rows) {
    const page = await open({ caption: { appearance: { ...LINUX, layout } } });
    assert.deepEqual(await groups(page), want, JSON.stringify(layout));
    await page.close();
  }
});

test("the corner radius is written for the window's outline: the desktop's clamped, else the style's", async () => {
  const rows = [
    [{ style: "adwaita", cornerRadius: 20 }, "16px"],
    [{ style: "breeze" }, "8px"],
  ];
  for (const [record, want] of rows) {
    const appearance = { ...LINUX, ...record };
    if (!("cornerRadius" in record)) delete appearance.cornerRadius;
    const page = await open({ caption: { appearance } });
    const got = await page.evaluate(() => document.documentElement.style.getPropertyValue("--orx-window-radius"));
    assert.equal(got, want, JSON.stringify(record));
    await page.close();
  }
});

test("only base64 PNG addresses become icons; anything else is drawn and never reaches the page", async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const appearance = {
    platform: "linux", style: "<b>breeze</b>", layout: ":minimize,maximize,close", cornerRadius: 12,
    icons: { minimise: PNG, maximise: "data:image/png;base64," + hostile, close: "data:image/svg+xml;base64,PHN2Zz4=", restore: 7 },
  };
  const page = await open({ caption: { appearance } });
  const got = await page.evaluate(() => {
    const face = (cls) => {
      const b = document.querySelector(".orx-caption-buttons ." + cls);
      const child = b.firstElementChild;
      return child.localName + (child.classList.contains("orx-caption-theme-icon") ? ":" + child.style.getPropertyValue("--caption-icon") : "");
    };
    return { min: face("orx-caption-min"), max: face("orx-caption-max"), close: face("orx-caption-close"),
      style: document.documentElement.getAttribute("data-caption-style"), html: document.documentElement.outerHTML, pwned: window.__pwned };
  });
  assert.equal(got.min, `span:url("${PNG}")`);
  assert.equal(got.max, "svg");
  assert.equal(got.close, "svg");
  assert.equal(got.style, "system", "an unknown style is not written");
  assert.equal(got.pwned, undefined);
  assert.ok(!got.html.includes("onerror") && !got.html.includes("svg+xml") && !got.html.includes("<b>"));
  await page.close();
});

test("an answer that is not a record is the built-in one: the fallback variant, nothing of it written", async () => {
  for (const appearance of ["linux", [1, 2, 3]]) {
    const page = await open({ caption: { appearance } });
    const got = await page.evaluate(() => ({
      platform: document.documentElement.getAttribute("data-caption-platform"),
      style: document.documentElement.getAttribute("data-caption-style"),
      radius: document.documentElement.style.getPropertyValue("--orx-window-radius"),
      buttons: [...document.querySelectorAll(".orx-caption-btn")].map((x) => x.getAttribute("aria-label")),
    }));
    assert.deepEqual(got, { platform: "windows", style: "system", radius: "", buttons: ["Minimise", "Maximise", "Close"] }, JSON.stringify(appearance));
    await page.close();
  }
});

test("the mode: a stored choice wins, a stored number is ignored, failures lean to the system caption", async () => {
  const rows = [
    [{ caption: { stored: "system", appearance: LINUX } }, "system", true],
    [{ caption: { stored: 7, appearance: LINUX } }, "integrated", true],
    [{ caption: { stored: "integrated", preferred: false, appearance: LINUX } }, "integrated", false],
    [{ caption: { preferred: false, appearance: LINUX } }, "system", false],
    [{ caption: { appearance: LINUX }, fail: { get_setting: "The settings file is broken." } }, "integrated", true],
    [{ caption: { appearance: LINUX }, fail: { titlebar_default: "No." } }, "system", false],
  ];
  for (const [options, mode, available] of rows) {
    const page = await open(options);
    const got = await page.evaluate(() => ({
      mark: document.documentElement.getAttribute("data-titlebar"), mode: OrlixTitlebar.mode, available: OrlixTitlebar.available,
      buttons: document.querySelectorAll(".orx-caption-btn").length,
    }));
    assert.deepEqual(got, { mark: mode, mode, available, buttons: mode === "system" ? 0 : 3 }, JSON.stringify(options));
    if (mode === "system") {
      assert.equal(await count(page, "titlebar_appearance"), 0, "the desktop draws the caption");
      assert.equal(await count(page, "titlebar_install"), 0);
    }
    await page.close();
  }
});

test("setMode stores system or integrated only and shows at the next start", async () => {
  const page = await open({ caption: { appearance: LINUX } });
  await page.evaluate(async () => {
    await OrlixTitlebar.setMode("fancy");
    await OrlixTitlebar.setMode("system");
  });
  assert.deepEqual(await calls(page, "set_setting"), [{ key: "titlebar", value: "system" }]);
  assert.equal(await page.evaluate(() => OrlixTitlebar.mode), "system");
  assert.equal(await page.evaluate(() => document.querySelectorAll(".orx-caption-btn").length), 3, "this window keeps its caption");
  await page.close();
});

// After a failed install the window has the system caption and behaves as a plain page.
async function assertPlainPage(page) {
  const got = await page.evaluate(() => ({
    mark: document.documentElement.getAttribute("data-titlebar"), mode: OrlixTitlebar.mode,
    groups: document.querySelectorAll(".orx-caption-buttons").length, edges: document.querySelectorAll(".orx-resize-edge").length,
  }));
  assert.deepEqual(got, { mark: "system", mode: "system", groups: 0, edges: 0 });
  const window = ["toggle_maximize", "start_dragging", "is_maximized"].map((n) => "plugin:window|" + n);
  const before = await page.evaluate((w) => window.__standin.calls.filter((c) => w.includes(c.cmd)).length, window);
  await dblclickEmpty(page);
  await page.evaluate(() => window.__standin.resized());
  await settle(page);
  assert.equal(await page.evaluate((w) => window.__standin.calls.filter((c) => w.includes(c.cmd)).length, window), before,
    "no drag, no maximise, no state asked");
}

test("a failed install returns to the system caption with no buttons and ends what the wiring started", async () => {
  const page = await open({ caption: { appearance: LINUX }, fail: { titlebar_install: "The window is closed." } });
  await assertPlainPage(page);
  assert.ok((await warnings(page)).includes("Could not install integrated window controls The window is closed."));
  // The window's resize and focus listeners were handed back.
  const unlistened = (await calls(page, "plugin:event|unlisten")).map((a) => a.event).sort();
  assert.deepEqual(unlistened, ["webshell://focus", "webshell://resize"]);
  await page.close();
});

test("a failed install of the fallback variant stops its hover polling too", async () => {
  const page = await open({ caption: {}, fail: { titlebar_install: "No." }, clock: new Date("2026-12-16T10:00:00Z") });
  await assertPlainPage(page);
  await hoverEmpty(page);
  await page.clock.runFor(320);
  assert.equal(await count(page, "titlebar_max_hovered"), 0);
  await page.close();
});

test("maximising hides the edges and outline and turns the middle button into Restore", async () => {
  const page = await open({ caption: { appearance: LINUX } });
  const look = () => page.evaluate(() => {
    const max = document.querySelector(".orx-caption-max");
    return {
      label: max.getAttribute("aria-label"), icon: max.dataset.captionIcon, maximized: document.documentElement.getAttribute("data-window-maximized"),
      edges: [...document.querySelectorAll(".orx-resize-edge")].filter((e) => getComputedStyle(e).display !== "none").length,
      outline: getComputedStyle(document.body, "::after").content,
    };
  });
  assert.deepEqual(await look(), { label: "Maximise", icon: "maximise", maximized: "false", edges: 8, outline: '""' });
  assert.equal(await page.evaluate(() => [...document.querySelectorAll(".orx-resize-edge")].map((e) => e.className.split(" ")[1]).join()),
    "orx-resize-n,orx-resize-nw,orx-resize-ne,orx-resize-s,orx-resize-w,orx-resize-e,orx-resize-sw,orx-resize-se");
  await page.click(".orx-caption-max");
  await page.waitForFunction(() => document.documentElement.getAttribute("data-window-maximized") === "true");
  assert.deepEqual(await look(), { label: "Restore", icon: "restore", maximized: "true", edges: 0, outline: "none" });
  await page.click(".orx-caption-max");
  await page.waitForFunction(() => document.documentElement.getAttribute("data-window-maximized") === "false");
  assert.deepEqual(await look(), { label: "Maximise", icon: "maximise", maximized: "false", edges: 8, outline: '""' });
  await page.click(".orx-caption-min");
  await page.click(".orx-caption-close");
  assert.equal(await count(page, "plugin:window|minimize"), 1);
  assert.equal(await count(page, "plugin:window|close"), 1);
  assert.equal(await count(page, "plugin:window|toggle_maximize"), 2);
  // Focus follows the window.
  await page.evaluate(() => window.__standin.focus(false));
  await page.waitForFunction(() => document.documentElement.getAttribute("data-window-active") === "false");
  await page.evaluate(() => window.__standin.focus(true));
  await page.waitForFunction(() => document.documentElement.getAttribute("data-window-active") === "true");
  await page.close();
});

test("the empty top bar drags and double-click maximises; the search field and controls do neither", async () => {
  const page = await open({ caption: { appearance: LINUX } });
  const moves = async () => ({ drag: await count(page, "plugin:window|start_dragging"), max: await count(page, "plugin:window|toggle_maximize") });
  await page.dblclick("#search");
  await page.dblclick(".search-box kbd");
  await page.click("#compose");
  await page.keyboard.press("Escape");
  assert.deepEqual(await moves(), { drag: 0, max: 0 });
  await dblclickEmpty(page);
  assert.deepEqual(await moves(), { drag: 1, max: 1 });
  // An edge press goes no further into the page and starts nothing of the page's own on Linux.
  const edge = await page.evaluate(() => {
    const e = document.querySelector(".orx-resize-e");
    const ev = new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true });
    let reached = false;
    document.addEventListener("mousedown", () => { reached = true; }, { once: true });
    e.dispatchEvent(ev);
    return { prevented: ev.defaultPrevented, reached };
  });
  assert.deepEqual(edge, { prevented: true, reached: false });
  assert.equal(await count(page, "plugin:window|start_resize_dragging"), 0);
  await page.close();
});

test("on Linux nothing polls, even with the pointer over the caption", async () => {
  const page = await open({ caption: { appearance: LINUX }, clock: new Date("2026-12-16T10:00:00Z") });
  await hoverEmpty(page);
  await page.clock.runFor(1000);
  assert.equal(await count(page, "titlebar_max_hovered"), 0);
  assert.equal(await count(page, "titlebar_set_max_button"), 0);
  await page.close();
});

test("the fallback variant asks every 32 ms only while hovered and stops on leave or blur", async () => {
  const page = await open({ caption: {}, clock: new Date("2026-12-16T10:00:00Z") });
  assert.ok((await warnings(page)).includes("[titlebar] titlebar_appearance failed: Command titlebar_appearance not found"));
  assert.equal(await mark(page, "data-caption-platform"), "windows");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--orx-window-radius")), "");
  const asked = () => count(page, "titlebar_max_hovered");
  const hovered = () => page.evaluate(() => document.querySelector(".orx-caption-max").classList.contains("is-hovered"));

  await page.clock.runFor(320);
  assert.equal(await asked(), 0, "not before the pointer is over the row");
  await page.evaluate(() => { window.__standin.win.hovered = true; });
  await hoverEmpty(page);
  await page.clock.runFor(32 * 5);
  const during = await asked();
  assert.ok(during >= 4 && during <= 5, String(during));
  assert.equal(await hovered(), true);
  await page.mouse.move(700, 600);
  await page.clock.runFor(320);
  assert.equal(await asked(), during, "stopped on leave");
  assert.equal(await hovered(), false);

  await hoverEmpty(page);
  await page.clock.runFor(64);
  const again = await asked();
  assert.ok(again > during);
  await page.evaluate(() => window.__standin.focus(false));
  await page.waitForFunction(() => document.documentElement.getAttribute("data-window-active") === "false");
  await page.clock.runFor(320);
  assert.equal(await asked(), again, "stopped when the window lost the focus");
  await page.close();
});

test("the fallback variant: fixed order, top edges that start a resize, its rectangle and the window colour", async () => {
  const page = await open({ caption: { appearance: { layout: "close:" } } });
  const got = await page.evaluate(() => ({
    order: [...document.querySelectorAll(".orx-caption-btn")].map((x) => x.getAttribute("aria-label")),
    tabbable: [...document.querySelectorAll(".orx-caption-btn")].map((x) => x.tabIndex),
    edges: [...document.querySelectorAll(".orx-resize-edge")].map((e) => e.className.split(" ")[1]),
  }));
  assert.deepEqual(got, {
    order: ["Minimise", "Maximise", "Close"], tabbable: [-1, -1, -1], edges: ["orx-resize-n", "orx-resize-nw", "orx-resize-ne"],
  });
  await page.dispatchEvent(".orx-resize-nw", "mousedown", { button: 0 });
  assert.deepEqual(await calls(page, "plugin:window|start_resize_dragging"), [{ value: "NorthWest" }]);

  const colours = () => calls(page, "plugin:window|set_background_color");
  const first = await colours();
  assert.equal(first.length, 1);
  assert.equal(first[0].value.length, 4);
  assert.equal(first[0].value[3], 255);
  const theme = await mark(page, "data-theme");
  await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t === "dark" ? "light" : "dark"), theme);
  await page.waitForFunction(() => window.__standin.calls.filter((c) => c.cmd === "plugin:window|set_background_color").length === 2);

  // Maximised: the row's ends are inset; suppressed: a zero rectangle is reported.
  await page.click(".orx-caption-max");
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--orx-caption-inset") === "8px");
  const rect = (await calls(page, "titlebar_set_max_button")).at(-1);
  assert.ok(rect.width === 46 && rect.height === 32, JSON.stringify(rect));
  await page.evaluate(() => OrlixTitlebar.suppress(true));
  assert.deepEqual((await calls(page, "titlebar_set_max_button")).at(-1), { x: 0, y: 0, width: 0, height: 0 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".orx-caption-buttons")).display), "none");
  await page.close();
});
