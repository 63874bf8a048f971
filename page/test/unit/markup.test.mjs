// Page scripts never write markup from data: only the fixed glyph and drawing tables may
// set markup, and only the message frame may use srcdoc. No code from text, no inline
// script or handler in the page.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { PAGE_DIR } from "../support/page-files.mjs";

const { test } = limited(60_000);

const RULES = [
  // Writing markup stays with the fixed tables; reading an inert document's markup is
  // the clean-up's own step.
  { name: "innerHTML write", re: /\binnerHTML\s*\+?=(?!=)/, allowed: ["icons.js", "art.js"] },
  { name: "innerHTML read", re: /\binnerHTML\b/, allowed: ["icons.js", "art.js", "render.js", "main/composer.js"] },
  { name: "outerHTML", re: /\bouterHTML\b/, allowed: [] },
  { name: "insertAdjacentHTML", re: /\binsertAdjacentHTML\b/, allowed: [] },
  { name: "document.write", re: /\bdocument\s*\.\s*write(ln)?\b/, allowed: [] },
  { name: "srcdoc", re: /\bsrcdoc\b/, allowed: ["render.js"] },
  { name: "eval", re: /\beval\s*\(/, allowed: [] },
  { name: "Function", re: /\bFunction\s*\(/, allowed: [] },
  { name: "string timer", re: /\bset(Timeout|Interval)\s*\(\s*[`'"]/, allowed: [] },
  { name: "createContextualFragment", re: /\bcreateContextualFragment\b/, allowed: [] },
  // Key points read a message's text from an inert document of its own.
  { name: "DOMParser into the page", re: /\bparseFromString\b/, allowed: ["render.js", "main/rail.js"] },
  // Calls reach the program only through the framework's global object.
  { name: "WebKit's message handlers", re: /\bmessageHandlers\b/, allowed: [] },
];

function pageScripts(dir = PAGE_DIR) {
  const out = [];
  for (const entry of readdirSync(dir)) {
    if (entry === "node_modules" || entry === "test" || entry.startsWith(".")) continue;
    const full = join(dir, entry);
    if (statSync(full).isDirectory()) out.push(...pageScripts(full));
    else if (entry.endsWith(".js")) out.push(relative(PAGE_DIR, full));
  }
  return out;
}

// Comments may name what they avoid.
const code = (text) => text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:\\])\/\/.*$/gm, "$1");

test("no page script writes markup or code from text outside its allowance", () => {
  const files = pageScripts();
  assert.ok(files.includes("backend.js") && files.some((f) => f.startsWith("main/")));
  const found = [];
  for (const file of files) {
    const text = code(readFileSync(join(PAGE_DIR, file), "utf8"));
    for (const rule of RULES) {
      if (rule.re.test(text) && !rule.allowed.includes(file)) found.push(`${file}: ${rule.name}`);
    }
  }
  assert.deepEqual(found, []);
});

test("the page has no inline script, no handler attribute and loads only its own files", () => {
  const html = readFileSync(join(PAGE_DIR, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.ok(scripts.length > 0);
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /\ssrc="[a-z/]+\.js"/);
    assert.equal(body.trim(), "");
  }
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /javascript:/i);
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i);
});

test("the check itself catches a write from data", () => {
  const sample = code('el.innerHTML = message.subject; // fine in a comment: innerHTML\nsetTimeout("go()", 1);');
  assert.ok(RULES.find((r) => r.name === "innerHTML write").re.test(sample));
  assert.ok(RULES.find((r) => r.name === "string timer").re.test(sample));
  assert.ok(!RULES.find((r) => r.name === "eval").re.test(code("// eval(x)")));
});

test("the check tells a read of markup from a write, and render.js may only read", () => {
  const offending = (file, text) => RULES.filter((r) => r.re.test(code(text)) && !r.allowed.includes(file)).map((r) => r.name);
  const table = [
    ["render.js", "return doc.body.innerHTML;", []],
    ["render.js", "if (a.innerHTML === b) go();", []],
    ["render.js", "frame.body.innerHTML = mail.html;", ["innerHTML write"]],
    ["render.js", "el.innerHTML += more;", ["innerHTML write"]],
    ["render.js", "el.innerHTML\n  = more;", ["innerHTML write"]],
    ["render.js", "const x = el.outerHTML;", ["outerHTML"]],
    ["main/reader.js", "const x = el.innerHTML;", ["innerHTML read"]],
    ["icons.js", "el.innerHTML = GLYPHS[name];", []],
  ];
  for (const [file, text, want] of table) assert.deepEqual(offending(file, text), want, file + ": " + text);
});
