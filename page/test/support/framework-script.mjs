// The window framework's own injected script, taken from its source, so the page's tests run
// on the real script and fake only the transport under it.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE_DIR } from "./page-files.mjs";

const SOURCE = join(PAGE_DIR, "..", "webshell", "src", "host_script.cpp");

function rawString(text, name) {
  const m = text.match(new RegExp(`${name}\\s*=\\s*R"js\\(([\\s\\S]*?)\\)js"`));
  return m ? m[1] : null;
}

export function frameworkScript() {
  if (!existsSync(SOURCE)) throw new Error(`${SOURCE} is missing`);
  const text = readFileSync(SOURCE, "utf8");
  const head = rawString(text, "kHead");
  const tail = rawString(text, "kTail");
  if (head === null || tail === null) throw new Error(`${SOURCE} no longer holds the script as the page tests expect`);
  return head.replace("@TOKEN@", JSON.stringify("page-test")).replace("@LABEL@", JSON.stringify("main")) + tail;
}
