// The message clean-up in the real page under WebKitGTK (the window framework under Xvfb):
// MailRender.clean plus MailRender.frameDocument of a generated 300 KB newsletter (a few
// thousand elements, style attributes, a style element, web and inline pictures, links with
// handlers) against a bare inert parse and read-back of the same markup (DOMParser, then the
// body's markup), in the same run and page. Goal: within 2x; the walk over every attribute
// and the picture rules are the extra. Beside it, the same outputs made bare from what this
// markup is known to hold (the writes the rules must make, without the walk that finds them).
// Run: xvfb-run -a page_reader_bench [kilobytes of the newsletter]
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench_page.hpp"
#include "webshell/app.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_base::json::Value;

constexpr char kScript[] = R"js(
  await until(() => window.OrlixMail && window.MailRender && MailRender.clean, "the page's scripts");
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const story = (i) =>
    '<tr><td style="padding:12px 18px;font:15px/1.5 Georgia,serif;color:#333" background="https://cdn.example/bg' + i + '.png">' +
    '<img src="https://cdn.example/pic' + i + '.jpg" width="560" height="280" alt="Story ' + i + '" srcset="https://cdn.example/pic' + i + '@2x.jpg 2x">' +
    '<h2 style="margin:8px 0;font-size:20px"><a href="https://news.example/s/' + i + '" onclick="track(' + i + ')" ping="https://t.example/' + i + '">Story number ' + i + '</a></h2>' +
    '<p style="margin:0 0 8px">A paragraph about story ' + i + ' with <b>bold</b>, <i>italic</i> and <a href="https://news.example/more/' + i + '">a second link</a>.</p>' +
    '<img src="cid:logo' + (i % 4) + '@news" width="24" height="24" alt="">' +
    '</td></tr>';
  let body = "";
  for (let i = 0; body.length < SIZE * 1000; i++) body += story(i);
  const html = '<html><head><style>body{background:url(https://cdn.example/page.png)} td{vertical-align:top}</style></head><body>' +
    '<table width="600" align="center" cellpadding="0" cellspacing="0">' + body + '</table><script>track()</script></body></html>';
  const inline = { "logo0@news": "data:image/png;base64,iVBORw0KGgo=", "logo1@news": "data:image/png;base64,iVBORw0KGgo=" };
  const options = { inline, allowRemote: false, dark: false, ink: "#1b2352", link: "#2462db", rule: "#d7deeb", muted: "#5d6b8a", font: "system-ui" };
  const SAMPLES = 7;
  const ours = [];
  let made = null;
  for (let i = 0; i < SAMPLES + 1; i++) {
    const t0 = performance.now();
    made = MailRender.frameDocument({ html }, options);
    ours.push(performance.now() - t0);
  }
  const bare = [];
  let back = "";
  for (let i = 0; i < SAMPLES + 1; i++) {
    const t0 = performance.now();
    const doc = new DOMParser().parseFromString(html, "text/html");
    back = doc.body.innerHTML;
    bare.push(performance.now() - t0);
  }
  // The same outputs made bare from what this markup is known to hold: the writes the rules must
  // make (pictures held back in boxes of their sizes, handlers, pings, scripts and style elements
  // dropped, links' rel), without the walk over every attribute and the address parsing that find
  // them in markup nobody knows.
  const held = (w, h) => "data:image/svg+xml;charset=utf-8," + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + '" height="' + h + '" viewBox="0 0 ' + w + " " + h +
    '"><rect width="' + w + '" height="' + h + '" rx="6" fill="#eef2f8"/></svg>');
  const boxes = { wide: held(560, 280), logo: held(24, 24) };
  const outputs = [];
  for (let i = 0; i < SAMPLES + 1; i++) {
    const t0 = performance.now();
    const doc = new DOMParser().parseFromString(html, "text/html");
    for (const el of doc.querySelectorAll("script, style")) el.remove();
    for (const a of doc.querySelectorAll("a")) {
      a.removeAttribute("onclick");
      a.removeAttribute("ping");
      a.setAttribute("rel", "noreferrer noopener");
    }
    for (const td of doc.querySelectorAll("td[background]")) td.removeAttribute("background");
    for (const img of doc.querySelectorAll("img")) {
      const src = img.getAttribute("src");
      if (src.startsWith("cid:")) {
        img.setAttribute("src", inline[src.slice(4)] || boxes.logo);
        continue;
      }
      img.setAttribute("data-remote-src", src);
      img.setAttribute("src", boxes.wide);
      img.removeAttribute("srcset");
    }
    back = doc.body.innerHTML;
    outputs.push(performance.now() - t0);
  }
  const elements = new DOMParser().parseFromString(html, "text/html").querySelectorAll("*").length;
  return { bytes: html.length, elements, held: made.count, out: made.document.length, back: back.length,
    ours: median(ours.slice(1)), bare: median(bare.slice(1)), outputs: median(outputs.slice(1)) };
)js";

}  // namespace

int main(int argc, char** argv) {
  // ORLIX_BENCH_BUSY=1: the whole run idle, then again with half the cores busy.
  if (const int status = bench::idle_then_busy(argv); status >= 0) return status;
  const auto size = page_bench::size(argc, argv, 300);
  if (!size) return 1;
  const auto run =
      page_bench::run("page_reader_bench", 20, fmt::format("const SIZE = {};\n", *size) + kScript);
  if (run.status != 0) return run.status;
  const Value& v = run.value;
  const double ours = page_test::number(v, "ours"), bare = page_test::number(v, "bare");
  fmt::print("newsletter: {:.0f} bytes, {:.0f} elements, {:.0f} held back\n",
             page_test::number(v, "bytes"), page_test::number(v, "elements"),
             page_test::number(v, "held"));
  fmt::print("clean + frameDocument:            {:8.2f} ms\n", ours);
  fmt::print("bare DOMParser and body read-back: {:8.2f} ms\n", bare);
  fmt::print("ratio {:.2f} (goal: within 2)\n", bare > 0 ? ours / bare : 0);
  const double outputs = page_test::number(v, "outputs");
  fmt::print("the same outputs made bare:        {:8.2f} ms\n", outputs);
  fmt::print("ratio to them {:.2f}\n", outputs > 0 ? ours / outputs : 0);
  return 0;
}
