// Bounded waits for what a test checks: a slow machine waits longer instead of failing, and a
// fast one does not sit out a fixed time. Each names what it waited for when it runs out.
const BOUND = 5000;

// Runs `check` (which throws, as assert does) until it passes; past the bound its last error
// fails the test.
export async function eventually(what, check, { timeout = BOUND } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() >= end) {
        e.message = `${what}: still not so after ${timeout} ms: ${e.message}`;
        throw e;
      }
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

// page.waitForFunction with the bound and a sentence in place of Playwright's timeout.
export async function until(page, what, fn, arg, { timeout = BOUND } = {}) {
  try {
    return await page.waitForFunction(fn, arg, { timeout });
  } catch (e) {
    if (e.name === "TimeoutError") throw new Error(`${what}: not so after ${timeout} ms`);
    throw e;
  }
}

// Waits until the element's size has not changed over `frames` animation frames, counting its
// changes with a ResizeObserver; resolves to its height then. The page's own bound runs on its
// clock, which a test may pause and so hold every frame back: a second bound here, a little
// later, ends the wait then.
export async function steadyHeight(page, selector, { frames = 5, timeout = BOUND } = {}) {
  let timer;
  const stood = new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeout + 1000); });
  const watched = page.evaluate(([selector, frames, timeout]) => new Promise((resolve) => {
    const el = document.querySelector(selector);
    let changes = 0;
    const observer = new ResizeObserver(() => { changes++; });
    observer.observe(el);
    const end = performance.now() + timeout;
    let seen = -1, height = -1, still = 0;
    const tick = () => {
      const now = el.getBoundingClientRect().height;
      if (changes === seen && now === height) still++;
      else [seen, height, still] = [changes, now, 0];
      const done = still >= frames;
      if (done || performance.now() > end) {
        observer.disconnect();
        resolve({ done, height: now, changes });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }), [selector, frames, timeout]);
  const got = await Promise.race([watched, stood]).finally(() => clearTimeout(timer));
  if (got === null) throw new Error(`${selector}: the page's frames gave no answer within ${timeout + 1000} ms (is its clock paused?)`);
  if (!got.done) throw new Error(`${selector} kept changing size for ${timeout} ms (${got.changes} changes, now ${got.height} px high)`);
  return got.height;
}
