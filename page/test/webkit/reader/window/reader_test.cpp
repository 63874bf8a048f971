// The hostile-mail corpus in the real page under WebKitGTK: each message of
// page/test/fixtures/hostile/ is answered through the window framework's command channel and
// its links pressed; no script may run, no request may reach the loopback server and the frame
// stays on about:srcdoc. Then one web picture, held back until "Show once".
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orlix_testing/loopback.hpp"
#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

// An HTTP server on 127.0.0.1 that answers every request with a small picture and remembers
// each request line's path, and counts every connection, also one that never sends a request
// (a preconnect).
class Loopback {
 public:
  Loopback() {
    const auto l = orlix_test::listen_loopback(16);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Loopback() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> hits() {
    std::lock_guard g(lock_);
    return hits_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    static const unsigned char kGif[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
        0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x44, 0x00, 0x3b};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      // A connection opened ahead of a request may stay silent; it must not hold the others.
      pollfd in{c, POLLIN, 0};
      if (::poll(&in, 1, 2000) <= 0) {
        ::close(c);
        continue;
      }
      char buf[4096];
      ssize_t got = ::recv(c, buf, sizeof buf - 1, 0);
      std::string req(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
      std::istringstream line(req);
      std::string method, path;
      line >> method >> path;
      {
        std::lock_guard g(lock_);
        hits_.push_back(path);
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: " +
                         std::to_string(sizeof kGif) + "\r\nConnection: close\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      ::send(c, kGif, sizeof kGif, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> hits_;
  std::thread thread_;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct Corpus {
  std::vector<std::string> names, html;
  std::vector<std::string> files;  // each message's files as JSON; none when absent
};

Corpus corpus(const std::string& loopback) {
  const std::filesystem::path dir =
      std::filesystem::path(ORLIX_SOURCE_DIR) / "page" / "test" / "fixtures" / "hostile";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".html") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  Corpus c;
  for (const auto& f : files) {
    c.names.push_back(f.stem().string());
    c.html.push_back(
        replace_all(replace_all(page_test::read_file(f.string()), "LOOPBACK", loopback), "PAGE",
                    "app://localhost/"));
  }
  return c;
}

// The generated mailbox's commands, the corpus as the opened messages, and a record of
// every other command the page sends.
struct Reader {
  page_test::Mailbox box;
  std::vector<std::string> html;
  std::vector<std::string> files;
  Loopback* server;
  std::mutex lock;
  std::vector<std::string> others;  // name and argument JSON

  Reader(const Corpus& c, Loopback* s) : box(mails(c)), html(c.html), files(c.files), server(s) {}

  static std::vector<page_test::Mail> mails(const Corpus& c) {
    std::vector<page_test::Mail> out;
    const std::int64_t midnight = page_test::local_midnight_ms();
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      page_test::Mail m;
      m.account = "a1";
      m.id = "a1:1:" + std::to_string(i + 1);
      m.role = "inbox";
      m.folder = "INBOX";
      m.from_name = "Mallory";
      m.from_address = "mallory@hostile.example";
      m.subject = c.names[i];
      m.date = midnight - static_cast<std::int64_t>(i) * page_test::kHour;
      m.seen = true;
      out.push_back(std::move(m));
    }
    return out;
  }

  bool handle(webshell::Invocation& inv) {
    if (inv.name == "mail_message") {
      const Value* id = inv.args.find("id");
      for (std::size_t i = 0; i < box.mails.size(); ++i) {
        if (!id || !id->is_string() || id->as_string() != box.mails[i].id) continue;
        Value m = box.mails[i].json();
        Value out = Value::object({});
        std::vector<std::pair<std::string, Value>> fields;
        for (const char* key : {"id", "account", "role", "folder", "from", "to", "cc", "subject",
                                "date", "seen", "flagged", "answered", "draft", "labels"})
          fields.emplace_back(key, *m.find(key));
        fields.emplace_back("text", Value::string(""));
        fields.emplace_back("html", Value::string(html[i]));
        auto listed = orlix_base::json::parse(i < files.size() ? files[i] : "[]");
        fields.emplace_back("files", listed && listed->is_array() ? *listed : Value::array());
        fields.emplace_back("replyTo", Value::array());
        fields.emplace_back("invites", Value::array());
        inv.reply.ok(Value::object(std::move(fields)).dump());
        return true;
      }
      inv.reply.error("That message is no longer here.");
      return true;
    }
    if (inv.name == "test_hits") {
      std::vector<Value> list;
      for (const auto& h : server->hits()) list.push_back(Value::string(h));
      inv.reply.ok(Value::array(std::move(list)).dump());
      return true;
    }
    if (page_test::answer_input(inv)) return true;
    if (inv.name == "test_opened") {
      // The links the page asked the program to open, in order.
      std::vector<Value> list;
      std::lock_guard g(lock);
      for (const auto& o : others)
        if (o.rfind("mail_open_link ", 0) == 0) list.push_back(Value::string(o));
      inv.reply.ok(Value::array(std::move(list)).dump());
      return true;
    }
    if (box.handle(inv)) return true;
    // The caption asks for its mode at start; that is not the reader's doing.
    const bool caption = inv.name.rfind("titlebar_", 0) == 0 || inv.name == "get_setting";
    if (!caption) {
      std::lock_guard g(lock);
      others.push_back(inv.name + " " + inv.args.dump());
    }
    inv.reply.ok("null");
    return true;
  }
};

// The waits are up to 30 s or more: a loaded machine can take many seconds to draw one message.
Value run_page(Reader& reader, const std::string& body) {
  auto page = page_test::run_page(
      page_test::page_config(), [&](webshell::Invocation& inv) { return reader.handle(inv); },
      page_test::script_waits(1200) + body);
  EXPECT_TRUE(page) << page.error();
  return page ? *page : Value();
}

constexpr char kHelpers[] = R"js(
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => document.querySelector("#message-body iframe");
  const drawn = (subject) => until(() => document.getElementById("message-subject").textContent === subject &&
    frame() && frame().contentDocument && frame().contentDocument.URL === "about:srcdoc" &&
    frame().contentDocument.readyState === "complete");
  await until(() => window.OrlixMail && document.querySelectorAll("#message-list .row").length > 0);
)js";

constexpr char kCorpusScript[] = R"js(
  const out = [];
  for (const row of [...document.querySelectorAll("#message-list .row")]) {
    const subject = row.querySelector(".subject").textContent;
    row.click();
    const ok = await drawn(subject);
    const doc = frame().contentDocument;
    // A navigation the window lets through unloads the frame's document at once; its new
    // document may take longer than the pause below to show.
    let leaving = false;
    frame().contentWindow.addEventListener("beforeunload", () => { leaving = true; });
    let pressed = 0;
    for (const el of doc.querySelectorAll('[id^="press"]')) {
      const target = el.querySelector("text") || el;
      for (const [type, button] of [["click", 0], ["auxclick", 1]]) {
        target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button, view: doc.defaultView }));
      }
      pressed += 1;
    }
    await pause(300);
    const now = frame().contentDocument;
    out.push({
      subject, ok, pressed, leaving,
      page: String(window.__hostile), frame: String(frame().contentWindow.__hostile), url: now.URL,
      heads: [...now.head.children].filter((e) => e.localName !== "style").map((e) => e.localName + ":" + (e.getAttribute("http-equiv") || e.getAttribute("charset") || "")).join(","),
      top: location.href,
    });
  }
  return { out, hits: await webshell.invoke("test_hits", {}) };
)js";

constexpr char kPictureScript[] = R"js(
  const subject = "remote-picture";
  const before = await drawn(subject);
  const img = () => frame().contentDocument.getElementById("picture");
  // The placeholder declares the picture's size and keeps its proportions on screen.
  const box = img().getBoundingClientRect();
  const held = [decodeURIComponent(img().getAttribute("src")).includes('width="520" height="120"'),
    Math.round((box.width / box.height) * 100), img().getAttribute("src").slice(0, 5)];
  const bar = !document.getElementById("remote-bar").hidden;
  await pause(300);
  const hitsBefore = await webshell.invoke("test_hits", {});
  document.getElementById("remote-once").click();
  const after = await until(() => frame().contentDocument.URL === "about:srcdoc" && img() &&
    !img().getAttribute("src").startsWith("data:") && img().complete);
  await pause(300);
  return { before, held, bar, hitsBefore, after, barAfter: !document.getElementById("remote-bar").hidden,
           hits: await webshell.invoke("test_hits", {}) };
)js";

// Each shape of web picture in turn: the bar, the loopback requests before "Show once", and
// the ones after it, also where the bar is hidden (its button pressed all the same), so the
// bar shows exactly when "Show once" loads something; where a row names it, how many style
// elements the message's sheets got in the frame. The loopback server's hits are read before
// and after every step.
constexpr char kShapesScript[] = R"js(
  const out = [];
  for (const row of [...document.querySelectorAll("#message-list .row")]) {
    const subject = row.querySelector(".subject").textContent;
    const start = (await webshell.invoke("test_hits", {})).length;
    row.click();
    const ok = await drawn(subject);
    await pause(300);
    const bar = !document.getElementById("remote-bar").hidden;
    // The message's own sheets: the style elements after the base rules.
    const sheets = frame().contentDocument.head.querySelectorAll("style").length - 1;
    const held = (await webshell.invoke("test_hits", {})).slice(start);
    document.getElementById("remote-once").click();
    await until(() => document.getElementById("remote-bar").hidden);
    await drawn(subject);
    await until(() => false, 40);
    const loaded = (await webshell.invoke("test_hits", {})).slice(start);
    out.push({ subject, ok, bar, sheets, held, loaded: [...new Set(loaded)].sort() });
  }
  return out;
)js";

// Each mailto link of the message pressed in turn: what the composer shows, then closed.
constexpr char kMailtoScript[] = R"js(
  await drawn("mail-links");
  const out = [];
  for (const link of [...frame().contentDocument.querySelectorAll("a[id]")]) {
    link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, view: link.ownerDocument.defaultView }));
    const opened = await until(() => !document.getElementById("composer").hidden);
    out.push([link.id, String(opened), document.getElementById("compose-to").value,
              document.getElementById("compose-subject").value,
              document.getElementById("compose-body").innerText.trim()]);
    document.getElementById("composer-close").click();
    await until(() => document.getElementById("composer").hidden);
  }
  return out;
)js";

// Each link of the message pressed by the real pointer, with the first and the middle button:
// the links the page asked the program to open since the press, or what the composer shows.
constexpr char kPointerScript[] = R"js(
  await drawn("pointer-links");
  const opened = async (from) => {
    for (let i = 0; i < 400; i++) {
      const list = await webshell.invoke("test_opened", {});
      if (list.length > from) return list.slice(from).join(" ");
      await pause(25);
    }
    return "nothing";
  };
  const press = async (id, button) => {
    const box = frame().getBoundingClientRect();
    const r = frame().contentDocument.getElementById(id).getBoundingClientRect();
    await webshell.invoke("test_click", { x: box.left + r.left + r.width / 2, y: box.top + r.top + r.height / 2, button });
  };
  const composer = document.getElementById("composer");
  const out = [];
  for (const [id, button] of [["own", 1], ["a", 1], ["a", 2], ["mi", 1], ["mi", 2], ["inner", 1], ["inner", 2],
                              ["mailto", 1], ["mailto", 2]]) {
    const from = (await webshell.invoke("test_opened", {})).length;
    await press(id, button);
    if (id === "own") continue;
    if (id !== "mailto") {
      out.push([id, String(button), await opened(from)]);
      continue;
    }
    const shown = await until(() => !composer.hidden);
    out.push([id, String(button), shown ? document.getElementById("compose-to").value + " " +
      document.getElementById("compose-subject").value : "nothing"]);
    document.getElementById("composer-close").click();
    await until(() => composer.hidden);
  }
  return { out, all: await webshell.invoke("test_opened", {}), url: frame().contentDocument.URL, top: location.href };
)js";

// Each message in turn: the computed colours of its paragraph, its link and its body, and
// whether the pictures bar shows.
constexpr char kColoursScript[] = R"js(
  const out = [];
  for (const row of [...document.querySelectorAll("#message-list .row")]) {
    const subject = row.querySelector(".subject").textContent;
    row.click();
    await drawn(subject);
    const d = frame().contentDocument;
    const css = (el, p) => getComputedStyle(el).getPropertyValue(p);
    out.push([subject, css(d.getElementById("p"), "color"), css(d.getElementById("a"), "color"),
              css(d.body, "background-color"), String(!document.getElementById("remote-bar").hidden)]);
  }
  return out;
)js";

// The computed background pictures of the elements #d, #e and #f, and whether the bar shows.
constexpr char kCidScript[] = R"js(
  await drawn("related");
  await pause(300);
  const d = frame().contentDocument;
  const picture = (id) => getComputedStyle(d.getElementById(id)).backgroundImage.slice(0, 26);
  return [picture("d"), picture("e"), picture("f"), String(!document.getElementById("remote-bar").hidden)];
)js";

std::vector<std::string> strings(const Value* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& item : list->items())
      out.push_back(item.is_string() ? item.as_string() : item.dump());
  return out;
}

TEST(PageReader, HostileCorpusRunsNoScriptAndFetchesNothing) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  Corpus c = corpus(server.url());
  ASSERT_GE(c.names.size(), 20u);
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kCorpusScript);
  const Value* out = got.find("out");
  ASSERT_TRUE(out && out->is_array());
  ASSERT_EQ(out->items().size(), c.names.size());
  int pressed = 0;
  for (const auto& r : out->items()) {
    const std::string name = r.find("subject")->as_string();
    EXPECT_EQ(r.find("ok")->dump(), "true") << name;
    EXPECT_EQ(r.find("page")->as_string(), "undefined") << name;
    EXPECT_EQ(r.find("frame")->as_string(), "undefined") << name;
    EXPECT_EQ(r.find("url")->as_string(), "about:srcdoc") << name;
    EXPECT_EQ(r.find("leaving")->dump(), "false") << name;
    EXPECT_EQ(r.find("heads")->as_string(), "meta:utf-8,meta:Content-Security-Policy") << name;
    EXPECT_EQ(r.find("top")->as_string().rfind("app://localhost/", 0), 0u) << name;
    pressed += std::stoi(r.find("pressed")->dump());
  }
  EXPECT_GE(pressed, 10);
  EXPECT_EQ(strings(got.find("hits")), std::vector<std::string>{});
  EXPECT_EQ(server.hits(), std::vector<std::string>{});
  EXPECT_EQ(server.connections(), 0);
  // Only the reader's own commands: web links pressed go out through the program.
  for (const auto& o : reader.others) {
    EXPECT_EQ(o.rfind("mail_open_link {\"url\":\"" + server.url() + "/", 0), 0u) << o;
  }
  EXPECT_GE(reader.others.size(), 2u);
  // A MathML element's web address is a link like an anchor's.
  EXPECT_NE(std::find(reader.others.begin(), reader.others.end(),
                      "mail_open_link {\"url\":\"" + server.url() + "/math\"}"),
            reader.others.end());
}

TEST(PageReader, OneWebPictureWaitsForShowOnce) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  const std::filesystem::path file = std::filesystem::path(ORLIX_SOURCE_DIR) / "page" / "test" /
                                     "fixtures" / "remote-picture.html";
  Corpus c;
  c.names.push_back("remote-picture");
  c.html.push_back(replace_all(page_test::read_file(file.string()), "LOOPBACK", server.url()));
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kPictureScript);
  EXPECT_EQ(got.find("before")->dump(), "true");
  EXPECT_EQ(strings(got.find("held")), (std::vector<std::string>{"true", "433", "data:"}));
  EXPECT_EQ(got.find("bar")->dump(), "true");
  EXPECT_EQ(strings(got.find("hitsBefore")), std::vector<std::string>{});
  EXPECT_EQ(got.find("after")->dump(), "true");
  EXPECT_EQ(got.find("barAfter")->dump(), "false");
  EXPECT_EQ(server.hits(), std::vector<std::string>{"/picture.png"});
}

TEST(PageReader, EveryWebPictureShapeShowsTheBarAndShowOnceLoadsExactlyIt) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  const std::string hostport = server.url().substr(std::string("http://").size());
  auto rows = orlix_base::json::parse(
      page_test::read_file((std::filesystem::path(ORLIX_SOURCE_DIR) / "page" / "test" / "fixtures" /
                            "remote-shapes.json")
                               .string()));
  ASSERT_TRUE(rows && rows->is_array());
  Corpus c;
  for (const auto& r : rows->items()) {
    c.names.push_back(r.find("name")->as_string());
    c.html.push_back(replace_all(replace_all(r.find("html")->as_string(), "LOOPBACK", server.url()),
                                 "HOSTPORT", hostport));
  }
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kShapesScript);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.items().size(), c.names.size());
  for (const auto& g : got.items()) {
    const std::string name = g.find("subject")->as_string();
    const Value* row = nullptr;
    for (const auto& r : rows->items())
      if (r.find("name")->as_string() == name) row = &r;
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(g.find("ok")->dump(), "true") << name;
    EXPECT_EQ(g.find("bar")->as_bool(), row->find("bar")->as_bool()) << name;
    EXPECT_EQ(strings(g.find("held")), std::vector<std::string>{}) << name;
    if (const Value* sheets = row->find("sheets")) {
      EXPECT_EQ(g.find("sheets")->dump(), sheets->dump()) << name;
    }
    const Value* loads = row->find("loads");
    if (loads->is_array()) {
      EXPECT_EQ(strings(g.find("loaded")), strings(loads)) << name;
    }
  }
}

// CSS references to another document: WebKit fetches none for filter, clip-path, fill, stroke
// and the markers, so they count for nothing; mask (also as SVG's presentation attribute) and
// -webkit-box-reflect load and count. Each is written directly in a style attribute, in a sheet
// and, where SVG has one, as a presentation attribute, one message each: the bar shows exactly when
// "Show once" loads something, and what loads is pinned, so a later engine that fetches more fails
// here.
TEST(PageReader, CssReferencesShowTheBarExactlyWhenShowOnceLoadsThem) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  struct Property {
    std::string name;
    bool svg;    // applies to an SVG shape, not to a box
    bool loads;  // WebKit fetches what it names
  };
  const std::vector<Property> properties = {
      {"filter", false, false},
      {"clip-path", false, false},
      {"fill", true, false},
      {"stroke", true, false},
      {"marker-start", true, false},
      {"marker-mid", true, false},
      {"marker-end", true, false},
      {"mask", false, true},
      {"-webkit-box-reflect", false, true},
  };
  const std::string shape = "d=\"M2 2 L10 18 L18 2\"";
  const auto svg = [](const std::string& inner) {
    return "<svg width=\"20\" height=\"20\">" + inner + "</svg>";
  };
  struct Row {
    std::string name, html;
    std::vector<std::string> loads;
  };
  std::vector<Row> rows;
  for (const auto& p : properties) {
    const bool reflect = p.name == "-webkit-box-reflect";
    for (const std::string form : {"style attribute", "sheet", "presentation attribute"}) {
      if (form == "presentation attribute" && reflect) continue;
      const std::string path =
          "/" + p.name + "-" + form.substr(0, form.find(' ')) + (reflect ? ".png" : ".svg");
      const std::string value =
          (reflect ? "below 0 url(" : "url(") + server.url() + path + (reflect ? ")" : "#x)");
      const std::string decl = p.name + ":" + value;
      std::string html;
      if (form == "style attribute")
        html = p.svg ? svg("<path " + shape + " style=\"" + decl + "\"/>")
                     : "<div style=\"width:20px;height:20px;" + decl + "\">x</div>";
      else if (form == "sheet")
        html = "<style>.p{" + decl + "}</style>" +
               (p.svg ? svg("<path class=\"p\" " + shape + "/>")
                      : "<div class=\"p\" style=\"width:20px;height:20px\">x</div>");
      else
        html = svg("<rect width=\"20\" height=\"20\" " + p.name + "=\"" + value + "\"/>");
      const std::string name = p.name + " as " + form;
      rows.push_back({name, html + "<p>" + name + "</p>",
                      p.loads ? std::vector<std::string>{path} : std::vector<std::string>{}});
    }
  }
  Corpus c;
  for (const auto& r : rows) {
    c.names.push_back(r.name);
    c.html.push_back(r.html);
  }
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kShapesScript);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.items().size(), rows.size());
  for (const auto& g : got.items()) {
    const std::string name = g.find("subject")->as_string();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
    ASSERT_NE(row, rows.end()) << name;
    EXPECT_EQ(g.find("ok")->dump(), "true") << name;
    EXPECT_EQ(strings(g.find("held")), std::vector<std::string>{}) << name;
    EXPECT_EQ(strings(g.find("loaded")), row->loads) << name;
    EXPECT_EQ(g.find("bar")->as_bool(), !strings(g.find("loaded")).empty()) << name;
  }
}

// A mailto link's fields as RFC 6068 reads them: a "+" stays a plus, escapes are UTF-8 and a
// malformed one stays as written.
TEST(PageReader, MailtoLinksKeepTheirPlusAndMalformedEscapes) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  const std::vector<std::vector<std::string>> rows = {
      {"plus", "mailto:a@x.org?subject=1+1=2&amp;body=a+b", "1+1=2", "a+b"},
      {"escapes", "mailto:a@x.org?subject=%2B1%20more&amp;body=caf%C3%A9", "+1 more",
       "caf\xC3\xA9"},
      {"malformed", "mailto:a@x.org?subject=cost%E2%82&amp;body=100%&amp;zz", "cost%E2%82", "100%"},
  };
  Corpus c;
  c.names.push_back("mail-links");
  std::string html;
  for (const auto& r : rows)
    html += "<p><a id=\"" + r[0] + "\" href=\"" + r[1] + "\">" + r[0] + "</a></p>";
  c.html.push_back(html);
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kMailtoScript);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.items().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(strings(&got.items()[i]),
              (std::vector<std::string>{rows[i][0], "true", "a@x.org", rows[i][2], rows[i][3]}));
}

// A press of the real pointer on a link reaches the link handler, with either button: an
// anchor, a MathML element with a web address and one inside such an element go to the
// program's opener, a MathML mailto address to the composer; an element whose address the
// clean-up dropped does nothing, and the frame stays.
TEST(PageReader, APointerPressOnALinkReachesTheLinkHandler) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  Corpus c;
  c.names.push_back("pointer-links");
  const std::string web = server.url();
  c.html.push_back("<p style=\"font-size: 32px\"><a id=\"a\" href=\"" + web +
                   "/a\">anchor</a></p><p><math style=\"font-size: 32px\"><mi id=\"own\" "
                   "href=\"app://localhost/index.html\">own</mi><mo>+</mo><mi id=\"mi\" href=\"" +
                   web + "/math\">web</mi><mo>+</mo><mrow href=\"" + web +
                   "/row\"><mi id=\"inner\">x</mi></mrow><mo>+</mo><mtext id=\"mailto\" "
                   "href=\"mailto:m@x.org?subject=Sum\">mail</mtext></math></p>");
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kPointerScript);
  const auto open = [&](const std::string& path) {
    return "mail_open_link {\"url\":\"" + web + path + "\"}";
  };
  const std::vector<std::vector<std::string>> want = {
      {"a", "1", open("/a")},         {"a", "2", open("/a")},         {"mi", "1", open("/math")},
      {"mi", "2", open("/math")},     {"inner", "1", open("/row")},   {"inner", "2", open("/row")},
      {"mailto", "1", "m@x.org Sum"}, {"mailto", "2", "m@x.org Sum"},
  };
  const Value* out = got.find("out");
  ASSERT_TRUE(out && out->is_array());
  ASSERT_EQ(out->items().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(strings(&out->items()[i]), want[i]);
  EXPECT_EQ(strings(got.find("all")),
            (std::vector<std::string>{open("/a"), open("/a"), open("/math"), open("/math"),
                                      open("/row"), open("/row")}));
  EXPECT_EQ(got.find("url")->as_string(), "about:srcdoc");
  EXPECT_EQ(got.find("top")->as_string().rfind("app://localhost/", 0), 0u);
  EXPECT_EQ(server.hits(), std::vector<std::string>{});
}

// The body's text, link and vlink colours against the frame's base rules, in the real frame (the
// page's own ink and link colours where the message names none).
TEST(PageReader, BodyColourAttributesBeatTheBaseRules) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  const std::string link = "<p id=\"p\">t <a id=\"a\" href=\"https://x.org/\">l</a></p>";
  const std::vector<std::vector<std::string>> rows = {
      {"dark", "<body bgcolor=\"#000000\" text=\"#ffffff\" link=\"#00ff00\">" + link,
       "rgb(255, 255, 255)", "rgb(0, 255, 0)", "rgb(0, 0, 0)"},
      {"hex", "<body text=\"ff0000\" vlink=\"0000ff\">" + link, "rgb(255, 0, 0)", "rgb(0, 0, 255)",
       "rgba(0, 0, 0, 0)"},
      {"own", "<style>a{color:#123456}</style><body text=\"#ffffff\" link=\"#00ff00\">" + link,
       "rgb(255, 255, 255)", "rgb(18, 52, 86)", "rgba(0, 0, 0, 0)"},
      {"closing",
       "<body link=\"red}body{background:url(" + server.url() + "/b.png)}a{color:blue\">" + link,
       "rgb(38, 49, 94)", "rgb(36, 98, 219)", "rgba(0, 0, 0, 0)"},
  };
  Corpus c;
  for (const auto& r : rows) {
    c.names.push_back(r[0]);
    c.html.push_back(r[1]);
  }
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kColoursScript);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.items().size(), rows.size());
  for (const auto& g : got.items()) {
    const std::vector<std::string> have = strings(&g);
    for (const auto& r : rows) {
      if (r[0] == have.at(0)) {
        EXPECT_EQ(have, (std::vector<std::string>{r[0], r[2], r[3], r[4], "false"}));
      }
    }
  }
  EXPECT_EQ(server.hits(), std::vector<std::string>{});
}

// A multipart/related message whose inline picture is named from CSS, in a style attribute
// and in a style element: drawn from the part; a Content-ID the message lacks stays unmapped.
TEST(PageReader, InlinePicturesNamedFromCssAreDrawn) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Loopback server;
  Corpus c;
  c.names.push_back("related");
  c.html.push_back(
      "<style>#e{width:10px;height:10px;background-image:url(\"CID:<logo@x>\")}</style>"
      "<div id=\"d\" style=\"width:10px;height:10px;background-image:url(cid:logo@x)\"></div>"
      "<div id=\"e\"></div><div id=\"f\" style=\"background-image:url(cid:gone@x)\"></div>");
  c.files.push_back(
      R"([{"id":"f0","name":"logo.png","type":"image/png","size":70,"inline":true,)"
      R"("cid":"logo@x","url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ)"
      R"(AAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}])");
  Reader reader(c, &server);
  Value got = run_page(reader, std::string(kHelpers) + kCidScript);
  EXPECT_EQ(strings(&got),
            (std::vector<std::string>{"url(\"data:image/png;base64", "url(\"data:image/png;base64",
                                      "url(\"cid:gone@x\")", "false"}));
  EXPECT_EQ(server.hits(), std::vector<std::string>{});
}

}  // namespace
