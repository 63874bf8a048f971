// node:test's test and hooks with a time limit of their own, so a hung test fails instead of
// stalling the run. The limit lives here, not in runner flags, which older Node releases lack.
// A browser test that runs in one engine only says so beside it: `chromiumOnly: "why"` skips
// it in WebKitGTK; `webkitFails: "why"` runs it there as expected to fail (node's todo).
import * as nodeTest from "node:test";
import { ENGINE } from "./engine.mjs";

function marked({ chromiumOnly, webkitFails, ...options }) {
  if (ENGINE !== "webkit") return options;
  if (chromiumOnly) return { ...options, skip: "Chromium only: " + chromiumOnly };
  if (webkitFails) return { ...options, todo: "expected to fail in WebKitGTK: " + webkitFails };
  return options;
}

export function limited(ms) {
  // test(name, fn) or test(name, options, fn); hooks: hook(fn) or hook(fn, options).
  const test = (name, options, fn) =>
    typeof options === "function"
      ? nodeTest.test(name, { timeout: ms }, options)
      : nodeTest.test(name, marked({ timeout: ms, ...options }), fn);
  const hook = (h) => (fn, options) => h(fn, { timeout: ms, ...options });
  return {
    test,
    before: hook(nodeTest.before),
    after: hook(nodeTest.after),
    beforeEach: hook(nodeTest.beforeEach),
    afterEach: hook(nodeTest.afterEach),
  };
}
