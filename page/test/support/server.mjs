// Serves the page's files on 127.0.0.1 with the window's content security policy, the way
// the program's scheme handler does: a path it does not have answers the page itself.
import { createServer } from "node:http";
import { existsSync, statSync } from "node:fs";
import { join, normalize, extname } from "node:path";
import { JOINED, PAGE_DIR, POLICY, readPageFile } from "./page-files.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function resolve(urlPath) {
  let rel = decodeURIComponent(urlPath.split("?")[0]).replace(/^\/+/, "");
  if (rel === "") rel = "index.html";
  const clean = normalize(rel);
  if (clean.startsWith("..") || clean.startsWith("/") || clean.includes("node_modules") || clean.startsWith("test")) {
    return "index.html";
  }
  if (Object.hasOwn(JOINED, clean)) return clean;
  const full = join(PAGE_DIR, clean);
  return existsSync(full) && statSync(full).isFile() ? clean : "index.html";
}

export function startServer() {
  const server = createServer((req, res) => {
    const rel = resolve(req.url || "/");
    const body = readPageFile(rel);
    res.writeHead(200, {
      "Content-Type": TYPES[extname(rel)] || "application/octet-stream",
      "Content-Security-Policy": POLICY,
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      done({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
