// The suite's integrated caption: the page's top row becomes the window's title bar, with the
// desktop's buttons, icons and corner radius, dragging, double-click maximise and resize edges.
// Every step is best effort: whatever fails, the page starts, at worst with the system caption.
// The build bundles this module, the entry, and the rules it imports into shell/titlebar.js
// (page.cmake), whose private scope keeps every name but OrlixTitlebar.
"use strict";

// The caption itself: its state, the buttons it builds, the window's wiring and the global.

import { BUILT_IN, BUTTONS, cleanAppearance, placeByLayout, windowRadius } from "./rules.js";

// A press inside one of these is the control's own, never a drag.
const CONTROLS = [
  "button", "a[href]", "input", "select", "textarea", "label", "summary", "details",
  "[role=button]", "[role=textbox]", "[role=tab]", "[role=checkbox]", "[role=menuitem]",
  "[contenteditable]:not([contenteditable=false])", "[data-orx-no-drag]", ".orx-caption-buttons",
].join(",");

const LINUX_EDGES = ["n", "nw", "ne", "s", "w", "e", "sw", "se"];
const FALLBACK_EDGES = { n: "North", nw: "NorthWest", ne: "NorthEast" };
const HOVER_POLL_MS = 32;
const MAXIMISED_OVERHANG = 8;

const SVG = "http://www.w3.org/2000/svg";
// Outlines of the drawn icons: [view size, stroke width, shapes], each shape an element name
// with its attributes.
const DRAWINGS = {
  plain: {
    size: 10,
    stroke: 1,
    minimise: [["line", { x1: 0, y1: 5.5, x2: 10, y2: 5.5 }]],
    maximise: [["rect", { x: 0.5, y: 0.5, width: 9, height: 9 }]],
    restore: [["rect", { x: 0.5, y: 2.5, width: 7, height: 7 }], ["path", { d: "M2.5 2.5V0.5H9.5V7.5H7.5" }]],
    close: [["path", { d: "M0.5 0.5L9.5 9.5M9.5 0.5L0.5 9.5" }]],
  },
  breeze: {
    size: 16,
    stroke: 1.5,
    minimise: [["path", { d: "M3.5 6L8 10.5L12.5 6" }]],
    maximise: [["path", { d: "M3.5 10L8 5.5L12.5 10" }]],
    restore: [["rect", { x: 3, y: 6, width: 7, height: 7 }], ["path", { d: "M6 6V3H13V10H10" }]],
    close: [["path", { d: "M4 4L12 12M12 4L4 12" }]],
  },
};
const GLYPHS = { minimise: "\uE921", maximise: "\uE922", restore: "\uE923", close: "\uE8BB" };
const GLYPH_FONTS = ['"Segoe Fluent Icons"', '"Segoe MDL2 Assets"'];

const state = {
  mode: "system",
  installed: false,
  suppressed: false,
  available: false,
  appearance: BUILT_IN,
  row: null,
  hoverTimer: 0,
  // What wiring started, undone in reverse when the install fails.
  undo: [],
};

const root = () => document.documentElement;
const linux = () => state.appearance.platform === "linux";

function framework() {
  const shell = globalThis.webshell;
  return shell && typeof shell.invoke === "function" ? shell : null;
}

function warn(name, error) {
  console.warn("[titlebar] " + name + " failed:", error);
}

function invoke(name, args) {
  const shell = framework();
  if (!shell) return Promise.reject("the window framework is not there");
  return Promise.resolve().then(() => shell.invoke(name, args || {}));
}

// A command whose failure only logs and answers the fallback.
function attempt(name, args, fallback) {
  return invoke(name, args).catch((e) => {
    warn(name, e);
    return fallback;
  });
}

function currentWindow() {
  const shell = framework();
  return shell && shell.window && typeof shell.window === "object" ? shell.window : null;
}

// A call on the current window, best effort like the commands.
function windowCall(name, ...args) {
  const win = currentWindow();
  if (!win || typeof win[name] !== "function") return Promise.resolve(undefined);
  return Promise.resolve()
    .then(() => win[name](...args))
    .catch((e) => warn(name, e));
}

function setVar(name, value) {
  if (root().style.getPropertyValue(name) !== value) root().style.setProperty(name, value);
}

function mark(name, value) {
  if (root().getAttribute(name) !== value) root().setAttribute(name, value);
}

// ---- The mode and the appearance ---------------------------------------------------------

async function chooseMode() {
  const stored = await attempt("get_setting", { key: "titlebar" }, null);
  const preferred = await attempt("titlebar_default", {}, false);
  state.available = preferred === true;
  if (stored === "system" || stored === "integrated") return stored;
  return preferred === true ? "integrated" : "system";
}

// ---- Building ----------------------------------------------------------------------------

function drawing(name) {
  const table = state.appearance.style === "breeze" ? DRAWINGS.breeze : DRAWINGS.plain;
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "orx-caption-drawing");
  svg.setAttribute("viewBox", "0 0 " + table.size + " " + table.size);
  svg.setAttribute("width", String(table.size));
  svg.setAttribute("height", String(table.size));
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", String(table.stroke));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const [tag, attributes] of table[name]) {
    const shape = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, String(value));
    svg.appendChild(shape);
  }
  return svg;
}

let glyphFont;
// A font is there when it draws the glyph at another width than the fallback alone.
function glyphFontPresent() {
  if (glyphFont !== undefined) return glyphFont;
  glyphFont = false;
  const canvas = document.createElement("canvas").getContext("2d");
  if (!canvas) return glyphFont;
  canvas.font = "10px monospace";
  const plain = canvas.measureText(GLYPHS.close).width;
  for (const font of GLYPH_FONTS) {
    canvas.font = "10px " + font + ", monospace";
    if (canvas.measureText(GLYPHS.close).width !== plain) glyphFont = true;
  }
  return glyphFont;
}

function paint(button, name) {
  const icon = state.appearance.icons[name];
  let face;
  if (linux() && icon) {
    face = document.createElement("span");
    face.className = "orx-caption-theme-icon";
    face.style.setProperty("--caption-icon", 'url("' + icon + '")');
  } else if (!linux() && glyphFontPresent()) {
    face = document.createElement("span");
    face.className = "orx-caption-glyph";
    face.textContent = GLYPHS[name];
  } else {
    face = drawing(name);
  }
  button.replaceChildren(face);
  // Not "data-icon": the page's painter would take the button for a glyph placeholder.
  button.dataset.captionIcon = name;
}

function hostRow() {
  const host = document.querySelector("[data-orx-caption-host]");
  if (host) {
    root().setAttribute("data-titlebar-mount", "host");
    return host;
  }
  root().setAttribute("data-titlebar-mount", "standalone");
  const bar = document.createElement("div");
  bar.className = "orx-titlebar";
  const title = document.createElement("span");
  title.className = "orx-titlebar-title";
  title.textContent = document.title;
  const drag = document.createElement("div");
  drag.className = "orx-titlebar-drag";
  bar.append(title, drag);
  document.body.prepend(bar);
  return bar;
}

function makeButton(kind) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "orx-caption-btn " + kind.cls;
  button.setAttribute("aria-label", kind.label);
  if (!linux()) button.tabIndex = -1;
  paint(button, kind.icon);
  return button;
}

function build() {
  const row = hostRow();
  state.row = row;
  const buttons = new Map(BUTTONS.map((kind) => [kind.layout, makeButton(kind)]));
  const trailing = document.createElement("div");
  trailing.className = "orx-caption-buttons";
  if (!linux()) {
    trailing.append(...buttons.values());
    row.append(trailing);
    return;
  }
  const { left, right } = placeByLayout(state.appearance.layout);
  const leading = document.createElement("div");
  leading.className = "orx-caption-buttons orx-caption-leading";
  leading.append(...left.map((name) => buttons.get(name)));
  trailing.append(...right.map((name) => buttons.get(name)));
  row.append(trailing);
  if (leading.childElementCount > 0) row.prepend(leading);
}

function button(cls) {
  return state.row ? state.row.querySelector(".orx-caption-buttons ." + cls) : null;
}

// ---- Wiring ------------------------------------------------------------------------------

function on(target, type, handler, options) {
  target.addEventListener(type, handler, options);
  state.undo.push(() => target.removeEventListener(type, handler, options));
}

// The framework's listeners answer a function that ends them once they are in place.
function listenWindow(method, handler) {
  let ended = false;
  let end = null;
  state.undo.push(() => {
    ended = true;
    if (end) end();
  });
  return windowCall(method, handler).then((unlisten) => {
    if (typeof unlisten !== "function") return;
    end = () => Promise.resolve().then(unlisten).catch(() => {});
    if (ended) end();
  });
}

function isControl(target) {
  const element = target instanceof Element ? target : target && target.parentElement;
  return !element || element.closest(CONTROLS) !== null || element.isContentEditable;
}

function wireDragging(row) {
  const press = (e) => {
    if (e.button !== 0 || isControl(e.target)) return;
    if (e.detail === 2) windowCall("toggleMaximize");
    else windowCall("startDragging");
  };
  on(row, "mousedown", press);
  for (const extra of document.querySelectorAll("[data-orx-caption-drag]")) on(extra, "mousedown", press);
}

function wireEdges() {
  const names = linux() ? LINUX_EDGES : Object.keys(FALLBACK_EDGES);
  for (const name of names) {
    if (document.querySelector(".orx-resize-edge.orx-resize-" + name)) continue;
    const edge = document.createElement("div");
    edge.className = "orx-resize-edge orx-resize-" + name;
    edge.setAttribute("aria-hidden", "true");
    document.body.append(edge);
    state.undo.push(() => edge.remove());
    on(edge, "mousedown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      const selection = window.getSelection();
      if (selection) selection.removeAllRanges();
      // On Linux the window's frame resizes by itself; the edge only keeps the press from the page.
      if (!linux()) windowCall("startResizeDragging", FALLBACK_EDGES[name]);
    });
  }
}

function wireButtons() {
  const actions = { "orx-caption-min": "minimize", "orx-caption-max": "toggleMaximize", "orx-caption-close": "close" };
  for (const [cls, method] of Object.entries(actions)) {
    const b = button(cls);
    if (b) on(b, "click", () => windowCall(method));
  }
}

function overhang() {
  const ratio = window.devicePixelRatio || 1;
  return Math.round(MAXIMISED_OVERHANG * ratio) / ratio;
}

async function followMaximised() {
  let maximised = false;
  try {
    const win = currentWindow();
    maximised = (await win.isMaximized()) === true;
  } catch (e) {
    warn("isMaximized", e);
  }
  if (state.mode !== "integrated") return;
  const middle = button("orx-caption-max");
  if (middle) {
    paint(middle, maximised ? "restore" : "maximise");
    middle.setAttribute("aria-label", maximised ? "Restore" : "Maximise");
  }
  mark("data-window-maximized", String(maximised));
  setVar("--orx-caption-inset", !linux() && maximised ? overhang() + "px" : "0px");
  if (!linux()) reportMaxButton();
}

function reportMaxButton() {
  const middle = button("orx-caption-max");
  let rect = { x: 0, y: 0, width: 0, height: 0 };
  if (middle && !state.suppressed && state.mode === "integrated") {
    const r = middle.getBoundingClientRect();
    rect = { x: r.x, y: r.y, width: r.width, height: r.height };
  }
  attempt("titlebar_set_max_button", rect, null);
}

function measureRow() {
  const height = state.row ? state.row.getBoundingClientRect().height : 0;
  if (height > 0) setVar("--orx-caption-height", height + "px");
}

function stopHover() {
  if (state.hoverTimer) clearInterval(state.hoverTimer);
  state.hoverTimer = 0;
  const middle = button("orx-caption-max");
  if (middle) middle.classList.remove("is-hovered");
}

function startHover() {
  if (state.hoverTimer) return;
  let asking = false;
  state.hoverTimer = setInterval(() => {
    if (asking) return;
    asking = true;
    attempt("titlebar_max_hovered", {}, false).then((hovered) => {
      asking = false;
      const middle = button("orx-caption-max");
      if (middle && state.hoverTimer) middle.classList.toggle("is-hovered", hovered === true);
    });
  }, HOVER_POLL_MS);
}

function wireHover(row) {
  on(row, "mouseenter", startHover);
  on(row, "mouseleave", stopHover);
  on(window, "blur", stopHover);
  state.undo.push(stopHover);
}

function bodyColour() {
  const m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(getComputedStyle(document.body).backgroundColor);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3]), 255] : null;
}

function wireBackground() {
  let last = "";
  const follow = () => {
    const colour = bodyColour();
    if (!colour || colour.join() === last) return;
    last = colour.join();
    windowCall("setBackgroundColor", colour);
  };
  follow();
  const watcher = new MutationObserver(follow);
  watcher.observe(root(), { attributes: true, attributeFilter: ["class", "data-theme", "style"] });
  state.undo.push(() => watcher.disconnect());
  if (typeof matchMedia === "function") on(matchMedia("(prefers-color-scheme: dark)"), "change", follow);
}

function wire() {
  const win = currentWindow();
  if (!win) return;
  const row = state.row;
  wireDragging(row);
  wireEdges();
  wireButtons();
  on(window, "resize", () => {
    measureRow();
    if (!linux()) reportMaxButton();
  });
  measureRow();
  followMaximised();
  listenWindow("onResized", () => followMaximised());
  listenWindow("onFocusChanged", (e) => {
    const active = e && e.payload === true;
    mark("data-window-active", String(active));
    if (!active) stopHover();
  });
  if (!linux()) {
    wireHover(row);
    wireBackground();
  }
}

// Back to the desktop's caption: no drawn buttons, and nothing left that wiring started.
function giveUp(error) {
  for (const undo of state.undo.splice(0).reverse()) {
    try {
      undo();
    } catch (e) {
      // The rest is still undone.
    }
  }
  state.mode = "system";
  mark("data-titlebar", "system");
  if (state.row) {
    for (const group of state.row.querySelectorAll(".orx-caption-buttons")) group.remove();
    if (state.row.classList.contains("orx-titlebar")) state.row.remove();
  }
  state.row = null;
  console.warn("Could not install integrated window controls", error);
}

async function start() {
  if (state.installed) return;
  state.installed = true;
  const mode = await chooseMode();
  state.mode = mode;
  mark("data-titlebar", mode);
  if (mode === "system") return;
  const answer = await invoke("titlebar_appearance", {}).catch((e) => {
    warn("titlebar_appearance", e);
    return null;
  });
  state.appearance = cleanAppearance(answer);
  mark("data-caption-platform", state.appearance.platform);
  mark("data-caption-style", state.appearance.style);
  if (linux()) setVar("--orx-window-radius", windowRadius(state.appearance) + "px");
  try {
    build();
    wire();
    await invoke("titlebar_install", {});
  } catch (e) {
    giveUp(e);
    return;
  }
  window.addEventListener("orx-titlebar-layout", () => window.dispatchEvent(new Event("resize")));
}

globalThis.OrlixTitlebar = Object.freeze({
  get mode() {
    return state.mode;
  },
  get available() {
    return state.available;
  },
  setTitle(text) {
    const title = document.querySelector(".orx-titlebar .orx-titlebar-title");
    if (title) title.textContent = String(text);
  },
  suppress(on) {
    state.suppressed = on === true;
    mark("data-caption-suppressed", String(state.suppressed));
    window.dispatchEvent(new Event("orx-titlebar-layout"));
  },
  setMode(mode) {
    if (mode !== "system" && mode !== "integrated") return Promise.resolve();
    state.mode = mode;
    return attempt("set_setting", { key: "titlebar", value: mode }, null).then(() => {});
  },
});

if (typeof document !== "undefined" && typeof window !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
}
