// The update offer on a fake clock against the stand-in's updater and process plug-ins: when it
// looks, how it offers, the progress it shows, and what a failed step leaves behind.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";

const { test, before, after } = limited(240_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const CLOCK = new Date("2026-01-14T10:00:00Z");
const NEWER = { version: "0.7.0", currentVersion: "0.6.1", notes: "Faster search." };
const UPDATER = ["can_update_in_place", "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
  "mail_save_draft", "mail_open_link"];

const calls = (page) => page.evaluate((names) => window.__standin.calls.filter((c) => names.includes(c.cmd)).map((c) => c.cmd), UPDATER);
const count = async (page, cmd) => (await calls(page)).filter((c) => c === cmd).length;
const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));
const bar = (page) => page.evaluate(() => {
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    shown: shown("update-bar"), text: document.getElementById("update-text").textContent,
    install: shown("update-install"), site: shown("update-site"), enabled: !document.getElementById("update-install").disabled,
  };
});

// The page on a paused clock, with the moment its scripts ran; `setup` runs against the stand-in
// before the page's scripts.
async function open(setup = () => {}) {
  const page = await b.open({
    clock: CLOCK,
    before: `window.__standin.box.update = ${JSON.stringify(NEWER)}; (${setup})(window.__standin);
      document.addEventListener("DOMContentLoaded", () => { window.__loadedAt = Date.now(); });`,
  });
  const loadedAt = await page.evaluate(() => window.__loadedAt);
  await page.clock.pauseAt(loadedAt + 5000);
  return { page, loadedAt };
}

// Runs the fake clock up to `ms` after the scripts ran, and lets the answers come back.
async function at(page, loadedAt, ms) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.runFor(loadedAt + ms - now);
  await page.evaluate(() => Promise.resolve());
}

const looked = (page) => page.waitForFunction(() => window.__standin.names().includes("plugin:updater|check"));

test("nothing before 45 s, then one quiet look offers the update and never looks again", async () => {
  const { page, loadedAt } = await open();
  await at(page, loadedAt, 44_900);
  assert.deepEqual(await calls(page), []);
  assert.equal((await bar(page)).shown, false);
  await at(page, loadedAt, 45_100);
  await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
  assert.deepEqual(await calls(page), ["can_update_in_place", "plugin:updater|check"]);
  assert.deepEqual(await bar(page), { shown: true, text: "Mail 0.7.0 is available.", install: true, site: false, enabled: true });
  assert.equal(await toastText(page), null);
  await at(page, loadedAt, 45_100 + 3_600_000);
  assert.deepEqual(await calls(page), ["can_update_in_place", "plugin:updater|check"]);
  await page.close();
});

test("a copy that cannot replace itself, or cannot tell, offers the download page", async () => {
  const cases = [
    ["answers false", (s) => { s.box.inPlace = false; }],
    ["fails", (s) => s.failNext("can_update_in_place", "Command can_update_in_place not found")],
  ];
  for (const [name, setup] of cases) {
    const { page, loadedAt } = await open(setup);
    await at(page, loadedAt, 45_100);
    await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
    const got = await bar(page);
    assert.deepEqual({ install: got.install, site: got.site }, { install: false, site: true }, name);
    await page.click("#update-site");
    await page.waitForFunction(() => document.getElementById("update-bar").hidden);
    const link = await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "mail_open_link").map((c) => c.args));
    assert.equal(link.length, 1, name);
    assert.match(link[0].url, /^https:\/\/[a-z.]+\//, name);
    await page.close();
  }
});

test("a download page that cannot be opened is only logged, and the bar still goes", async () => {
  const { page, loadedAt } = await open((s) => {
    s.box.inPlace = false;
    s.failNext("mail_open_link", "Could not open the browser: No such file or directory");
  });
  const logged = [];
  page.on("console", (m) => logged.push(m.text()));
  await at(page, loadedAt, 45_100);
  await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
  await page.click("#update-site");
  await page.waitForFunction(() => document.getElementById("update-bar").hidden);
  assert.ok(logged.some((t) => t.startsWith("[updates] could not open the download page: Could not open the browser")), logged.join("\n"));
  assert.equal(await toastText(page), null);
  await page.close();
});

test("an update found with a dialog open waits for the next 60 s retry after it closes", async () => {
  const { page, loadedAt } = await open();
  await page.click("#account-stack");
  assert.equal(await page.$eval("#settings-dialog", (d) => d.open), true);
  await at(page, loadedAt, 45_100);
  await looked(page);
  assert.deepEqual(await calls(page), ["can_update_in_place", "plugin:updater|check"]);
  assert.equal((await bar(page)).shown, false);
  await at(page, loadedAt, 45_100 + 60_000);
  assert.equal((await bar(page)).shown, false, "still held while the dialog is open");
  await page.click("#settings-dialog [data-close]");
  await at(page, loadedAt, 45_100 + 119_000);
  assert.equal((await bar(page)).shown, false, "not before the retry");
  await at(page, loadedAt, 45_100 + 121_000);
  assert.deepEqual(await bar(page), { shown: true, text: "Mail 0.7.0 is available.", install: true, site: false, enabled: true });
  // The held offer does not look for updates again.
  assert.equal(await count(page, "plugin:updater|check"), 1);
  await page.close();
});

test("Later hides the offer for the page's life", async () => {
  const { page, loadedAt } = await open();
  await at(page, loadedAt, 45_100);
  await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
  await page.click("#update-later");
  assert.equal((await bar(page)).shown, false);
  await at(page, loadedAt, 45_100 + 3_600_000);
  assert.equal((await bar(page)).shown, false);
  assert.equal(await count(page, "plugin:updater|check"), 1);
  await page.close();
});

// Later cannot stop a download, so it is not offered while one runs: a press on it meanwhile
// changes nothing, and a failed installation offers it again.
test("while the installation runs the bar offers no Later, and a failed one offers it again", async () => {
  const { page, loadedAt } = await open((s) => {
    s.pause("plugin:updater|download_and_install");
    s.box.installError = "The download was cut short.";
  });
  await at(page, loadedAt, 45_100);
  await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
  const later = () => page.evaluate(() => !document.getElementById("update-later").hidden);
  assert.equal(await later(), true);
  await page.click("#update-install");
  await page.waitForFunction(() => window.__standin.waiting("plugin:updater|download_and_install") === 1);
  assert.equal(await later(), false);
  await page.evaluate(() => document.getElementById("update-later").click());
  assert.equal((await bar(page)).shown, true, "the bar stays");
  await page.evaluate(() => { window.__standin.unpause("plugin:updater|download_and_install"); window.__standin.resume("plugin:updater|download_and_install", 0); });
  await page.waitForFunction(() => document.getElementById("update-text").textContent === "That update could not be installed.");
  assert.equal(await later(), true);
  await page.click("#update-later");
  assert.equal((await bar(page)).shown, false);
  assert.equal(await count(page, "plugin:process|restart"), 0);
  await page.close();
});

// Every text the bar shows from the press on, in order.
async function pressInstall(page) {
  await page.evaluate(() => {
    window.__barTexts = [];
    const text = document.getElementById("update-text");
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__barTexts.push(n.textContent);
    }).observe(text, { childList: true });
  });
  await page.click("#update-install");
}

test("the download's progress as rounded percentages, or none without a length, then the relaunch", async () => {
  const cases = [
    [[{ event: "Started", data: { contentLength: 3 } }, { event: "Progress", data: { chunkLength: 1 } },
      { event: "Progress", data: { chunkLength: 1 } }, { event: "Progress", data: { chunkLength: 1 } }, { event: "Finished", data: {} }],
    ["Downloading...", "Downloading... 33%", "Downloading... 67%", "Downloading... 100%", "Installing...", "Restarting into the new version..."]],
    [[{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 500 } }, { event: "Progress", data: {} }, { event: "Finished", data: {} }],
      ["Downloading...", "Downloading...", "Downloading...", "Installing...", "Restarting into the new version..."]],
  ];
  for (const [events, texts] of cases) {
    const { page, loadedAt } = await open(`(s) => { s.box.updateEvents = ${JSON.stringify(events)}; }`);
    await at(page, loadedAt, 45_100);
    await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
    await pressInstall(page);
    await page.waitForFunction(() => window.__standin.names().includes("plugin:process|restart"));
    assert.deepEqual(await page.evaluate(() => window.__barTexts), texts);
    assert.deepEqual(await calls(page), ["can_update_in_place", "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);
    assert.equal((await bar(page)).enabled, false);
    await page.close();
  }
});

test("a failed download or relaunch leaves the bar ready to try again, with the reason", async () => {
  const cases = [
    ["download", (s) => { s.box.installError = "The update's signature does not match its key."; },
      "Could not install the update: The update's signature does not match its key.", ["plugin:updater|download_and_install"]],
    ["relaunch", (s) => s.failNext("plugin:process|restart", "Could not restart: Permission denied"),
      "Could not install the update: Could not restart: Permission denied", ["plugin:updater|download_and_install", "plugin:process|restart"]],
  ];
  for (const [name, setup, toast, steps] of cases) {
    const { page, loadedAt } = await open(setup);
    await at(page, loadedAt, 45_100);
    await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
    await page.click("#update-install");
    await page.waitForFunction(() => document.getElementById("update-text").textContent === "That update could not be installed.");
    assert.equal(await toastText(page), toast, name);
    assert.deepEqual((await calls(page)).slice(2), steps, name);
    assert.deepEqual(await bar(page), { shown: true, text: "That update could not be installed.", install: true, site: false, enabled: true }, name);
    await page.close();
  }
});

test("a draft that cannot be saved stops the restart and keeps the composer; the retry saves and relaunches only", async () => {
  const { page, loadedAt } = await open((s) => s.failNext("mail_save_draft", "The server took too long to answer."));
  await page.click("#compose");
  await page.fill("#compose-to", "ann@x.org");
  await page.fill("#compose-subject", "Half written");
  await page.click("#compose-body");
  await page.keyboard.type("Dear Ann,");
  await at(page, loadedAt, 45_100);
  await page.waitForFunction(() => !document.getElementById("update-bar").hidden);
  await page.click("#update-install");
  await page.waitForFunction(() => document.getElementById("update-text").textContent === "That update could not be installed.");
  assert.equal(await toastText(page), "Could not install the update: Error: Could not save your work, so the update was not applied");
  assert.equal(await count(page, "plugin:process|restart"), 0);
  assert.equal((await bar(page)).enabled, true);
  const composer = () => page.evaluate(() => ({
    open: !document.getElementById("composer").hidden,
    subject: document.getElementById("compose-subject").value,
    body: document.getElementById("compose-body").textContent,
  }));
  assert.deepEqual(await composer(), { open: true, subject: "Half written", body: "Dear Ann," });

  // The framework has dropped the installed release; a second download would be refused.
  await page.click("#update-install");
  await page.waitForFunction(() => window.__standin.names().includes("plugin:process|restart"));
  assert.deepEqual((await calls(page)).slice(2),
    ["plugin:updater|download_and_install", "mail_save_draft", "mail_save_draft", "plugin:process|restart"]);
  const saved = await page.evaluate(() => window.__standin.box.saved.map((d) => d.subject));
  assert.deepEqual(saved, ["Half written"]);
  assert.equal((await bar(page)).text, "Restarting into the new version...");
  await page.close();
});

test("an asked check reports every outcome in a toast; the quiet one stays silent", async () => {
  const cases = [
    ["no update", (s) => { s.box.update = null; }, "Mail is up to date."],
    ["unreachable", (s) => s.failNext("plugin:updater|check", "Could not reach the update server."),
      "Could not reach updates.orlixoffice.org to check for updates."],
  ];
  for (const [name, setup, text] of cases) {
    const { page, loadedAt } = await open(setup);
    await at(page, loadedAt, 45_100);
    await looked(page);
    assert.equal(await toastText(page), null, name + ": quiet");
    await page.evaluate(`(${setup})(window.__standin)`);
    await page.evaluate(() => checkForUpdates({ interactive: true }));
    assert.equal(await toastText(page), text, name);
    assert.equal((await bar(page)).shown, false, name);
    await page.close();
  }
});
