// Serves the page's files on 127.0.0.1 with the window's content security policy, the way
// the program's scheme handler does: a path it does not have answers the page itself.
// For the WebKitGTK run it also stands in for what the browser's own test hooks give in
// Chromium: `scripts()` names the scripts the page it serves runs before its own (same-origin
// files, which the policy allows), and as the browser's proxy it hands every request, its
// own or another address's, to `route(url, res)` first, which answers it or returns false.
import { createServer } from "node:http";
import { existsSync, statSync } from "node:fs";
import { join, normalize, extname } from "node:path";
import { BUNDLED, PAGE_DIR, POLICY, readPageFile } from "./page-files.mjs";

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
  if (Object.hasOwn(BUNDLED, clean)) return clean;
  const full = join(PAGE_DIR, clean);
  return existsSync(full) && statSync(full).isFile() ? clean : "index.html";
}

const RIG = "/__rig/";

// The page with the scripts named first in its head, where the program's window puts its own.
function withScripts(body, count) {
  if (count === 0) return body;
  const tags = Array.from({ length: count }, (_, i) => `<script src="${RIG}${i}.js"></script>`).join("");
  return Buffer.from(body.toString("utf8").replace(/<head>/i, (head) => head + tags), "utf8");
}

export function startServer({ scripts = null, route = null } = {}) {
  let own = null;
  const server = createServer(async (req, res) => {
    const url = /^[a-z]+:\/\//i.test(req.url || "") ? req.url : own + (req.url || "/").replace(/^\/+/, "");
    if (route && (await route(url, res))) return;
    if (!url.startsWith(own)) {
      res.writeHead(502).end();
      return;
    }
    const path = "/" + url.slice(own.length);
    const given = scripts ? scripts() : [];
    if (path.startsWith(RIG)) {
      const i = Number(/^(\d+)\.js$/.exec(path.slice(RIG.length))?.[1]);
      res.writeHead(Number.isInteger(i) && i < given.length ? 200 : 404, { "Content-Type": TYPES[".js"], "Cache-Control": "no-store" });
      // Each leaves the document as it found it: the page's own scripts are all a test sees.
      res.end(Number.isInteger(i) && i < given.length ? given[i] + "\n;document.currentScript.remove();\n" : "");
      return;
    }
    const rel = resolve(path);
    const body = readPageFile(rel);
    res.writeHead(200, {
      "Content-Type": TYPES[extname(rel)] || "application/octet-stream",
      "Content-Security-Policy": POLICY,
      "Cache-Control": "no-store",
    });
    // Only a navigation gets them: the page's own fetch of itself reads the file as it is.
    const navigation = (req.headers.accept || "").includes("text/html");
    res.end(rel === "index.html" && navigation ? withScripts(body, given.length) : body);
  });
  // A proxied https request can only be refused: its address and path stay unread.
  server.on("connect", (req, socket) => {
    if (route) route("https://" + req.url + "/", null);
    socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      own = `http://127.0.0.1:${port}/`;
      done({ url: own, port, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) });
    });
  });
}
