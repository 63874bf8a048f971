// The hostile-mail corpus: one message per file of fixtures/hostile/, with LOOPBACK standing
// for a server that counts requests and PAGE for the page's own address.
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures");

export function corpus(loopback, page) {
  const fill = (html) => html.replaceAll("LOOPBACK", loopback).replaceAll("PAGE", page);
  const files = readdirSync(join(DIR, "hostile")).filter((f) => f.endsWith(".html")).sort();
  return {
    messages: files.map((f) => ({ name: f.replace(/\.html$/, ""), html: fill(readFileSync(join(DIR, "hostile", f), "utf8")) })),
    picture: fill(readFileSync(join(DIR, "remote-picture.html"), "utf8")),
  };
}

// A mailbox whose inbox holds these messages, read, from a sender whose pictures are not let in.
export function corpusMailbox(fixture, list) {
  const f = structuredClone(fixture);
  const base = f.messages["am4x2k9p1c0:1:41"];
  f.summaries = f.summaries.filter((s) => s.role !== "inbox");
  list.forEach(({ name, html }, i) => {
    const id = "am4x2k9p1c0:1:" + (300 + i);
    const record = { ...structuredClone(base), id, subject: name, html, text: "", seen: true, labels: [], files: [],
      from: { name: "Mallory", address: "mallory@hostile.example" }, date: base.date - i * 60000 };
    f.messages[id] = record;
    const summary = { ...record };
    for (const key of ["text", "html", "files", "replyTo", "references", "invites"]) delete summary[key];
    f.summaries.push(summary);
  });
  return f;
}

// The shapes a web picture can take in mail, each with whether the pictures bar shows and the
// paths "Show once" loads (null: not a loopback address); LOOPBACK and HOSTPORT stand for
// the counting server.
export function remoteShapes(loopback) {
  const hostport = loopback.replace(/^http:\/\//, "");
  const rows = JSON.parse(readFileSync(join(DIR, "remote-shapes.json"), "utf8"));
  return rows.map((r) => ({ ...r, html: r.html.replaceAll("LOOPBACK", loopback).replaceAll("HOSTPORT", hostport) }));
}
