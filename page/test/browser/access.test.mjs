// Keyboard and screen-reader use: axe-core's rules on the page's main states, names in the
// narrow sidebar, the menus' own keys, where the focus goes when a menu or the composer closes,
// the list's visible focus, the list's markup and the colour swatches as one radio group.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { until } from "../support/wait.mjs";
import { startBrowser, FIXTURE } from "../support/browser.mjs";
import { axeViolations } from "../support/axe.mjs";

const { test, before, after } = limited(180_000);

let b;
before(async () => { b = await startBrowser(); });
after(async () => { await b.close(); });

const INBOX = FIXTURE.summaries.filter((m) => m.role === "inbox").sort((x, y) => y.date - x.date);
const CLOCK = new Date("2025-12-15T12:00:00Z");

// Every inbox message opens.
function mailbox() {
  const f = structuredClone(FIXTURE);
  const base = f.messages["am4x2k9p1c0:1:41"];
  for (const s of f.summaries) {
    if (!f.messages[s.id]) f.messages[s.id] = { ...structuredClone(base), ...structuredClone(s), text: s.subject, html: null, files: [] };
  }
  return f;
}

function emptyMailbox() {
  const f = structuredClone(FIXTURE);
  f.state.accounts = [];
  f.state.folders = [];
  f.state.views = [];
  f.summaries = [];
  return f;
}

const calls = (page, cmd) => page.evaluate((cmd) => window.__standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const chosen = (page) => page.$$eval('#message-list [aria-selected="true"]', (els) => els.map((e) => e.dataset.id));
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return "body";
  if (el.id) return "#" + el.id;
  return el.dataset.action || el.getAttribute("aria-label") || el.textContent.trim();
});
const menuOpen = (page) => page.evaluate(() => !document.getElementById("menu").hidden);
const listed = (page) => page.waitForSelector("#message-list .row");

async function openMessage(page, id) {
  await page.click(`#message-list .row[data-id="${id}"]`);
  await readerShows(page, id);
}

const readerShows = (page, id) => page.waitForFunction((id) => document.querySelector('#message-list [aria-selected="true"]')?.dataset.id === id &&
  !document.getElementById("message").classList.contains("loading") && !document.getElementById("message").hidden, id);

test("axe's rules pass on the main states, in the light and the dark theme", async () => {
  const empty = await b.open({ fixture: emptyMailbox() });
  await empty.waitForFunction(() => !document.getElementById("no-accounts").hidden);
  assert.deepEqual(await axeViolations(empty), [], "empty");
  await empty.close();

  for (const colorScheme of ["light", "dark"]) {
    const page = await b.open({ fixture: mailbox(), colorScheme });
    await listed(page);
    const states = [
      ["a filled list", async () => {}],
      ["an HTML message", () => openMessage(page, "am4x2k9p1c0:1:40")],
      ["a plain message", () => openMessage(page, "am4x2k9p1c0:1:39")],
      ["the More menu", () => page.click('.toolbar [data-action="more"]')],
      ["the label menu", () => page.click('.toolbar [data-action="label"]')],
      ["the snooze menu", () => page.click('.toolbar [data-action="snooze"]')],
      ["the move menu", () => page.click('.toolbar [data-action="move"]')],
      ["the sort menu", () => page.click("#sort-button")],
      ["the account menu", () => page.click(".account-row")],
      ["a row's menu", () => page.click("#message-list .row", { button: "right" })],
      ["the emoji menu", () => page.click("#quick-emoji")],
      ["the Find a time menu", () => page.click('.rail [data-quick="findTime"]')],
      ["the composer", () => page.click("#compose")],
      ["the link menu", () => page.click("#compose-link")],
      ["the account dialog", () => page.click("#add-account")],
      ["Settings", () => page.click("#account-stack")],
      // The icon strip names its rows on the media query's change event, a frame after the resize.
      ["the narrow layout", async () => {
        await page.setViewportSize({ width: 1000, height: 940 });
        await until(page, "the icon strip names its rows", () => [...document.querySelectorAll(".sidebar [data-name]")].every((el) => el.hasAttribute("aria-label")));
      }],
    ];
    for (const [name, reach] of states) {
      await reach();
      assert.deepEqual(await axeViolations(page), [], `${name} in the ${colorScheme} theme`);
      if (await menuOpen(page)) await page.keyboard.press("Escape");
      if (name === "the link menu") await page.click("#compose-discard");
      for (const id of ["account-dialog", "settings-dialog"]) {
        if (await page.evaluate((id) => document.getElementById(id).open, id)) await page.click(`#${id} .dialog-head [data-close]`);
      }
    }
    await page.close();
  }
});

test("the icon strip: every sidebar button is named and shows its name; the views are reached by Tab", async () => {
  const page = await b.open({ fixture: mailbox(), width: 1000 });
  await listed(page);
  assert.deepEqual(await axeViolations(page, { within: ".sidebar", rules: ["button-name"] }), []);
  const rows = () => page.$$eval(".sidebar button", (els) => els.filter((e) => e.getClientRects().length > 0)
    .map((e) => [e.getAttribute("aria-label") ?? e.title, e.title]));
  const names = await rows();
  const counted = names.filter(([name]) => /, \d/.test(name)).map(([name]) => name);
  assert.deepEqual(counted, ["Unified Inbox, 3 unread", "Personal Inbox, 2 unread", "Work Inbox, 1 unread", "Focus, 3 unread"]);
  for (const [name, title] of names) {
    assert.ok(name && title, "a name and a tooltip for " + name);
    if (!title.startsWith("Personal, ") && !title.startsWith("Work, ")) assert.ok(title.startsWith(name), `${name} shows ${title}`);
  }
  assert.ok(names.some(([name]) => name === "Add an account"));
  assert.ok(names.some(([name, title]) => name === "From Charles" && title === "From Charles\nfrom:charles@engine.example"));

  // From the last smart row, Tab walks the views and then Create view.
  await page.focus('.sidebar [data-smart="trash"]');
  const walked = [];
  for (let i = 0; i < FIXTURE.state.views.length + 1; i++) {
    await page.keyboard.press("Tab");
    walked.push(await page.evaluate(() => document.activeElement.getAttribute("aria-label")));
  }
  assert.deepEqual(walked, [...FIXTURE.state.views.map((v) => v.name), "Create view"]);
  assert.ok(await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return r.width > 0 && r.top >= 0 && r.bottom <= innerHeight;
  }), "Create view is shown where the strip scrolled to");

  // The wide sidebar is named by its labels and counts again, with a view's search as its tooltip.
  // The rows are named anew on the media query's change event, a frame after the resize.
  await page.setViewportSize({ width: 1440, height: 940 });
  await until(page, "the wide sidebar takes the strip's names off", () => [...document.querySelectorAll(".sidebar [data-name]")].every((el) => !el.hasAttribute("aria-label")));
  const wide = await page.evaluate(() => {
    const all = document.querySelector(".nav-primary");
    const view = document.querySelector('.sidebar [data-view="v-charles"]');
    return [all.getAttribute("aria-label"), all.title, view.getAttribute("aria-label"), view.title];
  });
  assert.deepEqual(wide, [null, "", null, "from:charles@engine.example"]);
  await page.close();
});

test("an open menu keeps its keys: the arrows walk it, wrapping, and the list behind it stays", async () => {
  const page = await b.open({ fixture: mailbox(), clock: CLOCK });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  await page.click('.toolbar [data-action="more"]');
  assert.equal(await focused(page), "Mark as read");
  const walk = async (keys) => {
    const seen = [];
    for (const key of keys) {
      await page.keyboard.press(key);
      seen.push(await focused(page));
    }
    return seen;
  };
  // The rules are skipped; Up from the first wraps to the last; Home and End.
  assert.deepEqual(await walk(["ArrowDown", "ArrowDown", "ArrowUp", "ArrowUp", "ArrowUp", "Home", "End", "ArrowDown"]),
    ["Star", "Reply", "Star", "Mark as read", "Delete", "Mark as read", "Delete", "Mark as read"]);
  for (const key of ["j", "k", "ArrowDown"]) await page.keyboard.press(key);
  await page.clock.runFor(1500);
  assert.equal(await menuOpen(page), true);
  assert.deepEqual(await chosen(page), [INBOX[0].id], "the list did not step");
  assert.deepEqual(await calls(page, "mail_set_flags"), [], "nothing was marked read");
  assert.equal(await page.$eval(`#message-list [data-id="${INBOX[0].id}"]`, (r) => r.classList.contains("read")), false);

  // A menu item focused by the arrows is outlined inside, apart from the hover wash.
  const look = await page.evaluate(() => {
    const cs = getComputedStyle(document.activeElement);
    return [cs.outlineStyle, cs.outlineWidth, cs.outlineOffset, cs.backgroundColor];
  });
  assert.deepEqual(look, ["solid", "2px", "-2px", "rgba(0, 0, 0, 0)"]);
  await page.keyboard.press("Escape");
  assert.equal(await focused(page), "more");
  await page.close();
});

test("the emoji grid walks by one and by a row of eight; the label menu's box keeps its own keys", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await openMessage(page, "am4x2k9p1c0:1:39");
  await page.click("#quick-emoji");
  const index = () => page.evaluate(() => [...document.querySelectorAll("#menu > button")].indexOf(document.activeElement));
  const count = await page.$$eval("#menu > button", (els) => els.length);
  const cases = [["ArrowRight", 1], ["ArrowDown", 9], ["ArrowLeft", 8], ["ArrowUp", 0], ["ArrowLeft", count - 1],
    ["ArrowRight", 0], ["ArrowUp", count - 8], ["End", count - 1], ["Home", 0]];
  for (const [key, want] of cases) {
    await page.keyboard.press(key);
    assert.equal(await index(), want, `after ${key}`);
  }
  await page.keyboard.press("Escape");

  // Known labels: the first item has the focus; Up from it wraps to the box.
  await page.click('.toolbar [data-action="label"]');
  const box = await page.$$eval("#menu button", (els) => els.length);
  assert.ok(box > 0);
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(page), "New label");
  await page.keyboard.type("abc");
  for (const key of ["Home", "ArrowRight", "End", "ArrowLeft"]) await page.keyboard.press(key);
  const caret = await page.evaluate(() => [document.activeElement.getAttribute("aria-label"), document.activeElement.selectionStart]);
  assert.deepEqual(caret, ["New label", 2], "Home, End, Left and Right move the caret in the box");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "checkbox", "Down leaves the box");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(page), "New label");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "checkbox", "Up leaves the box");
  await page.close();
});

test("Tab and Shift+Tab close a menu and move on from its anchor", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  const cases = [
    ["Tab", '.toolbar [data-action="label"]', "snooze"],
    ["Shift+Tab", '.toolbar [data-action="label"]', "move"],
    // The previous-message button is disabled on the first message.
    ["Tab", "#sort-button", "#next-message"],
    // WebKitGTK's Shift+Tab: key "Unidentified", code "Tab". Sent from the page, it moves no
    // focus of its own, so the focus stays where the menu gave it back.
    ["Unidentified", "#sort-button", "#sort-button"],
  ];
  for (const [key, anchor, want] of cases) {
    await page.click(anchor);
    assert.equal(await menuOpen(page), true);
    if (key === "Unidentified") {
      await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent("keydown",
        { key: "Unidentified", code: "Tab", shiftKey: true, bubbles: true, cancelable: true })));
    } else {
      await page.keyboard.press(key);
    }
    assert.equal(await menuOpen(page), false, `${key} closes the menu of ${anchor}`);
    assert.equal(await focused(page), want, `${key} from the menu of ${anchor}`);
  }
  await page.close();
});

test("a menu is named after its anchor; a row's is its More menu", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  for (const [anchor, name] of [["#sort-button", "Sort"], ['.toolbar [data-action="move"]', "Move to folder (V)"],
    ['.toolbar [data-action="more"]', "More"], [`#message-list [data-id="${INBOX[1].id}"]`, "More"]]) {
    await page.click(anchor, anchor.startsWith("#message-list") ? { button: "right" } : {});
    assert.equal(await menuOpen(page), true, anchor);
    assert.deepEqual(await page.$eval("#menu", (m) => [m.getAttribute("role"), m.getAttribute("aria-label")]), ["menu", name], anchor);
    await page.keyboard.press("Escape");
  }
  await page.close();
});

test("closing a menu gives the focus back: to the anchor, or to the list; a press outside leaves it", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await openMessage(page, "am4x2k9p1c0:1:39");

  // Opened by a key from the list, closed by Escape.
  await page.focus("#message-list");
  await page.keyboard.press("b");
  assert.equal(await menuOpen(page), true);
  await page.keyboard.press("Escape");
  assert.equal(await focused(page), "snooze");

  // Opened by a click, an item chosen by Enter.
  await page.click("#sort-button");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await focused(page), "#sort-button");

  // A row's menu gives the focus to the list.
  await page.click('#message-list .row[data-id="am4x2k9p1c0:1:39"]', { button: "right" });
  await page.keyboard.press("Escape");
  assert.equal(await focused(page), "#message-list");

  // A folder chosen in the account menu redraws the sidebar; the account's new row keeps the focus.
  const account = FIXTURE.state.accounts[0].id;
  await page.click(`.account-row[data-account="${account}"]`);
  const lists = (await calls(page, "mail_list")).length;
  assert.equal(await focused(page), "Archive");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "Inbox · 2");
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => window.__standin.calls.filter((c) => c.cmd === "mail_list").length > n, lists);
  await page.waitForFunction(() => document.querySelector('.nav-sub[aria-current="page"]'));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.account), account);

  // A press outside closes the menu and moves no focus itself.
  await page.click('.toolbar [data-action="more"]');
  await page.click("#message-subject", { position: { x: 4, y: 4 } });
  assert.equal(await menuOpen(page), false);
  assert.equal(await focused(page), "body");

  // Archive from the More menu: the toolbar's buttons wait for the next message, so the list
  // takes the focus.
  await page.click('.toolbar [data-action="more"]');
  await page.click('#menu button:has-text("Archive")');
  await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === "mail_move"));
  await page.waitForFunction(() => document.activeElement === document.getElementById("message-list"));
  await page.close();
});

test("closing the composer gives the focus back to what had it, or to the list", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  const composerShown = () => page.evaluate(() => !document.getElementById("composer").hidden);

  // Opened by the key c from the list, closed by Escape with nothing written.
  await page.focus("#message-list");
  await page.keyboard.press("c");
  assert.equal(await composerShown(), true);
  await page.keyboard.press("Escape");
  assert.equal(await composerShown(), false);
  assert.equal(await focused(page), "#message-list");

  // Opened by the New message button, discarded.
  await page.click("#compose");
  await page.keyboard.type("ada@example.com");
  await page.click("#compose-discard");
  assert.equal(await focused(page), "#compose");

  // Opened by Reply from the More menu, sent.
  await page.click('.toolbar [data-action="more"]');
  await page.click('#menu button:has-text("Reply")');
  assert.equal(await composerShown(), true);
  await page.click("#compose-send");
  await page.waitForFunction(() => document.getElementById("composer").hidden);
  assert.equal(await focused(page), "more");

  // The opener is gone when the composer closes: the list.
  await page.click("#compose");
  await page.evaluate(() => document.getElementById("compose").setAttribute("hidden", ""));
  await page.keyboard.press("Escape");
  assert.equal(await focused(page), "#message-list");
  await page.close();
});

async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const probe = await b.context.newPage();
  const rgb = await probe.evaluate(async (data) => {
    const img = new Image();
    img.src = "data:image/png;base64," + data;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = 1;
    canvas.height = 1;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    return [...g.getImageData(0, 0, 1, 1).data].slice(0, 3);
  }, png.toString("base64"));
  await probe.close();
  return rgb;
}

test("the list's keyboard focus is drawn inside it, and so is the chosen row's", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  await page.focus("#account-pills .pill:last-child");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "#message-list");
  const look = await page.evaluate(() => {
    const out = (el) => { const cs = getComputedStyle(el); return [cs.outlineStyle, cs.outlineWidth, cs.outlineOffset, cs.outlineColor]; };
    const r = document.getElementById("message-list").getBoundingClientRect();
    return { list: out(document.getElementById("message-list")), row: out(document.querySelector('.row[aria-selected="true"]')),
      left: Math.ceil(r.left), middle: Math.round(r.top + r.height / 2) };
  });
  const accent = "rgb(36, 98, 219)";
  assert.deepEqual(look.list, ["solid", "2px", "-2px", accent]);
  assert.deepEqual(look.row, ["solid", "2px", "-2px", accent]);
  assert.deepEqual(await pixel(page, look.left, look.middle), [36, 98, 219], "the list's left edge shows the ring");
  await page.close();
});

// Each Tab stop from the top of the page to its end: what it is and whether its ring is
// drawn (an outline of at least 2px, or the search box's ring on its box) whole inside every
// box that clips it. The message's own frame is the message's.
async function ringsOnTab(page) {
  // Tab goes on from a focused element: one that takes no Tab, at the top of the page.
  await page.evaluate(() => {
    const top = document.createElement("span");
    top.tabIndex = -1;
    document.body.prepend(top);
    top.focus();
    top.addEventListener("blur", () => top.remove());
    window.__ringsSeen = new WeakSet();
  });
  const out = [];
  for (let i = 0; i < 150; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return { end: true };
      window.__ringsSeen = window.__ringsSeen || new WeakSet();
      if (window.__ringsSeen.has(el)) return { end: true };
      window.__ringsSeen.add(el);
      const data = Object.entries(el.dataset)[0];
      const name = el.id ? "#" + el.id : data ? `[data-${data[0]}="${data[1]}"]`
        : (el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) || el.tagName) + " in #" + el.parentElement.closest("[id]").id;
      if (el.tagName === "IFRAME") return { name, fault: null };
      const box = el.closest(".search-box");
      let r = el.getBoundingClientRect();
      let grow;
      if (box) {
        if (getComputedStyle(box).boxShadow === "none") return { name, fault: "no ring on its box" };
        r = box.getBoundingClientRect();
        grow = 2;
      } else {
        const cs = getComputedStyle(el);
        const width = parseFloat(cs.outlineWidth);
        if (cs.outlineStyle === "none" || !(width >= 2)) return { name, fault: "no ring" };
        grow = parseFloat(cs.outlineOffset) + width;
      }
      const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
      for (let a = (box || el).parentElement; a; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX === "visible" && cs.overflowY === "visible") continue;
        const b = a.getBoundingClientRect();
        const clip = { left: b.left + a.clientLeft, top: b.top + a.clientTop };
        clip.right = clip.left + a.clientWidth;
        clip.bottom = clip.top + a.clientHeight;
        const cut = ["left", "top"].filter((k) => ring[k] < clip[k] - 0.5)
          .concat(["right", "bottom"].filter((k) => ring[k] > clip[k] + 0.5));
        if (cut.length > 0) return { name, fault: "cut at " + cut.join(" ") + " by " + (a.id || a.className) };
      }
      return { name, fault: null };
    });
    if (stop.end) break;
    out.push(stop);
  }
  return out;
}

test("every Tab stop of the main states draws its focus ring whole inside the boxes that clip it", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  const reading = await ringsOnTab(page);
  assert.ok(reading.length > 20 && reading.some((s) => s.name === "#message-list") && reading.some((s) => s.name === "#quick-reply-text"),
    reading.map((s) => s.name).join(", "));
  await page.click("#compose");
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  const writing = await ringsOnTab(page);
  assert.ok(writing.some((s) => s.name === "#compose-to") && writing.some((s) => s.name === "#compose-body"),
    writing.map((s) => s.name).join(", "));
  assert.deepEqual([...reading, ...writing].filter((s) => s.fault !== null), []);
  await page.close();
});

test("at 200% zoom (720x470) and at 1024x700 the reader's head overlaps nothing, and the empty reader does not scroll", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  for (const [width, height] of [[720, 470], [1024, 700]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const faults = await page.evaluate(() => {
      const shown = (el) => el.getClientRects().length > 0;
      const name = (el) => el.id || el.dataset.action || el.dataset.filter || el.className;
      const items = [...document.querySelectorAll(".reader-head button, .toolbar button"), document.getElementById("message-subject"),
        document.getElementById("quick-reply")].filter(shown);
      const reader = document.querySelector(".reader").getBoundingClientRect();
      const out = [];
      const boxes = items.map((el) => [name(el), el.getBoundingClientRect()]);
      for (const [n, r] of boxes) {
        if (r.left < reader.left - 0.5 || r.right > reader.right + 0.5 || r.top < reader.top - 0.5 || r.bottom > reader.bottom + 0.5) out.push(n + " outside the reader");
      }
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, p] = boxes[i];
          const [c, q] = boxes[j];
          const x = Math.min(p.right, q.right) - Math.max(p.left, q.left);
          const y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
          // The box lies over the bottom of the view, where the subject of a small view may
          // start under it: the subject is checked below, scrolled to the view's top.
          if (a === "message-subject" && c === "quick-reply") continue;
          if (x > 0.5 && y > 0.5) out.push(a + " over " + c);
        }
      }
      return out;
    });
    assert.deepEqual(faults, [], `${width}x${height}`);
    // The box keeps its 20 characters of text and takes two lines where it must: the subject,
    // scrolled to the top of the view, is read clear of it.
    const clear = await page.evaluate(async () => {
      const scroll = document.getElementById("reader-scroll");
      const subject = document.getElementById("message-subject");
      scroll.scrollTop += subject.getBoundingClientRect().top - scroll.getBoundingClientRect().top;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const [p, q] = [subject.getBoundingClientRect(), document.getElementById("quick-reply").getBoundingClientRect()];
      const under = p.bottom > q.top + 0.5 && Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5;
      scroll.scrollTop = 0;
      return !under;
    });
    assert.equal(clear, true, `${width}x${height}: the subject is clear of the box`);
  }
  await page.close();

  const f = mailbox();
  f.summaries = [];
  const empty = await b.open({ fixture: f });
  await empty.setViewportSize({ width: 720, height: 470 });
  await empty.waitForFunction(() => !document.getElementById("reader-empty").hidden);
  assert.deepEqual(await axeViolations(empty, { rules: ["scrollable-region-focusable"] }), []);
  const scroll = await empty.$eval("#reader-scroll", (el) => el.scrollHeight - el.clientHeight);
  assert.ok(scroll <= 0, `the empty reader scrolls by ${scroll}px`);
  await empty.close();
});

test("the list is a list box of options: the star is no control in the row, the day is read with it", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  assert.deepEqual(await axeViolations(page, { within: "#message-list", rules: ["nested-interactive", "aria-required-children"] }), []);
  const facts = await page.evaluate(() => {
    const list = document.getElementById("message-list");
    const rows = [...list.querySelectorAll(".row")];
    const described = (r) => (r.getAttribute("aria-describedby") || "").split(" ").filter(Boolean)
      .map((id) => document.getElementById(id).textContent);
    return {
      kids: [...new Set([...list.children].map((e) => e.tagName.toLowerCase() + ":" + (e.getAttribute("role") || e.getAttribute("aria-hidden"))))],
      stars: [...new Set(rows.map((r) => { const s = r.querySelector(".star-button"); return s.tagName + ":" + s.getAttribute("aria-hidden"); }))],
      focusable: list.querySelectorAll("button, a[href], input, [tabindex]").length,
      described: Object.fromEntries(rows.map((r) => [r.dataset.id, described(r)])),
    };
  });
  assert.deepEqual(facts.kids, ["h3:true", "div:option"]);
  assert.deepEqual(facts.stars, ["SPAN:true"]);
  assert.equal(facts.focusable, 0);
  const heads = await page.$$eval("#message-list h3.group-head", (els) => els.map((e) => e.textContent));
  for (const [id, texts] of Object.entries(facts.described)) {
    const m = FIXTURE.summaries.find((s) => s.id === id);
    assert.ok(heads.includes(texts[0]), `${id} is read with its day`);
    assert.deepEqual(texts.slice(1), [!m.seen && "Unread", m.attachments > 0 && "Has attachments", m.answered && "Replied",
      m.flagged && "Starred"].filter(Boolean), id);
  }
  // The marks keep their tooltips, hidden from the tree so that no state is read twice.
  assert.deepEqual(await page.$$eval("#message-list .unread-dot, #message-list .marks > :not(.star-button)",
    (els) => [...new Set(els.map((e) => e.getAttribute("aria-hidden") + ":" + (e.title !== "" || e.getAttribute("title") !== null)))]), ["true:true"]);

  // One Tab leaves the list.
  await page.focus("#message-list");
  await page.keyboard.press("Tab");
  assert.notEqual(await page.evaluate(() => document.getElementById("message-list").contains(document.activeElement)), true);

  // A click on the star still flips it, without choosing the row; the row is then described so.
  const id = "am4x2k9p1c0:1:40";
  await page.click(`#message-list [data-id="${id}"] .star-button`);
  assert.deepEqual((await calls(page, "mail_set_flags")).at(-1), { ids: [id], flags: { flagged: true } });
  assert.deepEqual(await chosen(page), [INBOX[0].id]);
  assert.match(await page.getAttribute(`#message-list [data-id="${id}"]`, "aria-describedby"), / starred-note$/);
  await page.close();
});

// The accessibility tree as Chromium builds it, through the DevTools protocol: the name and
// description of each node of a role inside the element the selector finds.
async function axNodes(page, selector, role) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { nodes } = await cdp.send("Accessibility.queryAXTree", { nodeId, role });
  await cdp.detach();
  return nodes.map((n) => ({ name: n.name ? n.name.value : "", description: n.description ? n.description.value : "" }));
}

test("a screen reader hears a row's states from its description once: Unread until read, Has attachments, Replied, Starred", { chromiumOnly: "reads the accessibility tree Chromium builds, through its DevTools protocol; the window's own tree is read over AT-SPI" }, async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  const rows = await axNodes(page, "#message-list", "option");
  assert.equal(rows.length, INBOX.length);
  const states = (m) => [!m.seen && "Unread", m.attachments > 0 && "Has attachments", m.answered && "Replied", m.flagged && "Starred"].filter(Boolean);
  INBOX.forEach((m, i) => {
    const words = rows[i].description.split(" ");
    for (const word of ["Unread", "Replied", "Starred"]) {
      assert.equal(words.includes(word), states(m).includes(word), `${m.id} ${word} in "${rows[i].description}"`);
    }
    assert.equal(rows[i].description.includes("Has attachments"), m.attachments > 0, m.id);
    assert.doesNotMatch(rows[i].name, /Unread|Replied|attachment/, `${m.id} names no state`);
  });
  // Read: the description no longer says Unread.
  const unread = INBOX.find((m) => !m.seen);
  await openMessage(page, unread.id);
  await page.waitForFunction((id) => document.querySelector(`#message-list [data-id="${id}"]`).classList.contains("read"), unread.id);
  const after = await axNodes(page, "#message-list", "option");
  assert.doesNotMatch(after[INBOX.indexOf(unread)].description, /Unread/);
  await page.close();
});

test("the list box's active descendant is the chosen row: it follows j and k, stays over a redraw, goes with the row", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await readerShows(page, INBOX[0].id);
  const active = () => page.evaluate(() => {
    const list = document.getElementById("message-list");
    const id = list.getAttribute("aria-activedescendant");
    const el = id === null ? null : document.getElementById(id);
    return id === null ? null : el && list.contains(el) && el.getAttribute("aria-selected") === "true" ? el.dataset.id : "not the chosen row";
  });
  assert.equal(await active(), INBOX[0].id);
  await page.focus("#message-list");
  await page.keyboard.press("j");
  assert.equal(await active(), INBOX[1].id, "j");
  await page.keyboard.press("j");
  await page.keyboard.press("k");
  assert.equal(await active(), INBOX[1].id, "k");
  // A change elsewhere draws the list again.
  const lists = (await calls(page, "mail_list")).length;
  await page.evaluate(() => window.__standin.emit("mail://changed", {}));
  await until(page, "the list read again", (n) => window.__standin.calls.filter((c) => c.cmd === "mail_list").length > n && window.__standin.answered("mail_list"), lists);
  assert.equal(await active(), INBOX[1].id, "after a redraw");
  // The chosen message leaves the inbox on the server: its row goes, and the pointer with it.
  await page.evaluate((id) => {
    const box = window.__standin.box;
    box.summaries = box.summaries.filter((s) => s.id !== id);
    window.__standin.emit("mail://changed", {});
  }, INBOX[1].id);
  await page.waitForFunction((id) => !document.querySelector(`#message-list [data-id="${id}"]`), INBOX[1].id);
  assert.equal(await active(), null, "the row is gone");
  await page.close();
});

test("each field of the account dialogs is named by its label alone", { chromiumOnly: "reads the accessibility tree Chromium builds, through its DevTools protocol; the window's own tree is read over AT-SPI" }, async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await page.click("#add-account");
  await page.waitForFunction(() => document.getElementById("account-dialog").open);
  await page.$eval("#server-details", (d) => { d.open = true; });
  await page.fill("#acct-imap-host", "imap.localhost");
  const fields = await page.$$eval("dialog label.field", (labels) => labels.map((l) => {
    const control = l.querySelector("input, select, textarea");
    const by = control.getAttribute("aria-labelledby");
    return [control.id, by === null ? null : (document.getElementById(by) || {}).textContent, l.querySelector("span").textContent];
  }));
  assert.ok(fields.length >= 28);
  for (const [id, named, label] of fields) assert.equal(named, label, id);
  // The name Chromium gives: the label, never the value or the placeholder with it.
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  for (const [id, label] of [["acct-user", "User name"], ["acct-imap-host", "IMAP server"], ["acct-imap-security", "Encryption"], ["acct-label", "Label"]]) {
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#" + id });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    assert.equal(nodes[0].name.value, label, id);
  }
  await cdp.detach();
  await page.close();
});

test("the colour swatches are one radio group: one Tab stop, arrows move and choose, wrapping", async () => {
  const page = await b.open({ fixture: mailbox() });
  await listed(page);
  await page.click("#add-account");
  await page.waitForFunction(() => document.getElementById("account-dialog").open);
  const checked = () => page.$$eval('#acct-colours [aria-checked="true"]', (els) => els.map((e) => e.getAttribute("aria-label")));
  const all = await page.$$eval("#acct-colours .swatch", (els) => els.map((e) => [e.getAttribute("role"), e.getAttribute("aria-label")]));
  assert.equal(await page.getAttribute("#acct-colours", "role"), "radiogroup");
  assert.ok(all.every(([role]) => role === "radio"));
  const names = all.map(([, name]) => name);
  const first = (await checked())[0];
  const at = names.indexOf(first);

  await page.focus("#acct-label");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), first, "one Tab enters at the chosen colour");
  await page.keyboard.press("ArrowRight");
  assert.deepEqual(await checked(), [names[(at + 1) % names.length]]);
  assert.equal(await focused(page), names[(at + 1) % names.length]);
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  assert.deepEqual(await checked(), [names[(at - 1 + names.length) % names.length]]);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.name), "backend", "one Tab leaves");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(page), names[(at - 1 + names.length) % names.length]);
  // From the last colour the arrows wrap to the first.
  await page.click(`#acct-colours [aria-label="${names.at(-1)}"]`);
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await checked(), [names[0]]);

  // The focus ring sits outside the chosen mark.
  const ring = await page.evaluate(() => { const cs = getComputedStyle(document.activeElement); return [cs.outlineStyle, cs.outlineOffset]; });
  assert.deepEqual(ring, ["solid", "6px"]);

  // The chosen colour is the one sent.
  await page.fill("#acct-email", "ada@example.com");
  await page.fill("#acct-password", "secret");
  await page.click("#account-save");
  await page.waitForFunction(() => window.__standin.calls.some((c) => c.cmd === "mail_add_account"));
  assert.equal((await calls(page, "mail_add_account"))[0].config.color, names[0].replace("Colour ", ""));
  await page.close();
});
