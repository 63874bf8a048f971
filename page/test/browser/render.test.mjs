// The clean-up and the plain-text conversion, run inside the page since they need the
// engine's own parser: the table of what is removed, mapped and held back, the links of
// plain text, and the frame's document.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { startBrowser } from "../support/browser.mjs";

const { test, before, after } = limited(180_000);

let b;
let page;
// Chromium checks the page's own policy when an inert document's markup carries a handler
// attribute and reports the refusal, although such a document never runs one.
const REFUSED = "Executing inline event handler violates the following Content Security Policy directive 'script-src 'self''";
const problems = () => b.problems.filter((p) => !p.startsWith(REFUSED));
before(async () => {
  b = await startBrowser();
  page = await b.open();
});
after(async () => { await b.close(); });

const PIXEL = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
const BOX = (w, h) => "data:image/svg+xml;charset=utf-8," + encodeURIComponent(
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}"><rect width="${w}" height="${h}" rx="6" fill="#eef2f8"/></svg>`);
const CAT = "data:image/png;base64,iVBORw0KGgo=";

// What clean answers, with the cleaned body's markup read from the element it answers.
const clean = (rows) => page.evaluate((rows) => rows.map(([html, inline, allow]) => {
  const c = MailRender.clean(html, inline, allow);
  return { html: c.element ? c.element.innerHTML : "", styles: c.styles, count: c.count };
}), rows);

// Mounts each message into a frame of its own and waits for each frame's document; the frames
// stay in window.__frames until the next call, for the test to read. Answers each count.
const mounted = (rows) => page.evaluate(async (rows) => {
  for (const f of window.__frames || []) f.remove();
  window.__frames = [];
  const counts = [];
  for (const [message, options] of rows) {
    const f = document.createElement("iframe");
    document.body.append(f);
    window.__frames.push(f);
    counts.push(MailRender.mount(f, message, options).count);
    for (let i = 0; i < 400; i++) {
      const d = f.contentDocument;
      if (d && d.URL === "about:srcdoc" && d.readyState === "complete") break;
      await new Promise((r) => setTimeout(r, 25));
    }
    await new Promise((r) => setTimeout(r, 0));
  }
  return counts;
}, rows);

test("clean-up table: dropped elements, attributes, schemes, pictures and what is held back", async () => {
  // [why, markup, inline map, web pictures allowed, body markup, count, sheets]
  const table = [
    ["dropped elements go with their content",
      "<p>a</p><script>x()</script><noscript><p>n</p></noscript><iframe srcdoc='<b>'></iframe><object data=x>o</object><embed src=x>" +
      "<form><input><button>b</button><select><option>s</option></select><textarea>t</textarea></form><link rel=stylesheet href=x>" +
      "<meta http-equiv=refresh content=0><base href=http://x/><template><p>t</p></template><applet>a</applet><portal></portal><p>z</p>",
      {}, false, "<p>a</p><p>z</p>", 0],
    ["event attributes, srcdoc, formaction, ping and http-equiv",
      '<div onclick="x()" ONMOUSEOVER="y()" srcdoc="a" formaction="b" ping="c" http-equiv="d" title="kept">t</div>',
      {}, false, '<div title="kept">t</div>', 0],
    ["bad schemes on href, xlink:href and action, also with controls in them",
      '<a href="javascript:x()">1</a><a href="  VBScript:x">2</a><a href="data:text/html,x">3</a><a href="file:///etc">4</a>' +
      '<a href="java&#x09;script:x">5</a><a href="&#x01;javascript:x">6</a><a href="jav&#x0A;a&#x0D;script:x">7</a>' +
      '<svg><a xlink:href="javascript:x"><text>8</text></a></svg><div action="javascript:x">9</div><a href="https://x.org/">10</a>',
      {}, false,
      '<a rel="noreferrer noopener">1</a><a rel="noreferrer noopener">2</a><a rel="noreferrer noopener">3</a><a rel="noreferrer noopener">4</a>' +
      '<a rel="noreferrer noopener">5</a><a rel="noreferrer noopener">6</a><a rel="noreferrer noopener">7</a>' +
      '<svg><a rel="noreferrer noopener"><text>8</text></a></svg><div>9</div><a href="https://x.org/" rel="noreferrer noopener">10</a>', 0],
    ["cid pictures, bare, in angle brackets and in any case; a missing one is a box of its size",
      '<img src="cid:logo@x"><img src="CID:<logo@x>"><img src=" cid:gone@x " width="520" height="120"><img src="cid:gone@x">',
      { "logo@x": CAT }, false,
      `<img src="${CAT}"><img src="${CAT}"><img src="${BOX(520, 120)}" width="520" height="120"><img src="${PIXEL}">`, 0],
    ["web pictures are held back and counted, protocol-relative ones too, with their srcset",
      '<img src="https://x.org/a.png" width="520" height="120"><img src="//x.org/b.png" srcset="//x.org/b2.png 2x"><img src=" HTTP://x.org/c.png" width="1" height="1">',
      {}, false,
      `<img src="${BOX(520, 120)}" width="520" height="120" data-remote-src="https://x.org/a.png"><img src="${PIXEL}" data-remote-src="//x.org/b.png">` +
      `<img src="${PIXEL}" width="1" height="1" data-remote-src=" HTTP://x.org/c.png">`, 3],
    // A protocol-relative address takes the page's scheme, which is http here (app: in the window).
    ["allowed web pictures stay, as the parser reads them; other schemes lose their source",
      '<img src="https://x.org/a.png" srcset="https://x.org/a2.png 2x"><img src="//x.org/b.png"><img src="ftp://x/c"><img src="data:text/html,x"><img src="blob:x">',
      {}, true, '<img src="https://x.org/a.png" srcset="https://x.org/a2.png 2x"><img src="http://x.org/b.png"><img><img><img src="blob:x">', 0],
    ["a srcset beside an inline source is still removed and counted",
      `<img src="${CAT}" srcset="https://x.org/2x.png 2x"><picture><source srcset="https://x.org/s.png"><img src="${CAT}"></picture>`,
      {}, false, `<img src="${CAT}"><picture><source><img src="${CAT}"></picture>`, 2],
    ["SVG images by href",
      '<svg><image href="https://x.org/i.png" width="10" height="10"></image><image xlink:href="//x.org/j.png"></image></svg>',
      {}, false,
      `<svg><image href="${BOX(10, 10)}" width="10" height="10" data-remote-src="https://x.org/i.png"></image><image xlink:href="${PIXEL}" data-remote-src="//x.org/j.png"></image></svg>`, 2],
    ["a style element's web address is counted, nothing else held back; its text moves to the head",
      "<style>body{background:url( 'https://x.org/bg.png')}</style><p>t</p>", {}, false, "<p>t</p>", 1,
      ["body{background:url( 'https://x.org/bg.png')}"]],
    ["a style attribute's web address is counted and left to the policy; background goes, also one on the page's own address",
      '<div style="background:url(//x.org/a.png)">a</div><table background="img.png"><tbody><tr><td background="https://x.org/b.png">b</td></tr></tbody></table>',
      {}, false, '<div style="background:url(//x.org/a.png)">a</div><table><tbody><tr><td>b</td></tr></tbody></table>', 2],
    ["references to another document's elements count for nothing; SVG's mask attribute loads and counts",
      '<div style="filter:url(https://x.org/f.svg#f);clip-path:url(https://x.org/c.svg#c)">a</div>' +
      '<svg><rect style="fill:url(https://x.org/p.svg#p);marker-end:url(https://x.org/m.svg#m)" mask="url(https://x.org/k.svg#k)"></rect></svg>',
      {}, false,
      '<div style="filter:url(https://x.org/f.svg#f);clip-path:url(https://x.org/c.svg#c)">a</div>' +
      '<svg><rect style="fill:url(https://x.org/p.svg#p);marker-end:url(https://x.org/m.svg#m)" mask="url(https://x.org/k.svg#k)"></rect></svg>', 1],
    ["with web pictures allowed nothing is counted; a background the engines do not draw goes",
      '<style>a{background:url(https://x.org/a)}</style><div style="background:url(https://x.org/b)" background="https://x.org/c">x</div><table background="https://x.org/d"></table>',
      {}, true, '<div style="background:url(https://x.org/b)">x</div><table background="https://x.org/d"></table>', 0,
      ["a{background:url(https://x.org/a)}"]],
    // A multipart/related message's pictures named from CSS: set again through the CSSOM with
    // the part's own address; a Content-ID the message lacks stays as written.
    ["cid pictures in a style attribute and a style element",
      '<div style="background-image:url(cid:logo@x)">a</div><div style="background:url(\'cid:gone@x\')">b</div>' +
      '<style>.b{background-image:url("CID:<logo@x>")}</style><style>.c{background-image:url("cid:x\\22 ) } body{color:red")}</style>',
      { "logo@x": CAT }, false,
      `<div style="background-image: url(&quot;${CAT}&quot;);">a</div><div style="background:url('cid:gone@x')">b</div>`, 0,
      [`.b { background-image: url("${CAT}"); }`, '.c{background-image:url("cid:x\\22 ) } body{color:red")}']],
    ["no body, no markup at all", "", {}, false, "", 0],
  ];
  const got = await clean(table.map(([, html, inline, allow]) => [html, inline, allow]));
  table.forEach(([why, , , , html, count, styles = []], i) => {
    assert.deepEqual({ html: got[i].html, styles: got[i].styles, count: got[i].count }, { html, styles, count }, why);
  });
});

test("the body's cleaned attributes reach the frame's body, its background and colour as inline style", async () => {
  const html = '<body bgcolor="#fdf6e3" background="https://x.org/b.png" class="k" dir="rtl" lang="fr" text="#333" link="#00f" ' +
    'onload="x()" style="padding:4px"><p>t</p></body>';
  const counts = await mounted([true, false].map((allowRemote) => [{ html }, { allowRemote }]));
  const attrs = await page.evaluate(() => window.__frames.map((f) =>
    Object.fromEntries([...f.contentDocument.body.attributes].map((a) => [a.name, a.value]))));
  const bodies = counts.map((count, i) => ({ count, attrs: attrs[i] }));
  // text becomes the body's colour and link a rule of the frame (the base rules would win over
  // the attributes).
  const kept = { class: "k", dir: "rtl", lang: "fr" };
  assert.deepEqual(bodies, [
    { count: 0, attrs: { style: 'background-color: rgb(253, 246, 227); background-image: url("https://x.org/b.png"); color: rgb(51, 51, 51); padding:4px', ...kept } },
    { count: 1, attrs: { style: "background-color: rgb(253, 246, 227); color: rgb(51, 51, 51); padding:4px", ...kept } },
  ]);
});

// The body's text, link and vlink colours as the frame draws them: the base rules no longer
// win over them, the message's own styles still do, and a value the CSSOM refuses is dropped.
const BODY_COLOUR_ROWS = [
  ["dark newsletter", '<body bgcolor="#000000" text="#ffffff" link="#00ff00"><p id="p">t <a id="a" href="https://x.org/">l</a></p></body>',
    { body: "rgb(255, 255, 255)", a: "rgb(0, 255, 0)", background: "rgb(0, 0, 0)" }],
  ["bare hex", '<body text="ff0000" link="0000ff"><p id="p"><a id="a" href="https://x.org/">l</a></p></body>',
    { body: "rgb(255, 0, 0)", a: "rgb(0, 0, 255)", background: "rgba(0, 0, 0, 0)" }],
  ["vlink alone", '<body vlink="green"><p id="p"><a id="a" href="https://x.org/">l</a></p></body>',
    { body: "rgb(27, 35, 82)", a: "rgb(0, 128, 0)", background: "rgba(0, 0, 0, 0)" }],
  ["own styles win", '<html><head><style>a{color:#123456}</style></head><body text="#ffffff" link="#00ff00"><p id="p"><a id="a" href="https://x.org/">l</a></p></body></html>',
    { body: "rgb(255, 255, 255)", a: "rgb(18, 52, 86)", background: "rgba(0, 0, 0, 0)" }],
  ["a link that tries to close the rule", '<body link="red}body{background:url(https://x.org/b.png)}a{color:blue" text="var(--x, red)"><p id="p"><a id="a" href="https://x.org/">l</a></p></body>',
    { body: "rgb(27, 35, 82)", a: "rgb(45, 107, 228)", background: "rgba(0, 0, 0, 0)" }],
];

test("body text, link and vlink colours beat the frame's base rules; the message's styles still win", async () => {
  // The attributes test above lets its web picture in; only what these frames ask for counts.
  const seen = b.remote.length;
  const counts = await mounted(BODY_COLOUR_ROWS.map(([, html]) => [{ html }, { allowRemote: false }]));
  const got = await page.evaluate(() => window.__frames.map((f) => {
    const d = f.contentDocument;
    const css = (el, p) => getComputedStyle(el).getPropertyValue(p);
    return [{ body: css(d.getElementById("p"), "color"), a: css(d.getElementById("a"), "color"),
      background: css(d.body, "background-color") }, [...d.head.querySelectorAll("style")].map((s) => s.textContent).join("\n").includes("x.org")];
  }));
  assert.deepEqual(counts, BODY_COLOUR_ROWS.map(() => 0));
  assert.deepEqual(got, BODY_COLOUR_ROWS.map(([, , want]) => [want, false]));
  assert.deepEqual(b.remote.slice(seen), []);
});

test("mXSS shapes and the style breakout leave nothing live", async () => {
  const shapes = [
    '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></p></noscript>',
    "<math><mglyph><style><img src=x onerror=alert(1)></style></mglyph></math>",
    '<svg></p><style><a id="</style><img src=x onerror=alert(1)>"></a></style></svg>',
    "<svg><style>&lt;/style&gt;&lt;meta http-equiv=refresh content=\"0;url=https://x.org/\"&gt;</style></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>",
    '<math><mtext><table><mglyph><noembed><link rel="preconnect" href="http://127.0.0.1:9/"></noembed></mglyph></table></mtext></math>',
  ];
  await mounted(shapes.map((html) => [{ html }, {}]));
  const out = await page.evaluate(() => window.__frames.map((f) => {
    const doc = f.contentDocument;
    return {
      url: doc.URL,
      head: [...doc.head.children].map((e) => e.localName + (e.getAttribute("http-equiv") ? ":" + e.getAttribute("http-equiv") : "")),
      live: doc.querySelectorAll("script, meta:not(head > meta), link, img[onerror], [onerror], iframe").length,
    };
  }));
  for (const [i, o] of out.entries()) {
    assert.equal(o.live, 0, shapes[i]);
    assert.equal(o.url, "about:srcdoc", shapes[i]);
    assert.deepEqual(o.head.filter((h) => h !== "style"), ["meta", "meta:Content-Security-Policy"], shapes[i]);
  }
  // A sheet that names the end of a style element stays one sheet of its own element.
  await mounted([[{ html: "<svg><style>&lt;/STYLE&gt;x</style></svg>" }, {}]]);
  const sheets = await page.evaluate(() =>
    [...window.__frames[0].contentDocument.head.querySelectorAll("style")].slice(1).map((s) => s.textContent));
  assert.deepEqual(sheets, ["</STYLE>x"]);
});

test("text table: quotes, paragraphs and links found before escaping", async () => {
  const table = [
    ["two quote levels, and back",
      "Hi\n> one\n> > two\n>> still two\nback",
      '<div class="orlix-text"><p>Hi</p><blockquote class="orlix-quote"><p>one</p><blockquote class="orlix-quote"><p>two<br>still two</p></blockquote></blockquote><p>back</p></div>'],
    ["a blank line ends a paragraph; CR LF and lone CR are line ends",
      "a\r\nb\r\r  \nc", '<div class="orlix-text"><p>a<br>b</p><p>c</p></div>'],
    ["a trailing full stop and other marks stay outside the link",
      "See https://x.org/a. Or (https://x.org/b), https://x.org/c?q=1&r=2!",
      '<div class="orlix-text"><p>See <a href="https://x.org/a">https://x.org/a</a>. Or (<a href="https://x.org/b">https://x.org/b</a>), ' +
      '<a href="https://x.org/c?q=1&amp;r=2">https://x.org/c?q=1&amp;r=2</a>!</p></div>'],
    // A closing parenthesis the link itself opened stays; an unmatched one goes, then the marks.
    ["a link's own parentheses", "http://x.org/a_(b)",
      '<div class="orlix-text"><p><a href="http://x.org/a_(b)">http://x.org/a_(b)</a></p></div>'],
    ["a link's own parentheses inside parentheses", "(see http://x.org/a_(b))",
      '<div class="orlix-text"><p>(see <a href="http://x.org/a_(b)">http://x.org/a_(b)</a>)</p></div>'],
    ["a link's own parentheses before a full stop", "http://x.org/a_(b).",
      '<div class="orlix-text"><p><a href="http://x.org/a_(b)">http://x.org/a_(b)</a>.</p></div>'],
    ["angle brackets around a link", "See <https://x.org/a>.",
      '<div class="orlix-text"><p>See &lt;<a href="https://x.org/a">https://x.org/a</a>&gt;.</p></div>'],
    ["double quotes around a link", 'See "https://x.org/a".',
      '<div class="orlix-text"><p>See &quot;<a href="https://x.org/a">https://x.org/a</a>&quot;.</p></div>'],
    ["apostrophes around a link", "See 'https://x.org/a'.",
      '<div class="orlix-text"><p>See &#39;<a href="https://x.org/a">https://x.org/a</a>&#39;.</p></div>'],
    ["mail addresses at the start, after a blank and after a bracket; not inside a word",
      "ann@x.org, (bob.b+1@mail.x.org) and me:carl@x.org.",
      '<div class="orlix-text"><p><a href="mailto:ann@x.org">ann@x.org</a>, (<a href="mailto:bob.b+1@mail.x.org">bob.b+1@mail.x.org</a>) and me:carl@x.org.</p></div>'],
    ["markup in text is text", "<b>&amp;</b>", '<div class="orlix-text"><p>&lt;b&gt;&amp;amp;&lt;/b&gt;</p></div>'],
    ["nothing at all", "", '<div class="orlix-text"></div>'],
  ];
  const got = await page.evaluate((texts) => texts.map((t) => MailRender.textToHtml(t)), table.map((r) => r[1]));
  table.forEach(([why, , want], i) => assert.equal(got[i], want, why));
  // What the reader sees is the text as written.
  const shown = await page.evaluate(() => {
    const doc = new DOMParser().parseFromString(MailRender.textToHtml("See <https://x.org/a>. \"https://x.org/b\" 'https://x.org/c'"), "text/html");
    return [doc.body.textContent, [...doc.querySelectorAll("a")].map((a) => a.getAttribute("href"))];
  });
  assert.deepEqual(shown, ["See <https://x.org/a>. \"https://x.org/b\" 'https://x.org/c'", ["https://x.org/a", "https://x.org/b", "https://x.org/c"]]);
  assert.equal(await page.evaluate(() => MailRender.escapeHtml(`&<>"'`)), "&amp;&lt;&gt;&quot;&#39;");
});

test("the frame's policy and document", async () => {
  const [off, on] = await page.evaluate(() => [MailRender.policy(false), MailRender.policy(true)]);
  assert.equal(off, "default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'");
  assert.equal(on, "default-src 'none'; img-src data: blob: https: http:; style-src 'unsafe-inline'; font-src data: https:; form-action 'none'; base-uri 'none'");
  const made = await page.evaluate(() => [
    MailRender.frameDocument({ text: "hi", html: null }, { dark: true, ink: "#eee" }),
    MailRender.frameDocument({ html: "<style>p{color:red}</style><p>x</p>" }, { allowRemote: true }),
    MailRender.frameDocument({ html: "   ", text: "plain after all" }, {}),
    MailRender.frameDocument({}, {}),
  ].map((m) => ({ document: m.document, plain: m.plain, count: m.count })));
  assert.equal(made[0].plain, true);
  assert.match(made[0].document, /^<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src &#39;none&#39;; img-src data: blob:;/);
  assert.match(made[0].document, /:root\{color-scheme:dark\}/);
  assert.match(made[0].document, /color:#eee;/);
  assert.match(made[0].document, /<body class="orlix-plain"><div class="orlix-text"><p dir="auto">hi<\/p><\/div><\/body><\/html>$/);
  assert.equal((made[0].document.match(/<style>/g) || []).length, 1);
  assert.equal(made[1].plain, false);
  assert.match(made[1].document, /https: http:/);
  // The message's markup and sheets come into the mounted frame as nodes, never as shell markup.
  assert.match(made[1].document, /<\/style><\/head><body><\/body><\/html>$/);
  assert.doesNotMatch(made[1].document, /color:red|<p>/);
  await mounted([[{ html: "<style>p{color:red}</style><p>x</p>" }, { allowRemote: true }]]);
  const frame = await page.evaluate(() => {
    const doc = window.__frames[0].contentDocument;
    return { sheets: [...doc.head.querySelectorAll("style")].slice(1).map((s) => s.textContent), body: doc.body.innerHTML,
      colour: getComputedStyle(doc.querySelector("p")).color };
  });
  assert.deepEqual(frame, { sheets: ["p{color:red}"], body: "<p>x</p>", colour: "rgb(255, 0, 0)" });
  assert.deepEqual([made[2].plain, made[3].plain], [true, true]);
  assert.match(made[2].document, /plain after all/);
});

test("a frame mounted again shows only the newer message, before or after the earlier one's fill", async () => {
  const got = await page.evaluate(async () => {
    const loaded = async (f, id) => {
      for (let i = 0; i < 400; i++) {
        const d = f.contentDocument;
        if (d && d.URL === "about:srcdoc" && d.readyState === "complete" && (!id || d.getElementById(id))) break;
        await new Promise((r) => setTimeout(r, 25));
      }
      await new Promise((r) => setTimeout(r, 200));
      const d = f.contentDocument;
      return { body: d.body.innerHTML, sheets: [...d.head.querySelectorAll("style")].slice(1).map((s) => s.textContent) };
    };
    const f = document.createElement("iframe");
    document.body.append(f);
    MailRender.mount(f, { html: "<style>p{color:red}</style><p id=a>first</p>" }, {});
    MailRender.mount(f, { html: "<p id=b>second</p>" }, {});
    const before = await loaded(f, "b");
    MailRender.mount(f, { html: "<style>i{color:blue}</style><p id=c>third</p>" }, {});
    const after = await loaded(f, "c");
    f.remove();
    return { before, after };
  });
  assert.deepEqual(got, {
    before: { body: '<p id="b">second</p>', sheets: [] },
    after: { body: '<p id="c">third</p>', sheets: ["i{color:blue}"] },
  });
});

test("very large markup is cleaned in one pass", async () => {
  const count = await page.evaluate(() => {
    const row = '<tr><td style="color:#333"><a href="https://x.org/p">Item</a><img src="https://x.org/i.png" width="40" height="40" onload="x()"></td></tr>';
    const html = "<table>" + row.repeat(Math.ceil(5e6 / row.length)) + "</table>";
    return MailRender.clean(html, {}, false).count;
  });
  assert.ok(count > 30000);
  assert.deepEqual(problems(), []);
});
