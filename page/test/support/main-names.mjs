// The names the files of main/ share. They are joined into one scope, so each file opens with
// two lists: "Uses:" the names of other files it reads, "Gives:" its own names that other files
// read. check() compares both with what the code declares and reads (parsed with acorn, scopes
// by eslint-scope) and, over the joined main.js, finds code that runs while the script loads
// and reads a const, let or class before its declaration has run.
//   node test/support/main-names.mjs --write   rewrites the lists of main/ from the code
import * as acorn from "acorn";
import * as eslintScope from "eslint-scope";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { PAGE_DIR, joinOrder, mainFragments } from "./page-files.mjs";

const ECMA = 2024;
// The scope's two ends are no script on their own and hold no names.
const ENDS = ["00-begin.js", "99-end.js"];
const WIDTH = 100;

export function readMain() {
  return mainFragments().map((name) => ({ name, text: readFileSync(join(PAGE_DIR, "main", name), "utf8") }));
}

function parse(text, name) {
  try {
    const ast = acorn.parse(text, { ecmaVersion: ECMA, sourceType: "script", ranges: true, locations: true });
    return { ast, scopes: eslintScope.analyze(ast, { ecmaVersion: ECMA, sourceType: "script", impliedStrict: true }) };
  } catch (e) {
    return { error: `${name}: does not parse: ${e.message}` };
  }
}

// The two lists at the top of a file: "// Uses: a, b," then lines "//   c, d", then "// Gives:".
export function readLists(text) {
  const lines = text.split("\n");
  const lists = {};
  let i = 0;
  for (const label of ["Uses", "Gives"]) {
    const first = new RegExp(`^// ${label}:(.*)$`).exec(lines[i] || "");
    if (!first) return null;
    let body = first[1];
    i += 1;
    while (i < lines.length && /^\/\/ {3}\S/.test(lines[i])) body += " " + lines[i++].slice(4);
    const names = body.split(",").map((n) => n.trim()).filter((n) => n !== "");
    lists[label.toLowerCase()] = names.length === 1 && names[0] === "nothing" ? [] : names;
  }
  return lists;
}

function wrap(label, names) {
  const out = [];
  let line = `// ${label}:`;
  const items = names.length === 0 ? ["nothing"] : names;
  items.forEach((n, k) => {
    const piece = n + (k < items.length - 1 ? "," : "");
    if (line.length + 1 + piece.length > WIDTH && !line.endsWith(":")) {
      out.push(line);
      line = "//  ";
    }
    line += " " + piece;
  });
  out.push(line);
  return out.join("\n");
}

export function listsText(uses, gives) {
  return wrap("Uses", uses) + "\n" + wrap("Gives", gives) + "\n//\n";
}

// Drops the lists a file opens with, if any, and what the code is.
function withoutLists(text) {
  const lines = text.split("\n");
  let i = 0;
  if (/^\/\/ Uses:/.test(lines[0] || "")) {
    i = 1;
    while (i < lines.length && /^\/\/ {3}\S/.test(lines[i])) i++;
    if (/^\/\/ Gives:/.test(lines[i] || "")) {
      i++;
      while (i < lines.length && /^\/\/ {3}\S/.test(lines[i])) i++;
      if (lines[i] === "//") i++;
    }
  }
  return lines.slice(i).join("\n");
}

const sorted = (set) => [...set].sort();

// What each file declares at its top and what it reads of other files' top-level names.
function crossNames(files) {
  const problems = [];
  const facts = new Map();
  const owner = new Map();
  for (const f of files) {
    if (ENDS.includes(f.name)) continue;
    const parsed = parse(f.text, f.name);
    if (parsed.error) {
      problems.push(parsed.error);
      continue;
    }
    const global = parsed.scopes.globalScope;
    const declared = new Set(global.variables.filter((v) => v.defs.length > 0).map((v) => v.name));
    const read = new Set(global.through.map((r) => r.identifier.name));
    facts.set(f.name, { declared, read, lists: readLists(f.text) });
    for (const n of declared) {
      if (owner.has(n)) problems.push(`${f.name}: declares ${n}, which ${owner.get(n)} declares too`);
      else owner.set(n, f.name);
    }
  }
  for (const [name, fact] of facts) {
    fact.uses = new Set([...fact.read].filter((n) => owner.has(n) && owner.get(n) !== name));
    fact.gives = new Set();
  }
  for (const [name, fact] of facts) for (const n of fact.uses) facts.get(owner.get(n)).gives.add(n);
  return { problems, facts, owner };
}

function checkLists(facts, owner) {
  const problems = [];
  for (const [name, fact] of facts) {
    if (!fact.lists) {
      problems.push(`${name}: does not open with its "// Uses:" and "// Gives:" lists`);
      continue;
    }
    const uses = new Set(fact.lists.uses);
    const gives = new Set(fact.lists.gives);
    for (const n of sorted(fact.uses)) if (!uses.has(n)) problems.push(`${name}: uses ${n} of ${owner.get(n)} but does not list it`);
    for (const n of sorted(uses)) {
      if (!owner.has(n)) problems.push(`${name}: lists ${n} under Uses, which no file gives`);
      else if (owner.get(n) === name) problems.push(`${name}: lists its own ${n} under Uses`);
      else if (!fact.uses.has(n)) problems.push(`${name}: lists ${n} under Uses but does not use it`);
    }
    for (const n of sorted(fact.gives)) if (!gives.has(n)) problems.push(`${name}: gives ${n} to other files but does not list it`);
    for (const n of sorted(gives)) {
      if (!fact.declared.has(n)) problems.push(`${name}: lists ${n} under Gives but does not declare it`);
      else if (!fact.gives.has(n)) problems.push(`${name}: lists ${n} under Gives but no other file uses it`);
    }
  }
  return problems;
}

// Every node's parent, for the questions "is this called?" below.
function parents(ast) {
  const up = new Map();
  const visit = (n) => {
    for (const key of Object.keys(n)) {
      const v = n[key];
      for (const c of Array.isArray(v) ? v : [v]) {
        if (c && typeof c.type === "string") {
          up.set(c, n);
          visit(c);
        }
      }
    }
  };
  visit(ast);
  return up;
}

const isFunction = (n) => n && /^(FunctionDeclaration|FunctionExpression|ArrowFunctionExpression)$/.test(n.type);

// A function runs where it is called, and where it is handed to one of the calls that run
// their callback at once (array walks, sorts, a new Promise). A callback handed to anything else
// (a listener, a timer) is taken to run later.
const RUN_AT_ONCE = new Set(["every", "filter", "find", "findIndex", "findLast", "findLastIndex", "flatMap",
  "forEach", "from", "map", "reduce", "reduceRight", "replace", "replaceAll", "some", "sort", "toSorted"]);

function runsHere(node, up) {
  const p = up.get(node);
  if (p === undefined || (p.type !== "CallExpression" && p.type !== "NewExpression")) return false;
  if (p.callee === node) return true;
  if (!p.arguments.includes(node)) return false;
  const c = p.callee;
  if (p.type === "NewExpression") return c.type === "Identifier" && c.name === "Promise";
  return c.type === "MemberExpression" && !c.computed && RUN_AT_ONCE.has(c.property.name);
}

// The joined main.js: code that runs while it loads (the scope's own statements, and every
// function they call or hand to a call, followed through calls) must not read a const, let or
// class whose declaration has not run yet. A read across files needs the reader's place in the
// join fixed by numbers: an unnumbered file may read nothing of another file while loading.
function checkLoading(files) {
  const text = files.map((f) => f.text + "\n").join("");
  const parsed = parse(text, "main.js");
  if (parsed.error) return [parsed.error];
  const starts = [];
  let at = 0;
  for (const f of files) {
    starts.push([at, f.name]);
    at += f.text.length + 1;
  }
  const fileAt = (pos) => {
    let lo = 0;
    let hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid][0] <= pos) lo = mid;
      else hi = mid - 1;
    }
    return starts[lo][1];
  };
  const order = (name) => (/^[0-9]{2}-/.test(name) ? Number(name.slice(0, 2)) : 50);

  const { ast, scopes } = parsed;
  const up = parents(ast);
  const outer = scopes.globalScope.childScopes.find((s) => s.type === "function");
  if (!outer) return ["main.js: does not open a function scope"];
  const fnScope = new Map();
  for (const s of scopes.scopes) if (s.type === "function") fnScope.set(s.block, s);

  const problems = new Set();
  // The earliest place each function may run from; scopes visited again when it moves earlier.
  const earliest = new Map();
  const work = [];
  const reach = (fn, from) => {
    const known = earliest.get(fn);
    if (known !== undefined && known.pos <= from.pos) return;
    earliest.set(fn, from);
    work.push(fn);
  };
  const visit = (scope, from) => {
    for (const ref of scope.references) {
      const v = ref.resolved;
      const pos = from ? from.pos : ref.identifier.range[0];
      const reader = from ? from.file : fileAt(ref.identifier.range[0]);
      if (!v || v.scope !== outer) continue;
      const def = v.defs[0];
      const declaredIn = fileAt(def.name.range[0]);
      const lexical = (def.type === "Variable" && def.parent.kind !== "var") || def.type === "ClassName";
      // A declaration's own initialising write is not a use.
      if (lexical && !ref.init) {
        const ready = def.node.range[1];
        if (pos < ready) problems.add(`${reader}: reads ${v.name} of ${declaredIn} while loading, before its declaration has run`);
        else if (declaredIn !== reader && !(order(declaredIn) < order(reader))) {
          problems.add(`${reader}: reads ${v.name} of ${declaredIn} while loading; number both files so that ${declaredIn} comes first`);
        }
      }
      const target = def.type === "FunctionName" ? def.node
        : def.type === "Variable" && isFunction(def.node.init) ? def.node.init : null;
      if (target && runsHere(ref.identifier, up)) reach(target, { pos, file: reader });
    }
    for (const child of scope.childScopes) {
      if (child.type !== "function") visit(child, from);
      else if (runsHere(child.block, up)) {
        const pos = from ? from.pos : child.block.range[0];
        reach(child.block, { pos, file: from ? from.file : fileAt(pos) });
      }
    }
  };
  visit(outer, null);
  while (work.length > 0) {
    const fn = work.pop();
    visit(fnScope.get(fn), earliest.get(fn));
  }
  return [...problems];
}

// Every problem of the files given as [{ name, text }] (all of main/, with its two ends).
export function check(files) {
  const ordered = joinOrder(files.map((f) => f.name)).map((n) => files.find((f) => f.name === n));
  const { problems, facts, owner } = crossNames(ordered);
  return [...problems, ...checkLists(facts, owner), ...checkLoading(ordered)];
}

// Rewrites the lists of every file of main/ from its code.
export function writeLists() {
  const files = readMain();
  const { problems, facts } = crossNames(files);
  if (problems.length > 0) return problems;
  for (const f of files) {
    const fact = facts.get(f.name);
    if (!fact) continue;
    const text = listsText(sorted(fact.uses), sorted(fact.gives)) + withoutLists(f.text);
    if (text !== f.text) writeFileSync(join(PAGE_DIR, "main", f.name), text);
  }
  return [];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = process.argv.includes("--write") ? writeLists() : check(readMain());
  for (const p of problems) console.log(p);
  process.exitCode = problems.length > 0 ? 1 : 0;
}
