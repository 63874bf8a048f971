// node:test's test and hooks with a time limit of their own, so a hung test fails instead of
// stalling the run. The limit lives here, not in runner flags, which older Node releases lack.
import * as nodeTest from "node:test";

export function limited(ms) {
  // test(name, fn) or test(name, options, fn); hooks: hook(fn) or hook(fn, options).
  const test = (name, options, fn) =>
    typeof options === "function"
      ? nodeTest.test(name, { timeout: ms }, options)
      : nodeTest.test(name, { timeout: ms, ...options }, fn);
  const hook = (h) => (fn, options) => h(fn, { timeout: ms, ...options });
  return {
    test,
    before: hook(nodeTest.before),
    after: hook(nodeTest.after),
    beforeEach: hook(nodeTest.beforeEach),
    afterEach: hook(nodeTest.afterEach),
  };
}
