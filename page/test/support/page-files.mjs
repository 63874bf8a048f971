// The page's files as the program serves them: main.js is the modules of main/ bundled from
// their entry by esbuild, with the binary and the options of the build (page.cmake),
// shell/titlebar.js those of titlebar/, everything else is the file itself.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const PAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The build's bundler: the esbuild on the PATH, as CMake finds it, unless ORLIX_ESBUILD names one.
export const ESBUILD = process.env.ORLIX_ESBUILD || "esbuild";

// The bundler's options, read from page.cmake so that both bundle alike.
export const ESBUILD_OPTIONS = Object.freeze((() => {
  const text = readFileSync(join(PAGE_DIR, "page.cmake"), "utf8");
  const m = /^set\(ORLIX_ESBUILD_OPTIONS ([^)]*)\)$/m.exec(text);
  if (!m) throw new Error("page.cmake does not set ORLIX_ESBUILD_OPTIONS");
  return m[1].trim().split(/\s+/);
})());

// The scripts the build bundles, by their path in the page, and the entry module of each.
export const BUNDLED = Object.freeze({ "main.js": "main/start.js", "shell/titlebar.js": "titlebar/caption.js" });

// The modules of a folder of the page (main, titlebar), by name.
export function modules(folder) {
  return readdirSync(join(PAGE_DIR, folder)).filter((f) => f.endsWith(".js")).sort();
}

function esbuild(args, input) {
  try {
    return execFileSync(ESBUILD, [...ESBUILD_OPTIONS, ...args], { cwd: PAGE_DIR, input, stdio: "pipe", encoding: "utf8" });
  } catch (e) {
    throw new Error(`${ESBUILD} could not bundle the page: ${e.stderr || e.message}`);
  }
}

// The sources do not change while a test file runs, so each bundle is made once.
const made = new Map();
function once(key, make) {
  if (!made.has(key)) made.set(key, make());
  return made.get(key);
}

// The classic script bundled from an entry module ("main/start.js"), as the build makes it.
export function bundle(entry) {
  return once(entry, () => esbuild([entry]));
}

// A classic script of the modules given by their path in the page that publishes what they
// export as globalThis[name] (page.cmake's orlix_page_bundle with GLOBAL does the same for the
// benchmarks): the tests reach the page's private functions so.
export function bundleModules(name, paths) {
  const input = '"use strict";\n' + paths.map((p) => `export * from "./${p}";\n`).join("");
  return once(name + "|" + paths.join("|"), () => esbuild([`--global-name=${name}`, `--sourcefile=${name}.js`], input));
}

// The controller's main.js as the build orders it (the entry first, so its modules are
// evaluated in the shipped order), publishing what its modules export on globalThis: for tests
// that call the controller's private functions on the real page.
export function openController() {
  const names = ["start.js", ...modules("main").filter((m) => m !== "start.js")];
  return bundleModules("PageController", names.map((m) => "main/" + m)) + "Object.assign(globalThis, PageController);\n";
}

// Serves openController() as main.js to every page of a browser context.
export function serveOpenController(context) {
  const body = openController();
  return context.route("**/main.js", (route) => route.fulfill({
    status: 200,
    headers: { "Content-Type": "text/javascript; charset=utf-8", "Content-Security-Policy": POLICY },
    body,
  }));
}

export function readPageFile(rel) {
  if (Object.hasOwn(BUNDLED, rel)) return Buffer.from(bundle(BUNDLED[rel]), "utf8");
  return readFileSync(join(PAGE_DIR, rel));
}

// The window's content security policy (the framework's IPC travels by script message, so
// the policy names no IPC origin).
export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: https: http:; font-src 'self' data:; frame-src 'self' about: data:; " +
  "connect-src 'self' ipc:";
