// The About fold of the Settings dialog against the stand-in's about_info: the facts shown,
// the lines copied, the clipboard granted and refused, and a record that cannot be read.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";
import { until } from "../support/wait.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const CLOCK = new Date("2026-01-14T10:00:00Z");
const AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15 AppleWebKit/1.2";
const RECORD = {
  app: "Mail", version: "0.6.1", suiteVersion: "0.6.1", release: "0.6.1-r14", build: "780", commit: "9e878c9203",
  commitDate: "2026-10-29T13:57:05-05:00", modified: false, gitState: "clean", built: "2026-10-29T20:45:16Z",
  target: "x86_64-unknown-linux-gnu", profile: "release", framework: "2.11.5",
};

// The page with the given About record and user agent, the Settings dialog open.
async function settings(record = RECORD) {
  const page = await b.open({
    clock: CLOCK,
    before: `Object.defineProperty(navigator, "userAgent", { get: () => ${JSON.stringify(AGENT)} });
      window.__standin.box.about = ${JSON.stringify(record)};`,
  });
  await page.click("#account-stack");
  return page;
}

const aboutCalls = (page) => page.evaluate(() => window.__standin.names().filter((n) => n === "about_info").length);

async function openFold(page) {
  const asked = await aboutCalls(page);
  await page.click(".about-fold > summary");
  await page.waitForFunction((n) => window.__standin.names().filter((c) => c === "about_info").length > n, asked);
  await page.waitForFunction(() => document.querySelector("#about-body > *"));
}

const shown = (page) => page.evaluate(() => {
  const body = document.getElementById("about-body");
  const rows = (dl) => Array.from(dl.querySelectorAll("dt")).map((dt) => [dt.textContent, dt.nextElementSibling.textContent]);
  const lists = body.querySelectorAll("dl.about-facts");
  return {
    heads: Array.from(body.querySelectorAll(".about-app")).map((p) => p.textContent),
    facts: lists.length ? rows(lists[0]) : [],
    build: lists.length > 1 ? rows(lists[1]) : [],
    fold: body.querySelector("details.about-build > summary")?.textContent ?? null,
    copies: body.querySelectorAll("button.about-copy").length,
    text: body.textContent,
  };
});

test("the fold asks anew at each opening and shows the facts once", async () => {
  const page = await settings();
  await openFold(page);
  const first = await shown(page);
  assert.deepEqual(first.heads, ["Mail 0.6.1"]);
  assert.deepEqual(first.facts, [["Suite", "OrlixOffice 0.6.1"], ["Release", "0.6.1-r14"]]);
  assert.equal(first.fold, "Build details");
  assert.deepEqual(first.build, [
    ["Build", "780"], ["Commit", "9e878c9203"], ["Committed", "29 Oct 2026, 18:57"], ["Built", "29 Oct 2026, 20:45"],
    ["Platform", "x86_64-unknown-linux-gnu"], ["Framework", "2.11.5"], ["Engine", "AppleWebKit 605.1.15"],
  ]);
  const asked = await aboutCalls(page);
  await page.click(".about-fold > summary");
  await openFold(page);
  assert.equal(await aboutCalls(page), asked + 1);
  const again = await shown(page);
  assert.deepEqual(again, first);
  assert.equal(again.copies, 1);
  // Opening Settings again with the fold open fills it once more, still once.
  await page.click("#settings-dialog [data-close]");
  await page.click("#account-stack");
  await page.waitForFunction((n) => window.__standin.names().filter((c) => c === "about_info").length > n, asked + 1);
  await page.waitForFunction(() => document.querySelector("#about-body > .about-app"));
  assert.deepEqual(await shown(page), first);

  // Two openings in flight: an older answer that comes last does not replace the newer one.
  await page.evaluate(() => window.__standin.pause("about_info"));
  for (const waiting of [1, 2]) {
    await page.click(".about-fold > summary");
    await page.waitForFunction(() => !document.querySelector(".about-fold").open);
    await page.click(".about-fold > summary");
    await page.waitForFunction((n) => window.__standin.waiting("about_info") === n, waiting);
  }
  await page.evaluate(() => window.__standin.resume("about_info", 1));
  await page.waitForFunction(() => document.querySelector("#about-body > .about-app"));
  await page.evaluate(() => {
    window.__standin.failNext("about_info", "The window is closed.");
    window.__standin.resume("about_info", 0);
  });
  await page.waitForFunction(() => window.__standin.waiting("about_info") === 0);
  await until(page, "the older opening's failure is answered and handled", () => window.__standin.answered("about_info"));
  assert.deepEqual(await shown(page), first);
  await page.close();
});

test("a development build, a failed git, uncommitted changes, empty members and an odd date", async () => {
  const cases = [
    ["development build", { release: "", profile: "debug" },
      (s) => {
        assert.deepEqual(s.facts, [["Suite", "OrlixOffice 0.6.1"], ["Release", "Development build"]]);
        assert.deepEqual(s.build.find((r) => r[0] === "Platform"), ["Platform", "x86_64-unknown-linux-gnu, debug build"]);
      }],
    ["git failed", { gitState: "git failed: not a git repository", modified: true, commit: "" },
      (s) => assert.deepEqual(s.build.find((r) => r[0] === "Commit"), ["Commit", "unknown (git failed: not a git repository)"])],
    ["uncommitted changes", { modified: true, gitState: "modified" },
      (s) => assert.deepEqual(s.build.find((r) => r[0] === "Commit"), ["Commit", "9e878c9203 (with uncommitted changes)"])],
    ["empty members", { build: "", framework: "", built: "", commitDate: "yesterday" },
      (s) => {
        assert.deepEqual(s.build.map((r) => r[0]), ["Commit", "Committed", "Platform", "Engine"]);
        assert.deepEqual(s.build[1], ["Committed", "yesterday"]);
      }],
  ];
  for (const [name, change, check] of cases) {
    const page = await settings({ ...RECORD, ...change });
    await openFold(page);
    check(await shown(page), name);
    await page.close();
  }
});

test("the copied lines, for a release and for a development build", async () => {
  const page = await settings();
  const lines = (change) => page.evaluate((r) => OrlixAbout.lines(r), { ...RECORD, ...change });
  assert.deepEqual(await lines({}), [
    "Mail 0.6.1",
    "OrlixOffice 0.6.1 (0.6.1-r14)",
    "Build 780, commit 9e878c9203",
    "Built 2026-10-29T20:45:16Z for x86_64-unknown-linux-gnu (release)",
    "Framework 2.11.5",
    AGENT,
  ]);
  const dev = await lines({ release: "", modified: true, profile: "debug" });
  assert.equal(dev[1], "OrlixOffice 0.6.1, development build");
  assert.equal(dev[2], "Build 780, commit 9e878c9203 with uncommitted changes");
  assert.equal(dev[3], "Built 2026-10-29T20:45:16Z for x86_64-unknown-linux-gnu (debug)");
  assert.equal((await lines({ gitState: "git failed: exit 128" }))[2], "Build 780, commit unknown (git failed: exit 128)");
  await page.close();
});

test("Copy details writes the lines, reads Copied or the refusal, and comes back after 2 s", { chromiumOnly: "grants and refuses the clipboard through Chromium's own permissions and protocol; WebDriver sets no permission in WebKitGTK" }, async () => {
  const origin = new URL(b.server.url).origin;
  const cases = [
    ["granted", () => b.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin }), "Copied"],
    // Chromium lets a click write without asking, so the refusal is set in the browser itself.
    ["refused", (page) => page.context().newCDPSession(page).then((cdp) => cdp.send("Browser.setPermission",
      { origin, permission: { name: "clipboard-write", allowWithoutSanitization: false }, setting: "denied" })),
    "Could not reach the clipboard"],
  ];
  for (const [name, permit, answer] of cases) {
    const page = await settings({ ...RECORD, release: "" });
    await permit(page);
    await openFold(page);
    await page.clock.pauseAt(new Date(await page.evaluate(() => Date.now()) + 1000));
    await page.click(".about-copy");
    await page.waitForFunction((t) => document.querySelector(".about-copy").textContent === t, answer);
    if (name === "granted") {
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(copied, (await page.evaluate(() => OrlixAbout.lines(window.__standin.box.about))).join("\n"));
      assert.match(copied, /^Mail 0\.6\.1\nOrlixOffice 0\.6\.1, development build\n/);
    }
    await page.clock.runFor(1999);
    assert.equal(await page.textContent(".about-copy"), answer, name);
    await page.clock.runFor(1);
    assert.equal(await page.textContent(".about-copy"), "Copy details", name);
    await page.close();
  }
  await b.context.clearPermissions();
});

test("facts that cannot be read show one sentence and nothing else", async () => {
  const page = await b.open({ clock: CLOCK, before: () => window.__standin.failNext("about_info", "The window is closed.") });
  await page.click("#account-stack");
  await page.waitForFunction(() => document.querySelector("#about-body > *"));
  const body = await page.$eval("#about-body", (el) => ({ children: el.children.length, text: el.textContent }));
  assert.deepEqual(body, { children: 1, text: "The build details could not be read: The window is closed." });
  assert.equal(await page.evaluate(() => document.getElementById("toast").hidden), true);
  await page.close();
});
