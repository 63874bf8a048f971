// The modules of main/ and titlebar/ read no name they neither import nor declare, import nothing
// they do not use, share no top-level name, are all reached from their entry, and nothing that
// runs while their bundle loads reads a const, let or class before it is declared.
// Fixing a failure: the message names the module and the name; `node test/support/main-names.mjs`
// prints the same.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { check, evaluationOrder, readModules } from "../support/main-names.mjs";

const { test } = limited(60_000);

const FILES = readModules("main");

test("every module of main/ and titlebar/ imports what it uses, and loading reads nothing too early", () => {
  assert.deepEqual(check("main", FILES), []);
  assert.deepEqual(check("titlebar", readModules("titlebar")), []);
});

// The real files with one change planted: [file, change of its text]; a file not there is added.
function planted(name, change) {
  const files = FILES.some((f) => f.name === name) ? FILES : [...FILES, { name, text: "" }];
  return files.map((f) => (f.name === name ? { name, text: change(f.text) } : f));
}
const append = (code) => (text) => text + "\n" + code + "\n";
const prepend = (code) => (text) => code + "\n" + text;

test("the check finds each fault planted in the real files", () => {
  const rows = [
    ["a bare use of a name no module imports or declares", "narrow.js", append("export function planted() { return nowhere; }"),
      ["narrow.js: uses nowhere, which it neither imports nor declares"]],
    ["a use of another module's name that is not imported", "narrow.js", append("export function planted() { return toast; }"),
      ["narrow.js: uses toast, which it neither imports nor declares, which shared.js declares"]],
    ["an import that is not used", "narrow.js", prepend('import { toast } from "./shared.js";'),
      ["narrow.js: imports toast but does not use it"]],
    ["an import of a file that is not there", "narrow.js", prepend('import "./nowhere.js";'),
      ["narrow.js: imports ./nowhere.js, which is not there"]],
    ["an import from outside the folder", "narrow.js", prepend('import { MailQuery } from "../query.js";'),
      ["narrow.js: imports ../query.js, which is not a module of its folder"]],
    ["an export of a name not declared", "state.js", (t) => t.replace("export { $, state };", "export { $, nowhere, state };"),
      ["state.js: does not parse: Export 'nowhere' is not defined (3:12)"]],
    ["a module the entry does not reach", "planted.js", append("export const PLANTED = 1;"),
      ["planted.js: no module imports it, so main's bundle leaves it out"]],
    ["a name declared twice", "theme.js", append("function hash() {}"),
      ["theme.js: declares hash, which helpers.js declares too"]],
    ["a module's own const before its declaration", "theme.js",
      (t) => t.replace("const darkScheme", "const PLANTED = darkScheme;\nconst darkScheme"),
      ["theme.js: reads darkScheme of theme.js while loading, before its declaration has run"]],
  ];
  for (const [what, name, change, want] of rows) {
    const found = check("main", planted(name, change));
    for (const w of want) assert.ok(found.includes(w), `${what}: ${JSON.stringify(found)}`);
  }
});

// Modules made for the rows: the entry imports `first`; a and b import each other, so the one
// not imported first is evaluated first, while the other is still loading.
function cycle(first, bReads) {
  const [imports, expression] = bReads;
  return [
    { name: "start.js", text: `import "./${first}";\n` },
    { name: "a.js", text: 'import { B } from "./b.js";\nexport const A = 1;\nexport function readA() { return A; }\nexport function useB() { return B; }\n' },
    { name: "b.js", text: `import { ${imports} } from "./a.js";\nexport const B = ${expression};\n` },
  ];
}

test("a module evaluated first in a cycle reads nothing of the other while loading", () => {
  const none = new Set();
  const rows = [
    ["a const read while loading", ["A", "A + 1"]],
    ["a const read by a call while loading", ["readA", "readA()"]],
    ["through a callback that runs at once", ["A", "[1].map(() => A)"]],
  ];
  for (const [what, reads] of rows) {
    const files = cycle("a.js", reads);
    assert.deepEqual(evaluationOrder("main", files), ["b.js", "a.js", "start.js"], what);
    assert.deepEqual(check("main", files, none), ["b.js: reads A of a.js while loading, before its declaration has run"], what);
  }
  // The order is the imports': the entry importing b first puts a first, and the same read is sound.
  const swapped = cycle("b.js", ["A", "A + 1"]);
  assert.deepEqual(evaluationOrder("main", swapped), ["a.js", "b.js", "start.js"]);
  assert.deepEqual(check("main", swapped, none), []);
});

test("what runs later is not read while loading: a listener, a timer, a function only declared", () => {
  const rows = [
    ["state", "document.addEventListener('x', () => state);"],
    ["accountOf", "setTimeout(() => accountOf('a'), 0);"],
    ["state", "export function planted() { return state; }"],
    ["state", "export const planted = () => state;"],
  ];
  for (const [name, code] of rows) {
    const from = name === "state" ? "./state.js" : "./shared.js";
    const found = check("main", planted("helpers.js", (t) => `import { ${name} } from "${from}";\n` + t + "\n" + code + "\n"));
    assert.deepEqual(found, [], code);
  }
});
