// Loads the shipped page scripts unchanged into a fresh node `vm` context without a
// document, recording any timer or command they would start.
import vm from "node:vm";
import { bundleModules, readPageFile } from "./page-files.mjs";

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

// One module of a folder the build bundles (main/ unless named), with what it imports, bundled
// as the build does; what it exports becomes the context's globals.
export function loadFragment(ctx, name, folder = "main") {
  const script = bundleModules("PageModule", [folder + "/" + name]) + "Object.assign(globalThis, PageModule);\n";
  vm.runInContext(script, ctx, { filename: folder + "/" + name });
}
