// Every shipped script loads unchanged in a context without a page, publishes its one
// frozen global and starts nothing: no timer, no command, no listener.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, load } from "../support/vm.mjs";

const { test } = limited(60_000);

const SCRIPTS = [
  ["shell/titlebar.js", "OrlixTitlebar"], ["shell/about.js", "OrlixAbout"], ["shell/account.js", "Account"],
  ["icons.js", "MailIcons"], ["art.js", "MailArt"], ["query.js", "MailQuery"], ["summary.js", "MailSummary"],
  ["slots.js", "MailSlots"], ["render.js", "MailRender"], ["backend.js", "MailBackend"], ["main.js", null],
  ["updates.js", null],
];

test("the scripts load in page order and start nothing", () => {
  const { ctx, started } = context();
  for (const [file, global] of SCRIPTS) {
    load(ctx, file);
    if (global) {
      const value = vm.runInContext(`globalThis[${JSON.stringify(global)}]`, ctx);
      assert.ok(value, `${file} publishes ${global}`);
      assert.ok(Object.isFrozen(value), `${global} is frozen`);
    }
  }
  assert.deepEqual(started, []);
  // The controller keeps its state private and publishes OrlixMail only when it starts.
  assert.equal(vm.runInContext("typeof state", ctx), "undefined");
  assert.equal(vm.runInContext("typeof OrlixMail", ctx), "undefined");
});

const NAMES = ["search", "plus", "close", "chevronRight", "chevronLeft", "chevronDown", "mail", "today", "clock",
  "focus", "sent", "draft", "archive", "archiveDown", "trash", "junk", "folder", "tag", "more", "sort", "star", "reply",
  "replyAll", "forward", "sparkle", "paperclip", "smile", "send", "calendar", "task", "settings", "pencil", "sun", "image",
  "file", "download", "receipt", "newsletter", "bag", "view", "unread", "source", "sync", "person", "bold", "italic",
  "underline", "bullets", "numbering", "link", "clearFormat"];

test("glyph table: 51 names, the fixed wrapper, unknown names draw the envelope", () => {
  const { ctx } = context();
  load(ctx, "icons.js");
  const icons = vm.runInContext("MailIcons", ctx);
  assert.equal(icons.names.length, 51);
  assert.equal(new Set(icons.names).size, 51);
  assert.deepEqual(Array.from(icons.names), NAMES);
  for (const name of icons.names) {
    const svg = icons.svg(name);
    assert.match(svg, /^<svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1\.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">/);
    assert.match(svg, /<\/svg>$/);
    assert.doesNotMatch(svg.slice(svg.indexOf(">") + 1), /<svg|<script|on\w+=/i, name);
  }
  assert.equal(icons.svg("no-such-glyph"), icons.svg("mail"));
  assert.equal(icons.svg("file").replace("icon", ""), icons.svg("draft").replace("icon", ""));
  assert.match(icons.svg("star", "big"), /^<svg class="icon big"/);
  // Only plain class words pass into the wrapper.
  assert.match(icons.svg("star", 'x" onload="alert(1)'), /^<svg class="icon" /);
});
