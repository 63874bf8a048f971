// The build's layout of the page (page.cmake): the shipped files, main.js and shell/titlebar.js
// bundled, no tools.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { PAGE_DIR, POLICY, bundle, readPageFile } from "../support/page-files.mjs";

const { test } = limited(60_000);

function tree(dir, root = dir) {
  return readdirSync(dir).flatMap((e) => {
    const full = join(dir, e);
    return statSync(full).isDirectory() ? tree(full, root) : [relative(root, full)];
  }).sort();
}

test("orlix_page_stage lays out exactly the files the program packs", () => {
  const dir = mkdtempSync(join(tmpdir(), "orlix-stage-"));
  try {
    writeFileSync(join(dir, "CMakeLists.txt"), [
      "cmake_minimum_required(VERSION 3.25)",
      "project(stage NONE)",
      `include(${JSON.stringify(join(PAGE_DIR, "page.cmake"))})`,
      `orlix_page_stage(\${CMAKE_BINARY_DIR}/page)`,
      "",
    ].join("\n"));
    execFileSync("cmake", ["-S", dir, "-B", join(dir, "build")], { stdio: "pipe" });
    const staged = join(dir, "build", "page");
    const files = tree(staged);
    for (const want of ["index.html", "mail.css", "main.js", "backend.js", "icons.js", "art.js", "updates.js",
      "shell/theme.css", "shell/titlebar.css", "shell/titlebar.js", "shell/about.js", "shell/account.js",
      "fonts/caveat-latin.woff2", "fonts/Caveat-OFL.txt", "NOTICES.md"]) {
      assert.ok(files.includes(want), want);
    }
    assert.deepEqual(files.filter((f) => /^(main|titlebar|test|node_modules)\/|package|README|\.cmake$/.test(f)), []);
    assert.equal(readFileSync(join(staged, "main.js"), "utf8"), bundle("main/start.js"));
    assert.deepEqual(readFileSync(join(staged, "shell", "titlebar.js")), readPageFile("shell/titlebar.js"));
    assert.deepEqual(readFileSync(join(staged, "fonts", "caveat-latin.woff2")), readFileSync(join(PAGE_DIR, "fonts", "caveat-latin.woff2")));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the browser tests and the window harness serve the page under the program's own policy", () => {
  // The C++ string literals that follow a constant's name, joined.
  const literal = (file, name) => {
    const text = readFileSync(join(PAGE_DIR, "..", file), "utf8");
    const from = text.indexOf(name);
    assert.ok(from >= 0, `${name} in ${file}`);
    const body = text.slice(from, text.indexOf(";\n", from));
    return [...body.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
  };
  const program = literal("app/src/lib/context.hpp", "kContentSecurityPolicy");
  assert.match(program, /^default-src 'self'; script-src 'self';/);
  assert.equal(POLICY, program);
  assert.equal(literal("page/test/webkit/support/page_window.cpp", "kPolicy[]"), program);
});

// A font found only once the scripts have run holds the page's load; each is asked for with the
// style sheets, and a preload that no style sheet uses would be fetched for nothing.
test("index.html preloads exactly the fonts the style sheets use, each as a font the style sheets will match", () => {
  const html = readPageFile("index.html").toString("utf8");
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  assert.ok(sheets.length > 0);
  const used = new Set();
  for (const sheet of sheets) {
    const css = readPageFile(sheet).toString("utf8");
    const dir = sheet.includes("/") ? sheet.slice(0, sheet.lastIndexOf("/") + 1) : "";
    for (const m of css.matchAll(/@font-face\s*{[^}]*}/g)) {
      for (const u of m[0].matchAll(/url\("([^"]+)"\)/g)) used.add(new URL(u[1], "app://localhost/" + dir).pathname.slice(1));
    }
  }
  const preloads = [...html.matchAll(/<link rel="preload"([^>]*)>/g)].map((m) => m[1]);
  const fonts = preloads.map((attrs) => {
    // Fonts are fetched without credentials: a preload asked otherwise is not the one used.
    assert.match(attrs, / as="font"/);
    assert.match(attrs, / crossorigin(>|\s|$)/);
    return attrs.match(/ href="([^"]+)"/)[1];
  });
  assert.deepEqual(fonts.sort(), [...used].sort());
  for (const f of fonts) assert.ok(readPageFile(f).length > 0, f);
});
