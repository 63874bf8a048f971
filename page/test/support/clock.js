// The test clock for the WebKitGTK run, loaded before the page's scripts when a test asks
// for one (the Chromium run uses Playwright's): Date, timers, animation frames and
// performance.now on a clock that starts at the time given and runs with real time until
// the test pauses it; then only pauseAt and runFor move it. The driver layer drives it
// through window.__rigClock.
(function () {
  "use strict";
  const start = Number(globalThis.__rigClockStart);
  const real = {
    Date,
    setTimeout: setTimeout.bind(window),
    clearTimeout: clearTimeout.bind(window),
    now: performance.now.bind(performance),
  };
  const perfStart = real.now();
  let ticks = 0;          // fake milliseconds since the start
  let runningSince = real.now();
  let paused = false;
  let nextId = 1;
  let wake = null;
  const timers = new Map();

  function now() {
    if (!paused) {
      const t = real.now();
      ticks += t - runningSince;
      runningSince = t;
    }
    return ticks;
  }

  function add(kind, fn, delay, args, repeat) {
    const id = nextId++;
    // As Playwright's clock: a timer set with no delay while a timer fires waits 1 ms, so a
    // loop of them moves the clock on.
    const wait = Math.max(firing ? 1 : 0, Number(delay) || 0);
    timers.set(id, { id, kind, fn, args, at: now() + wait, every: repeat ? Math.max(1, wait) : 0 });
    schedule();
    return id;
  }
  function remove(id, kinds) {
    const t = timers.get(id);
    if (t && kinds.includes(t.kind)) timers.delete(id);
  }
  function first(limit) {
    let best = null;
    for (const t of timers.values()) {
      if (t.at <= limit && (best === null || t.at < best.at || (t.at === best.at && t.id < best.id))) best = t;
    }
    return best;
  }
  let firing = false;
  function fire(t) {
    if (t.every) t.at += t.every;
    else timers.delete(t.id);
    firing = true;
    try {
      if (t.kind === "frame") t.fn(perfStart + ticks);
      else if (typeof t.fn === "function") t.fn(...t.args);
    } finally {
      firing = false;
    }
  }
  // While the clock runs, a real timer wakes it at its next due timer.
  function schedule() {
    if (wake !== null) real.clearTimeout(wake);
    wake = null;
    if (paused) return;
    let next = null;
    for (const t of timers.values()) if (next === null || t.at < next) next = t.at;
    if (next === null) return;
    wake = real.setTimeout(() => {
      wake = null;
      const limit = now();
      for (let t = first(limit); t !== null && !paused; t = first(limit)) {
        ticks = Math.max(ticks, t.at);
        try {
          fire(t);
        } catch (e) {
          reportLater(e);
        }
      }
      schedule();
    }, Math.max(0, next - now()));
  }
  const reportLater = (e) => real.setTimeout(() => { throw e; }, 0);

  function FakeDate(...args) {
    if (!new.target) return new real.Date(start + now()).toString();
    return args.length === 0 ? new real.Date(start + now()) : new real.Date(...args);
  }
  FakeDate.prototype = real.Date.prototype;
  FakeDate.now = () => Math.floor(start + now());
  FakeDate.parse = real.Date.parse;
  FakeDate.UTC = real.Date.UTC;
  Object.defineProperty(FakeDate.prototype, "constructor", { value: FakeDate, configurable: true, writable: true });

  window.Date = FakeDate;
  // The driver's own bound on a script (the length the driver layer gives it) stays real.
  const DRIVER_BOUND = 120007;
  const own = new Set();
  window.setTimeout = (fn, delay, ...args) => {
    if (delay !== DRIVER_BOUND) return add("timeout", fn, delay, args, false);
    const id = real.setTimeout(fn, delay, ...args);
    own.add(id);
    return -id;
  };
  window.setInterval = (fn, delay, ...args) => add("interval", fn, delay, args, true);
  window.clearTimeout = (id) => {
    if (id < 0 && own.delete(-id)) real.clearTimeout(-id);
    else remove(id, ["timeout", "interval"]);
  };
  window.clearInterval = (id) => remove(id, ["timeout", "interval"]);
  window.requestAnimationFrame = (fn) => add("frame", fn, 16 - (now() % 16), [], false);
  window.cancelAnimationFrame = (id) => remove(id, ["frame"]);
  window.requestIdleCallback = (fn, options) => add("timeout", () => fn({ didTimeout: false, timeRemaining: () => 50 }),
    Math.min(50, (options && options.timeout) || 50), [], false);
  window.cancelIdleCallback = (id) => remove(id, ["timeout"]);
  performance.now = () => perfStart + now();

  // A real task between two timers, so that what a timer's promises start settles first.
  // (A message, not a timer, which the engine would hold back 4 ms once timers nest.)
  const channel = new MessageChannel();
  const hops = [];
  channel.port1.onmessage = () => hops.shift()();
  const hop = () => new Promise((resolve) => {
    hops.push(resolve);
    channel.port2.postMessage(null);
  });

  Object.defineProperty(window, "__rigClock", {
    value: Object.freeze({
      // Jumps to `time` (ms since the epoch) and stops there: timers due before it fire at it
      // on the next run.
      pauseAt(time) {
        now();
        paused = true;
        schedule();
        const to = Number(time) - start;
        if (to < ticks) throw new Error("The clock cannot go back in time.");
        for (const t of timers.values()) if (t.at < to) t.at = to;
        ticks = to;
      },
      // Moves the clock on by `ms`, firing every timer due on the way in order.
      async runFor(ms) {
        now();
        const to = ticks + Math.max(0, Number(ms) || 0);
        for (let t = first(to); t !== null; t = first(to)) {
          await hop();
          ticks = Math.max(ticks, t.at);
          try {
            fire(t);
          } catch (e) {
            reportLater(e);
          }
        }
        ticks = to;
        if (!paused) runningSince = real.now();
        schedule();
        await hop();
      },
      resume() {
        if (!paused) return;
        paused = false;
        runningSince = real.now();
        schedule();
      },
      now: () => start + now(),
    }),
  });
})();
