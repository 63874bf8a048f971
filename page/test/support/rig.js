// The WebKitGTK run's helper inside the page, loaded before every other script: what a
// classic WebDriver session cannot watch or set from outside. It keeps the page's errors,
// console lines, dialogs and file choosers until the driver layer collects them, answers
// the desktop's colour scheme as the test sets it, finds elements by the selectors the
// tests write, and carries values both ways through JSON.
(function () {
  "use strict";
  // The real timers, kept before a test clock replaces the page's: the helper's own waits
  // run on real time whatever the page's clock does.
  const realTimeout = window.setTimeout.bind(window);
  const realNow = performance.now.bind(performance);
  const realFrame = window.requestAnimationFrame.bind(window);
  const problems = [];
  const events = [];
  const handles = new Map();
  let nextHandle = 1;
  const text = (v) => {
    if (v instanceof Error) return String(v);
    if (typeof v === "string") return v;
    try {
      return typeof v === "object" && v !== null ? JSON.stringify(v) : String(v);
    } catch (e) {
      return String(v);
    }
  };

  // Uncaught errors and unhandled rejections, as a page's errors are reported.
  addEventListener("error", (e) => { problems.push(e.error !== undefined && e.error !== null ? String(e.error) : String(e.message)); });
  addEventListener("unhandledrejection", (e) => { problems.push(String(e.reason)); });
  for (const type of ["log", "info", "warn", "error", "debug"]) {
    const own = console[type].bind(console);
    console[type] = (...args) => {
      const line = args.map(text).join(" ");
      events.push({ type: "console", kind: type === "warn" ? "warning" : type, text: line });
      if (type === "error") problems.push(line);
      own(...args);
    };
  }

  // Dialogs are answered as a browser with no one to ask does: dismissed.
  const dialog = (kind, answer) => function (message) {
    events.push({ type: "dialog", kind, text: message === undefined ? "" : String(message) });
    return answer;
  };
  window.alert = dialog("alert", undefined);
  window.confirm = dialog("confirm", false);
  window.prompt = dialog("prompt", null);
  // Closing the page asks nothing: the driver navigates the window away in its place.
  let closing = false;
  addEventListener("beforeunload", (e) => { if (closing) e.stopImmediatePropagation(); }, true);

  // A file field opened by a script is a file chooser the test answers; none is shown.
  const choosers = [];
  const opened = function () {
    if (this.type !== "file") return false;
    choosers.push(this);
    events.push({ type: "filechooser", index: choosers.length - 1, multiple: this.multiple });
    return true;
  };
  const click = HTMLInputElement.prototype.click;
  HTMLInputElement.prototype.click = function () { if (!opened.call(this)) click.call(this); };
  if (HTMLInputElement.prototype.showPicker) {
    const picker = HTMLInputElement.prototype.showPicker;
    HTMLInputElement.prototype.showPicker = function () { if (!opened.call(this)) picker.call(this); };
  }
  // A real click on a file field would open the desktop's chooser: it is taken here instead.
  addEventListener("click", (e) => {
    const el = e.target;
    if (el instanceof HTMLInputElement && el.type === "file" && e.isTrusted) {
      e.preventDefault();
      opened.call(el);
    }
  }, true);

  // The desktop's colour scheme, as the test sets it (the window under Xvfb has none of its own).
  const schemes = new Set();
  let dark = false;
  const realMatch = window.matchMedia.bind(window);
  const SCHEME = /^\s*\(\s*prefers-color-scheme\s*:\s*(dark|light)\s*\)\s*$/;
  window.matchMedia = function (query) {
    const m = SCHEME.exec(String(query));
    if (!m) return realMatch(query);
    const list = new EventTarget();
    const wants = m[1] === "dark";
    let handler = null;
    Object.defineProperties(list, {
      media: { value: "(prefers-color-scheme: " + m[1] + ")" },
      matches: { get: () => dark === wants },
      onchange: { get: () => handler, set: (fn) => { handler = fn; } },
      addListener: { value: (fn) => list.addEventListener("change", fn) },
      removeListener: { value: (fn) => list.removeEventListener("change", fn) },
    });
    list.addEventListener("change", (e) => { if (handler) handler.call(list, e); });
    schemes.add(list);
    return list;
  };
  function setScheme(scheme) {
    const now = scheme === "dark";
    if (now === dark) return;
    dark = now;
    for (const list of schemes) {
      const e = new Event("change");
      Object.defineProperties(e, { matches: { value: list.matches }, media: { value: list.media } });
      list.dispatchEvent(e);
    }
  }

  // ---- Selectors: CSS, with `:has-text("…")`, `:text-is("…")` and `>> nth=N` ----
  const squash = (s) => s.replace(/\s+/g, " ").trim();
  const PSEUDO = /:(has-text|text-is)\((["'])((?:\\.|(?!\2).)*)\2\)/g;
  function inOrder(list) {
    const unique = [...new Set(list)];
    return unique.sort((a, b) => (a === b ? 0 : a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  }
  function within(roots, css) {
    const c = css.trim();
    if (c === "") return roots;
    const found = [];
    for (const root of roots) {
      const scoped = root.nodeType === Node.DOCUMENT_NODE ? c : /^[>+~]/.test(c) ? ":scope " + c : c;
      found.push(...root.querySelectorAll(scoped));
    }
    return inOrder(found);
  }
  function part(roots, selector) {
    let current = roots;
    let last = 0;
    let first = true;
    for (const m of selector.matchAll(PSEUDO)) {
      const css = selector.slice(last, m.index);
      if (first || /^\s/.test(css)) current = within(current, first && css.trim() === "" ? "*" : css);
      else if (css.trim() !== "") current = current.filter((el) => el.matches(css.trim()));
      first = false;
      const want = m[3].replace(/\\(.)/g, "$1");
      current = m[1] === "has-text"
        ? current.filter((el) => squash(el.textContent || "").toLowerCase().includes(squash(want).toLowerCase()))
        : current.filter((el) => squash(el.textContent || "") === squash(want));
      last = m.index + m[0].length;
    }
    const rest = selector.slice(last);
    if (first) return within(current, rest);
    if (rest.trim() === "") return current;
    return /^\s/.test(rest) ? within(current, rest) : current.filter((el) => el.matches(rest.trim()));
  }
  // The top-level pieces of a list "a, b" (commas inside quotes or brackets stay).
  function split(selector, by) {
    const out = [];
    let depth = 0, quote = null, start = 0;
    for (let i = 0; i < selector.length; i++) {
      const c = selector[i];
      if (quote) {
        if (c === "\\") i++;
        else if (c === quote) quote = null;
      } else if (c === '"' || c === "'") quote = c;
      else if (c === "(" || c === "[") depth++;
      else if (c === ")" || c === "]") depth--;
      else if (depth === 0 && selector.startsWith(by, i)) {
        out.push(selector.slice(start, i));
        start = i + by.length;
        i += by.length - 1;
      }
    }
    out.push(selector.slice(start));
    return out;
  }
  function queryAll(selector) {
    const lists = split(String(selector), ",");
    if (lists.length > 1 && !String(selector).includes(">>")) return inOrder(lists.flatMap((one) => queryAll(one)));
    let current = [document];
    for (const piece of split(String(selector), ">>")) {
      const nth = /^\s*nth=(-?\d+)\s*$/.exec(piece);
      if (nth) {
        const i = Number(nth[1]);
        const el = i < 0 ? current[current.length + i] : current[i];
        current = el ? [el] : [];
      } else current = part(current, piece);
    }
    return current.filter((el) => el.nodeType === Node.ELEMENT_NODE);
  }
  function visible(el) {
    if (!el.isConnected) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  }

  // ---- Values carried as JSON: undefined, NaN, infinities, dates and handles kept ----
  const MARK = "__rig$";
  function encode(v, seen = new Set()) {
    if (v === undefined) return { [MARK]: "undefined" };
    if (typeof v === "number" && !Number.isFinite(v)) return { [MARK]: String(v) };
    if (typeof v === "number" && Object.is(v, -0)) return { [MARK]: "-0" };
    if (typeof v === "bigint") return { [MARK]: "bigint", value: String(v) };
    if (v === null || typeof v !== "object") return typeof v === "function" || typeof v === "symbol" ? { [MARK]: "undefined" } : v;
    if (v instanceof Date) return { [MARK]: "date", value: v.toISOString() };
    if (v instanceof Node || v === window) return {};
    if (seen.has(v)) throw new Error("the value holds itself and cannot be returned");
    seen.add(v);
    const out = Array.isArray(v) ? v.map((x) => encode(x, seen)) : Object.fromEntries(Object.keys(v).map((k) => [k, encode(v[k], seen)]));
    seen.delete(v);
    return out;
  }
  function decode(v) {
    if (v === null || typeof v !== "object") return v;
    if (Array.isArray(v)) return v.map(decode);
    if (MARK in v) {
      const kind = v[MARK];
      if (kind === "undefined") return undefined;
      if (kind === "date") return new Date(v.value);
      if (kind === "handle") return handles.get(v.value);
      if (kind === "bigint") return BigInt(v.value);
      if (kind === "-0") return -0;
      return Number(kind);
    }
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, decode(x)]));
  }

  function frames() {
    const out = [];
    const walk = (doc) => {
      for (const f of doc.querySelectorAll("iframe, frame")) {
        let url = "about:blank";
        let inner = null;
        try {
          url = f.contentWindow.location.href;
          inner = f.contentDocument;
        } catch (e) {
          url = f.hasAttribute("srcdoc") ? "about:srcdoc" : f.src || "about:blank";
        }
        out.push(url);
        if (inner) walk(inner);
      }
    };
    walk(document);
    return out;
  }
  // What the driver layer collects with every answer.
  function collect() {
    return { problems: problems.splice(0), events: events.splice(0), url: location.href, frames: frames() };
  }

  Object.defineProperty(window, "__rig", {
    value: Object.freeze({
      encode,
      decode,
      collect,
      setScheme,
      queryAll,
      visible,
      hold(v) {
        const id = nextHandle++;
        handles.set(id, v);
        return { [MARK]: "handle", value: id };
      },
      release(id) { handles.delete(id); },
      closing() { closing = true; },
      // Runs `check` until `settled` takes its answer or `timeout` ms pass; { done, value }.
      async poll(check, settled, timeout) {
        const end = realNow() + timeout;
        for (;;) {
          const value = await check();
          if (settled(value)) return { done: true, value };
          if (realNow() >= end) return { done: false, value };
          await new Promise((resolve) => realTimeout(resolve, 10));
        }
      },
      // Two frames drawn, so that a picture taken next shows what the page holds now.
      drawn: () => new Promise((resolve) => realFrame(() => realFrame(() => resolve()))),
      // One real frame's time, to tell a box that still moves.
      pause: (ms) => new Promise((resolve) => realTimeout(resolve, ms)),
      chooser: (i) => choosers[i],
    }),
  });
})();
