// What WebKitGTK draws, read from the window's own pixels: the placeholders of the text fields
// (WebKitGTK computes no ::placeholder style, so only the drawing tells its colour), the focus
// rings where a box around them clips, the reader's head in small views, the list's rows after
// list answers that come late, between redraws, and a real click on the Edit dialog's fold.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

double channel(unsigned v) {
  const double c = v / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(unsigned rgb) {
  return 0.2126 * channel((rgb >> 16) & 255) + 0.7152 * channel((rgb >> 8) & 255) +
         0.0722 * channel(rgb & 255);
}

// In a box of the visible page (CSS pixels): the most common colour as the surface, and the
// contrast with it of the pixel that differs from it most; or, for one pixel, its colour.
struct Box {
  int x, y, w, h;
};

Value read_box(cairo_surface_t* shot, const Box& box, bool pixel) {
  if (box.w <= 0 || box.h <= 0) return Value::null();
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, box.w, box.h);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, shot, -box.x, -box.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  const unsigned char* bytes = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  std::map<unsigned, int> seen;
  for (int row = 0; row < box.h; ++row)
    for (int col = 0; col < box.w; ++col)
      ++seen[*reinterpret_cast<const std::uint32_t*>(bytes + row * stride + col * 4) & 0xffffff];
  cairo_surface_destroy(image);
  if (pixel) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06x", seen.begin()->first);
    return Value::string(hex);
  }
  const unsigned surface = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                           })->first;
  double best = 1;
  for (const auto& [rgb, n] : seen) {
    const double a = luminance(rgb), b = luminance(surface);
    best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
  }
  return Value::floating(std::round(best * 100) / 100);
}

// One snapshot read in one box, or in each of several (many).
struct Read {
  webshell::Reply reply;
  std::vector<Box> boxes;
  bool pixel, many;
};

void snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Read> read(static_cast<Read*>(data));
  cairo_surface_t* shot =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!shot) return read->reply.error("no snapshot");
  std::vector<Value> out;
  for (const auto& box : read->boxes) out.push_back(read_box(shot, box, read->pixel));
  cairo_surface_destroy(shot);
  if (out.empty() || (!read->many && out[0].is_null())) return read->reply.error("an empty box");
  read->reply.ok(read->many ? Value::array(std::move(out)).dump() : out[0].dump());
}

struct Look {
  explicit Look(int mails = 12) : box(page_test::generate(mails, page_test::local_midnight_ms())) {}
  page_test::Mailbox box;
  // With hold, list answers wait until test_release hands out the oldest; test_held counts them.
  bool hold = false;
  std::vector<webshell::Invocation> held;

  bool handle(webshell::Invocation& inv) {
    if (inv.name == "mail_list" && hold) {
      held.push_back(std::move(inv));
      return true;
    }
    if (inv.name == "test_hold") {
      hold = page_test::number(inv.args, "on") > 0;
      inv.reply.ok("null");
      return true;
    }
    if (inv.name == "test_release") {
      const bool last = page_test::number(inv.args, "last") > 0;
      if (!held.empty()) {
        auto it = last ? held.end() - 1 : held.begin();
        webshell::Invocation list = std::move(*it);
        held.erase(it);
        box.handle(list);
      }
      inv.reply.ok(std::to_string(held.size()));
      return true;
    }
    if (inv.name == "test_held") {
      inv.reply.ok(std::to_string(held.size()));
      return true;
    }
    if (inv.name == "test_changed") {
      inv.app.emit("mail://changed", "{}");
      inv.reply.ok("null");
      return true;
    }
    if (inv.name == "mail_move" || inv.name == "mail_set_flags" || inv.name == "mail_snooze") {
      const Value* ids = inv.args.find("ids");
      if (inv.name == "mail_move" && ids && ids->is_array())
        for (const auto& id : ids->items())
          for (auto& m : box.mails)
            if (id.is_string() && m.id == id.as_string()) m.role = "archive";
      inv.reply.ok("null");
      return true;
    }
    if (inv.name == "mail_message") {
      const Value* id = inv.args.find("id");
      for (const auto& m : box.mails) {
        if (!id || !id->is_string() || id->as_string() != m.id) continue;
        Value j = m.json();
        std::vector<std::pair<std::string, Value>> fields;
        for (auto& [key, value] : j.members()) fields.emplace_back(key, value);
        fields.emplace_back("text", Value::string("Hello\r\n"));
        fields.emplace_back("html", Value::null());
        for (const char* key : {"files", "replyTo", "references", "invites"})
          fields.emplace_back(key, Value::array());
        inv.reply.ok(Value::object(std::move(fields)).dump());
        return true;
      }
      inv.reply.error("That message is no longer here.");
      return true;
    }
    if (page_test::answer_input(inv)) return true;
    if (inv.name == "test_view") {
      // The page's zoom, or the window's inner size.
      const double zoom = page_test::number(inv.args, "zoom");
      if (zoom > 0) webkit_web_view_set_zoom_level(inv.window.web_view(), zoom);
      const int width = static_cast<int>(page_test::number(inv.args, "width"));
      const int height = static_cast<int>(page_test::number(inv.args, "height"));
      if (width > 0) gtk_window_resize(inv.window.gtk_window(), width, height);
      inv.reply.ok("null");
      return true;
    }
    const bool pixel = inv.name == "test_pixel";
    if (!pixel && inv.name != "test_contrast") return box.handle(inv);
    WebKitWebView* view = inv.window.web_view();
    auto box_of = [pixel](const Value& v) {
      return Box{static_cast<int>(page_test::number(v, "x")),
                 static_cast<int>(page_test::number(v, "y")),
                 pixel ? 1 : static_cast<int>(page_test::number(v, "w")),
                 pixel ? 1 : static_cast<int>(page_test::number(v, "h"))};
    };
    const Value* many = inv.args.find("boxes");
    auto read = std::make_unique<Read>(Read{std::move(inv.reply), {}, pixel, many != nullptr});
    if (many && many->is_array())
      for (const auto& v : many->items()) read->boxes.push_back(box_of(v));
    else if (!many)
      read->boxes.push_back(box_of(inv.args));
    if (!view || read->boxes.empty()) {
      read->reply.error("nothing to read");
      return true;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, snapshot_done, read.release());
    return true;
  }
};

// Every script here starts with these: a bounded wait (25 ms a try), a shortcut, and a promise
// of the next drawn frame.
constexpr char kHelpers[] = R"js(
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
)js";

// A script's start that waits for the first message to be opened, else answers an error.
constexpr char kOpened[] = R"js(
    if (!(await until(() => window.OrlixMail && !$("quick-reply").hidden && !$("message").classList.contains("loading")))) {
      return { error: "no message opened" };
    }
)js";

// The page in its window with the look's commands, running kHelpers then script.
orlix_base::Result<Value> run(Look& look, const std::string& script) {
  return page_test::run_page(
      page_test::page_config(), [&](webshell::Invocation& inv) { return look.handle(inv); },
      page_test::script_waits(400) + kHelpers + script);
}

TEST(PageLook, EveryPlaceholderIsDrawnAtLeastFourAndAHalfToOneInBothThemes) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  auto got = run(look, std::string(kOpened) + R"js(
    // Each field shown on its own: a dialog's backdrop would dim the others.
    const fields = [["search", null], ["quick-reply-text", null], ["acct-label", "account-dialog"], ["view-query", "view-dialog"]];
    const out = {};
    for (const theme of ["light", "dark"]) {
      document.documentElement.dataset.theme = theme;
      for (const [id, dialog] of fields) {
        if (dialog) $(dialog).showModal();
        const field = $(id);
        field.value = "";
        field.blur();
        await frame();
        const r = field.getBoundingClientRect();
        out[theme + " " + id] = await webshell.invoke("test_contrast",
          { x: Math.ceil(r.left) + 2, y: Math.ceil(r.top) + 2, w: Math.floor(r.width) - 4, h: Math.floor(r.height) - 4 });
        if (dialog) $(dialog).close();
      }
    }
    return out;
  )js");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->is_object()) << got->dump();
  EXPECT_EQ(got->members().size(), 8u) << got->dump();
  for (const auto& [field, ratio] : got->members())
    EXPECT_GE(page_test::number(*got, field), 4.5) << field << ": " << ratio.dump();
}

TEST(PageLook, TheFocusRingShowsOnTheEdgesOfTheStopsInClippingBoxes) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  auto got = run(look, std::string(kOpened) + R"js(
    const pixel = (x, y) => webshell.invoke("test_pixel", { x: Math.floor(x), y: Math.floor(y) });
    // Each stop reached by a real Tab from the one before it; the pixel 1px inside its edges.
    const out = {};
    const rail = [...document.querySelectorAll(".rail button")].filter((b) => b.getClientRects().length > 0);
    // The search field's ring is its box's, 1px outside the box.
    const stops = [[$("account-stack"), "#account-pills .pill", 1], [rail[rail.indexOf($("open-settings")) - 1], "#open-settings", 1],
      [$("create-view"), "#search", -1]];
    for (const [before, stop, d] of stops) {
      before.focus();
      await webshell.invoke("test_key", { key: "Tab" });
      const el = document.querySelector(stop);
      if (!(await until(() => document.activeElement === el))) return { error: "Tab did not reach " + stop };
      await frame();
      const r = (el.closest(".search-box") || el).getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      out[stop] = [await pixel(x, r.top + d), await pixel(r.left + d, y), await pixel(x, r.bottom - d)];
    }
    return out;
  )js");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"({"#account-pills .pill":["#2462db","#2462db","#2462db"],)"
                         R"("#open-settings":["#2462db","#2462db","#2462db"],)"
                         R"("#search":["#2462db","#2462db","#2462db"]})");
}

TEST(PageLook, TheReadersHeadOverlapsNothingAtTwiceTheZoomAndAt1024x700) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  auto got = run(look, std::string(kOpened) + R"js(
    const faults = () => {
      const shown = (el) => el.getClientRects().length > 0;
      const name = (el) => el.id || el.dataset.action || el.dataset.filter || el.className;
      const items = [...document.querySelectorAll(".reader-head button, .toolbar button"), $("message-subject"), $("quick-reply")].filter(shown);
      const reader = document.querySelector(".reader").getBoundingClientRect();
      const boxes = items.map((el) => [name(el), el.getBoundingClientRect()]);
      const out = [];
      for (const [n, r] of boxes) {
        if (r.left < reader.left - 0.5 || r.right > reader.right + 0.5 || r.top < reader.top - 0.5 || r.bottom > reader.bottom + 0.5) out.push(n + " outside the reader");
      }
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, p] = boxes[i];
          const [c, q] = boxes[j];
          if (Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 && Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5) out.push(a + " over " + c);
        }
      }
      return out;
    };
    const out = {};
    // The program's 1440x940 window at 200% is 720x470 CSS pixels: the display may hold a
    // smaller window (1280x800 under the tests' Xvfb), zoomed to the same width.
    const [w0, h0] = [innerWidth, innerHeight];
    const zoom = w0 / 720;
    for (const [label, view, w, h] of [["200%", { zoom }, 720, Math.floor(h0 / zoom)],
        ["1024x700", { zoom: 1, width: 1024, height: 700 }, 1024, 700]]) {
      await webshell.invoke("test_view", view);
      if (!(await until(() => Math.abs(innerWidth - w) <= 1 && Math.abs(innerHeight - h) <= 1))) return { error: label + ": " + innerWidth + "x" + innerHeight };
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      out[label] = faults();
    }
    return out;
  )js");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"({"200%":[],"1024x700":[]})");
}

TEST(PageLook, EveryRowInViewIsDrawnAfterLateListAnswersAndRedraws) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look(400);
  auto got = run(look, R"js(
    const list = $("message-list");
    const rows = () => [...list.querySelectorAll(":scope > .row")];
    const chosen = () => list.querySelector('.row[aria-selected="true"]');
    if (!(await until(() => window.OrlixMail && rows().length > 300 && !$("message").classList.contains("loading")))) {
      return { error: "no list" };
    }
    const press = (key) => list.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    // The rows wholly in view whose pixels show nothing but their background.
    const blank = async () => {
      await frame();
      const box = list.getBoundingClientRect();
      const shown = rows().filter((r) => { const b = r.getBoundingClientRect(); return b.top >= box.top && b.bottom <= box.bottom; });
      const read = await webshell.invoke("test_contrast", { boxes: shown.map((r) => {
        const b = r.getBoundingClientRect();
        return { x: Math.ceil(b.left) + 4, y: Math.ceil(b.top) + 4, w: Math.floor(b.width) - 8, h: Math.floor(b.height) - 8 };
      }) });
      return shown.filter((r, i) => read[i] < 2).map((r) => r.dataset.id + (r.classList.contains("far") ? " far" : ""));
    };
    const out = {};
    // The reading itself: a row drawn far shows as blank.
    {
      const r = rows().find((x) => x.getBoundingClientRect().top >= list.getBoundingClientRect().top);
      r.classList.add("far");
      out.probe = (await blank()).includes(r.dataset.id + " far");
      r.classList.remove("far");
    }
    const atBottom = async () => {
      list.scrollTop = list.scrollHeight;
      await frame();
      const bottom = rows().filter((r) => r.getBoundingClientRect().bottom <= list.getBoundingClientRect().bottom).pop();
      bottom.click();
      await until(() => !$("message").classList.contains("loading"));
      list.focus();
    };
    // Until the held list answers are at least n: the page has asked what the steps set off.
    const heldReach = async (n) => {
      while (Number(await webshell.invoke("test_held", {})) < n) await frame();
    };
    const settle = async () => {
      await webshell.invoke("test_hold", { on: 0 });
      for (let left = 1; left > 0;) left = await webshell.invoke("test_release", {});
      for (let i = 0; i < 20; i++) await frame();
    };
    const scenarios = {
      // A change's list answer held while an archive redraws, then both answered.
      "late change, archive": async (last) => {
        await webshell.invoke("test_hold", { on: 1 });
        await webshell.invoke("test_changed");
        press("e");
        press("j");
        await webshell.invoke("test_changed");
        await heldReach(2);
        await webshell.invoke("test_hold", { on: 0 });
        for (let left = 1; left > 0;) {
          left = await webshell.invoke("test_release", { last: last ? 1 : 0 });
          await new Promise((r) => setTimeout(r, 0));
        }
      },
      // A burst of keys: archive, step, archive, with every answer at once.
      "burst": async () => {
        for (const k of ["e", "j", "e", "k", "e", "e"]) press(k);
      },
      // Snooze from the keys, with a change answered late in between.
      "snooze": async () => {
        press("b");
        await until(() => !$("menu").hidden);
        await webshell.invoke("test_hold", { on: 1 });
        await webshell.invoke("test_changed");
        $("menu").querySelector("button").click();
        await heldReach(1);
      },
    };
    // The fault came now and then: the late answers run a few times; each case says what any
    // run left blank.
    for (const [name, run] of Object.entries(scenarios)) {
      for (const last of [false, true]) {
        const seen = new Set();
        let scrolled = true;
        for (let i = 0; i < (name.startsWith("late") ? 4 : 1); i++) {
          await atBottom();
          await run(last);
          await settle();
          for (const id of await blank()) seen.add(id);
          scrolled = scrolled && list.scrollTop > 0;
        }
        out[name + (last ? " newest first" : "")] = { blank: [...seen], scroll: scrolled };
      }
    }
    return out;
  )js");
  ASSERT_TRUE(got) << got.error();
  std::string want = R"({"probe":true)";
  for (const char* name : {"late change, archive", "burst", "snooze"})
    for (const char* order : {"", " newest first"})
      want += std::string(",\"") + name + order + R"(":{"blank":[],"scroll":true})";
  EXPECT_EQ(got->dump(), want + "}");
}

// The Servers fold of the Edit dialog opens at the first real click: nothing in the dialog
// moves between the press and the release.
TEST(PageLook, ServersOpensAtTheFirstClick) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  auto got = run(look, R"js(
    if (!(await until(() => window.OrlixMail && document.querySelector("#message-list .row")))) return { error: "no list" };
    const out = [];
    for (const [w, h] of [[0, 0], [1024, 700]]) {
      if (w) await webshell.invoke("test_view", { zoom: 1, width: w, height: h });
      await until(() => !w || innerHeight === h);
      $("open-settings").click();
      await until(() => $("settings-dialog").open);
      [...$("settings-accounts").querySelectorAll("button")].find((b) => b.textContent === "Edit").click();
      await until(() => $("edit-dialog").open);
      await frame();
      const fold = $("edit-server-details");
      const summary = fold.querySelector("summary");
      const top = summary.getBoundingClientRect().top;
      let moved = null;
      fold.addEventListener("mouseup", () => { moved = Math.round(summary.getBoundingClientRect().top - top); }, { once: true });
      const r = summary.getBoundingClientRect();
      await webshell.invoke("test_click", { x: r.left + 20, y: r.top + r.height / 2 });
      await until(() => fold.open);
      out.push({ open: fold.open, moved });
      $("edit-dialog").close();
      $("settings-dialog").close();
    }
    return out;
  )js");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"([{"open":true,"moved":0},{"open":true,"moved":0}])");
}

}  // namespace
