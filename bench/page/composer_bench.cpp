// The composer's conversions in the real page under WebKitGTK (the window framework under
// Xvfb), each beside a bare baseline from the same run and page:
// - MailRender.composerContent of a generated 1 MB HTML message (210 bytes a quoted line)
//   against a bare inert parse and deep import of the same body (DOMParser, then importNode).
//   Goal: within 3x.
// - Closing the composer on an editor holding a 5,000-line quoted reply, up to the save's call
//   (the draft read back: its plain-text copy, the formatting test and the markup; the panel
//   hidden and the focus moved out of it; then the command's JSON handed to the program),
//   against the same work done bare: a tree walk joining the text nodes, the editor's markup,
//   the same save called with both, the panel hidden and the focus given back as closing gives
//   it (the opener when it is drawn, else the list; the read of its boxes lays the page out).
//   Each starts from a drawn composer. The markup, the call and the hide are work closing must
//   do, so the baseline does them too; the walk alone and the hide alone are printed beside.
//   Goal: within 1.5x.
// Run: xvfb-run -a page_composer_bench [lines of the quoted reply; the message is 210 bytes
//      a line]
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench_page.hpp"
#include "webshell/app.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_base::json::Value;

constexpr char kScript[] = R"js(
  await until(() => window.OrlixMail && window.MailRender && document.querySelectorAll("#message-list .row").length > 0,
    "the page and its list");
  const $ = (id) => document.getElementById(id);
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const SAMPLES = 7;

  const part = (i) =>
    '<div class="section" id="s' + i + '" style="color:#333;margin:4px;background-image:url(https://x.example/' + i + '.png)">' +
    '<p style="font-weight:bold;text-align:left">Heading ' + i + ' <span class="x" data-i="' + i + '">with a span</span></p>' +
    '<table><tr><td colspan="2">cell ' + i + '</td><td>more</td></tr></table>' +
    '<ul><li>one <a href="https://x.example/' + i + '" onclick="t()">link</a></li><li><b>two</b> <i>three</i></li></ul>' +
    '<img src="https://x.example/p' + i + '.jpg" width="40" height="40"><font color="red">old</font><script>t()</script></div>';
  let html = "";
  for (let i = 0; html.length < SIZE * 210; i++) html += part(i);
  html = '<html><body><div class="orlix-mail-body">' + html + "</div></body></html>";
  const ours = [];
  const bare = [];
  let nodes = 0;
  for (let i = 0; i < SAMPLES + 1; i++) {
    let t0 = performance.now();
    const fragment = MailRender.composerContent(html);
    ours.push(performance.now() - t0);
    nodes = fragment.querySelectorAll("*").length;
    t0 = performance.now();
    const doc = new DOMParser().parseFromString(html, "text/html");
    document.importNode(doc.body, true);
    bare.push(performance.now() - t0);
  }

  // A reply quoting SIZE lines.
  let quoted = "";
  for (let i = 0; i < SIZE; i++) quoted += "<p>Line " + i + " of the <b>quoted</b> message, with some words.</p>";
  const reply = "<div>My answer</div><div><br></div><div>On a day, someone wrote:</div><blockquote type=\"cite\">" + quoted + "</blockquote>";
  const read = [];
  const closeBare = [];
  const walk = [];
  const extra = [];
  const hide = [];
  let texts = 0;
  // A frame drawn and a task after it: what was changed before is styled, laid out and painted.
  const drawn = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  for (let i = 0; i < SAMPLES + 1; i++) {
    const opener = document.activeElement;
    $("compose").click();
    await until(() => !$("composer").hidden, "the composer to open");
    $("compose-to").value = "a@x.example";
    $("compose-body").replaceChildren(MailRender.composerContent(reply));
    await drawn();
    const inside = document.activeElement;
    let t0 = performance.now();
    const walker = document.createTreeWalker($("compose-body"), NodeFilter.SHOW_TEXT);
    const collected = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) collected.push(n.data);
    const text = collected.join("\n");
    const t1 = performance.now();
    // What closing does beside the plain-text copy: the markup, the save's call, the hide.
    const markup = $("compose-body").innerHTML;
    const saved = webshell.invoke("mail_save_draft", { draft: { html: markup, text } });
    const t2 = performance.now();
    $("composer").hidden = true;
    const usable = opener && opener !== document.body && opener.isConnected &&
      opener.getClientRects().length > 0;
    (usable ? opener : $("message-list")).focus();
    const t3 = performance.now();
    walk.push(t1 - t0);
    extra.push(t2 - t1);
    hide.push(t3 - t2);
    closeBare.push(t3 - t0);
    texts = collected.length;
    await saved;
    // The composer back as it was, drawn, for the real close.
    $("composer").hidden = false;
    if (inside && inside !== document.body) inside.focus();
    await drawn();
    t0 = performance.now();
    $("composer-close").click();
    read.push(performance.now() - t0);
    await until(() => $("composer").hidden, "the composer to close");
  }
  return { bytes: html.length, nodes, ours: median(ours.slice(1)), bare: median(bare.slice(1)),
    texts, read: median(read.slice(1)), closeBare: median(closeBare.slice(1)),
    walk: median(walk.slice(1)), extra: median(extra.slice(1)), hide: median(hide.slice(1)) };
)js";

}  // namespace

int main(int argc, char** argv) {
  // ORLIX_BENCH_BUSY=1: the whole run idle, then again with half the cores busy.
  if (const int status = bench::idle_then_busy(argv); status >= 0) return status;
  const auto size = page_bench::size(argc, argv, 5000);
  if (!size) return 1;
  const auto run =
      page_bench::run("page_composer_bench", 20, fmt::format("const SIZE = {};\n", *size) + kScript,
                      [](webshell::Invocation& inv) {
                        if (inv.name != "mail_save_draft") return false;
                        inv.reply.ok("null");
                        return true;
                      });
  if (run.status != 0) return run.status;
  const Value& v = run.value;
  const double ours = page_test::number(v, "ours"), bare = page_test::number(v, "bare");
  fmt::print("message: {:.0f} bytes, {:.0f} elements kept\n", page_test::number(v, "bytes"),
             page_test::number(v, "nodes"));
  fmt::print("composerContent:                 {:8.2f} ms\n", ours);
  fmt::print("bare DOMParser and deep import:  {:8.2f} ms\n", bare);
  fmt::print("ratio {:.2f} (goal: within 3)\n", bare > 0 ? ours / bare : 0);
  const double read = page_test::number(v, "read"), close_bare = page_test::number(v, "closeBare");
  fmt::print("quoted reply: {:.0f} text nodes\n", page_test::number(v, "texts"));
  fmt::print("closing, up to the save's call:  {:8.2f} ms\n", read);
  fmt::print("bare text, markup, call and hide: {:7.2f} ms\n", close_bare);
  fmt::print("ratio {:.2f} (goal: within 1.5)\n", close_bare > 0 ? read / close_bare : 0);
  fmt::print(
      "of the bare one, the walk alone {:.2f} ms; the markup and the call {:.2f} ms; the hide "
      "{:.2f} ms\n",
      page_test::number(v, "walk"), page_test::number(v, "extra"), page_test::number(v, "hide"));
  return 0;
}
