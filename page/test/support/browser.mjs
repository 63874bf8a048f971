// Chromium through Playwright, with the page served under its policy and the program's
// transport replaced by the stand-in.
import { chromium } from "playwright-core";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer } from "./server.mjs";
import { frameworkScript } from "./framework-script.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
export const FIXTURE = JSON.parse(readFileSync(join(HERE, "..", "fixtures", "mailbox.json"), "utf8"));

const PICTURE = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export async function startBrowser() {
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
      await page.addInitScript({ content: "globalThis.__standinFixture = " + JSON.stringify(fixture) + ";" });
      await page.addInitScript({ path: join(HERE, "standin.js") });
      await page.addInitScript({ content: frameworkScript() });
      if (before) await page.addInitScript(before);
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
