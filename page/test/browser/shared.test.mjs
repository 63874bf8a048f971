// The controller's shared functions on the real page: the one pop-up menu, a notice with an
// action and a control that is not available. The controller is served as a bundle that also
// publishes what its modules export, so the test can call them.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";
import { serveOpenController } from "../support/page-files.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => {
  b = await startBrowser();
  await serveOpenController(b.context);
});
after(async () => { await b.close(); });

// A button placed at (left, top) in the viewport that opens a menu of three items and a rule.
async function anchorAt(page, left, top) {
  await page.evaluate(([left, top]) => {
    const a = document.createElement("button");
    a.id = "probe";
    a.setAttribute("aria-controls", "menu");
    a.textContent = "Menu";
    a.style.cssText = `position: fixed; left: ${left}px; top: ${top}px; width: 60px; height: 30px; z-index: 60`;
    document.body.append(a);
    window.__ran = [];
    window.__items = [
      { label: "First", icon: "star", run: () => window.__ran.push("first") },
      "-",
      { note: "A note" },
      { label: "Chosen", checked: true, run: () => window.__ran.push("chosen") },
    ];
    a.addEventListener("click", () => openMenu(a, window.__items, "extra"));
  }, [left, top]);
}

const menuFacts = (page) => page.evaluate(() => {
  const m = document.getElementById("menu");
  const r = m.getBoundingClientRect();
  const a = document.getElementById("probe").getBoundingClientRect();
  return {
    hidden: m.hidden,
    className: m.className,
    expanded: document.getElementById("probe").getAttribute("aria-expanded"),
    left: Math.round(r.left), top: Math.round(r.top), bottom: Math.round(r.bottom),
    anchorTop: Math.round(a.top), anchorBottom: Math.round(a.bottom), height: Math.round(r.height),
    kids: [...m.children].map((c) => c.tagName.toLowerCase() + (c.getAttribute("role") ? ":" + c.getAttribute("role") : "") +
      (c.hasAttribute("aria-checked") ? ":" + c.getAttribute("aria-checked") : "")),
    focused: document.activeElement && document.activeElement.textContent,
  };
});

test("the menu opens below its anchor, toggles on a second press, closes outside and on Escape", async () => {
  const page = await b.open();
  await anchorAt(page, 300, 100);
  await page.click("#probe");
  let m = await menuFacts(page);
  assert.equal(m.hidden, false);
  assert.equal(m.className, "menu extra");
  assert.equal(m.expanded, "true");
  assert.equal(m.left, 300);
  assert.equal(m.top, m.anchorBottom + 6);
  assert.deepEqual(m.kids, ["button:menuitem", "hr", "div", "button:menuitemcheckbox:true"]);
  assert.equal(m.focused, "First");

  // A second press on the anchor closes it (the outside-press rule leaves its own anchor alone).
  await page.click("#probe");
  m = await menuFacts(page);
  assert.deepEqual([m.hidden, m.expanded], [true, "false"]);

  await page.click("#probe");
  await page.mouse.click(900, 600);
  assert.equal((await menuFacts(page)).hidden, true, "a press outside closes it");

  await page.click("#probe");
  await page.keyboard.press("Escape");
  assert.equal((await menuFacts(page)).hidden, true, "Escape closes it");

  // An item closes the menu first, then runs.
  await page.click("#probe");
  const order = await page.evaluate(() => {
    window.__items[3].run = () => window.__ran.push(document.getElementById("menu").hidden ? "closed" : "open");
    document.querySelector('#menu [role="menuitemcheckbox"]').click();
    return window.__ran;
  });
  assert.deepEqual(order, ["closed"]);
  await page.close();
});

test("near the window's edges the menu opens above its anchor and keeps 8 pixels off the edges", async () => {
  const cases = [
    // [anchor left, anchor top, want left (null: right-aligned to width - 8), above]
    [2, 880, 8, true],
    [1420, 100, null, false],
    [600, 20, 600, false],
  ];
  for (const [left, top, wantLeft, above] of cases) {
    const page = await b.open();
    await anchorAt(page, left, top);
    await page.click("#probe");
    const m = await menuFacts(page);
    const width = await page.evaluate(() => Math.round(document.getElementById("menu").getBoundingClientRect().width));
    assert.equal(m.left, wantLeft === null ? 1440 - width - 8 : wantLeft, `left for ${left},${top}`);
    if (above) assert.equal(m.top, m.anchorTop - m.height - 6, `above for ${left},${top}`);
    else assert.equal(m.top, m.anchorBottom + 6, `below for ${left},${top}`);
    assert.ok(m.top >= 8 && m.bottom <= 940 - 8, `inside the window for ${left},${top}`);
    await page.close();
  }

  // A menu taller than the room above and below stays 8 pixels from the top.
  const page = await b.open();
  await page.setViewportSize({ width: 1440, height: 150 });
  await anchorAt(page, 300, 60);
  await page.click("#probe");
  assert.equal((await menuFacts(page)).top, 8);
  await page.close();
});

test("a control whose command runs keeps the focus and refuses a second press, Enter or Ctrl+Enter: one command each", async () => {
  const page = await b.open();
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  const count = (cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).length, cmd);
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  // [case, setup, the control, its command, how it is pressed, twice]
  const rows = [
    ["Accept", async () => {
      await page.click('#message-list .row[data-id="am4x2k9p1c0:1:38"]');
      await page.waitForFunction(() => !document.getElementById("invite-card").hidden && !document.getElementById("message").classList.contains("loading"));
      await page.evaluate(() => { document.querySelector('#invite-actions [data-answer="accept"]').id = "probe-accept"; });
      await page.focus("#probe-accept");
    }, "probe-accept", "mail_respond_to_invite", () => page.keyboard.press("Enter")],
    ["Decline", async () => {
      await page.evaluate(() => { document.querySelector('#invite-actions [data-answer="decline"]').id = "probe-decline"; });
      await page.focus("#probe-decline");
    }, "probe-decline", "mail_respond_to_invite", () => page.keyboard.press("Space")],
    ["the quick reply's send", async () => {
      await page.fill("#quick-reply-text", "Yes, gladly.");
      await page.focus("#quick-reply-text");
    }, "quick-reply-text", "mail_send", () => page.keyboard.press("Control+Enter")],
    ["Send", async () => {
      await page.evaluate(() => compose({ to: [{ name: "", address: "ann@x.org" }], subject: "Hi", text: "Body" }));
      await page.focus("#compose-send");
    }, "compose-send", "mail_send", () => page.keyboard.press("Enter")],
    ["Save in Edit account, Enter in its Label", async () => {
      await page.click("#account-stack");
      await page.waitForFunction(() => document.getElementById("settings-dialog").open);
      await page.click('#settings-accounts li:has-text("Work") button:text-is("Edit")');
      await page.waitForFunction(() => document.getElementById("edit-dialog").open);
      await page.fill("#edit-label", "Office");
      await page.focus("#edit-label");
    }, "edit-label", "mail_update_account", () => page.keyboard.press("Enter")],
  ];
  const held = {};
  for (const [name, setup, control, cmd, press] of rows) {
    await setup().catch((e) => assert.fail(name + ": " + e.message.split("\n")[0]));
    const before = await count(cmd);
    await page.evaluate((cmd) => window.__standin.pause(cmd), cmd);
    await press();
    await page.waitForFunction((cmd) => window.__standin.waiting(cmd) === 1, cmd).catch(() => assert.fail(name + ": no " + cmd));
    await press();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await count(cmd), before + 1, name + ": one command while it runs");
    assert.equal(await focused(), control, name + ": the focus stays");
    // The stand-in keeps a place for each call it held of a command.
    const at = held[cmd] = (held[cmd] ?? -1) + 1;
    await page.evaluate(([cmd, at]) => { window.__standin.unpause(cmd); window.__standin.resume(cmd, at); }, [cmd, at]);
    await page.waitForFunction((cmd) => window.__standin.answered(cmd), cmd).catch(() => assert.fail(name + ": unanswered"));
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('[aria-disabled="true"]:not([title])').length), 0, "no control stays busy");
  await page.close();
});

// Before the tests with the test clock, which stays on the browser's context after them.
test("a sentence written under the composer, the quick reply, an invitation or a dialog is told once; a progress text is not", async () => {
  const page = await b.open();
  await page.waitForFunction(() => !document.getElementById("message").hidden && !document.getElementById("message").classList.contains("loading"));
  const told = () => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "plugin:window|announce").map((c) => c.args.text));
  const shown = (id) => page.evaluate((id) => (document.getElementById(id).hidden ? "" : document.getElementById(id).textContent), id);
  const openRow = async (id) => {
    await page.click(`#message-list .row[data-id="${id}"]`);
    await page.waitForFunction((id) => document.querySelector("#message-list .row[aria-selected=true]").dataset.id === id &&
      !document.getElementById("message").classList.contains("loading"), id);
  };
  // [case, what it does, where its last sentence shows, the sentences told]
  const rows = [
    ["a send without recipients", async () => {
      await page.evaluate(() => compose({ subject: "Hi", text: "Body" }));
      await page.click("#compose-send");
    }, "compose-status", ["Add at least one recipient."]],
    ["a refused send", async () => {
      await page.fill("#compose-to", "ann@x.org");
      await page.evaluate(() => window.__standin.failNext("mail_send", "The server refused the message."));
      await page.click("#compose-send");
    }, "compose-status", ["The server refused the message."]],
    ["a refused quick reply", async () => {
      await page.evaluate(() => { window.__standin.failNext("mail_send", "The server refused the reply."); document.getElementById("compose-discard").click(); });
      await page.waitForFunction(() => document.getElementById("composer").hidden);
      await page.fill("#quick-reply-text", "Yes, gladly.");
      await page.click("#quick-send");
    }, "quick-reply-error", ["Draft discarded", "The server refused the reply."]],
    ["a refused invitation answer", async () => {
      await openRow("am4x2k9p1c0:1:38");
      await page.evaluate(() => window.__standin.failNext("mail_respond_to_invite", "The organiser's server refused the answer."));
      await page.click('#invite-actions [data-answer="accept"]');
    }, "invite-note", ["The organiser's server refused the answer."]],
    ["a refused Save in Edit account", async () => {
      await page.click("#account-stack");
      await page.waitForFunction(() => document.getElementById("settings-dialog").open);
      await page.click('#settings-accounts li:has-text("Work") button:text-is("Edit")');
      await page.waitForFunction(() => document.getElementById("edit-dialog").open);
      await page.fill("#edit-label", "Office");
      await page.evaluate(() => window.__standin.failNext("mail_update_account", "The port 70000 is not a port."));
      await page.click("#edit-save");
    }, "edit-error", ["The port 70000 is not a port."]],
  ];
  for (const [name, act, where, expected] of rows) {
    const before = (await told()).length;
    await act();
    await page.waitForFunction(([id, text]) => !document.getElementById(id).hidden && document.getElementById(id).textContent === text, [where, expected.at(-1)]);
    // The telling is asked for in a task after the sentence is written.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await shown(where), expected.at(-1), name);
    assert.deepEqual((await told()).slice(before).filter((t) => t !== ""), expected, name);
  }
  assert.equal((await told()).includes("Sending…"), false, "a progress text is not told");
  await page.close();
});

test("a notice with an action stays 7000 ms, and its button hides it and runs the action", async () => {
  const page = await b.open({ clock: new Date("2025-12-15T10:00:00Z") });
  await page.clock.pauseAt(new Date("2025-12-15T10:01:00Z"));
  const visible = () => page.evaluate(() => !document.getElementById("toast").hidden);
  await page.evaluate(() => {
    window.__undone = 0;
    toast("Moved to Archive.", { label: "Undo", run: () => { window.__undone += 1; } });
  });
  assert.equal(await page.textContent("#toast button"), "Undo");
  await page.clock.runFor(6999);
  assert.equal(await visible(), true);
  await page.clock.runFor(1);
  assert.equal(await visible(), false);

  await page.evaluate(() => toast("Moved to Archive.", { label: "Undo", run: () => { window.__undone += 1; } }));
  await page.click("#toast button");
  assert.deepEqual([await visible(), await page.evaluate(() => window.__undone)], [false, 1]);
  await page.close();
});

test("each notice is told to screen readers once through the window, and its end as an empty text; a failed telling is dropped", async () => {
  const page = await b.open({ clock: new Date("2025-12-15T10:00:00Z") });
  await page.clock.pauseAt(new Date("2025-12-15T10:01:00Z"));
  const told = () => page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === "plugin:window|announce").map((c) => c.args.text));
  const rows = [
    ["a notice", () => toast("Archived", { label: "Undo", run: () => {} }), ["Archived"]],
    ["the same again", () => toast("Archived"), ["Archived"]],
    ["a failure", () => fail(new Error("The server refused the move.")), ["The server refused the move."]],
    ["a failure without words", () => fail(null), ["Something went wrong."]],
  ];
  for (const [name, show, expected] of rows) {
    const before = (await told()).length;
    await page.evaluate(show);
    await page.clock.runFor(0);
    assert.deepEqual((await told()).slice(before), expected, name);
  }
  const before = (await told()).length;
  await page.clock.runFor(7000);
  assert.deepEqual((await told()).slice(before), [""], "the notice's end");

  await page.evaluate(() => window.__standin.failNext("plugin:window|announce", "No window."));
  await page.evaluate(() => toast("Sent"));
  await page.clock.runFor(0);
  const after = await page.evaluate(() => ({ shown: document.querySelector("#toast span").textContent, pages: window.__standin.calls.length }));
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.querySelector("#toast span").textContent), "Sent", "a failed telling shows nothing of its own");
  assert.equal(await page.evaluate(() => window.__standin.calls.length), after.pages, "and asks for nothing more");
  await page.close();
});

test("a control marked unavailable shows its reason instead of acting", async () => {
  const page = await b.open();
  const got = await page.evaluate(() => {
    const button = document.querySelector('.quick[data-quick="summarize"]');
    let acted = 0;
    button.addEventListener("click", () => { acted += 1; });
    unavailable(button, "Sign in to OrlixOffice to use this.");
    unavailable(button, "Not with this account.");
    button.click();
    return {
      disabled: button.getAttribute("aria-disabled"),
      title: button.title,
      acted,
      toast: document.querySelector("#toast span").textContent,
      toasts: document.querySelectorAll("#toast span").length,
    };
  });
  assert.deepEqual(got, { disabled: "true", title: "Not with this account.", acted: 0, toast: "Not with this account.", toasts: 1 });
  await page.close();
});
