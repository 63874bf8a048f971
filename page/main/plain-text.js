// The composer's plain-text copy of its markup and the test for formatting, as functions of
// the node tree alone: no page state, so node tests load this file by itself.

export { editorText, formatted };

const FORMATTING = "b, strong, i, em, u, a, ul, ol, blockquote, h1, h2, h3, h4, h5, h6, font, img, table, pre, [style]";

function formatted(root) {
  return root.querySelector(FORMATTING) !== null;
}

const BLOCKS = new Set(["p", "div", "li", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "pre", "table", "tr", "hr"]);
const GAP_AFTER = new Set(["p", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "table", "hr"]);

function bareLink(text) {
  return String(text).trim().replace(/^(https?:\/\/|mailto:)/i, "").replace(/\/$/, "");
}

// Text that the whitespace rules below would change.
const SPACES = /[\t\r\n\u00a0]| {2}/;

// The plain-text copy of the markup under root. The walk follows sibling and parent links,
// so no depth of nesting can exhaust the script's stack and no entry is built per node.
function editorText(root) {
  const out = [];
  const quotes = [""];
  const quote = (n) => {
    while (quotes.length <= n) quotes.push(quotes[quotes.length - 1] + "> ");
    return quotes[n];
  };
  let line = "";
  let lineDepth = 0;
  let depth = 0;
  let gap = null;
  let lists = 0;
  const put = () => {
    if (gap !== null && out.length > 0) out.push(quote(Math.min(gap, lineDepth)).trimEnd());
    gap = null;
    out.push((quote(lineDepth) + line).trimEnd());
    line = "";
  };
  const flush = () => {
    if (line.trim() !== "") put();
    else line = "";
  };
  const leave = (el, tag) => {
    if (tag === "a") {
      const href = el.getAttribute("href") || "";
      if (href.trim() !== "" && bareLink(href) !== bareLink(el.textContent)) line += " (" + href + ")";
    }
    if (tag === "td" || tag === "th") line += "  ";
    if (tag === "blockquote") depth -= 1;
    let ended = false;
    if (tag === "ul" || tag === "ol") {
      lists -= 1;
      ended = lists === 0;
    }
    if (BLOCKS.has(tag)) flush();
    if (GAP_AFTER.has(tag) || ended) gap = gap === null ? depth : Math.min(gap, depth);
  };
  let n = root.firstChild;
  while (n !== null) {
    let down = false;
    const type = n.nodeType;
    if (type === 3) {
      let t = n.data;
      if (SPACES.test(t)) t = t.replace(/[ \t\r\n]+/g, " ").replace(/\u00a0/g, " ");
      if (line === "" && t.charCodeAt(0) === 32) t = t.slice(1);
      if (t !== "") {
        if (line === "") lineDepth = depth;
        line += t;
      }
    } else if (type === 1) {
      const tag = n.localName;
      if (tag === "br") {
        if (line === "") lineDepth = depth;
        put();
      } else if (tag === "img") {
        const alt = n.getAttribute("alt");
        if (alt) {
          if (line === "") lineDepth = depth;
          line += "[" + alt + "]";
        }
      } else {
        if (BLOCKS.has(tag)) flush();
        if (tag === "blockquote") depth += 1;
        if (tag === "ul" || tag === "ol") lists += 1;
        if (tag === "li") {
          const list = n.parentElement;
          const ordered = list !== null && list.localName === "ol";
          const at = list === null ? 1 : Array.prototype.indexOf.call(list.children, n) + 1;
          line = "  ".repeat(Math.max(0, lists - 1)) + (ordered ? at + ". " : "- ");
          lineDepth = depth;
        }
        if (n.firstChild !== null) down = true;
        else leave(n, tag);
      }
    }
    if (down) {
      n = n.firstChild;
      continue;
    }
    while (n !== root && n.nextSibling === null) {
      n = n.parentNode;
      if (n !== root) leave(n, n.localName);
    }
    n = n === root ? null : n.nextSibling;
  }
  flush();
  return out.join("\n").replace(/\n{3,}/g, "\n\n").replace(/^\n+/, "").trimEnd();
}
