// The files of main/ say which names they use from each other and which they give, and nothing
// that runs while main.js loads reads a const, let or class before it is declared.
// Fixing a failure: the message names the file and the name; after a deliberate change,
// `node test/support/main-names.mjs --write` rewrites the lists from the code.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { check, readMain } from "../support/main-names.mjs";

const { test } = limited(60_000);

const FILES = readMain();

test("every file of main/ lists what it uses and gives, and loading reads nothing too early", () => {
  assert.deepEqual(check(FILES), []);
});

// The real files with one change planted: [file, change of its text].
function planted(name, change) {
  assert.ok(FILES.some((f) => f.name === name), name);
  return FILES.map((f) => (f.name === name ? { name, text: change(f.text) } : f));
}
const append = (code) => (text) => text + "\n" + code + "\n";
const listUse = (extra) => (text) => text.replace(/^\/\/ Uses: (nothing|)/, (m, none) => "// Uses: " + extra + (none ? "" : ", "));

test("the check finds each fault planted in the real files", () => {
  const rows = [
    ["a use that is not listed", "narrow.js", append("function planted() { return toast; }"),
      ["narrow.js: uses toast of shared.js but does not list it"]],
    ["a listed use that nothing gives", "narrow.js", listUse("nowhere"),
      ["narrow.js: lists nowhere under Uses, which no file gives"]],
    ["a listed use that is not used", "narrow.js", listUse("toast"),
      ["narrow.js: lists toast under Uses but does not use it"]],
    ["a given name that is not listed", "state.js", (t) => t.replace("// Gives: $, state", "// Gives: state"),
      ["state.js: gives $ to other files but does not list it"]],
    ["a listed gift that is not declared", "state.js", (t) => t.replace("// Gives: $, state", "// Gives: $, nowhere, state"),
      ["state.js: lists nowhere under Gives but does not declare it"]],
    ["no lists", "theme.js", (t) => t.replace(/^\/\/ Uses:/, "// Needs:"),
      ['theme.js: does not open with its "// Uses:" and "// Gives:" lists']],
    ["a name declared twice", "theme.js", append("function hash() {}"),
      ["theme.js: declares hash, which 10-helpers.js declares too"]],
    // 10-helpers.js comes before state.js: a const of a later file read while loading.
    ["a later file's const read while loading", "10-helpers.js", append("const PLANTED = state.place;"),
      ["10-helpers.js: reads state of state.js while loading, before its declaration has run"]],
    // The same through a call: accountOf (shared.js) reads state.
    ["a later file's const read by a call while loading", "10-helpers.js", append("const PLANTED = accountOf('a');"),
      ["10-helpers.js: reads state of state.js while loading, before its declaration has run"]],
    ["through a callback that runs at once", "10-helpers.js", append("const PLANTED = [1].map(() => state);"),
      ["10-helpers.js: reads state of state.js while loading, before its declaration has run"]],
    // An earlier file's const, but only the names put it first: the files need numbers.
    ["an order that only the names give", "theme.js", append("const PLANTED = state.place;"),
      ["theme.js: reads state of state.js while loading; number both files so that state.js comes first"]],
    ["a file's own const before its declaration", "theme.js",
      (t) => t.replace("const darkScheme", "const PLANTED = darkScheme;\nconst darkScheme"),
      ["theme.js: reads darkScheme of theme.js while loading, before its declaration has run"]],
  ];
  for (const [what, name, change, want] of rows) {
    const found = check(planted(name, change));
    for (const w of want) assert.ok(found.includes(w), `${what}: ${JSON.stringify(found)}`);
  }
});

test("what runs later is not read while loading: a listener, a timer, a function only declared", () => {
  for (const code of [
    "document.addEventListener('x', () => state);",
    "setTimeout(() => accountOf('a'), 0);",
    "function planted() { return state; }",
    "const planted = () => state;",
  ]) {
    const found = check(planted("10-helpers.js", append(code)));
    assert.deepEqual(found.filter((p) => p.includes("while loading")), [], code);
  }
});
