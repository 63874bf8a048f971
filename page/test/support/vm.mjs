// Loads the shipped page scripts unchanged into a fresh node `vm` context without a
// document, recording any timer or command they would start.
import vm from "node:vm";
import { readPageFile, PAGE_DIR } from "./page-files.mjs";
import { readFileSync } from "node:fs";
import { join } from "node:path";

export function context() {
  const started = [];
  const sandbox = {
    console,
    Intl,
    setTimeout: (...a) => { started.push(["setTimeout", a[1]]); return 0; },
    setInterval: (...a) => { started.push(["setInterval", a[1]]); return 0; },
    clearTimeout: () => {},
    webshell: {
      invoke: (name) => { started.push(["invoke", name]); return Promise.resolve(null); },
      event: { listen: (event) => { started.push(["listen", event]); return Promise.resolve(() => {}); } },
    },
  };
  const ctx = vm.createContext(sandbox);
  return { ctx, started };
}

export function load(ctx, rel) {
  vm.runInContext(readPageFile(rel).toString("utf8"), ctx, { filename: rel });
}

// One file of a folder the build joins (main/ unless named), alone.
export function loadFragment(ctx, name, folder = "main") {
  vm.runInContext(readFileSync(join(PAGE_DIR, folder, name), "utf8"), ctx, { filename: folder + "/" + name });
}
