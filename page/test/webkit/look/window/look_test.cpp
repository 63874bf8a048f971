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

// Each test opens the page in a window with a generated mailbox behind it, runs one script there
// and checks the JSON the script returns. The script's commands reach Look::handle, which answers
// the test's own and passes the rest to the mailbox. A pixel command moves its reply into a Read,
// and snapshot_done answers it once the snapshot is ready, after handle has returned. read_box
// turns the pixels into a colour or a contrast ratio by way of channel and luminance. Look also
// keeps the held list answers and the special bodies, so it must outlive the run.
double channel(unsigned v) {
  const double c = v / 255.0;
  // The sRGB curve as WCAG writes it: a straight line at the dark end, a power above it. A value
  // of 10 scales to 0.0392 and takes the line, 11 scales to 0.0431 and takes the power.
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Relative luminance of a 0xRRGGBB colour. The weights add up to 1, so black gives 0 and white 1,
// and the contrast worked out in read_box can reach at most 1.05 / 0.05 = 21.
double luminance(unsigned rgb) {
  return 0.2126 * channel((rgb >> 16) & 255) + 0.7152 * channel((rgb >> 8) & 255) +
         0.0722 * channel(rgb & 255);
}

// In a box of the visible page (CSS pixels): the most common colour as the surface, and the
// contrast with it of the pixel that differs from it most; or, for one pixel, its colour.
struct Box {
  // x and y count from the top left of the visible page, the origin getBoundingClientRect uses
  // too, so a script passes its rectangles without adding any scroll offset.
  int x, y, w, h;
};

// Copies the box out of the snapshot into a small image, counts how often each colour occurs and
// works from those counts alone. The snapshot stays the caller's to destroy, so one snapshot can
// serve many boxes.
Value read_box(cairo_surface_t* shot, const Box& box, bool pixel) {
  // Scripts inset their rectangles, so a hidden element arrives with a negative size: a width of 0
  // less 4 is -4. The null lets snapshot_done tell such a box from a reading.
  if (box.w <= 0 || box.h <= 0) return Value::null();
  // An image surface gives direct access to its bytes, which the snapshot's surface need not do.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, box.w, box.h);
  cairo_t* cr = cairo_create(image);
  // Shifting the source by the box's corner puts the snapshot's pixel (x, y) at (0, 0) of the
  // image. Any part of the box beyond the snapshot stays black, as a new image starts zeroed.
  cairo_set_source_surface(cr, shot, -box.x, -box.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the bytes are read directly, so that pending drawing has reached
  // them.
  cairo_surface_flush(image);
  const unsigned char* bytes = cairo_image_surface_get_data(image);
  // Cairo sets the length of a row in bytes, so the rows are stepped by its stride and not by a
  // computed width.
  const int stride = cairo_image_surface_get_stride(image);
  std::map<unsigned, int> seen;
  // Each pixel is a 32-bit word whose top byte RGB24 leaves unused. The mask drops that byte, as
  // otherwise one colour could be counted as several.
  for (int row = 0; row < box.h; ++row)
    for (int col = 0; col < box.w; ++col)
      ++seen[*reinterpret_cast<const std::uint32_t*>(bytes + row * stride + col * 4) & 0xffffff];
  // The counts are copies, so the image and its bytes can go before they are used.
  cairo_surface_destroy(image);
  // A pixel read has a box of 1 by 1, set in handle, so the map holds exactly one colour.
  if (pixel) {
    // Room for the hash sign, six digits and the closing zero.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06x", seen.begin()->first);
    return Value::string(hex);
  }
  // The map is ordered by colour and max_element keeps the first of equals, so a tie for the most
  // common colour goes to the lowest RGB value.
  const unsigned surface = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                           })->first;
  // 1 is the ratio of a colour with itself, so a box of a single colour reads 1. The list test
  // relies on this when it takes a reading below 2 for a blank row.
  double best = 1;
  for (const auto& [rgb, n] : seen) {
    const double a = luminance(rgb), b = luminance(surface);
    // The lighter of the two goes on top, so light text on dark counts like dark on light. For
    // #767676 on white the luminances are 0.181 and 1, and 1.05 / 0.231 gives 4.54.
    best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
  }
  return Value::floating(std::round(best * 100) / 100);
}

// One snapshot read in one box, or in each of several (many).
struct Read {
  // Moved out of the invocation, because the answer is sent from snapshot_done when handle has
  // long returned.
  webshell::Reply reply;
  std::vector<Box> boxes;
  // pixel selects a colour instead of a contrast; many makes the answer an array, even for a
  // single box.
  bool pixel, many;
};

// Takes back the Read that handle released to WebKit, so it is freed on every path out of here,
// and answers its reply exactly once.
void snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Read> read(static_cast<Read*>(data));
  cairo_surface_t* shot =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  // No error object is asked for above, so a null surface is the only sign that the snapshot
  // failed.
  if (!shot) return read->reply.error("no snapshot");
  std::vector<Value> out;
  for (const auto& box : read->boxes) out.push_back(read_box(shot, box, read->pixel));
  cairo_surface_destroy(shot);
  // A single empty box is an error, but in a list its null stays in place: the script matches
  // readings to rows by index, and a dropped entry would shift all that follow.
  if (out.empty() || (!read->many && out[0].is_null())) return read->reply.error("an empty box");
  read->reply.ok(read->many ? Value::array(std::move(out)).dump() : out[0].dump());
}

// The program's side of the page: the generated mailbox plus the commands that only these tests
// use. A test may change the mailbox and the bodies before it calls run.
struct Look {
  explicit Look(int mails = 12) : box(page_test::generate(mails, page_test::local_midnight_ms())) {}
  page_test::Mailbox box;
  // With hold, list answers wait until test_release hands out the oldest; test_held counts them.
  bool hold = false;
  // Whole invocations with their replies, oldest first. Until one is released the page's call
  // stays pending, which is how a late answer is staged.
  std::vector<webshell::Invocation> held;
  // Bodies by message id (text, HTML); every other message reads "Hello".
  std::map<std::string, std::pair<std::string, std::string>> bodies;

  // Returns true once a command is answered or its reply is put aside to be answered later; what
  // no branch here takes gets the mailbox's own result.
  bool handle(webshell::Invocation& inv) {
    // This has to come before the mailbox sees the command. With hold off, a mail_list falls
    // through all the branches to box.handle.
    if (inv.name == "mail_list" && hold) {
      held.push_back(std::move(inv));
      return true;
    }
    if (inv.name == "test_hold") {
      // Switching hold off releases nothing by itself: the answers already held wait for
      // test_release, while new list requests are answered at once.
      hold = page_test::number(inv.args, "on") > 0;
      inv.reply.ok("null");
      return true;
    }
    if (inv.name == "test_release") {
      const bool last = page_test::number(inv.args, "last") > 0;
      if (!held.empty()) {
        // Taking the newest first lets a script answer two requests in the reverse of their order.
        // The check for an empty list above keeps both iterators valid.
        auto it = last ? held.end() - 1 : held.begin();
        webshell::Invocation list = std::move(*it);
        held.erase(it);
        // The list is built now, from the mailbox as it stands at the release, and not as it was
        // when the page asked. A mail archived in between is therefore already archived in a late
        // answer.
        box.handle(list);
      }
      // The reply is the number still held, so a script can call this until it reads 0. With
      // nothing held it answers 0 at once.
      inv.reply.ok(std::to_string(held.size()));
      return true;
    }
    if (inv.name == "test_held") {
      inv.reply.ok(std::to_string(held.size()));
      return true;
    }
    if (inv.name == "test_changed") {
      // Tells the page that the mail changed without changing any, so that a script can set off a
      // reload of the list at a chosen moment.
      inv.app.emit("mail://changed", "{}");
      inv.reply.ok("null");
      return true;
    }
    if (inv.name == "mail_move" || inv.name == "mail_set_flags" || inv.name == "mail_snooze") {
      const Value* ids = inv.args.find("ids");
      // Only a move alters the mailbox, and any move counts as an archive. Flags and snoozes are
      // acknowledged but leave the mails as they were, so later list answers still carry them
      // unchanged.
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
        // A missing id or one that is not a string matches no mail and so ends in the error after
        // the loop.
        if (!id || !id->is_string() || id->as_string() != m.id) continue;
        Value j = m.json();
        std::vector<std::pair<std::string, Value>> fields;
        // The list's fields are copied into a vector because the opened message needs more than
        // the list gives: the body and the empty lists are appended below.
        for (auto& [key, value] : j.members()) fields.emplace_back(key, value);
        const auto body = bodies.find(m.id);
        const bool own = body != bodies.end();
        fields.emplace_back("text", Value::string(own ? body->second.first : "Hello\r\n"));
        // A body with an empty HTML part is answered with null, which makes it a plain text
        // message, like the default "Hello".
        fields.emplace_back("html", own && !body->second.second.empty()
                                        ? Value::string(body->second.second)
                                        : Value::null());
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
      // Zoom and size are independent: a value that is not above zero leaves that part alone, so
      // one call can set either or both.
      if (zoom > 0) webkit_web_view_set_zoom_level(inv.window.web_view(), zoom);
      const int width = static_cast<int>(page_test::number(inv.args, "width"));
      const int height = static_cast<int>(page_test::number(inv.args, "height"));
      // This only asks for the new size, and the reply does not wait for it. The scripts therefore
      // poll innerWidth or innerHeight before they measure.
      if (width > 0) gtk_window_resize(inv.window.gtk_window(), width, height);
      inv.reply.ok("null");
      return true;
    }
    const bool pixel = inv.name == "test_pixel";
    if (!pixel && inv.name != "test_contrast") return box.handle(inv);
    WebKitWebView* view = inv.window.web_view();
    // The casts cut off fractions, so scripts round their edges first. A pixel read ignores any
    // size given and takes 1 by 1.
    auto box_of = [pixel](const Value& v) {
      return Box{static_cast<int>(page_test::number(v, "x")),
                 static_cast<int>(page_test::number(v, "y")),
                 pixel ? 1 : static_cast<int>(page_test::number(v, "w")),
                 pixel ? 1 : static_cast<int>(page_test::number(v, "h"))};
    };
    const Value* many = inv.args.find("boxes");
    // From here on the reply belongs to the Read: errors have to go through read->reply, as the
    // one in inv has been moved from.
    auto read = std::make_unique<Read>(Read{std::move(inv.reply), {}, pixel, many != nullptr});
    if (many && many->is_array())
      for (const auto& v : many->items()) read->boxes.push_back(box_of(v));
    else if (!many)
      read->boxes.push_back(box_of(inv.args));
    // Reached with no boxes when "boxes" is an empty list or not a list at all.
    if (!view || read->boxes.empty()) {
      read->reply.error("nothing to read");
      return true;
    }
    // The visible region makes the snapshot's origin the viewport's corner, matching the boxes.
    // release hands the Read to snapshot_done, which must be the only one to free it.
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
  // The handler holds look by reference, so commands change the caller's own object and it must
  // live until run_page returns. 400 tries of 25 ms bound each wait at 10 seconds.
  return page_test::run_page(
      page_test::page_config(), [&](webshell::Invocation& inv) { return look.handle(inv); },
      page_test::script_waits(400) + kHelpers + script);
}

TEST(PageLook, EveryPlaceholderIsDrawnAtLeastFourAndAHalfToOneInBothThemes) {
  // Without a display there is no window to draw, so the test counts as skipped and not as failed.
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  // Each field is emptied and blurred so that the placeholder is drawn and no caret or focus ring
  // is. The box is inset by 2 px a side to keep the border out, leaving the field's surface as the
  // most common colour and the placeholder as what differs from it.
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
  // Two themes times four fields. The count also catches the script's early return, whose object
  // has the single member "error" and is printed here.
  EXPECT_EQ(got->members().size(), 8u) << got->dump();
  for (const auto& [field, ratio] : got->members())
    EXPECT_GE(page_test::number(*got, field), 4.5) << field << ": " << ratio.dump();
}

TEST(PageLook, TheFocusRingShowsOnTheEdgesOfTheStopsInClippingBoxes) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  // For each stop the three readings are the middle of the top, left and bottom edges. The offset
  // is 1 px inwards, or -1 for the search field, which turns the same sums outwards from its box.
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
  // One expected colour at all nine points: an edge where the ring is clipped away would show
  // another colour in its place in the triple.
  EXPECT_EQ(got->dump(), R"({"#account-pills .pill":["#2462db","#2462db","#2462db"],)"
                         R"("#open-settings":["#2462db","#2462db","#2462db"],)"
                         R"("#search":["#2462db","#2462db","#2462db"]})");
}

TEST(PageLook, TheReadersHeadOverlapsNothingAtTwiceTheZoomAndAt1024x700) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Look look;
  // Besides the first message (a named sender, today): a sender known by a 20-letter address
  // only, from another year, once in plain text and once in HTML, each body taller than a view.
  std::string text, html;
  // The same thirty lines go into both forms; the first and last have wording of their own, and
  // the script looks for them as the body's first and last drawn lines.
  for (int i = 1; i <= 30; ++i) {
    const std::string line = i == 1    ? "The first line of the letter."
                             : i == 30 ? "The last line of the letter."
                                       : "Line " + std::to_string(i) + " of the letter.";
    text += line + "\r\n";
    html += "<p>" + line + "</p>";
  }
  for (const char* id : {"a1:9:1", "a1:9:2"}) {
    // A copy, as push_back below may move the vector's storage. The front stays the first
    // generated mail, so both new messages start from the same one.
    page_test::Mail m = look.box.mails.front();
    m.id = id;
    m.from_name = "";
    m.from_address = "updates@letters.shop";
    m.subject = std::string("Letters ") + id;
    // 400 days is longer than any year, so the date falls in an earlier calendar year whatever day
    // the test runs.
    m.date = page_test::local_midnight_ms() - 400 * page_test::kDay;
    look.box.mails.push_back(m);
    // Only the second message gets HTML; the empty string makes handle answer null for the first.
    look.bodies[id] = {text, std::string(id) == "a1:9:2" ? html : ""};
  }
  // The state is derived from the mails, so it is worked out again after two were added by hand.
  look.box.state = page_test::state_of(look.box.mails);
  // Measures three messages in each of two views. The first view zooms to a width of 720 CSS
  // pixels: a window of 1440 by 940 gets zoom 2 and a height of 470, one of 1280 by 800 gets 1.78
  // and 450. Overlaps up to half a pixel are let pass as rounding, and lines of the same element
  // are not compared with each other.
  auto got = run(look, std::string(kOpened) + R"js(
    const shown = (el) => el.getClientRects().length > 0;
    const name = (el) => el.id || el.dataset.action || el.dataset.filter || el.className;
    // The lines of text an element draws (its glyphs, not its boxes), first to last.
    const drawn = (el) => {
      const out = [];
      const walk = el.ownerDocument.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        const r = el.ownerDocument.createRange();
        r.selectNodeContents(t);
        out.push(...[...r.getClientRects()].filter((q) => q.width > 0 && q.height > 0));
      }
      return out;
    };
    // The body's first or last line, in the page's coordinates.
    const bodyLine = (last) => {
      const frame = document.querySelector("#message-body iframe");
      const lines = drawn(frame.contentDocument.body);
      const q = lines[last ? lines.length - 1 : 0];
      const f = frame.getBoundingClientRect();
      return q && new DOMRect(f.left + q.left, f.top + q.top, q.width, q.height);
    };
    const reader = () => document.querySelector(".reader").getBoundingClientRect();
    const outside = (r) => { const o = reader(); return r.left < o.left - 0.5 || r.right > o.right + 0.5 || r.top < o.top - 0.5 || r.bottom > o.bottom + 0.5; };
    const meet = (p, q) => Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 && Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
    // At the top: the head's buttons, the subject and the box, as well as each line of the from
    // line and the time, neither outside the reader nor over another.
    const faults = () => {
      const items = [...document.querySelectorAll(".reader-head button, .toolbar button"), $("message-subject"), $("quick-reply")].filter(shown);
      const boxes = items.map((el) => [name(el), el.getBoundingClientRect()]);
      const lines = [...drawn(document.querySelector(".meta-from")).map((r) => ["from line", r]), ...drawn($("message-time")).map((r) => ["time", r])];
      const out = [];
      // The lines below the view are only scrolled out: they may not run out at the sides.
      const o = reader();
      for (const [n, r] of boxes) if (outside(r)) out.push(n + " outside the reader");
      for (const [n, r] of lines) if (r.left < o.left - 0.5 || r.right > o.right + 0.5) out.push(n + " outside the reader");
      const all = [...boxes.filter(([n]) => n !== "quick-reply"), ...lines];
      for (let i = 0; i < all.length; i++) {
        for (let j = i + 1; j < all.length; j++) {
          if (all[i][0] !== all[j][0] && meet(all[i][1], all[j][1])) out.push(all[i][0] + " over " + all[j][0]);
        }
      }
      for (const [n, r] of boxes) if (n !== "quick-reply" && meet(r, $("quick-reply").getBoundingClientRect())) out.push(n + " over quick-reply");
      return out;
    };
    // Each of these lines, scrolled to the top of the reader's view (the body's last line: the
    // view scrolled to its end), is in the reader and clear of the box.
    const readable = async () => {
      const scroll = $("reader-scroll");
      const out = [];
      const lines = [["from line", () => drawn(document.querySelector(".meta-from"))[0]], ["time", () => drawn($("message-time"))[0]],
        ["first line", () => bodyLine(false)], ["last line", () => bodyLine(true)]];
      for (const [n, line] of lines) {
        if (n === "last line") scroll.scrollTop = scroll.scrollHeight;
        else scroll.scrollTop += line().top - scroll.getBoundingClientRect().top;
        await frame();
        const r = line();
        if (!r) out.push(n + " missing");
        else if (outside(r)) out.push(n + " outside the reader");
        else if (meet(r, $("quick-reply").getBoundingClientRect())) out.push(n + " under quick-reply");
      }
      scroll.scrollTop = 0;
      return out;
    };
    const open = async (id) => {
      const row = document.querySelector('#message-list .row[data-id="' + id + '"]');
      if (!row) return false;
      const subject = row.querySelector(".subject").textContent;
      row.click();
      return until(() => {
        const frame = document.querySelector("#message-body iframe");
        return $("message-subject").textContent === subject && !$("message").classList.contains("loading") &&
          frame && frame.contentDocument && frame.contentDocument.readyState === "complete" && frame.contentDocument.body.childNodes.length > 0;
      });
    };
    const first = document.querySelector('#message-list .row[aria-selected="true"]').dataset.id;
    const messages = [["named", first], ["address only, plain", "a1:9:1"], ["address only, HTML", "a1:9:2"]];
    const out = {};
    // The program's 1440x940 window at 200% is 720x470 CSS pixels: the display may hold a
    // smaller window (1280x800 under the tests' Xvfb), zoomed to the same width.
    const [w0, h0] = [innerWidth, innerHeight];
    const zoom = w0 / 720;
    for (const [label, view, w, h] of [["200%", { zoom }, 720, Math.floor(h0 / zoom)],
        ["1024x700", { zoom: 1, width: 1024, height: 700 }, 1024, 700]]) {
      await webshell.invoke("test_view", view);
      if (!(await until(() => Math.abs(innerWidth - w) <= 1 && Math.abs(innerHeight - h) <= 1))) return { error: label + ": " + innerWidth + "x" + innerHeight };
      out[label] = [];
      for (const [which, id] of messages) {
        if (!(await open(id))) return { error: label + ": " + which + " not opened" };
        $("reader-scroll").scrollTop = 0;
        await frame();
        for (const f of [...faults(), ...(await readable())]) out[label].push(which + ": " + f);
      }
    }
    return out;
  )js");
  ASSERT_TRUE(got) << got.error();
  // Each fault is a line of text such as "named: time outside the reader", so a failure names the
  // view, the message and the element.
  EXPECT_EQ(got->dump(), R"({"200%":[],"1024x700":[]})");
}

TEST(PageLook, EveryRowInViewIsDrawnAfterLateListAnswersAndRedraws) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  // Enough mails for the list to scroll far; the script waits for more than 300 rows before it
  // starts.
  Look look(400);
  // The probe first gives a row in view the class "far" and expects it to read as blank, which
  // proves the measure can see the fault. Each run then starts near the bottom of the list, plays
  // its keys and changes, releases whatever is held and waits for further frames before reading.
  // The late scenario runs four times in each order, the other two once.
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
        // One load at a time: what the archive and the second change ask waits for the held one.
        await heldReach(1);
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
  // Built in the order the script fills its object, since the comparison is of text: three
  // scenarios, each in both orders. Only the late change uses the order; the burst and the snooze
  // ignore it and simply run twice.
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
  // The first round keeps the window as it opened, the second resizes it to 1024 by 700. A
  // listener on the fold notes at the mouse's release how far the summary has moved since before
  // the click.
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
  // moved would be null if the release never reached the fold, so 0 shows both that it arrived
  // there and that the summary had stayed in place.
  EXPECT_EQ(got->dump(), R"([{"open":true,"moved":0},{"open":true,"moved":0}])");
}

}  // namespace
