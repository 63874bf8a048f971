// The message frame in the real page under WebKitGTK shows the tree the clean-up kept, node for
// node: every document case of html5lib's tree-construction suite (as Debian's
// golang-golang-x-net-dev ships it) and the shapes whose markup the clean-up reads as text but a
// second parse would make live, each mounted into a frame of its own.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "page_driver.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

// Both the suite's cases and the hand-written shapes become rows, so one list drives the whole
// run. The name serves only to label a mismatch; the html is mounted as it stands.
struct Row {
  std::string name;
  std::string html;
};

// The files dpkg lists for the package; empty when it is not installed.
std::vector<std::string> package_files(const std::string& package) {
  std::vector<std::string> out;
  // A stream from popen has to be closed with pclose, not fclose, so the deleter is pclose and
  // runs on every return once the stream exists. The shell reads the command, so the argument must
  // be a plain package name.
  std::unique_ptr<FILE, int (*)(FILE*)> list(
      ::popen(("dpkg -L " + package + " 2>/dev/null").c_str(), "r"), ::pclose);
  // Null means the command could not be started. For a package that is not installed, dpkg's
  // message is discarded and the loop reads nothing, so both cases end in an empty list.
  if (!list) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, list.get())) {
    // fgets leaves the newline in the buffer; kept, it would make the extension ".dat\n" and the
    // caller's comparison with ".dat" would fail.
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  return out;
}

// A .dat file's document cases: the lines between "#data" and "#errors", unless the case names
// a fragment's context.
std::vector<Row> document_cases(const std::string& file, const std::string& text) {
  std::vector<Row> out;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> data;
  // Three flags carry the state: reading is true while markup lines are being collected, open from
  // "#data" until the case is stored or dropped, and fragment once the case names a context.
  bool reading = false;
  bool open = false;
  bool fragment = false;
  std::string html;
  int index = 0;
  // A case is stored when the next one begins, not at "#errors", because "#document-fragment" is
  // looked for only after the data has ended. At the first "#data" nothing is open, so nothing is
  // stored.
  auto finish = [&] {
    if (open && !fragment) out.push_back({file + " #" + std::to_string(index), html});
    open = false;
  };
  while (std::getline(in, line)) {
    if (line == "#data") {
      finish();
      reading = true;
      open = true;
      fragment = false;
      data.clear();
      // Fragment cases are counted too, so the number is the case's position in its file: if the
      // second of three is a fragment, the rows are "#1" and "#3".
      ++index;
      continue;
    }
    // Only the first marker after the data ends it. A later "#new-errors" in the same case finds
    // reading false and leaves html alone.
    if (reading && (line == "#errors" || line == "#new-errors")) {
      reading = false;
      html.clear();
      // Newlines go between lines and not after the last: "a" and "b" give "a\nb", and a single
      // empty line gives an empty string.
      for (std::size_t i = 0; i < data.size(); ++i) html += (i ? "\n" : "") + data[i];
      continue;
    }
    // This comes before the fragment test, so a "#document-fragment" line inside the data stays
    // markup.
    if (reading) {
      data.push_back(line);
      continue;
    }
    if (line == "#document-fragment") fragment = true;
  }
  // No "#data" follows the last case, so it is stored here.
  finish();
  return out;
}

// The shapes whose contents a second parse puts into another namespace or reads as markup.
const std::vector<Row> kShapes = {
    {"preconnect in noembed",
     "<math><mtext><table><mglyph><noembed><link rel=\"preconnect\" "
     "href=\"http://127.0.0.1:9/\"></noembed></mglyph></table></mtext></math><p>after</p>"},
    {"refresh to the page in noembed",
     "<math><mtext><table><mglyph><noembed><meta http-equiv=\"refresh\" "
     "content=\"0;url=app://localhost/index.html\"></noembed></mglyph></table></mtext></math>"},
    {"refresh to a blank page in xmp",
     "<math><mtext><table><mglyph><xmp><meta http-equiv=\"refresh\" "
     "content=\"0;url=about:blank\"></xmp></mglyph></table></mtext></math><p>body</p>"},
    {"noframes",
     "<math><mtext><table><mglyph><noframes><img src=x "
     "onerror=parent.__shape=1></noframes></mglyph></table></mtext></math>"},
    {"plaintext",
     "<math><mtext><table><mglyph><plaintext><img src=x "
     "onerror=parent.__shape=2></plaintext></mglyph></table></mtext></math>"},
    {"malignmark",
     "<math><mtext><table><malignmark><noembed><img src=x "
     "onerror=parent.__shape=3></noembed></malignmark></table></mtext></math>"},
};

// Mounts every row into a frame of its own, a batch at a time, and answers the rows whose frame
// differs from the body the clean-up answered, with the first differing node, and those that
// hold anything live outside the shell's head.
constexpr char kScript[] = R"js(
  await until(() => window.MailRender && MailRender.mount);
  const dump = (root) => {
    const out = [];
    if (!root) return out;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === 1) {
        const attrs = [...n.attributes].map((a) => [a.namespaceURI || "", a.name, a.value])
          .sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : x[1] < y[1] ? -1 : x[1] > y[1] ? 1 : 0));
        out.push("1 " + (n.namespaceURI || "") + " " + n.localName + " " + JSON.stringify(attrs));
      } else if (n.nodeType === 3 || n.nodeType === 8) {
        out.push(n.nodeType + " " + JSON.stringify(n.data));
      } else {
        out.push(String(n.nodeType));
      }
    }
    return out;
  };
  const LIVE = new Set(["meta", "link", "base", "script", "style"]);
  const live = (doc) => {
    const found = [];
    for (const el of doc.documentElement.querySelectorAll("*")) {
      const shells = el.parentElement === doc.head || el === doc.head;
      if (!shells && LIVE.has(el.localName)) found.push(el.localName);
      for (const name of el.getAttributeNames()) if (name.toLowerCase().startsWith("on")) found.push(el.localName + "[" + name + "]");
    }
    for (const el of doc.head.children) if (!["meta", "style"].includes(el.localName)) found.push("head " + el.localName);
    return found;
  };
  const differ = [];
  let compared = 0;
  const one = async (name, html) => {
    const frame = document.createElement("iframe");
    frame.style.cssText = "position:fixed;left:0;top:0;width:400px;visibility:hidden";
    document.body.append(frame);
    const made = MailRender.mount(frame, { html }, {});
    // A document of white space alone is no HTML: the frame shows it as (empty) plain text.
    const want = made.plain ? dump(new DOMParser().parseFromString(MailRender.textToHtml(""), "text/html").body) : dump(made.element);
    const ready = await until(() => frame.contentDocument && frame.contentDocument.URL === "about:srcdoc" &&
      frame.contentDocument.readyState === "complete", 800);
    await new Promise((r) => setTimeout(r, 0));
    const doc = frame.contentDocument;
    const got = doc ? dump(doc.body) : [];
    const url = doc ? doc.URL : "none";
    let at = 0;
    while (at < want.length && at < got.length && want[at] === got[at]) at += 1;
    const bad = doc ? live(doc) : ["no document"];
    if (!ready || url !== "about:srcdoc" || at < want.length || at < got.length || bad.length)
      differ.push({ name, url, ready, want: want[at] || "end", got: got[at] || "end", live: bad });
    compared += 1;
    frame.remove();
  };
  for (let i = 0; i < ROWS.length; i += 16) {
    await Promise.all(ROWS.slice(i, i + 16).map(([name, html]) => one(name, html)));
  }
  await new Promise((r) => setTimeout(r, 300));
  return { compared, differ, live: String(window.__shape), top: location.href };
)js";

class FrameTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!wt::display_available()) GTEST_SKIP() << "no display";
  }
};

// The script compares each frame's body with the element mount returned, or with empty plain text
// when mount chose that form. It walks both as flat lists of nodes with sorted attributes, so
// attribute order does not count, and reports the first index at which they part.
TEST_F(FrameTree, TheFrameHoldsTheCleanedTreeForEverySuiteDocumentAndShape) {
  std::vector<std::string> dat;
  for (const auto& f : package_files("golang-golang-x-net-dev")) {
    const std::filesystem::path p(f);
    const std::string dir = p.parent_path().string();
    // Matching the end of the path leaves the install prefix open. The scripted directory needs
    // its own test, since its path does not end in "/webkit".
    const bool suite =
        dir.ends_with("/html/testdata/webkit") || dir.ends_with("/html/testdata/webkit/scripted");
    if (suite && p.extension() == ".dat") dat.push_back(f);
  }
  ASSERT_FALSE(dat.empty()) << "golang-golang-x-net-dev is not installed (scripts/deps)";
  // A fixed order keeps the same rows together in the script's batches of 16, whatever order dpkg
  // lists them in.
  std::sort(dat.begin(), dat.end());
  std::vector<Row> rows;
  for (const auto& f : dat) {
    // dpkg answers from its database, so a listed file may still be absent from the disk.
    ASSERT_TRUE(std::filesystem::is_regular_file(f)) << f << " is missing";
    const std::string text = page_test::read_file(f);
    ASSERT_FALSE(text.empty()) << f << " cannot be read";
    // The directory is part of the name so that equal file names in webkit and scripted stay
    // apart.
    const std::string name = std::filesystem::path(f).parent_path().filename().string() + "/" +
                             std::filesystem::path(f).filename().string();
    for (auto& r : document_cases(name, text)) rows.push_back(std::move(r));
  }
  // Counted before the shapes are added, so the lower bound measures the suite alone.
  const std::size_t suite_rows = rows.size();
  // Debian 12's version holds 1,528; a later one may hold more.
  EXPECT_GE(suite_rows, 1528u);
  for (const auto& s : kShapes) rows.push_back(s);

  std::vector<Value> list;
  for (const auto& r : rows)
    list.push_back(Value::array({Value::string(r.name), Value::string(r.html)}));
  // kScript uses until and ROWS without declaring them, so the text in front has to supply both.
  // Each row is a pair in the order name, html, which the script takes apart by position.
  const std::string body = page_test::script_waits(400) +
                           "const ROWS = " + Value::array(std::move(list)).dump() + ";\n" + kScript;
  auto page = page_test::run_page(
      page_test::page_config(), [](webshell::Invocation&) { return false; }, body, {}, 900);
  ASSERT_TRUE(page) << page.error();
  const Value& got = *page;
  // The script counts a row only after comparing it, so an empty differ list cannot come from rows
  // that never ran.
  EXPECT_EQ(page_test::number(got, "compared"), static_cast<double>(rows.size()));
  const Value* differ = got.find("differ");
  ASSERT_TRUE(differ && differ->is_array());
  // One failure for each differing row, with its wanted and found nodes.
  for (const auto& d : differ->items()) ADD_FAILURE() << d.dump();
  EXPECT_EQ(differ->items().size(), 0u)
      << "of " << rows.size() << " rows (" << suite_rows << " from the suite)";
  // The shapes' onerror handlers would set __shape to 1, 2 or 3 on the parent window; "undefined"
  // means none ran before the script's closing wait ended.
  EXPECT_EQ(got.find("live")->as_string(), "undefined");
  // Searching back from position 0 can match only at the start, so this is a prefix test: the top
  // page must still be under the app's address.
  EXPECT_EQ(got.find("top")->as_string().rfind("app://localhost/", 0), 0u);
}

}  // namespace
