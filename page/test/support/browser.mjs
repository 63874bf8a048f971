// The page served under its policy with the program's transport replaced by the stand-in, in
// Chromium through Playwright or, with ORLIX_ENGINE=webkit, in WebKitGTK through its WebDriver
// (test/support/webkit.mjs, which stands in for what Playwright gives here).
import { chromium } from "playwright-core";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer } from "./server.mjs";
import { frameworkScript } from "./framework-script.mjs";
import { ENGINE } from "./engine.mjs";

export { ENGINE };
const HERE = dirname(fileURLToPath(import.meta.url));
export const FIXTURE = JSON.parse(readFileSync(join(HERE, "..", "fixtures", "mailbox.json"), "utf8"));

const PICTURE = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// The scripts before the page's own, in order: the fixture, the stand-in, the framework's
// script and the test's own (`before`: a function, a script's text, { content } or { path }).
function initScripts(fixture, before) {
  const list = [
    "globalThis.__standinFixture = " + JSON.stringify(fixture) + ";",
    readFileSync(join(HERE, "standin.js"), "utf8"),
    frameworkScript(),
  ];
  if (typeof before === "function") list.push(`(${before.toString()})();`);
  else if (typeof before === "string") list.push(before);
  else if (before && before.content !== undefined) list.push(before.content);
  else if (before && before.path !== undefined) list.push(readFileSync(before.path, "utf8"));
  return list;
}

// The update offer's one quiet look, on its own timer 45 s after the page's start: no step
// of a test makes these calls, and a long run on a loaded machine reaches them.
export const UPDATE_LOOK = ["can_update_in_place", "plugin:updater|check"];

// How many calls the page has made to the program, the update offer's look left out.
export const asked = (page) => page.evaluate((look) => window.__standin.calls.filter((c) => !look.includes(c.cmd)).length, UPDATE_LOOK);

export async function startBrowser() {
  return ENGINE === "webkit" ? startWebKitBrowser() : startChromium();
}

async function startWebKitBrowser() {
  const { startWebKit } = await import("./webkit.mjs");
  const b = await startWebKit();
  b.picture = Buffer.from(PICTURE, "base64");
  return {
    context: b.context,
    server: b.server,
    problems: b.problems,
    remote: b.remote,
    // As the Chromium open below; the clock is test/support/clock.js, driven by page.clock.
    async open({ fixture = FIXTURE, before = null, wait = true, colorScheme = "light", width = 1440, clock = null } = {}) {
      const list = initScripts(fixture, before);
      if (clock !== null) list.push(b.clockScript(clock));
      const page = await b.openPage({ list, width, height: 940, colorScheme });
      if (wait) await page.waitForFunction(() => window.__standin.names().includes("mail_sync"));
      return page;
    },
    close: () => b.close(),
  };
}

async function startChromium() {
  const profile = mkdtempSync(join(tmpdir(), "orlix-page-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ORLIX_CHROMIUM || "/usr/bin/chromium",
    args: ARGS,
    headless: true,
    viewport: { width: 1440, height: 940 },
    locale: "en-GB",
    timezoneId: "Europe/London",
  });
  const server = await startServer();
  const problems = [];
  // Every request that leaves the page's own server is answered here with a small picture
  // and recorded, so a test sees what a message fetched without a name lookup failing.
  const remote = [];
  await context.route((url) => !url.href.startsWith(server.url), (route) => {
    remote.push(route.request().url());
    return route.fulfill({ status: 200, contentType: "image/gif", body: Buffer.from(PICTURE, "base64") });
  });
  return {
    context,
    server,
    problems,
    remote,
    // A fresh page with the stand-in under the framework script; `fixture` replaces the
    // mailbox, `before` runs in the page before any of its scripts.
    // `clock` (a time) puts the page on Playwright's fake clock from its first script on.
    async open({ fixture = FIXTURE, before = null, wait = true, colorScheme = "light", width = 1440, clock = null } = {}) {
      const page = await context.newPage();
      await page.setViewportSize({ width, height: 940 });
      await page.emulateMedia({ colorScheme });
      page.on("pageerror", (e) => problems.push(String(e)));
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(m.text());
      });
      for (const content of initScripts(fixture, before)) await page.addInitScript({ content });
      if (clock !== null) await page.clock.install({ time: clock });
      await page.goto(server.url);
      if (wait) await page.waitForFunction(() => window.__standin.names().includes("mail_sync"));
      return page;
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
