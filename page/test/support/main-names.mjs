// The names of the modules of main/ and titlebar/, which the build bundles into one classic
// script each (page.cmake). esbuild passes what a module reads without importing or declaring
// it (it becomes a global the page may not have), renames a private name two modules share
// (`visible` to `visible2`, which a stack trace then names neither way) and turns top-level
// const, let and class into var (so a binding read before its module has run reads undefined).
// check() finds each of these in the sources (parsed with acorn, scopes by eslint-scope):
// - a free name that is neither imported nor declared, nor one of the globals that the page's
//   earlier scripts publish or the browser's;
// - an import the module does not use;
// - a top-level name that two modules of the folder declare;
// - a module of the folder that the entry does not reach, which the bundle would leave out;
// - code that runs while the script loads (the modules' own statements, in the order they are
//   evaluated, and every function they call or hand to a call, followed through calls) and
//   reads a const, let or class whose declaration has not run yet.
//   node test/support/main-names.mjs   prints what it finds in main/ and titlebar/
import * as acorn from "acorn";
import * as eslintScope from "eslint-scope";
import globals from "globals";
import { readFileSync } from "node:fs";
import { join, posix } from "node:path";
import { fileURLToPath } from "node:url";
import { BUNDLED, PAGE_DIR, modules, readPageFile } from "./page-files.mjs";

const ECMA = 2024;

// The entry module of each folder: the one its bundle starts from.
export const ENTRIES = Object.freeze(Object.fromEntries(Object.values(BUNDLED).map((p) => p.split("/"))));

export function readModules(folder) {
  return modules(folder).map((name) => ({ name, text: readFileSync(join(PAGE_DIR, folder, name), "utf8") }));
}

// The globals of the scripts index.html loads before the folder's bundle: what each assigns to
// globalThis or window.
export function pageGlobals(folder) {
  const html = readPageFile("index.html").toString("utf8");
  const scripts = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  const own = Object.keys(BUNDLED).find((rel) => BUNDLED[rel].startsWith(folder + "/"));
  const names = new Set();
  for (const rel of scripts.slice(0, scripts.indexOf(own))) {
    const ast = acorn.parse(readPageFile(rel).toString("utf8"), { ecmaVersion: ECMA, sourceType: "script" });
    const visit = (n) => {
      if (n.type === "AssignmentExpression" && n.left.type === "MemberExpression" && !n.left.computed &&
        n.left.object.type === "Identifier" && /^(globalThis|window)$/.test(n.left.object.name)) {
        names.add(n.left.property.name);
      }
      for (const key of Object.keys(n)) {
        for (const c of [n[key]].flat()) if (c && typeof c.type === "string") visit(c);
      }
    };
    visit(ast);
  }
  return names;
}

const BROWSER = new Set([...Object.keys(globals.browser), ...Object.keys(globals.builtin)]);

function parse(text, name, sourceType) {
  try {
    const ast = acorn.parse(text, { ecmaVersion: ECMA, sourceType, ranges: true, locations: true });
    return { ast, scopes: eslintScope.analyze(ast, { ecmaVersion: ECMA, sourceType, impliedStrict: true }) };
  } catch (e) {
    return { error: `${name}: does not parse: ${e.message}` };
  }
}

// What each module declares, imports and reads, and which modules it imports, in order.
function moduleFacts(files) {
  const problems = [];
  const facts = new Map();
  for (const f of files) {
    const parsed = parse(f.text, f.name, "module");
    if (parsed.error) {
      problems.push(parsed.error);
      continue;
    }
    const scope = parsed.scopes.globalScope.childScopes.find((s) => s.type === "module");
    const declared = scope.variables.filter((v) => v.defs.some((d) => d.type !== "ImportBinding"));
    const imported = scope.variables.filter((v) => v.defs.some((d) => d.type === "ImportBinding"));
    const imports = [];
    for (const s of parsed.ast.body) {
      if (s.type === "ImportDeclaration" || (s.type.startsWith("Export") && s.source)) imports.push(s.source.value);
      if (s.type === "ExportDefaultDeclaration") problems.push(`${f.name}: exports a default; export the names`);
    }
    facts.set(f.name, {
      ast: parsed.ast,
      declared: new Set(declared.map((v) => v.name)),
      unused: imported.filter((v) => v.references.length === 0).map((v) => v.name),
      free: [...new Set(parsed.scopes.globalScope.through.map((r) => r.identifier.name))],
      imports,
    });
  }
  return { problems, facts };
}

// The modules of the folder in the order the bundle evaluates them: from the entry, each
// module's imports in their order first, a module that is still being evaluated (a cycle) not
// again. Answers the order and the problems of the imports themselves.
function evaluation(facts, entry) {
  const problems = [];
  const order = [];
  const seen = new Set();
  const visit = (name) => {
    seen.add(name);
    for (const source of facts.get(name).imports) {
      const target = posix.normalize(source);
      if (!source.startsWith("./") || target.includes("/")) {
        problems.push(`${name}: imports ${source}, which is not a module of its folder`);
      } else if (!facts.has(target)) {
        problems.push(`${name}: imports ${source}, which is not there`);
      } else if (!seen.has(target)) {
        visit(target);
      }
    }
    order.push(name);
  };
  if (facts.has(entry)) visit(entry);
  return { order, problems };
}

// The names of the folder's modules, as problems; the order the bundle evaluates them in.
function checkNames(folder, facts, order, allowed) {
  const problems = [];
  const owner = new Map();
  for (const [name, fact] of facts) {
    for (const n of fact.declared) {
      if (owner.has(n)) problems.push(`${name}: declares ${n}, which ${owner.get(n)} declares too`);
      else owner.set(n, name);
    }
  }
  for (const [name, fact] of facts) {
    for (const n of fact.free.sort()) {
      if (allowed.has(n)) continue;
      const where = owner.has(n) ? `, which ${owner.get(n)} declares` : "";
      problems.push(`${name}: uses ${n}, which it neither imports nor declares${where}`);
    }
    for (const n of fact.unused.sort()) problems.push(`${name}: imports ${n} but does not use it`);
    if (!order.includes(name)) problems.push(`${name}: no module imports it, so ${folder}'s bundle leaves it out`);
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

// A module's text as the bundle holds it: its import and export lines blanked (the same length,
// so places stay), the declarations it exports kept.
function bundledText(text, ast) {
  const chars = text.split("");
  const blank = (from, to) => {
    for (let i = from; i < to; i++) if (chars[i] !== "\n") chars[i] = " ";
  };
  for (const s of ast.body) {
    if (s.type === "ImportDeclaration" || s.type === "ExportAllDeclaration") blank(s.start, s.end);
    else if (s.type === "ExportNamedDeclaration") blank(s.start, s.declaration ? s.declaration.start : s.end);
  }
  return chars.join("");
}

// The bundle: code that runs while it loads must not read a const, let or class whose
// declaration has not run yet, in its own module or in one evaluated later.
function checkLoading(files) {
  const opening = "(function () {\n";
  const text = opening + files.map((f) => f.text + "\n").join("") + "})();\n";
  const parsed = parse(text, "the bundle", "script");
  if (parsed.error) return [parsed.error];
  const starts = [];
  let at = opening.length;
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

  const { ast, scopes } = parsed;
  const up = parents(ast);
  const outer = scopes.globalScope.childScopes.find((s) => s.type === "function");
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
      if (lexical && !ref.init && pos < def.node.range[1]) {
        problems.add(`${reader}: reads ${v.name} of ${declaredIn} while loading, before its declaration has run`);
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

// The order the bundle of the folder evaluates its modules in, given as [{ name, text }].
export function evaluationOrder(folder, files) {
  const { facts } = moduleFacts(files);
  return evaluation(facts, ENTRIES[folder]).order;
}

// Every problem of the modules of a folder given as [{ name, text }] (all of main/ or titlebar/).
export function check(folder, files, allowed = new Set([...BROWSER, ...pageGlobals(folder)])) {
  const { problems, facts } = moduleFacts(files);
  if (problems.length > 0) return problems;
  const { order, problems: imports } = evaluation(facts, ENTRIES[folder]);
  const byName = new Map(files.map((f) => [f.name, f]));
  const loaded = order.map((name) => ({ name, text: bundledText(byName.get(name).text, facts.get(name).ast) }));
  return [...imports, ...checkNames(folder, facts, order, allowed), ...checkLoading(loaded)];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = Object.keys(ENTRIES).flatMap((folder) => check(folder, readModules(folder)));
  for (const p of problems) console.log(p);
  process.exitCode = problems.length > 0 ? 1 : 0;
}
