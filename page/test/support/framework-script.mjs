// The window framework's own injected script, taken from its source, so the page's tests run
// on the real script and fake only the transport under it.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE_DIR } from "./page-files.mjs";

const SOURCE = join(PAGE_DIR, "..", "webshell", "src", "host_script.cpp");
// The plug-ins' own scripts, in the order the program registers them.
const STARTUP = join(PAGE_DIR, "..", "app", "src", "lib", "startup.cpp");
const PLUGIN_SOURCES = ["plugins.cpp", "updater_plugin.cpp"].map((f) => join(PAGE_DIR, "..", "webshell", "src", f));

function rawString(text, name) {
  const m = text.match(new RegExp(`${name}\\s*=\\s*R"js\\(([\\s\\S]*?)\\)js"`));
  return m ? m[1] : null;
}

function read(path) {
  if (!existsSync(path)) throw new Error(`${path} is missing`);
  return readFileSync(path, "utf8");
}

// Each plug-in's script as host_script.cpp joins it: in a block of its own between head and tail.
function pluginScripts() {
  const order = [...read(STARTUP).matchAll(/builder\.plugin\(webshell::(\w+)_plugin\(/g)].map((m) => m[1]);
  const scripts = new Map();
  for (const path of PLUGIN_SOURCES) {
    const text = read(path);
    for (const m of text.matchAll(/^Plugin (\w+)_plugin\(/gm)) {
      const script = rawString(text.slice(m.index), "p\\.script");
      if (script === null) throw new Error(`${path} no longer holds the ${m[1]} script as the page tests expect`);
      scripts.set(m[1], script);
    }
  }
  if (order.length === 0) throw new Error(`${STARTUP} no longer registers the plug-ins as the page tests expect`);
  return order.map((name) => {
    if (!scripts.has(name)) throw new Error(`the script of the ${name} plug-in was not found`);
    return "  {\n" + scripts.get(name) + "\n  }\n";
  }).join("");
}

export function frameworkScript() {
  if (!existsSync(SOURCE)) throw new Error(`${SOURCE} is missing`);
  const text = readFileSync(SOURCE, "utf8");
  const head = rawString(text, "kHead");
  const tail = rawString(text, "kTail");
  if (head === null || tail === null) throw new Error(`${SOURCE} no longer holds the script as the page tests expect`);
  return head.replace("@TOKEN@", JSON.stringify("page-test")).replace("@LABEL@", JSON.stringify("main")) + pluginScripts() + tail;
}
