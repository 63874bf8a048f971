// WebKitGTK, the program's engine, through its WebDriver (WebKitWebDriver driving MiniBrowser)
// behind the part of Playwright's page the browser tests use, so that each file runs
// unchanged in both engines. Classic WebDriver has no scripts before the page's own, no
// clock, no request routing, no colour scheme and no page events, so this layer brings them:
//   - scripts before the page's own: the rig's server puts them into the page it serves as
//     same-origin files (test/support/server.mjs), which the page's policy allows;
//   - the clock: test/support/clock.js loaded the same way, driven through scripts;
//   - routing: the server is the browser's proxy; every request reaches it, and one for
//     another address is answered with a small picture and recorded (https is not proxied
//     by this driver, so it is neither answered nor seen);
//   - the colour scheme, errors, console lines, dialogs and file choosers: the helper inside
//     the page (test/support/rig.js), collected with every answer of a script;
//   - the viewport: the outer window's size less MiniBrowser's own toolbar.
// Each file gets its own X display, driver process and loopback port.
import { spawn } from "node:child_process";
import { createServer as netServer, connect } from "node:net";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Builder, Capabilities } from "selenium-webdriver";
import { Command } from "selenium-webdriver/lib/command.js";
import { startServer } from "./server.mjs";
import { clipPng } from "./png.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const RIG = readFileSync(join(HERE, "rig.js"), "utf8");
const CLOCK = readFileSync(join(HERE, "clock.js"), "utf8");
const MINIBROWSER = process.env.ORLIX_MINIBROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const DRIVER = process.env.ORLIX_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const BOUND = 30_000;
const DOUBLE_CLICK = 450;
// The driver times a script out with a timer of the page's own; the test clock lets a timer
// of exactly this length run on real time (test/support/clock.js), so moving the clock on
// never ends the driver's script.
const SCRIPT_TIMEOUT = 120_007;

export class TimeoutError extends Error {
  constructor(message) {
    super(message);
    this.name = "TimeoutError";
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- Processes: an X server, the driver ----
function startDisplay() {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    let text = "", err = "";
    x.stderr.on("data", (d) => { err += d; });
    x.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve({ display: ":" + text.trim(), stop: () => x.kill() });
    });
    x.on("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${err.trim().slice(-400)}`)));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = netServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const accepts = (port) => new Promise((resolve) => {
  const c = connect(port, "127.0.0.1");
  c.once("connect", () => { c.destroy(); resolve(true); });
  c.once("error", () => resolve(false));
});

async function startDriver(env) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn(DRIVER, [`--port=${port}`], { env, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    proc.stderr.on("data", (d) => { err = (err + d).slice(-2000); });
    let ended = false;
    proc.once("exit", () => { ended = true; });
    const end = Date.now() + 10_000;
    while (!ended && Date.now() < end) {
      if (await accepts(port)) return { port, stop: () => proc.kill(), log: () => err };
      await pause(25);
    }
    proc.kill();
    if (attempt === 2) throw new Error(`WebKitWebDriver did not listen on ${port}: ${err.trim()}`);
  }
  return null;
}

// ---- Values both ways (the page side is in rig.js) ----
const MARK = "__rig$";
function encodeArg(v) {
  if (v === undefined) return { [MARK]: "undefined" };
  if (typeof v === "number" && !Number.isFinite(v)) return { [MARK]: String(v) };
  if (v instanceof Handle) return { [MARK]: "handle", value: v.id };
  if (v instanceof Date) return { [MARK]: "date", value: v.toISOString() };
  if (v === null || typeof v !== "object") return v;
  if (Array.isArray(v)) return v.map(encodeArg);
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, encodeArg(x)]));
}
function decodeValue(v) {
  if (v === null || typeof v !== "object") return v;
  if (Array.isArray(v)) return v.map(decodeValue);
  if (MARK in v) {
    const kind = v[MARK];
    if (kind === "undefined") return undefined;
    if (kind === "date") return new Date(v.value);
    if (kind === "bigint") return BigInt(v.value);
    if (kind === "-0") return -0;
    return Number(kind);
  }
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, decodeValue(x)]));
}

// What a test hands to evaluate, as an expression over `args` the page computes.
function callOf(fn, argCount) {
  const params = Array.from({ length: argCount }, (_, i) => `args[${i}]`).join(", ");
  if (typeof fn === "function") return `(${fn.toString()})(${params})`;
  const source = String(fn);
  let expression = true;
  try {
    // Node has no page policy: it only tells an expression from statements here.
    new Function(`return (${source}\n);`);
  } catch (e) {
    expression = false;
  }
  return expression
    ? `((v) => typeof v === "function" ? v(${params}) : v)((${source}\n))`
    : `(function () {\n${source}\n}).call(window)`;
}

const BODY = (call) => `
const done = arguments[arguments.length - 1];
const rig = window.__rig;
const send = (answer) => {
  try {
    done(Object.assign(answer, rig ? rig.collect() : { url: location.href, frames: [], problems: [], events: [] }));
  } catch (e) {
    done({ error: "the answer could not be sent: " + e });
  }
};
let result;
try {
  const args = rig ? rig.decode(arguments[0]) : arguments[0];
  result = Promise.resolve(${call});
} catch (e) {
  result = Promise.reject(e);
}
result.then((v) => {
  let value;
  try {
    value = rig ? rig.encode(v) : v === undefined ? null : v;
  } catch (e) {
    send({ error: String(e) });
    return;
  }
  send({ value });
}, (e) => send({ error: e instanceof Error ? e.name + ": " + e.message : String(e) }));
`;

// ---- Keys: Playwright's names as WebDriver's key values ----
const KEYS = {
  Enter: "\uE007", Escape: "\uE00C", Tab: "\uE004", Backspace: "\uE003", Delete: "\uE017", Insert: "\uE016",
  ArrowLeft: "\uE012", ArrowUp: "\uE013", ArrowRight: "\uE014", ArrowDown: "\uE015", Home: "\uE011", End: "\uE010",
  PageUp: "\uE00E", PageDown: "\uE00F", Shift: "\uE008", Control: "\uE009", Alt: "\uE00A", Meta: "\uE03D",
  ControlOrMeta: "\uE009", Space: " ", " ": " ",
};
for (let i = 1; i <= 12; i++) KEYS["F" + i] = String.fromCharCode(0xe031 + i - 1);
function keyValue(name) {
  if (Object.hasOwn(KEYS, name)) return KEYS[name];
  if ([...name].length === 1) return name;
  if (/^Key[A-Z]$/.test(name)) return name.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(name)) return name.slice(5);
  throw new Error(`WebDriver has no key "${name}"`);
}
// A character a US keyboard types with Shift gets it: the driver would send the key alone.
const SHIFTED = /^[A-Z~!@#$%^&*()_+{}|:"<>?]$/;
function combo(text) {
  const parts = text === "+" ? ["+"] : text.endsWith("++") ? [...text.slice(0, -2).split("+"), "+"] : text.split("+");
  const last = parts[parts.length - 1];
  if (SHIFTED.test(last) && !parts.includes("Shift")) parts.unshift("Shift");
  return parts.map(keyValue);
}
const BUTTONS = { left: 0, middle: 1, right: 2 };

class Handle {
  constructor(page, id) {
    this.page = page;
    this.id = id;
  }
  evaluate(fn, arg) { return this.page.evaluate(fn, this, arg); }
  async jsonValue() { return this.page.evaluate((v) => v, this); }
  async dispose() { await this.page.evaluate((id) => window.__rig.release(id), this.id); }
}

class Answer {
  constructor(value) { this.value = value; }
  async jsonValue() { return this.value; }
  async dispose() {}
}

function glob(pattern) {
  if (typeof pattern === "function") return (url) => pattern(new URL(url));
  if (pattern instanceof RegExp) return (url) => pattern.test(url);
  const re = new RegExp("^" + String(pattern).split(/(\*\*|\*)/).map((p) =>
    p === "**" ? ".*" : p === "*" ? "[^/]*" : p.replace(/[.+?^${}()|[\]\\]/g, "\\$&")).join("") + "$");
  return (url) => re.test(url);
}

class FileChooser {
  constructor(page, index, multiple) {
    this._page = page;
    this._index = index;
    this._multiple = multiple;
  }
  page() { return this._page; }
  isMultiple() { return this._multiple; }
  // Paths or { name, mimeType, buffer }. A large file of zeros (as the tests make them) is
  // made in the page from its size rather than sent through the driver's pipe.
  async setFiles(files) {
    const list = (Array.isArray(files) ? files : [files]).map((f) => {
      if (typeof f === "string") {
        const size = statSync(f).size;
        const data = size <= 1 << 20 ? readFileSync(f) : null;
        if (data === null && readFileSync(f).some((b) => b !== 0)) throw new Error(`${f}: too large to hand over unless it is all zeros`);
        return { name: basename(f), type: "", size, data: data === null ? null : data.toString("base64") };
      }
      return { name: f.name, type: f.mimeType || "", size: f.buffer.length, data: Buffer.from(f.buffer).toString("base64") };
    });
    await this._page.evaluate(([index, list]) => {
      const input = window.__rig.chooser(index);
      const made = new DataTransfer();
      for (const f of list) {
        const bytes = f.data === null ? new Uint8Array(f.size) : Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0));
        made.items.add(new File([bytes], f.name, { type: f.type }));
      }
      input.files = made.files;
      input.dispatchEvent(new Event("input", { bubbles: true, composed: true }));
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }, [this._index, list]);
  }
}

class WebKitPage {
  constructor(browser, handle) {
    this._b = browser;
    this._handle = handle;
    this._url = "about:blank";
    this._frames = [];
    this._listeners = new Map();
    this._choosers = [];
    this._waiters = [];
    this._size = null;
    this._main = { url: () => this._url, name: () => "", parentFrame: () => null };
    const page = this;
    this.keyboard = {
      press: (key) => page._keys(combo(key)),
      type: (text) => page._type(text),
      down: (key) => page._actions([{ type: "key", id: "keys", actions: [{ type: "keyDown", value: keyValue(key) }] }]),
      up: (key) => page._actions([{ type: "key", id: "keys", actions: [{ type: "keyUp", value: keyValue(key) }] }]),
      insertText: (text) => page.evaluate((t) => document.execCommand("insertText", false, t), text),
    };
    this.mouse = {
      click: (x, y, options = {}) => page._click(x, y, options),
      dblclick: (x, y, options = {}) => page._click(x, y, { ...options, clickCount: 2 }),
      move: (x, y) => page._actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", x: Math.round(x), y: Math.round(y), origin: "viewport", duration: 0 }] }]),
      down: ({ button = "left" } = {}) => page._actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerDown", button: BUTTONS[button] }] }]),
      up: ({ button = "left" } = {}) => page._actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerUp", button: BUTTONS[button] }] }]),
    };
    this.clock = {
      pauseAt: (time) => page.evaluate((t) => window.__rigClock.pauseAt(t), +new Date(time)),
      runFor: (ms) => page.evaluate((ms) => window.__rigClock.runFor(ms), typeof ms === "number" ? ms : Number(ms)),
      resume: () => page.evaluate(() => window.__rigClock.resume()),
    };
  }

  context() { return this._b.context; }
  url() { return this._url; }
  mainFrame() { return this._main; }
  frames() { return [this._main, ...this._frames.map((u) => ({ url: () => u, name: () => "", parentFrame: () => this._main }))]; }
  on(event, fn) {
    if (!this._listeners.has(event)) this._listeners.set(event, []);
    this._listeners.get(event).push(fn);
    return this;
  }
  off(event, fn) {
    this._listeners.set(event, (this._listeners.get(event) || []).filter((f) => f !== fn));
    return this;
  }

  // One driver command on this page's window, after any other command has finished.
  _command(fn, kind = "command") {
    return this._b.exclusive(async () => {
      if (this._closed) throw new Error("the page is closed");
      await this._b.select(this._handle);
      const start = Date.now();
      try {
        return await fn(this._b.driver);
      } finally {
        this._b.spent(kind, Date.now() - start);
      }
    });
  }

  _take(answer) {
    if (!answer || typeof answer !== "object") return;
    if (typeof answer.url === "string") this._url = answer.url;
    if (Array.isArray(answer.frames)) this._frames = answer.frames;
    for (const p of answer.problems || []) this._b.problems.push(p);
    for (const e of answer.events || []) {
      if (e.type === "console") {
        const message = { type: () => e.kind, text: () => e.text };
        for (const fn of this._listeners.get("console") || []) fn(message);
      } else if (e.type === "dialog") {
        const dialog = { type: () => e.kind, message: () => e.text, accept: async () => {}, dismiss: async () => {} };
        for (const fn of this._listeners.get("dialog") || []) fn(dialog);
      } else if (e.type === "filechooser") {
        const chooser = new FileChooser(this, e.index, e.multiple);
        const waiter = this._waiters.shift();
        if (waiter) waiter(chooser);
        for (const fn of this._listeners.get("filechooser") || []) fn(chooser);
      }
    }
  }

  async _evaluate(call, args) {
    const answer = await this._command((d) => d.executeAsyncScript(BODY(call), encodeArg(args)), "script");
    this._take(answer);
    if (answer && answer.error !== undefined) throw new Error(answer.error);
    return decodeValue(answer ? answer.value : undefined);
  }

  evaluate(fn, ...args) { return this._evaluate(callOf(fn, args.length), args); }

  async evaluateHandle(fn, ...args) {
    const id = await this._evaluate(`Promise.resolve(${callOf(fn, args.length)}).then((v) => window.__rig.hold(v).value)`, args);
    return new Handle(this, id);
  }

  $eval(selector, fn, ...args) {
    return this._evaluate(`((el) => {
      if (!el) throw new Error(${JSON.stringify(`failed to find element matching selector "${selector}"`)});
      return (${fn.toString()})(el, ...args.slice(1));
    })(window.__rig.queryAll(args[0])[0])`, [selector, ...args]);
  }

  $$eval(selector, fn, ...args) {
    return this._evaluate(`(${fn.toString()})(window.__rig.queryAll(args[0]), ...args.slice(1))`, [selector, ...args]);
  }

  // Polls `call` inside the page, on its real timers, until `settled` (a function's source)
  // takes its answer or `timeout` ms pass: one driver command for the whole wait. A page that
  // navigates away ends the script; the wait then goes on in a new one.
  async _poll(call, settled, args, timeout) {
    const end = Date.now() + timeout;
    for (;;) {
      let got;
      try {
        got = await this._evaluate(`window.__rig
          ? window.__rig.poll(() => ${call}, ${settled}, ${Math.max(0, end - Date.now())})
          : Promise.resolve(${call}).then((value) => ({ done: (${settled})(value), value }))`, args);
      } catch (e) {
        if (!/unload|navigat|frame|context/i.test(e.message) || Date.now() >= end) throw e;
        await pause(15);
        continue;
      }
      if (got.done || Date.now() >= end) return got;
      await pause(15);
    }
  }

  async waitForFunction(fn, arg, { timeout = BOUND } = {}) {
    const got = await this._poll(callOf(fn, 1), "(v) => !!v", [arg], timeout);
    if (!got.done) throw new TimeoutError(`page.waitForFunction: Timeout ${timeout}ms exceeded.`);
    return new Answer(got.value);
  }

  // Waits until `check(el, arg)` in the page answers without `wait`, for the first element
  // the selector finds (with `once`, also a point it would click that something covers); the
  // last reason is in the error.
  async _until(selector, check, arg, { timeout = BOUND, what = "element", once = false } = {}) {
    const got = await this._poll(`(async (el) => el ? (${check})(el, args[1]) : { wait: "no element matches" })(window.__rig.queryAll(args[0])[0])`,
      `(got) => !got || got.wait === undefined${once ? " || got.x !== undefined" : ""}`, [selector, arg], timeout);
    if (got.done) return got.value;
    throw new TimeoutError(`${what} ${selector}: ${got.value ? got.value.wait : "no answer"} after ${timeout} ms`);
  }

  async waitForSelector(selector, { state = "visible", timeout = BOUND } = {}) {
    const got = await this._poll(`((el) => {
      const shown = !!el && window.__rig.visible(el);
      const ok = args[1] === "attached" ? !!el : args[1] === "detached" ? !el : args[1] === "hidden" ? !shown : shown;
      return ok ? { held: el && args[1] !== "detached" && args[1] !== "hidden" ? window.__rig.hold(el).value : null } : null;
    })(window.__rig.queryAll(args[0])[0])`, "(v) => !!v", [selector, state], timeout);
    if (!got.done) throw new TimeoutError(`page.waitForSelector: Timeout ${timeout}ms exceeded waiting for ${selector} to be ${state}`);
    return got.value.held === null ? null : new Handle(this, got.value.held);
  }

  // Where a click on the element lands, once it is there, shown, enabled, still and the one
  // the point would hit, as Playwright waits for them.
  async _point(selector, { position = null, force = false, timeout = BOUND } = {}) {
    let tries = 0;
    const end = Date.now() + timeout;
    for (;;) {
      // As Playwright, each new try scrolls the element to another place in its boxes, so
      // that something stuck over one edge of a scrolled box does not hide it every time.
      const block = ["nearest", "end", "center", "start"][tries++ % 4];
      const got = await this._until(selector, `async (el, { position, force, block }) => {
        if (!window.__rig.visible(el)) return { wait: "is not visible" };
        if (!force && el.matches(":disabled")) return { wait: "is disabled" };
        el.scrollIntoView({ block, inline: block, behavior: "instant" });
        let r = el.getBoundingClientRect();
        if (!force) {
          // Still: the same box a frame later.
          const was = [r.left, r.top, r.width, r.height].join();
          await window.__rig.pause(17);
          r = el.getBoundingClientRect();
          if ([r.left, r.top, r.width, r.height].join() !== was) return { wait: "is still moving" };
        }
        // The middle of the part inside the viewport, as Playwright clicks.
        const [left, right] = [Math.max(r.left, 0), Math.min(r.right, innerWidth)];
        const [top, bottom] = [Math.max(r.top, 0), Math.min(r.bottom, innerHeight)];
        const x = position ? r.left + position.x : (left + right) / 2;
        const y = position ? r.top + position.y : (top + bottom) / 2;
        if (!force) {
          const hit = document.elementFromPoint(x, y);
          if (!hit || (hit !== el && !el.contains(hit))) {
            const name = (n) => n ? n.tagName.toLowerCase() + (n.id ? "#" + n.id : "") + (n.className && typeof n.className === "string" ? "." + n.className.split(" ").join(".") : "") : "nothing";
            return { wait: name(hit) + " would receive the click", x, y };
          }
        }
        return { x, y };
      }`, { position, force, block }, { timeout: Math.max(0, end - Date.now()), what: "click", once: true });
      if (got.wait === undefined) return got;
      if (Date.now() >= end) throw new TimeoutError(`click ${selector}: ${got.wait} after ${timeout} ms`);
      await pause(15);
    }
  }

  async _click(x, y, { button = "left", clickCount = 1, modifiers = [], delay = 0 } = {}) {
    // GTK counts a press soon after another near it as a double click; Playwright's clicks
    // are single unless asked, so a second one there waits out the double-click time.
    const last = this._lastClick;
    const since = last ? Date.now() - last.at : Infinity;
    if (last && since < DOUBLE_CLICK && Math.abs(last.x - x) <= 8 && Math.abs(last.y - y) <= 8) {
      await pause(DOUBLE_CLICK - since);
      this._b.spent("double-click wait", DOUBLE_CLICK - since);
    }
    const keys = modifiers.map(keyValue);
    const presses = [];
    for (let i = 0; i < clickCount; i++) {
      presses.push({ type: "pointerDown", button: BUTTONS[button] });
      if (delay) presses.push({ type: "pause", duration: delay });
      presses.push({ type: "pointerUp", button: BUTTONS[button] });
    }
    const pointer = [{ type: "pointerMove", x: Math.floor(x), y: Math.floor(y), origin: "viewport", duration: 0 }, ...presses];
    const sources = [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [...keys.map(() => ({ type: "pause", duration: 0 })), ...pointer] }];
    if (keys.length) {
      sources.push({ type: "key", id: "keys", actions: [...keys.map((value) => ({ type: "keyDown", value })),
        ...pointer.map(() => ({ type: "pause", duration: 0 })), ...keys.reverse().map((value) => ({ type: "keyUp", value }))] });
    }
    await this._actions(sources);
    this._lastClick = { at: Date.now(), x, y };
  }

  _actions(sources) {
    return this._command(async (d) => {
      await d.execute(new Command("actions").setParameter("actions", sources));
    }, "actions");
  }

  async click(selector, options = {}) {
    const at = await this._point(selector, options);
    await this._click(at.x, at.y, options);
  }
  dblclick(selector, options = {}) { return this.click(selector, { ...options, clickCount: 2 }); }
  async hover(selector, options = {}) {
    const at = await this._point(selector, options);
    await this.mouse.move(at.x, at.y);
  }
  async tap(selector, options = {}) { return this.click(selector, options); }

  async _keys(values) {
    const actions = [...values.map((value) => ({ type: "keyDown", value })), ...[...values].reverse().map((value) => ({ type: "keyUp", value }))];
    await this._actions([{ type: "key", id: "keys", actions }]);
  }
  // Each character as its key, with Shift where a US keyboard needs it (the driver sends
  // the key alone); a character no key gives is inserted as text, as Playwright does.
  async _type(text) {
    let actions = [];
    const flush = async () => {
      if (actions.length) await this._actions([{ type: "key", id: "keys", actions }]);
      actions = [];
    };
    for (const ch of text) {
      if (ch === "\n") actions.push({ type: "keyDown", value: KEYS.Enter }, { type: "keyUp", value: KEYS.Enter });
      else if (/^[\x20-\x7e]$/.test(ch)) {
        const shifted = SHIFTED.test(ch);
        if (shifted) actions.push({ type: "keyDown", value: KEYS.Shift });
        actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
        if (shifted) actions.push({ type: "keyUp", value: KEYS.Shift });
      } else {
        await flush();
        await this.evaluate((t) => document.execCommand("insertText", false, t), ch);
      }
    }
    await flush();
  }
  waitForTimeout(ms) { return pause(ms); }
  async press(selector, key) {
    await this.focus(selector);
    await this.keyboard.press(key);
  }
  async type(selector, text) {
    await this.focus(selector);
    await this._type(text);
  }

  async focus(selector) {
    await this._until(selector, "(el) => { el.focus(); return {}; }", null, { what: "focus" });
  }

  async fill(selector, value) {
    await this._point(selector, { force: true });
    await this._until(selector, `(el, value) => {
      if (el.matches(":disabled")) return { wait: "is disabled" };
      if (el.readOnly) return { wait: "is read-only" };
      el.focus();
      const direct = ["date", "time", "datetime-local", "month", "week", "color", "range"];
      if (el instanceof HTMLInputElement && direct.includes(el.type)) {
        el.value = value;
        el.dispatchEvent(new Event("input", { bubbles: true, composed: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
        return {};
      }
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) el.select();
      else if (el.isContentEditable) {
        const range = document.createRange();
        range.selectNodeContents(el);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      } else throw new Error("Element is not an <input>, <textarea> or [contenteditable] element");
      const done = value === "" ? document.execCommand("delete") : document.execCommand("insertText", false, value);
      const now = el.isContentEditable ? el.textContent : el.value;
      if (!done || now !== value) {
        if (el.isContentEditable) el.textContent = value;
        else el.value = value;
        el.dispatchEvent(new InputEvent("input", { bubbles: true, composed: true, inputType: "insertText", data: value }));
      }
      return {};
    }`, value, { what: "fill" });
  }

  async selectOption(selector, values) {
    const wanted = (Array.isArray(values) ? values : [values]).map((v) => (typeof v === "string" ? { value: v, label: v } : v));
    return this._until(selector, `(el, wanted) => {
      const options = [...el.options];
      const picked = wanted.map((w) => options.find((o) => (w.value !== undefined && o.value === w.value) ||
        (w.label !== undefined && o.label === w.label) || (w.index !== undefined && o.index === w.index)));
      if (picked.some((o) => !o)) return { wait: "has no such option" };
      for (const o of options) o.selected = picked.includes(o);
      el.dispatchEvent(new Event("input", { bubbles: true, composed: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
      return { chosen: picked.map((o) => o.value) };
    }`, wanted, { what: "selectOption" }).then((r) => r.chosen);
  }

  async _setChecked(selector, on) {
    const state = () => this._until(selector, "(el) => ({ checked: el.checked })", null, { what: "check" });
    if ((await state()).checked === on) return;
    await this.click(selector);
    if ((await state()).checked !== on) throw new Error(`clicking ${selector} did not change its state`);
  }
  check(selector) { return this._setChecked(selector, true); }
  uncheck(selector) { return this._setChecked(selector, false); }

  async getAttribute(selector, name) {
    return (await this._until(selector, "(el, name) => ({ value: el.getAttribute(name) })", name, { what: "getAttribute" })).value;
  }
  async textContent(selector) {
    return (await this._until(selector, "(el) => ({ value: el.textContent })", null, { what: "textContent" })).value;
  }
  async innerText(selector) {
    return (await this._until(selector, "(el) => ({ value: el.innerText })", null, { what: "innerText" })).value;
  }
  async inputValue(selector) {
    return (await this._until(selector, "(el) => ({ value: el.value })", null, { what: "inputValue" })).value;
  }
  async isVisible(selector) {
    return this.evaluate((s) => { const el = window.__rig.queryAll(s)[0]; return !!el && window.__rig.visible(el); }, selector);
  }
  async dispatchEvent(selector, type, init = {}) {
    await this._until(selector, `(el, [type, init]) => {
      const kinds = [[/^(click|dblclick|mouse|contextmenu|auxclick)/, MouseEvent], [/^key/, KeyboardEvent], [/^(focus|blur)/, FocusEvent],
        [/^pointer/, PointerEvent], [/^drag|^drop/, DragEvent], [/^wheel/, WheelEvent], [/^input|^beforeinput/, InputEvent]];
      const Kind = (kinds.find(([re]) => re.test(type)) || [null, Event])[1];
      el.dispatchEvent(new Kind(type, { bubbles: true, cancelable: true, composed: true, ...init }));
      return {};
    }`, [type, init], { what: "dispatchEvent" });
  }

  async title() { return this.evaluate(() => document.title); }

  async waitForEvent(event, { timeout = BOUND } = {}) {
    if (event !== "filechooser") throw new Error(`waitForEvent("${event}") is not stood in for in WebKitGTK`);
    let resolve;
    const got = new Promise((r) => { resolve = r; });
    this._waiters.push(resolve);
    const end = Date.now() + timeout;
    let done = false;
    got.then(() => { done = true; });
    while (!done) {
      if (Date.now() >= end) throw new TimeoutError(`page.waitForEvent: Timeout ${timeout}ms exceeded waiting for "${event}"`);
      await pause(20);
      if (!done && !this._closed) await this._evaluate("null", []);
    }
    return got;
  }

  setViewportSize({ width, height }) { return this._b.resize(this, width, height); }
  viewportSize() { return this._size; }

  async emulateMedia({ colorScheme } = {}) {
    if (colorScheme) await this.evaluate((s) => window.__rig && window.__rig.setScheme(s), colorScheme);
  }

  async screenshot({ path = null, clip = null } = {}) {
    await this._evaluate("window.__rig ? Promise.race([window.__rig.drawn(), window.__rig.pause(500)]) : null", []);
    let png = Buffer.from(await this._command((d) => d.takeScreenshot()), "base64");
    if (clip) png = clipPng(png, clip);
    if (path) {
      // The WebKitGTK run's pictures lie beside Chromium's, in a folder of their own.
      const own = join(dirname(path), "webkit", basename(path));
      mkdirSync(dirname(own), { recursive: true });
      writeFileSync(own, png);
    }
    return png;
  }

  async route(pattern, handler) { this._b.routes.unshift({ match: glob(pattern), handler }); }
  async unroute(pattern) { this._b.routes = this._b.routes.filter((r) => r.pattern !== pattern); }

  async goto(url) {
    await this._command((d) => d.get(url));
    await this._evaluate("null", []);
  }
  async reload() {
    await this._command((d) => d.navigate().refresh());
    await this._evaluate("null", []);
  }

  async close() {
    if (this._closed) return;
    await this._b.release(this);
  }
}

// The browser of one test file: its display, driver, session, server and windows.
export async function startWebKit() {
  const x = await startDisplay();
  const env = { ...process.env, DISPLAY: x.display, TZ: "Europe/London", LANG: "en_GB.UTF-8", LC_ALL: "en_GB.UTF-8",
    GSETTINGS_BACKEND: "memory", GTK_USE_PORTAL: "0", NO_AT_BRIDGE: "1" };
  delete env.WAYLAND_DISPLAY;
  let driverProc = null, server = null;
  const b = {
    problems: [],
    remote: [],
    routes: [],
    current: [],
    chrome: null,
    windows: [],
    free: [],
    focused: null,
    queue: Promise.resolve(),
  };
  try {
    driverProc = await startDriver(env);
    // Every request the browser makes comes here: the page's own files, and anything else,
    // which is answered with a small picture and recorded.
    server = await startServer({
      scripts: () => b.current,
      route: async (url, res) => {
        for (const r of b.routes) {
          if (!r.match(url)) continue;
          const outcome = await new Promise((done) => {
            const request = { url: () => url, method: () => "GET" };
            const route = {
              request: () => request,
              fulfill: async (o) => done({ fulfill: o }),
              continue: async () => done(null),
              fallback: async () => done(null),
              abort: async () => done({ abort: true }),
            };
            Promise.resolve(r.handler(route, request)).catch(() => done({ abort: true }));
          });
          if (outcome === null) continue;
          if (res === null) return true;
          if (outcome.abort) {
            res.destroy();
            return true;
          }
          const o = outcome.fulfill;
          const headers = { "Cache-Control": "no-store", ...(o.headers || {}) };
          if (o.contentType) headers["Content-Type"] = o.contentType;
          res.writeHead(o.status || 200, headers);
          res.end(o.body === undefined ? "" : o.body);
          return true;
        }
        if (url.startsWith(b.server.url)) return false;
        b.remote.push(url);
        if (res !== null) {
          res.writeHead(200, { "Content-Type": "image/gif", "Cache-Control": "no-store" });
          res.end(b.picture);
        }
        return true;
      },
    });
    b.server = server;
    const caps = new Capabilities();
    caps.set("browserName", "MiniBrowser");
    caps.set("webkitgtk:browserOptions", { binary: MINIBROWSER, args: ["--automation"] });
    caps.set("proxy", { proxyType: "manual", httpProxy: `127.0.0.1:${server.port}` });
    caps.set("timeouts", { script: SCRIPT_TIMEOUT, pageLoad: 60_000, implicit: 0 });
    caps.set("unhandledPromptBehavior", "dismiss");
    b.driver = await new Builder().usingServer(`http://127.0.0.1:${driverProc.port}`).withCapabilities(caps).build();
  } catch (e) {
    if (driverProc) driverProc.stop();
    if (server) await server.close();
    x.stop();
    throw e;
  }
  const first = await b.driver.getWindowHandle();
  b.focused = first;
  b.free.push(first);
  b.windows.push(first);

  // One driver command at a time: a poll for an event never runs inside a test's command.
  // ORLIX_WEBKIT_TIMES=1: the time each kind of driver command took, printed at the end.
  const times = new Map();
  b.spent = (kind, ms) => {
    const t = times.get(kind) || { n: 0, ms: 0 };
    times.set(kind, { n: t.n + 1, ms: t.ms + ms });
  };
  b.exclusive = (fn) => {
    const run = b.queue.then(fn, fn);
    b.queue = run.catch(() => {});
    return run;
  };
  b.select = async (handle) => {
    if (b.focused === handle) return;
    await b.driver.switchTo().window(handle);
    b.focused = handle;
  };
  b.resize = async (page, width, height) => {
    for (let attempt = 0; attempt < 3; attempt++) {
      const chrome = b.chrome || { w: 0, h: 38 };
      await page._command((d) => d.manage().window().setRect({ x: 0, y: 0, width: width + chrome.w, height: height + chrome.h }));
      const got = await page._command((d) => d.executeScript("return [innerWidth, innerHeight]"));
      // MiniBrowser's toolbar and frame, measured once: the viewport is what the tests size.
      b.chrome = { w: chrome.w + width - got[0], h: chrome.h + height - got[1] };
      if (got[0] === width && got[1] === height) break;
    }
    page._size = { width, height };
  };
  b.release = (page) => b.exclusive(async () => {
    page._closed = true;
    await b.select(page._handle);
    try {
      await b.driver.executeScript("if (window.__rig) window.__rig.closing();");
    } catch (e) {
      // A page that cannot run a script any more is left as it is.
    }
    if (page._handle === first) {
      await b.driver.get("about:blank");
      b.free.push(page._handle);
      return;
    }
    // Only the first window is kept: a window left open above it would keep the X focus, and
    // a page in a window without it matches neither :focus nor :focus-visible.
    await b.driver.close();
    b.windows = b.windows.filter((h) => h !== page._handle);
    b.focused = null;
    await b.select(first);
  });

  const newPage = async () => {
    let handle = b.free.pop();
    if (!handle) {
      handle = await b.exclusive(async () => {
        await b.driver.switchTo().newWindow("window");
        const h = await b.driver.getWindowHandle();
        b.focused = h;
        b.windows.push(h);
        return h;
      });
    }
    return new WebKitPage(b, handle);
  };

  b.context = {
    newPage,
    route: async (pattern, handler) => { b.routes.unshift({ match: glob(pattern), handler, pattern }); },
    unroute: async (pattern) => { b.routes = b.routes.filter((r) => r.pattern !== pattern); },
    grantPermissions: async () => { throw new Error("WebDriver gives no permissions in WebKitGTK"); },
    close: () => b.close(),
  };

  // A fresh page with `list` (script texts) before its own, on `url`.
  b.openPage = async ({ list, width, height, colorScheme }) => {
    const page = await newPage();
    await b.resize(page, width, height);
    b.current = [RIG, `window.__rig.setScheme(${JSON.stringify(colorScheme)});`, ...list];
    await page.goto(server.url);
    return page;
  };
  b.clockScript = (time) => `globalThis.__rigClockStart = ${+new Date(time)};\n` + CLOCK;
  b.close = async () => {
    if (process.env.ORLIX_WEBKIT_TIMES === "1") console.error("driver commands:", JSON.stringify(Object.fromEntries(times)));
    try {
      await b.driver.quit();
    } finally {
      driverProc.stop();
      await server.close();
      x.stop();
    }
  };
  return b;
}
