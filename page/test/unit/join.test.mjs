// The build's bundles (page.cmake, orlix_page_bundle): main.js and shell/titlebar.js are classic
// strict scripts that publish one global each, hold every module of their folder in the order
// the names check evaluates them, come out the same from any build folder, and a module that
// imports a name its module does not export stops the build with the bundler's sentence.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as acorn from "acorn";
import { BUNDLED, PAGE_DIR, bundle, modules } from "../support/page-files.mjs";
import { evaluationOrder, readModules } from "../support/main-names.mjs";

const { test } = limited(120_000);

// Configures a project in a new folder that stages the page of `pageDir`; answers the staged
// folder, or throws with CMake's output.
function stage(root, pageDir, env = process.env) {
  writeFileSync(join(root, "CMakeLists.txt"), [
    "cmake_minimum_required(VERSION 3.25)",
    "project(stage NONE)",
    `include(${JSON.stringify(join(pageDir, "page.cmake"))})`,
    `orlix_page_stage(\${CMAKE_BINARY_DIR}/page)`,
    "",
  ].join("\n"));
  execFileSync("cmake", ["-S", root, "-B", join(root, "build")], { stdio: "pipe", env });
  return join(root, "build", "page");
}

function withDir(work) {
  const dir = mkdtempSync(join(tmpdir(), "orlix-bundle-"));
  try {
    return work(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const GLOBALS = { "main.js": "OrlixMail", "shell/titlebar.js": "OrlixTitlebar" };

test("each bundle opens strict, is one private scope and publishes its one global", () => {
  for (const [rel, entry] of Object.entries(BUNDLED)) {
    const text = bundle(entry);
    assert.equal(text.split("\n")[0], '"use strict";', rel);
    const ast = acorn.parse(text, { ecmaVersion: 2024, sourceType: "script" });
    assert.deepEqual(ast.body.map((s) => s.directive || s.expression.type), ["use strict", "CallExpression"], rel);
    const published = [...text.matchAll(/\b(?:globalThis|window)\.([A-Za-z_$][\w$]*) = /g)].map((m) => m[1]);
    assert.deepEqual(published, [GLOBALS[rel]], rel);
  }
});

test("each bundle holds every module of its folder, in the order the names check evaluates them", () => {
  for (const entry of Object.values(BUNDLED)) {
    const folder = entry.split("/")[0];
    const held = [...bundle(entry).matchAll(new RegExp(`^  // ${folder}/(.+\\.js)$`, "gm"))].map((m) => m[1]);
    assert.deepEqual(held, evaluationOrder(folder, readModules(folder)), entry);
    assert.deepEqual(held.slice().sort(), modules(folder), entry);
    assert.equal(held.at(-1), entry.split("/")[1], "the entry is evaluated last");
  }
});

test("the bundles built in two build folders have the same bytes, those the tests load", () => {
  withDir((dir) => {
    const one = join(dir, "one");
    const other = join(dir, "a", "deeper", "other");
    mkdirSync(one);
    mkdirSync(other, { recursive: true });
    stage(one, PAGE_DIR);
    stage(other, PAGE_DIR);
    for (const [rel, entry] of Object.entries(BUNDLED)) {
      const staged = (root) => readFileSync(join(root, "build", "page", rel));
      assert.deepEqual(staged(one), staged(other), rel);
      assert.equal(staged(one).toString("utf8"), bundle(entry), rel);
    }
  });
});

// A copy of the page's sources with one module changed.
function plantedPage(dir, name, change) {
  const page = join(dir, "page");
  cpSync(PAGE_DIR, page, { recursive: true, filter: (src) => !/node_modules|\/test(\/|$)/.test(src.slice(PAGE_DIR.length)) });
  const file = join(page, name);
  writeFileSync(file, change(readFileSync(file, "utf8")));
  return page;
}

test("an import of a name its module does not export stops the build with the bundler's sentence", () => {
  const rows = [
    ["an import of a name not exported", "main/narrow.js", (t) => 'import { nowhere } from "./helpers.js";\n' + t,
      'No matching export in "main/helpers.js" for import "nowhere"'],
    ["an export taken away", "main/state.js", (t) => t.replace("export { $, state };", "export { state };"),
      'No matching export in "main/state.js" for import "$"'],
    ["in the caption", "titlebar/caption.js", (t) => t.replace("import { BUILT_IN,", "import { NOWHERE, BUILT_IN,"),
      'No matching export in "titlebar/rules.js" for import "NOWHERE"'],
  ];
  for (const [what, name, change, sentence] of rows) {
    withDir((dir) => {
      const page = plantedPage(dir, name, change);
      const root = join(dir, "project");
      mkdirSync(root);
      let said = "";
      try {
        stage(root, page);
      } catch (e) {
        said = String(e.stderr);
      }
      assert.ok(said.includes(sentence), `${what}: ${said}`);
      assert.match(said, /Could not bundle the page's (main\/start|titlebar\/caption)\.js/, what);
    });
  }
});

test("without esbuild the configure step stops and names it", () => {
  withDir((dir) => {
    const env = { ...process.env, PATH: "/nowhere" };
    let said = "";
    try {
      writeFileSync(join(dir, "CMakeLists.txt"), [
        "cmake_minimum_required(VERSION 3.25)",
        "project(stage NONE)",
        `include(${JSON.stringify(join(PAGE_DIR, "page.cmake"))})`,
        "",
      ].join("\n"));
      execFileSync("/usr/bin/cmake", ["-S", dir, "-B", join(dir, "build"), "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF",
        "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=/usr/bin/ninja"], { stdio: "pipe", env });
    } catch (e) {
      said = String(e.stderr);
    }
    assert.match(said, /Could not find ORLIX_ESBUILD using the following names: esbuild/);
  });
});
