// The page's files as the program serves them: main.js is the files of main/ joined in the
// order of join-main.cmake, shell/titlebar.js those of titlebar/, everything else is the file
// itself.
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const PAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The join's order: by the two-digit number a name starts with, a name without one counting
// as 50, then by name.
export function joinOrder(names) {
  const key = (name) => (/^[0-9]{2}-/.test(name) ? name.slice(0, 2) : "50") + "|" + name;
  return names.slice().sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
}

// The scripts the build joins, by their path in the page, and the folder each is joined from.
export const JOINED = Object.freeze({ "main.js": "main", "shell/titlebar.js": "titlebar" });

export function fragments(folder) {
  return joinOrder(readdirSync(join(PAGE_DIR, folder)).filter((f) => f.endsWith(".js")));
}

export function joinFolder(folder) {
  return fragments(folder).map((f) => readFileSync(join(PAGE_DIR, folder, f), "utf8") + "\n").join("");
}

export const mainFragments = () => fragments("main");
export const joinMain = () => joinFolder("main");

export function readPageFile(rel) {
  if (Object.hasOwn(JOINED, rel)) return Buffer.from(joinFolder(JOINED[rel]), "utf8");
  return readFileSync(join(PAGE_DIR, rel));
}

// The window's content security policy (the framework's IPC travels by script message, so
// the policy names no IPC origin).
export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: https: http:; font-src 'self' data:; frame-src 'self' about: data:; " +
  "connect-src 'self' ipc:";
