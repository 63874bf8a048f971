// The composer's plain-text copy, loaded alone from its file and walked over small node trees
// (the node fields the walk reads, built here; the browser suites parse real markup through
// the composer, from test/fixtures/composer-content.json).
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, loadFragment } from "../support/vm.mjs";

const { test } = limited(60_000);

const { ctx } = context();
loadFragment(ctx, "plain-text.js");
const editorText = vm.runInContext("editorText", ctx);

// h(tag, attributes, ...children); a string child is a text node.
function h(tag, attrs, ...kids) {
  const el = { nodeType: 1, localName: tag, attrs: attrs || {}, childNodes: [], parentNode: null, nextSibling: null };
  el.getAttribute = (name) => (Object.prototype.hasOwnProperty.call(el.attrs, name) ? el.attrs[name] : null);
  Object.defineProperty(el, "firstChild", { get: () => el.childNodes[0] || null });
  Object.defineProperty(el, "children", { get: () => el.childNodes.filter((c) => c.nodeType === 1) });
  Object.defineProperty(el, "parentElement", { get: () => el.parentNode });
  Object.defineProperty(el, "textContent", {
    get: () => el.childNodes.map((c) => (c.nodeType === 3 ? c.data : c.textContent)).join(""),
  });
  for (const k of kids) {
    const child = typeof k === "string" ? { nodeType: 3, data: k, nextSibling: null } : k;
    child.parentNode = el;
    const last = el.childNodes.at(-1);
    if (last) last.nextSibling = child;
    el.childNodes.push(child);
  }
  return el;
}
const body = (...kids) => h("div", {}, ...kids);

test("the plain-text copy: paragraphs, lines, quotes, lists, links, cells, pictures and spaces", () => {
  const rows = [
    ["two paragraphs", body(h("p", {}, "a"), h("p", {}, "b")), "a\n\nb"],
    ["two lines", body(h("div", {}, "a"), h("div", {}, "b")), "a\nb"],
    ["a quote of two paragraphs", body(h("blockquote", { type: "cite" }, h("p", {}, "a"), h("p", {}, "b"))), "> a\n>\n> b"],
    ["a quote inside a quote", body(h("blockquote", {}, h("p", {}, "a"), h("blockquote", {}, h("p", {}, "b")))), "> a\n>\n> > b"],
    ["nested lists number from 1", body(h("ol", { start: "5" }, h("li", {}, "one"), h("li", {}, "two", h("ul", {}, h("li", {}, "inner")))),
      h("p", {}, "after")), "1. one\n2. two\n  - inner\n\nafter"],
    ["links: the address only where the text is not it", body(h("div", {}, h("a", { href: "https://x.org/" }, "x.org"), " and ",
      h("a", { href: "MAILTO:a@x.org" }, "a@x.org"), " and ", h("a", { href: "https://y.org" }, "site"), " and ",
      h("a", { href: "  " }, "blank"))), "x.org and a@x.org and site (https://y.org) and blank"],
    ["line breaks and an empty line", body(h("div", {}, "a", h("br"), "b"), h("div", {}, h("br")), h("div", {}, "c")), "a\nb\n\nc"],
    ["cells and pictures", body(h("table", {}, h("tbody", {}, h("tr", {}, h("td", {}, "a"), h("td", {}, "b")))),
      h("div", {}, "see ", h("img", { alt: "chart" }), h("img", {}))), "a  b\n\nsee [chart]"],
    ["white space", body(h("div", {}, "  a\n\t b\u00a0\u00a0c ")), "a b  c"],
    ["empty blocks make no lines", body(h("p", {}), h("div", {}, "  "), h("p", {}, "x"), h("p", {})), "x"],
    ["nothing", body(), ""],
  ];
  for (const [name, root, want] of rows) assert.equal(editorText(root), want, name);
});

test("no depth of nesting exhausts the stack", () => {
  let inner = h("span", {}, "deep");
  for (let i = 0; i < 200000; i++) inner = h(i % 2 ? "span" : "b", {}, inner);
  assert.equal(editorText(body(inner, h("p", {}, "after"))), "deep\nafter");
});
