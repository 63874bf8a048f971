// The message frame: mail HTML is parsed only into inert documents and cleaned there; the
// cleaned nodes themselves move into a frame whose own policy refuses every script and fetch. The frame keeps no sandbox
// attribute because the page must still get its clicks and keys; the policy is the guarantee
// and the clean-up the second line.
// The composer's half rebuilds a message's HTML for the editor from an allow-list.
(function () {
  "use strict";

  // SVG animations go too, whatever they animate: one that sets an href would load a picture
  // the clean-up never saw.
  const DROP = "script,noscript,iframe,frame,frameset,object,embed,applet,link,meta,base,form,input,button,select,textarea,portal,template," +
    "set,animate,animateMotion,animateTransform,animateColor,discard";
  const PIXEL = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
  // As the engine's URL parser reads a scheme: tab, LF and CR vanish anywhere, and C0
  // controls and spaces before it are skipped.
  const BAD_SCHEME = /^(javascript|vbscript|data|file):/i;
  // What an address on an element that is no link of HTML may be: WebKit follows an href on
  // any MathML element itself, so there only a web or mail address is a link.
  const LINK_SCHEME = /^(https?|mailto):/i;
  const CID = /^cid:/i;

  function escapeHtml(text) {
    return String(text == null ? "" : text)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }

  function schemeRead(value) {
    return String(value).replace(/[\t\n\r]/g, "").replace(/^[\u0000-\u0020]+/, "");
  }

  function badScheme(value) {
    return BAD_SCHEME.test(schemeRead(value));
  }

  // Whether an href of this element is one the clean-up keeps: on a and area as any link; on
  // the SVG pictures and references by the pictures rules; an SVG element's reference within
  // the document; elsewhere only a web or mail address.
  function keptHref(el, value) {
    const tag = el.localName;
    if (tag === "a" || tag === "area") return !badScheme(value);
    if (el.namespaceURI === SVG_NS) {
      if (tag === "image" || tag === "feImage" || tag === "use") return !badScheme(value);
      if (value.trim().startsWith("#")) return true;
    }
    return LINK_SCHEME.test(schemeRead(value));
  }

  // Nothing a style element collects may end the frame's own style element.
  function styleText(css) {
    return String(css).replace(/<\/(style)/gi, "<\\/$1");
  }

  function policy(allowRemote) {
    return [
      "default-src 'none'",
      "img-src data: blob:" + (allowRemote ? " https: http:" : ""),
      "style-src 'unsafe-inline'",
      "font-src data:" + (allowRemote ? " https:" : ""),
      "form-action 'none'",
      "base-uri 'none'",
    ].join("; ");
  }

  function whole(value) {
    const s = value == null ? "" : String(value).trim();
    return /^\d+$/.test(s) ? Number(s) : 0;
  }

  const boxes = new Map();

  // A held-back picture keeps its declared size, so a wide banner leaves a band, not a square.
  function placeholder(el) {
    const w = whole(el.getAttribute("width"));
    const h = whole(el.getAttribute("height"));
    if (w > 1 && h > 1) {
      const key = w + "x" + h;
      if (!boxes.has(key)) {
        if (boxes.size > 64) boxes.clear();
        boxes.set(key, box(w, h));
      }
      return boxes.get(key);
    }
    return PIXEL;
  }

  function box(w, h) {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + '" height="' + h + '" viewBox="0 0 ' + w + " " + h +
      '"><rect width="' + w + '" height="' + h + '" rx="6" fill="#eef2f8"/></svg>';
    return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
  }

  function inlineUrl(inline, source) {
    const map = inline || {};
    const id = source.trim().slice(4).trim();
    const has = (k) => Object.prototype.hasOwnProperty.call(map, k) && map[k];
    if (has(id)) return map[id];
    const bare = /^<(.*)>$/.exec(id);
    if (bare && has(bare[1])) return map[bare[1]];
    return null;
  }

  // The page's own address is never a picture source for mail. A page keeps its origin for
  // its life, and reading it anew for every address was a good part of the clean-up.
  const OWN_ORIGIN = globalThis.location ? globalThis.location.origin : null;

  // Where a URL-bearing value leads, read by the URL parser against the base the frame
  // resolves with: "cid", "remote" (http or https off the page), "inline" (data:image/ or
  // blob:) or "none" (nothing the frame may load).
  function target(value, base) {
    const text = String(value == null ? "" : value);
    if (CID.test(text.trim())) return { kind: "cid" };
    let url;
    try {
      url = new URL(text, base);
    } catch (e) {
      return { kind: "none" };
    }
    const scheme = url.protocol;
    if ((scheme === "http:" || scheme === "https:") && url.origin !== OWN_ORIGIN) return { kind: "remote", url };
    if (scheme === "blob:" || (scheme === "data:" && /^data:image\//i.test(url.href))) return { kind: "inline", url };
    return { kind: "none" };
  }

  // A srcset's candidates as the engine splits them: an address, then descriptors up to a comma.
  const SEPARATORS = /[\s,]*/y;
  const ADDRESS = /\S*/y;
  function candidates(srcset) {
    const text = String(srcset);
    const out = [];
    let i = 0;
    while (i < text.length) {
      SEPARATORS.lastIndex = i;
      SEPARATORS.test(text);
      i = SEPARATORS.lastIndex;
      ADDRESS.lastIndex = i;
      ADDRESS.test(text);
      let j = ADDRESS.lastIndex;
      let url = text.slice(i, j);
      let descriptor = "";
      if (/,$/.test(url)) {
        url = url.replace(/,+$/, "");
      } else {
        let depth = 0;
        let k = j;
        while (k < text.length && !(text[k] === "," && depth === 0)) {
          if (text[k] === "(") depth += 1;
          else if (text[k] === ")") depth = Math.max(0, depth - 1);
          k += 1;
        }
        descriptor = text.slice(j, k).trim();
        j = k + 1;
      }
      if (url !== "") out.push({ url, descriptor });
      i = j;
    }
    return out;
  }

  const CSS_ESCAPE = /\\(?:([0-9a-fA-F]{1,6})[ \t\n\r\f]?|([\s\S]))/g;
  const CSS_URL = /url\(\s*(?:"((?:[^"\\]|\\[\s\S])*)"|'((?:[^'\\]|\\[\s\S])*)'|([^)\s]*))\s*\)/gi;
  const CSS_STRING = /"((?:[^"\\]|\\[\s\S])*)"|'((?:[^'\\]|\\[\s\S])*)'/g;
  const CID_IN_CSS = /cid:/i;

  function unescapeCss(text) {
    return String(text).replace(CSS_ESCAPE, (m, hex, ch) => {
      if (hex === undefined) return ch === "\n" ? "" : ch;
      const n = parseInt(hex, 16);
      return n === 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) ? "\ufffd" : String.fromCodePoint(n);
    });
  }

  // The addresses of a value's url() functions and image-set() strings. The CSSOM has
  // resolved the escapes of a property's value; a custom property's value is kept as
  // written, so its escapes are resolved here first.
  function cssAddresses(value, asWritten) {
    const text = asWritten ? unescapeCss(value) : String(value);
    const out = [];
    for (const m of text.matchAll(CSS_URL)) {
      const quoted = m[1] !== undefined ? m[1] : m[2];
      out.push(quoted !== undefined ? unescapeCss(quoted) : m[3]);
    }
    const lower = text.toLowerCase();
    for (let at = lower.indexOf("image-set("); at >= 0; at = lower.indexOf("image-set(", at + 1)) {
      let depth = 0;
      let end = at + 9;
      for (; end < text.length; end += 1) {
        const c = text[end];
        if (c === '"' || c === "'") {
          const close = text.indexOf(c, end + 1);
          end = close < 0 ? text.length : close;
        } else if (c === "(") depth += 1;
        else if (c === ")" && --depth === 0) break;
      }
      const inner = text.slice(at + 10, end).replace(CSS_URL, "");
      for (const m of inner.matchAll(CSS_STRING)) out.push(unescapeCss(m[1] !== undefined ? m[1] : m[2]));
    }
    return out;
  }

  // Shorthands whose longhands may carry a picture: a longhand of one written with var() has
  // no value of its own until the frame computes it, so the shorthand's text is read instead.
  const VAR = /var\(/i;
  // Properties whose url() names an element of another document: WebKit never fetches one,
  // so "Show once" would load nothing for them.
  const NOT_FETCHED = new Set(["filter", "clip-path", "fill", "stroke", "marker", "marker-start", "marker-mid", "marker-end"]);
  const PICTURE_SHORTHANDS = ["background", "border-image", "list-style", "mask", "-webkit-mask", "-webkit-mask-box-image"];

  // The pictures a declaration block asks for over http or https, which the frame's policy
  // admits once they are let in. Web fonts never load: the window's own policy admits fonts
  // only from the page and data: addresses, and it governs the frame too. A custom property
  // counts only in a style attribute: WebKit never loads a url() that a style sheet's custom
  // property carries into a property.
  function styleLoads(style, base, sheet) {
    let n = 0;
    const values = [];
    let pending = false;
    for (let i = 0; i < style.length; i++) {
      const name = style[i];
      if (sheet && name.startsWith("--")) continue;
      if (NOT_FETCHED.has(name)) continue;
      const value = style.getPropertyValue(name);
      if (value === "") pending = true;
      // A value with var() is kept as written until computed; WebKit writes it back escaped.
      values.push([value, name.startsWith("--") || VAR.test(value)]);
    }
    if (pending) {
      for (const name of PICTURE_SHORTHANDS) {
        const value = style.getPropertyValue(name);
        if (VAR.test(value)) values.push([value, true]);
      }
    }
    for (const [value, asWritten] of values) n += remoteAddresses(value, asWritten, base);
    return n;
  }

  function remoteAddresses(value, asWritten, base) {
    let n = 0;
    for (const address of cssAddresses(value, asWritten)) if (target(address, base).kind === "remote") n += 1;
    return n;
  }

  // Whether declarations written as this text can name an address at all: a url() or an
  // image-set() needs its parenthesis, and only an escape can spell either name otherwise.
  // Most mail's inline styles name none, and reading them through the CSSOM is dear.
  const MAY_NAME = /\\|url|image-set/i;
  function mayLoad(text) {
    return text !== null && text.includes("(") && MAY_NAME.test(text);
  }

  // Style rules at any depth: grouping rules and nesting. An @import never loads, nor does a
  // web font (see styleLoads); WebKit loads no picture of a keyframe, even once pictures are let
  // in, so keyframes count for nothing.
  function sheetLoads(rules, base) {
    let n = 0;
    for (const rule of rules) {
      if (rule.type === 5 || rule.type === 7) continue;
      if (rule.style) n += styleLoads(rule.style, base, true);
      if (rule.cssRules) n += sheetLoads(rule.cssRules, base);
    }
    return n;
  }

  // A declaration block's url(cid:…) values set again through the CSSOM with the address of
  // the part the message carries: only an address of ours is written, read from the value the
  // CSSOM parsed, so no Content-ID can close a string or a rule. Whether anything was mapped.
  function mapCids(style, inline) {
    let mapped = false;
    const names = [];
    for (let i = 0; i < style.length; i++) names.push(style[i]);
    for (const name of names) {
      const value = style.getPropertyValue(name);
      if (!CID_IN_CSS.test(value)) continue;
      let changed = false;
      const next = value.replace(CSS_URL, (whole, dq, sq, bare) => {
        const address = dq !== undefined ? unescapeCss(dq) : sq !== undefined ? unescapeCss(sq) : bare;
        if (!CID.test(address.trim())) return whole;
        const found = inlineUrl(inline, address);
        if (!found || target(found).kind !== "inline") return whole;
        changed = true;
        return "url(" + cssString(found) + ")";
      });
      if (!changed) continue;
      style.setProperty(name, next, style.getPropertyPriority(name));
      mapped = true;
    }
    return mapped;
  }

  // Style rules at any depth, as mapCids leaves them.
  function sheetCids(rules, inline) {
    let mapped = false;
    for (const rule of rules) {
      if (rule.style && mapCids(rule.style, inline)) mapped = true;
      if (rule.cssRules && sheetCids(rule.cssRules, inline)) mapped = true;
    }
    return mapped;
  }

  function sheetOf(el, css) {
    if (el.sheet) return el.sheet;
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(css);
      return sheet;
    } catch (e) {
      return null;
    }
  }

  // Elements whose background attribute the engines draw.
  const BACKGROUND = new Set(["body", "table", "thead", "tbody", "tfoot", "tr", "td", "th"]);
  const SVG_NS = "http://www.w3.org/2000/svg";
  const LINKS = ["href", "xlink:href"];
  const BODY_KEEP = ["class", "dir", "lang"];
  // A colour as the CSSOM writes it back: a name, or rgb() and hsl() of numbers. Anything else
  // it accepts (var(), color-mix()) is left out.
  const PLAIN_COLOUR = /^(?:[a-z]+|#[0-9a-f]{3,8}|(?:rgba?|hsla?)\([0-9.,%\s]+\))$/i;

  function cssString(text) {
    return '"' + String(text).replace(/["\\\n\r\f]/g, (c) => "\\" + c.charCodeAt(0).toString(16) + " ") + '"';
  }

  // A colour attribute read through the CSSOM (a bare hex value tried again with "#"): what
  // the CSSOM writes back, or "" when it refuses the value.
  function colour(doc, value, property) {
    const text = (value || "").trim();
    if (text === "") return "";
    const scratch = doc.createElement("div");
    scratch.style.setProperty(property, text);
    if (scratch.style.getPropertyValue(property) === "" && /^[0-9a-f]{3,6}$/i.test(text)) scratch.style.setProperty(property, "#" + text);
    const read = scratch.style.getPropertyValue(property);
    return PLAIN_COLOUR.test(read) ? read : "";
  }

  // The colour the body's link attribute (else vlink) gives the frame's links.
  function linkColour(body, doc) {
    if (!body) return "";
    return colour(doc, body.getAttribute("link"), "color") || colour(doc, body.getAttribute("vlink"), "color");
  }

  // The body's cleaned attributes, with background, bgcolor and text as inline style so the
  // frame's base rules do not hide them.
  function bodyAttributes(body, doc) {
    const out = {};
    if (!body) return out;
    const scratch = doc.createElement("div");
    const bgcolor = colour(doc, body.getAttribute("bgcolor"), "background-color");
    if (bgcolor !== "") scratch.style.backgroundColor = bgcolor;
    const background = body.getAttribute("background");
    if (background !== null && background !== "") scratch.style.backgroundImage = "url(" + cssString(background) + ")";
    const text = colour(doc, body.getAttribute("text"), "color");
    if (text !== "") scratch.style.color = text;
    const own = body.getAttribute("style");
    const style = [scratch.style.cssText, own === null ? "" : own].filter((t) => t.trim() !== "").join(" ");
    if (style !== "") out.style = style;
    for (const name of BODY_KEEP) {
      const value = body.getAttribute(name);
      if (value !== null) out[name] = value;
    }
    return out;
  }

  // What the clean-up of one message reads and counts: its base, its inline parts, whether
  // remote content may load, and how many loads were held back so far.
  function cleanContext(doc, inline, allowRemote) {
    const hasInline = Boolean(inline) && Object.keys(inline).length > 0;
    return { base: doc.baseURI, inline, hasInline, allowRemote, count: 0 };
  }

  // The message's sheets, taken out of its tree: their held-back loads counted, their inline
  // pictures mapped.
  function cleanSheets(doc, c) {
    const styles = [];
    for (const el of doc.querySelectorAll("style")) {
      let css = el.textContent || "";
      const sheet = (!c.allowRemote || (c.hasInline && CID_IN_CSS.test(css))) ? sheetOf(el, css) : null;
      if (sheet && !c.allowRemote) c.count += sheetLoads(sheet.cssRules, c.base);
      // A sheet whose pictures were mapped goes to the frame as the CSSOM writes it.
      if (sheet && c.hasInline && CID_IN_CSS.test(css) && sheetCids(sheet.cssRules, c.inline))
        css = [...sheet.cssRules].map((r) => r.cssText).join("\n");
      styles.push(css);
      el.remove();
    }
    return styles;
  }

  // A picture address: the address the frame will read, or held back in its place. True when
  // it was held back and counted.
  function cleanPicture(el, name, held, c) {
    const value = el.getAttribute(name);
    if (value === null) return false;
    const t = target(value, c.base);
    if (t.kind === "cid") {
      const found = inlineUrl(c.inline, value);
      if (found) el.setAttribute(name, found);
      else if (held) el.setAttribute(name, placeholder(el));
      else el.removeAttribute(name);
    } else if (t.kind === "remote") {
      if (c.allowRemote) {
        el.setAttribute(name, t.url.href);
      } else {
        if (held) {
          el.setAttribute("data-remote-src", value);
          el.setAttribute(name, placeholder(el));
        } else {
          el.removeAttribute(name);
        }
        c.count += 1;
        return true;
      }
    } else if (t.kind === "none") {
      el.removeAttribute(name);
    }
    return false;
  }

  // A srcset keeps the candidates the frame may load; a remote one held back is counted once
  // with its element's src.
  function cleanSrcset(el, counted, c) {
    const value = el.getAttribute("srcset");
    if (value === null) return;
    const kept = [];
    let remote = false;
    for (const candidate of candidates(value)) {
      const t = target(candidate.url, c.base);
      if (t.kind === "remote") remote = true;
      if (t.kind === "inline" || (t.kind === "remote" && c.allowRemote))
        kept.push(t.url.href + (candidate.descriptor ? " " + candidate.descriptor : ""));
    }
    if (remote && !c.allowRemote) {
      el.removeAttribute("srcset");
      if (!counted) c.count += 1;
    } else if (kept.length === 0) {
      el.removeAttribute("srcset");
    } else {
      el.setAttribute("srcset", kept.join(", "));
    }
  }

  // The rules every element's attributes go through: handlers and other ways to run or send
  // go, links and styles are checked.
  function cleanAttributes(el, c) {
    // The names alone: reading el.attributes would make an Attr node for every attribute.
    for (const written of el.getAttributeNames()) {
      const name = written.toLowerCase();
      if (name.startsWith("on") || name === "srcdoc" || name === "formaction" || name === "ping" || name === "http-equiv") {
        el.removeAttribute(written);
      } else if (name === "href" || name === "xlink:href") {
        if (!keptHref(el, el.getAttribute(written))) el.removeAttribute(written);
      } else if (name === "action") {
        if (badScheme(el.getAttribute(written))) el.removeAttribute(written);
      } else if (name === "style") {
        const text = el.getAttribute(written);
        if (c.hasInline && el.style && CID_IN_CSS.test(text)) mapCids(el.style, c.inline);
        if (!c.allowRemote && mayLoad(text) && el.style) c.count += styleLoads(el.style, c.base, false);
      } else if (name === "mask" && el.namespaceURI === SVG_NS) {
        // SVG's mask attribute is a presentation attribute, and WebKit fetches what it names.
        if (!c.allowRemote) c.count += remoteAddresses(el.getAttribute(written), true, c.base);
      }
    }
  }

  // An SVG element's links to other documents: pictures go through the picture rule.
  function cleanSvgLinks(el, tag, c) {
    for (const name of LINKS) {
      const value = el.getAttribute(name);
      if (value === null || value.trim().startsWith("#")) continue;
      if (tag === "image") cleanPicture(el, name, true, c);
      else if (tag === "feImage") cleanPicture(el, name, false, c);
      // Another document's symbols never come from another origin.
      else if (tag === "use") el.removeAttribute(name);
    }
  }

  // An HTML element's picture attributes: background, src with srcset, and poster.
  function cleanHtmlPictures(el, tag, c) {
    if (el.hasAttribute("background")) {
      if (BACKGROUND.has(tag)) cleanPicture(el, "background", false, c);
      else el.removeAttribute("background");
    }
    if (tag === "img") cleanSrcset(el, cleanPicture(el, "src", true, c), c);
    else if (tag === "source" && el.parentElement && el.parentElement.localName === "picture") cleanSrcset(el, false, c);
    else if (tag === "video") cleanPicture(el, "poster", false, c);
  }

  function cleanElements(doc, c) {
    for (const el of doc.querySelectorAll("*")) {
      const tag = el.localName;
      if (tag === "a") el.setAttribute("rel", "noreferrer noopener");
      // Every rule below reads an attribute.
      if (!el.hasAttributes()) continue;
      cleanAttributes(el, c);
      if (el.namespaceURI === SVG_NS) cleanSvgLinks(el, tag, c);
      else cleanHtmlPictures(el, tag, c);
    }
  }

  function clean(html, inline, allowRemote) {
    const doc = new DOMParser().parseFromString(String(html == null ? "" : html), "text/html");
    for (const el of doc.querySelectorAll(DROP)) el.remove();
    const c = cleanContext(doc, inline, allowRemote);
    const styles = cleanSheets(doc, c);
    cleanElements(doc, c);
    // The tree itself, never its markup: a serialiser writes the text of xmp, noembed and their
    // kind back unescaped, and a second parse may read it as elements in another namespace.
    const element = doc.body && doc.body.localName === "body" ? doc.body : null;
    return { element, styles, count: c.count, body: bodyAttributes(element, doc), links: linkColour(element, doc) };
  }

  const WEB_LINK = /\bhttps?:\/\/[^\s<>"']+/gi;
  const TRAILING_MARKS = /[.,;:!?\]]+$/;
  const SCHEME_ONLY = /^https?:\/\/$/i;

  // The link a run of address characters holds: trailing marks are the sentence's, and so is a
  // closing parenthesis the link did not open itself.
  function linkOfRun(run) {
    let link = run;
    for (;;) {
      link = link.replace(TRAILING_MARKS, "");
      if (!link.endsWith(")")) break;
      const opened = link.split("(").length - 1;
      const closed = link.split(")").length - 1;
      if (closed <= opened) break;
      link = link.slice(0, -1);
    }
    return SCHEME_ONLY.test(link) ? "" : link;
  }
  const MAIL = /(^|[\s(])([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})/g;

  // Links are found in the raw text and each piece is escaped afterwards, so an escape
  // never becomes part of an address.
  function linkify(raw) {
    const text = String(raw == null ? "" : raw);
    const pieces = [];
    let at = 0;
    for (const m of text.matchAll(WEB_LINK)) {
      const link = linkOfRun(m[0]);
      if (link === "") continue;
      if (m.index > at) pieces.push({ text: text.slice(at, m.index) });
      pieces.push({ text: link, href: link });
      at = m.index + link.length;
    }
    if (at < text.length) pieces.push({ text: text.slice(at) });
    let out = "";
    for (const piece of pieces) {
      if (piece.href) {
        out += '<a href="' + escapeHtml(piece.href) + '">' + escapeHtml(piece.text) + "</a>";
        continue;
      }
      let from = 0;
      for (const m of piece.text.matchAll(MAIL)) {
        const start = m.index + m[1].length;
        out += escapeHtml(piece.text.slice(from, start));
        out += '<a href="mailto:' + escapeHtml(m[2]) + '">' + escapeHtml(m[2]) + "</a>";
        from = start + m[2].length;
      }
      out += escapeHtml(piece.text.slice(from));
    }
    return out;
  }

  function textToHtml(text) {
    return plainMarkup(text, false);
  }

  // Letters of the right-to-left scripts (Hebrew to NKo and their presentation forms); any
  // other letter reads left to right. Digits and marks have no direction of their own.
  const RTL_LETTER = /[\u0590-\u07FF\u0800-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/u;
  const LETTER = /\p{L}/u;
  function firstStrong(text) {
    const m = LETTER.exec(text);
    return m ? (RTL_LETTER.test(m[0]) ? "rtl" : "ltr") : "";
  }

  // directed (the reader's frame): each paragraph takes the direction of its own first strong
  // letter (dir="auto"), and each quoted block that of the first one it holds, which dir="auto"
  // cannot give, since it skips the paragraphs that carry a dir of their own. The composer
  // sends the bare markup.
  function plainMarkup(text, directed) {
    const lines = String(text == null ? "" : text).replace(/\r\n?/g, "\n").split("\n").map((line) => {
      const lead = /^(?:>\s?)*/.exec(line)[0];
      return { level: (lead.match(/>/g) || []).length, rest: line.slice(lead.length) };
    });
    // A quote opened at depth d on line i holds the lines from i on while their level is d or more.
    const quoteDir = (i, d) => {
      for (let j = i; j < lines.length && lines[j].level >= d; j++) {
        const dir = firstStrong(lines[j].rest);
        if (dir) return ' dir="' + dir + '"';
      }
      return "";
    };
    let out = "";
    let depth = 0;
    let paragraph = [];
    const end = () => {
      if (paragraph.length) out += (directed ? '<p dir="auto">' : "<p>") + paragraph.join("<br>") + "</p>";
      paragraph = [];
    };
    lines.forEach(({ level, rest }, i) => {
      if (level !== depth) {
        end();
        while (depth < level) {
          depth += 1;
          out += '<blockquote class="orlix-quote"' + (directed ? quoteDir(i, depth) : "") + ">";
        }
        while (depth > level) {
          out += "</blockquote>";
          depth -= 1;
        }
      }
      if (rest.trim() === "") end();
      else paragraph.push(linkify(rest));
    });
    end();
    while (depth > 0) {
      out += "</blockquote>";
      depth -= 1;
    }
    return '<div class="orlix-text">' + out + "</div>";
  }

  // Direction embeddings, overrides and isolates carry no letters; in a file's name they only
  // hide its type (an .exe that reads as a picture). The name stored and sent stays as given.
  const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
  function shownName(name) {
    return String(name == null ? "" : name).replace(DIRECTION_CONTROLS, "");
  }

  function hasHtml(message) {
    return Boolean(message) && typeof message.html === "string" && message.html.trim() !== "";
  }

  function baseRules(o) {
    const font = o.font || "system-ui, sans-serif";
    const ink = o.ink || "#1b2352";
    const link = o.link || "#2d6be4";
    const rule = o.rule || "#d7deeb";
    const muted = o.muted || "#5d6b8a";
    return [
      ":root{color-scheme:" + (o.dark ? "dark" : "light") + "}",
      "html,body{margin:0;padding:0;background:transparent;overflow:hidden}",
      "body{font-size:16px;line-height:1.7;font-family:" + font + ";color:" + ink + ";overflow-wrap:anywhere}",
      "img{max-width:100%;height:auto}",
      "a{color:" + link + "}",
      ".orlix-text p{margin:0 0 .85em;white-space:pre-wrap}",
      ".orlix-text p:last-child{margin-bottom:0}",
      ".orlix-quote{margin:0 0 0 .2em;padding-left:1em;border-left:2px solid " + rule + ";color:" + muted + "}",
      'blockquote[type="cite"]{margin:.5em 0 .5em .2em;padding-left:1em;border-left:2px solid ' + rule + "}",
      "table{max-width:100%}",
    ].join("\n");
  }

  // The frame's shell: the policy in force before any node of the message exists, and no byte
  // of the message. Plain text is markup built from escaped text, so it stays in the shell.
  function frameDocument(message, options) {
    const o = options || {};
    const m = message || {};
    const plain = !hasHtml(m);
    let cleaned = { element: null, styles: [], count: 0, body: {}, links: "" };
    let body = "<body>";
    if (plain) body = '<body class="orlix-plain">' + plainMarkup(m.text, true);
    else cleaned = clean(m.html, o.inline, Boolean(o.allowRemote));
    const head = '<meta charset="utf-8">' +
      '<meta http-equiv="Content-Security-Policy" content="' + escapeHtml(policy(Boolean(o.allowRemote))) + '">' +
      // The body's link colour after the base rules, before the message's own styles.
      "<style>" + styleText(baseRules(o) + (cleaned.links ? "\na{color:" + cleaned.links + "}" : "")) + "</style>";
    return { document: "<!doctype html><html><head>" + head + "</head>" + body + "</body></html>", element: cleaned.element,
      attributes: cleaned.body, styles: cleaned.styles, count: cleaned.count, plain };
  }

  // The message's sheets, body attributes and cleaned nodes, moved into the frame's document
  // parsed from its shell. Each sheet keeps a style element of its own, as it was read and
  // counted: joined, one sheet's open block or comment would swallow the next one's start.
  function fill(doc, made) {
    for (const css of made.styles) {
      const sheet = doc.createElement("style");
      sheet.textContent = css;
      doc.head.append(sheet);
    }
    if (!doc.body) return;
    for (const [name, value] of Object.entries(made.attributes)) doc.body.setAttribute(name, value);
    const from = made.element;
    if (!from) return;
    const nodes = doc.createDocumentFragment();
    while (from.firstChild) nodes.append(doc.adoptNode(from.firstChild));
    doc.body.append(nodes);
  }

  const MATHML_NS = "http://www.w3.org/1998/Math/MathML";

  // The link a press lies in: HTML and SVG anchors, image-map areas and MathML elements with
  // an href (which the engine would follow itself).
  function linkOf(target) {
    let el = target && target.nodeType === 1 ? target : target && target.parentElement;
    while (el) {
      const name = String(el.localName).toLowerCase();
      if (name === "a" || name === "area") return el;
      if (el.namespaceURI === MATHML_NS && el.hasAttribute("href")) return el;
      el = el.parentElement;
    }
    return null;
  }

  function hrefOf(link) {
    if (link.hasAttribute("href")) return link.getAttribute("href");
    const x = link.getAttributeNS("http://www.w3.org/1999/xlink", "href");
    if (x !== null) return x;
    return link.hasAttribute("xlink:href") ? link.getAttribute("xlink:href") : null;
  }

  const watching = new WeakMap();
  // Each frame's newest mount: an earlier one neither fills nor watches it.
  const mounts = new WeakMap();

  // A frame whose content is sized by the frame itself (vh, min-height:100% with padding)
  // grows with every resize; growth that only follows our own resize stops after three.
  const OWN_GROWTH_LIMIT = 3;

  function watch(frame, doc, options) {
    const view = doc.defaultView || globalThis;
    let height = 0;
    let ownResize = false;
    let growth = 0;
    const set = (h) => {
      height = h;
      ownResize = true;
      frame.style.height = h + "px";
    };
    const measure = () => Math.max(40, doc.documentElement ? doc.documentElement.scrollHeight : 0);
    const fresh = () => {
      growth = 0;
      const h = measure();
      if (Math.abs(h - height) > 1) set(h);
    };
    const Observer = view.ResizeObserver || globalThis.ResizeObserver;
    const resize = new Observer(() => {
      const h = measure();
      if (Math.abs(h - height) <= 1) {
        ownResize = false;
        return;
      }
      if (h > height && ownResize) {
        if (growth >= OWN_GROWTH_LIMIT) return;
        growth += 1;
      } else {
        growth = 0;
      }
      set(h);
    });
    if (doc.documentElement) resize.observe(doc.documentElement);
    const Mutations = view.MutationObserver || globalThis.MutationObserver;
    const changes = new Mutations(fresh);
    if (doc.documentElement) changes.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    doc.addEventListener("load", fresh, true);
    const press = (ev) => {
      if (ev.type === "auxclick" && ev.button !== 1) return;
      const link = linkOf(ev.target);
      if (!link) return;
      ev.preventDefault();
      const href = hrefOf(link);
      if (href !== null && typeof options.onLink === "function") options.onLink(href);
    };
    doc.addEventListener("click", press, true);
    doc.addEventListener("auxclick", press, true);
    doc.addEventListener("keydown", (ev) => {
      if (typeof options.onKey === "function") options.onKey(ev);
    });
    set(measure());
    watching.set(frame, { doc, stop: () => { resize.disconnect(); changes.disconnect(); } });
  }

  function mount(frame, message, options) {
    const o = options || {};
    const made = frameDocument(message, o);
    const earlier = watching.get(frame);
    if (earlier) {
      earlier.stop();
      watching.delete(frame);
    }
    let poll = 0;
    const token = {};
    mounts.set(frame, token);
    // The document the frame holds now is not the one its new shell makes.
    const before = frame.contentDocument;
    let filled = false;
    // Fill and watch from the moment the shell is parsed, not only once the message's pictures
    // have loaded, so a slow picture grows a frame that already fits the text.
    const start = () => {
      if (mounts.get(frame) !== token) return true;
      const doc = frame.contentDocument;
      if (!doc || doc === before || doc.URL !== "about:srcdoc" || doc.readyState === "loading") return false;
      if (!filled) {
        filled = true;
        fill(doc, made);
      }
      const current = watching.get(frame);
      if (current && current.doc === doc) return true;
      if (current) current.stop();
      watch(frame, doc, o);
      if (typeof o.onReady === "function") o.onReady();
      return true;
    };
    const early = () => {
      poll = 0;
      if (!frame.isConnected || start()) return;
      poll = setTimeout(early, 30);
    };
    frame.onload = () => {
      clearTimeout(poll);
      start();
    };
    frame.srcdoc = made.document;
    poll = setTimeout(early, 30);
    return made;
  }


  // The composer's allow-list: a message's HTML rebuilt as new nodes owned by `doc`, from
  // one inert parse; the editor never receives markup.
  const KEEP = new Set(["p", "div", "br", "span", "b", "strong", "i", "em", "u", "s", "a", "ul", "ol", "li",
    "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "code", "table", "thead", "tbody", "tfoot", "tr",
    "td", "th", "hr", "img"]);
  const DROP_ALL = new Set(["script", "style", "noscript", "template", "iframe", "frame", "frameset", "object",
    "embed", "applet", "portal", "svg", "math", "head", "title", "textarea", "select", "option", "optgroup",
    "button", "input", "form", "label", "fieldset", "video", "audio", "canvas", "map", "picture", "source",
    "track", "noembed", "noframes", "xmp", "plaintext", "dialog"]);
  const KEPT_STYLE = ["color", "background-color", "font-weight", "font-style", "text-decoration", "text-align"];
  const BAD_STYLE = /(url|var|attr|env)\s*\(|image|expression|\\/i;
  const DATA_PICTURE = /^data:image\/(png|jpeg|jpg|gif|webp|bmp);base64,/i;
  const LINK = /^(https?|mailto):/i;
  const HTML_NS = "http://www.w3.org/1999/xhtml";
  const WRAPPER = "orlix-mail-body";

  // The body's one wrapper div that outgoing mail puts around what was written.
  function unwrapped(body) {
    let only = null;
    for (const child of body.childNodes) {
      if (child.nodeType === 8) continue;
      if (child.nodeType === 3 && child.data.trim() === "") continue;
      if (child.nodeType !== 1 || only) return body;
      only = child;
    }
    if (only && only.localName === "div" && only.namespaceURI === HTML_NS && only.classList.contains(WRAPPER)) return only;
    return body;
  }

  function keptStyle(from, to) {
    const style = from.style;
    if (!style) return;
    for (const name of KEPT_STYLE) {
      const value = style.getPropertyValue(name);
      if (value === "" || BAD_STYLE.test(value)) continue;
      to.style.setProperty(name, value);
    }
    if (to.getAttribute("style") === "") to.removeAttribute("style");
  }

  function copyAttribute(from, to, name, re) {
    const value = from.getAttribute(name);
    if (value !== null && re.test(value.trim())) to.setAttribute(name, value.trim());
  }

  // The new element for a kept one, or null when it is left out (a picture from elsewhere).
  function rebuilt(el, doc) {
    const tag = el.localName;
    if (tag === "img") {
      const src = (el.getAttribute("src") || "").trim();
      if (!DATA_PICTURE.test(src)) return null;
    }
    const made = doc.createElement(tag);
    if (tag === "img") {
      made.setAttribute("src", el.getAttribute("src").trim());
      const alt = el.getAttribute("alt");
      if (alt) made.setAttribute("alt", alt);
      copyAttribute(el, made, "width", /^\d{1,4}$/);
      copyAttribute(el, made, "height", /^\d{1,4}$/);
    } else if (tag === "a") {
      const href = (el.getAttribute("href") || "").trim();
      if (LINK.test(href)) made.setAttribute("href", href);
    } else if (tag === "td" || tag === "th") {
      copyAttribute(el, made, "colspan", /^\d{1,3}$/);
      copyAttribute(el, made, "rowspan", /^\d{1,3}$/);
    } else if (tag === "ol") {
      copyAttribute(el, made, "start", /^\d{1,6}$/);
    } else if (tag === "blockquote" && el.getAttribute("type") === "cite") {
      made.setAttribute("type", "cite");
    }
    keptStyle(el, made);
    return made;
  }

  // Iterative, so a deeply nested message cannot exhaust the stack.
  function copyChildren(from, into, doc) {
    const work = [[from.firstChild, into]];
    while (work.length) {
      const top = work[work.length - 1];
      const child = top[0];
      if (!child) {
        work.pop();
        continue;
      }
      top[0] = child.nextSibling;
      const target = top[1];
      if (child.nodeType === 3) {
        target.append(doc.createTextNode(child.data));
        continue;
      }
      if (child.nodeType !== 1 || child.namespaceURI !== HTML_NS) continue;
      const tag = child.localName;
      if (DROP_ALL.has(tag)) continue;
      if (!KEEP.has(tag)) {
        work.push([child.firstChild, target]);
        continue;
      }
      const made = rebuilt(child, doc);
      if (!made) continue;
      target.append(made);
      // The parser gives an img or br no children; their own are never walked.
      if (tag !== "img" && tag !== "br" && tag !== "hr") work.push([child.firstChild, made]);
    }
  }

  function composerContent(html, doc) {
    const owner = doc || document;
    const parsed = new DOMParser().parseFromString(String(html == null ? "" : html), "text/html");
    const fragment = owner.createDocumentFragment();
    if (parsed.body) copyChildren(unwrapped(parsed.body), fragment, owner);
    return fragment;
  }

  globalThis.MailRender = Object.freeze({
    policy,
    clean,
    textToHtml,
    escapeHtml,
    linkify,
    frameDocument,
    mount,
    composerContent,
    hasHtml,
    shownName,
  });
})();
