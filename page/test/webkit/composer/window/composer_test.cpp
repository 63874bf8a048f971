// The composer in the real page under WebKitGTK, whose editing differs from Chromium's (a div
// per Enter): the allow-list and plain-text tables of page/test/fixtures/composer-content.json,
// text written with the engine's own editing commands, a reply to an HTML message, and a
// reopened draft that is saved again only once it changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

// This id also stands spelled out in the row selectors of kDraftScript, so the two have to change
// together.
constexpr char kDraft[] = "a1:4:1";

// Read once for the script and again for the expectations, so both sides work from the same rows.
// A parse failure is recorded without ending the test, and an empty object is returned.
Value table() {
  const auto path = std::filesystem::path(ORLIX_SOURCE_DIR) / "page" / "test" / "fixtures" /
                    "composer-content.json";
  auto v = orlix_base::json::parse(page_test::read_file(path.string()));
  EXPECT_TRUE(v) << path;
  return v ? *v : Value::object({});
}

// The generated mailbox with one saved draft; the opened messages carry HTML; every draft
// the page saves or sends is kept whole.
struct Composer {
  page_test::Mailbox box;
  // Guards saved and sent while the page is running. The tests read both without it, but only
  // after run_page has returned.
  std::mutex lock;
  // Kept in order of arrival. The tests index saved by the order in which their script closed the
  // composers.
  std::vector<Value> saved, sent;

  Composer() : box(mails()) {}

  // The draft goes in behind the six generated messages, so box.mails[0] stays a generated one.
  // The reply test depends on that when it checks inReplyTo.
  static std::vector<page_test::Mail> mails() {
    auto out = page_test::generate(6, page_test::local_midnight_ms());
    page_test::Mail d;
    d.id = kDraft;
    d.account = "a1";
    d.role = "drafts";
    d.folder = "Drafts";
    d.from_name = "Ada";
    d.from_address = "me@home.example";
    d.subject = "Plans";
    d.date = page_test::local_midnight_ms() - page_test::kDay;
    out.push_back(std::move(d));
    return out;
  }

  // Turns a list entry into an opened message: the named fields are copied from Mail::json() and
  // the body fields are added. Each find is dereferenced unchecked, so a key may be added to this
  // list only if json() writes it.
  Value message(const page_test::Mail& m) {
    Value j = m.json();
    std::vector<std::pair<std::string, Value>> fields;
    for (const char* key : {"id", "account", "role", "folder", "from", "cc", "subject", "date",
                            "seen", "flagged", "answered", "draft", "labels", "messageId"})
      fields.emplace_back(key, *j.find(key));
    // Only the draft gets its own recipient and body; any other message keeps its own "to" and
    // carries the text that the reply quotes.
    const bool draft = m.id == kDraft;
    fields.emplace_back(
        "to", draft ? Value::array({page_test::person("Ann Lee", "ann@x.org")}) : *j.find("to"));
    fields.emplace_back("text", Value::string(draft ? "Hello there\r\n" : "Quoted text\r\n"));
    // The wrapper div and the remote image are bait: the reply test looks for both in the saved
    // HTML and expects neither, and the reopened draft has to show its paragraph without the
    // wrapper.
    fields.emplace_back(
        "html",
        Value::string(draft ? "<div class=\"orlix-mail-body\"><p>Hello <b>there</b></p></div>"
                            : "<div class=\"orlix-mail-body\"><p>Quoted <b>text</b></p>"
                              "<img src=\"https://x.example/p.png\"></div>"));
    fields.emplace_back("files", Value::array());
    fields.emplace_back("replyTo", Value::array());
    fields.emplace_back("references", Value::array());
    fields.emplace_back("invites", Value::array());
    return Value::object(std::move(fields));
  }

  // Takes the message, draft and count names before the box sees them, so the answers given here
  // win. It returns true for any name, since whatever the box declines is answered with null.
  bool handle(webshell::Invocation& inv) {
    if (inv.name == "mail_message") {
      const Value* id = inv.args.find("id");
      for (const auto& m : box.mails) {
        // A missing or non-string id matches no message, so the loop runs out and the page gets
        // the error reply below.
        if (!id || !id->is_string() || id->as_string() != m.id) continue;
        inv.reply.ok(message(m).dump());
        return true;
      }
      inv.reply.error("That message is no longer here.");
      return true;
    }
    if (inv.name == "mail_save_draft" || inv.name == "mail_send") {
      const Value* draft = inv.args.find("draft");
      // The draft is stored before the answer goes out, so a page that has seen its save answered
      // will find it in the test_saved count. A call without a draft still adds an empty value,
      // which keeps the count right.
      std::lock_guard g(lock);
      (inv.name == "mail_send" ? sent : saved).push_back(draft ? *draft : Value());
      inv.reply.ok("null");
      return true;
    }
    // Counts saves only, not sends. The script's close() polls this number to learn whether
    // closing handed a draft over.
    if (inv.name == "test_saved") {
      std::lock_guard g(lock);
      inv.reply.ok(std::to_string(saved.size()));
      return true;
    }
    if (box.handle(inv)) return true;
    inv.reply.ok("null");
    return true;
  }
};

// A failed run is recorded as a test failure and gives an empty value. The composer is captured by
// reference, so it has to outlive the run, and its saved drafts are read afterwards.
Value run_page(Composer& composer, const std::string& body) {
  auto page = page_test::run_page(
      page_test::page_config(), [&](webshell::Invocation& inv) { return composer.handle(inv); },
      body);
  EXPECT_TRUE(page) << (page ? "" : page.error());
  return page ? *page : Value();
}

// close() returns how many saves the closing caused. It polls at most 40 times with 25 ms between,
// so a result of 0 means about a second passed with no save. write() reads the body's markup
// before closing and returns it with that number. The last line waits for the first rows, so the
// test scripts start with a filled list.
constexpr char kHelpers[] = R"js(
  const saves = () => webshell.invoke("test_saved", {});
  const open = () => !$("composer").hidden;
  // Closing hands the draft over; wait until the program has it, or until it surely did not.
  const close = async () => {
    const before = await saves();
    $("composer-close").click();
    for (let i = 0; i < 40 && (await saves()) === before; i++) await new Promise((r) => setTimeout(r, 25));
    return (await saves()) - before;
  };
  const write = async (steps) => {
    $("compose").click();
    await until(open);
    $("compose-to").value = "a@x.org";
    $("compose-body").focus();
    for (const [command, value] of steps) document.execCommand(command, false, value);
    const markup = $("compose-body").innerHTML;
    return [markup, await close()];
  };
  await until(() => window.OrlixMail && document.querySelectorAll("#message-list .row").length > 0);
)js";

// Each allow row is cleaned into a document made by createHTMLDocument, which has no window and so
// runs no scripts, and is then read back as markup. Each text row gets a composer of its own that
// is closed before the next opens, so the n-th save belongs to the n-th row.
constexpr char kTablesScript[] = R"js(
  const allow = TABLE.allow.map(([, html]) => {
    const inert = document.implementation.createHTMLDocument("");
    const holder = inert.createElement("div");
    holder.append(MailRender.composerContent(html, inert));
    return holder.innerHTML;
  });
  const text = [];
  for (const [, html] of TABLE.text) {
    $("compose").click();
    await until(open);
    $("compose-to").value = "a@x.org";
    $("compose-body").replaceChildren(MailRender.composerContent(html));
    text.push(await close());
  }
  return { allow, text };
)js";

// Closes five composers in the order lines, gap, bold, pressed, reply, which become saved[0] to
// saved[4]. Before replying it waits until the open message has stopped loading and shows the
// clicked row's subject, or the reply could quote another message. "Hi" is inserted without
// setting focus or caret, so where it lands shows where the page put the caret.
constexpr char kEditingScript[] = R"js(
  const lines = await write([["insertText", "one"], ["insertParagraph"], ["insertText", "two"],
    ["insertLineBreak"], ["insertText", "three"]]);
  const gap = await write([["insertText", "one"], ["insertParagraph"], ["insertParagraph"], ["insertText", "two"]]);
  const bold = await write([["insertText", "plain "], ["bold"], ["insertText", "loud"]]);
  const pressed = await (async () => {
    $("compose").click();
    await until(open);
    $("compose-body").focus();
    $("compose-to").value = "a@x.org";
    document.querySelector('[data-format="bold"]').click();
    document.execCommand("insertText", false, "b");
    const on = document.querySelector('[data-format="bold"]').getAttribute("aria-pressed");
    document.querySelector('[data-format="bold"]').click();
    document.execCommand("insertText", false, "p");
    const off = document.querySelector('[data-format="bold"]').getAttribute("aria-pressed");
    await close();
    return on + "," + off;
  })();

  // A reply to an HTML message: the caret starts above the quote.
  const row = document.querySelector("#message-list .row");
  row.click();
  await until(() => !$("message").hidden && !$("message").classList.contains("loading") &&
    $("message-subject").textContent === row.querySelector(".subject").textContent);
  document.querySelector('.reply-actions [data-action="reply"]').click();
  await until(open);
  document.execCommand("insertText", false, "Hi");
  const reply = [$("composer-title").textContent, $("compose-body").innerHTML, await close()];
  return { lines, gap, bold, pressed, reply };
)js";

// Opens the same draft twice. The first closing follows no edit; before the second, the range is
// collapsed to the end of the body, so "!" lands after "there" and not at the start.
constexpr char kDraftScript[] = R"js(
  const reopen = async () => {
    document.querySelector('#smart-list [data-smart="drafts"]').click();
    await until(() => document.querySelector('#message-list .row[data-id="a1:4:1"]'));
    document.querySelector('#message-list .row[data-id="a1:4:1"]').dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await until(open);
    return [$("compose-to").value, $("compose-bcc").value, $("compose-subject").value, $("compose-body").innerHTML];
  };
  const first = await reopen();
  const unchanged = await close();
  await reopen();
  const range = document.createRange();
  range.selectNodeContents($("compose-body"));
  range.collapse(false);
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  $("compose-body").focus();
  document.execCommand("insertText", false, "!");
  const changed = await close();
  return { first, unchanged, changed };
)js";

// JSON is also a valid JavaScript expression, so the table can be pasted in as a constant. The
// waits precede kHelpers because the helpers end by calling until straight away.
std::string script_with_table(const char* body) {
  return "const TABLE = " + table().dump() + ";\n" + page_test::script_waits(400) + kHelpers + body;
}

// Items that are not strings come back as JSON text, so a save count of 1 reads "1". A null or
// non-array list gives an empty vector, so check the size before indexing.
std::vector<std::string> strings(const Value* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& item : list->items())
      out.push_back(item.is_string() ? item.as_string() : item.dump());
  return out;
}

// An absent key gives an empty string, while a value of another type gives its JSON, so a null
// field reads "null" and can be told from a missing one.
std::string text_of(const Value& draft, const char* key) {
  const Value* v = draft.find(key);
  return v && v->is_string() ? v->as_string() : v ? v->dump() : "";
}

TEST(PageComposer, AllowListAndPlainTextTables) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Composer composer;
  // Kept in a local because rows and texts below are references into it.
  const Value t = table();
  Value got = run_page(composer, script_with_table(kTablesScript));
  const auto allow = strings(got.find("allow"));
  const auto& rows = t.find("allow")->items();
  ASSERT_EQ(allow.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(allow[i], rows[i].items()[2].as_string()) << rows[i].items()[0].as_string();

  const auto& texts = t.find("text")->items();
  // Has to stop the test on a mismatch: with one save missing, the later drafts would be compared
  // with the wrong rows or read past the end.
  ASSERT_EQ(composer.saved.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name = texts[i].items()[0].as_string();
    EXPECT_EQ(text_of(composer.saved[i], "text"), texts[i].items()[2].as_string()) << name;
    // A text row holds a name, the markup, the expected text and whether HTML is expected. A draft
    // without formatting is saved with html present but null.
    const bool html = !composer.saved[i].find("html")->is_null();
    EXPECT_EQ(html, texts[i].items()[3].dump() == "true") << name;
  }
}

TEST(PageComposer, EngineEditingGivesLinesParagraphsAndFormatting) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Composer composer;
  Value got = run_page(composer, script_with_table(kEditingScript));
  ASSERT_EQ(composer.saved.size(), 5u) << got.dump();
  // WebKit's own markup for each, to tell a changed engine from a broken copy.
  const auto lines = strings(got.find("lines"));
  // A new paragraph and a line break each become one newline in the plain text; the empty
  // paragraph in the next draft adds one more, giving "one\n\ntwo".
  EXPECT_EQ(text_of(composer.saved[0], "text"), "one\ntwo\nthree") << lines[0];
  EXPECT_TRUE(composer.saved[0].find("html")->is_null()) << lines[0];
  EXPECT_EQ(text_of(composer.saved[1], "text"), "one\n\ntwo") << strings(got.find("gap"))[0];
  EXPECT_EQ(text_of(composer.saved[2], "text"), "plain loud");
  EXPECT_NE(text_of(composer.saved[2], "html").find("<b>loud</b>"), std::string::npos)
      << text_of(composer.saved[2], "html");
  EXPECT_EQ(got.find("pressed")->as_string(), "true,false");

  const auto reply = strings(got.find("reply"));
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0], "Reply");
  const Value& r = composer.saved[4];
  const std::string text = text_of(r, "text");
  // rfind with position 0 only matches at the very start, so this checks that the typed text comes
  // first, then a blank line, then the line introducing the quote.
  EXPECT_EQ(text.rfind("Hi\n\nOn ", 0), 0u) << text;
  EXPECT_NE(text.find(" wrote:\n> Quoted text"), std::string::npos) << text;
  const std::string html = text_of(r, "html");
  EXPECT_NE(html.find("<blockquote type=\"cite\"><p>Quoted <b>text</b></p></blockquote>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("x.example"), std::string::npos) << html;
  EXPECT_EQ(html.find("orlix-mail-body"), std::string::npos) << html;
  // The script replied to the first row of the list, so this holds only while mails[0] is also the
  // message listed first.
  EXPECT_EQ(text_of(r, "inReplyTo"), composer.box.mails[0].id);
}

TEST(PageComposer, ReopenedDraftIsSavedAgainOnlyOnceChanged) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  Composer composer;
  Value got = run_page(composer, script_with_table(kDraftScript));
  EXPECT_EQ(strings(got.find("first")),
            (std::vector<std::string>{"\"Ann Lee\" <ann@x.org>", "", "Plans",
                                      "<p>Hello <b>there</b></p>"}));
  // These are saves per closing, not totals: none for the untouched draft and one after the edit,
  // so saved[0] below is the edited version.
  EXPECT_EQ(got.find("unchanged")->dump(), "0");
  EXPECT_EQ(got.find("changed")->dump(), "1");
  ASSERT_EQ(composer.saved.size(), 1u);
  EXPECT_EQ(text_of(composer.saved[0], "draftOf"), kDraft);
  EXPECT_EQ(text_of(composer.saved[0], "text"), "Hello there!");
}

}  // namespace
