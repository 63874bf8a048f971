// The sidebar, the message list, its keys and the search box in the real page under
// WebKitGTK, with several hundred messages answered through the window framework's own
// command channel.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
using page_test::Mail;
using page_test::Mailbox;
namespace wt = webshell::testing;

// A missing key or a value that is not a list gives an empty vector, so a broken page result shows
// up as a failed comparison.
std::vector<std::string> strings(const Value& v, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = v.is_object() ? v.find(key) : nullptr;
  if (list && list->is_array())
    for (const auto& item : list->items())
      out.push_back(item.is_string() ? item.as_string() : item.dump());
  return out;
}

// The rows, headings and counts are taken before any key is pressed. chosen() is read directly
// after each press with no wait, so the page has to move the choice within the key handler itself.
// A sidebar row without a count element gives its label and a bare colon, as in "Sent:". The
// search is typed in capitals to show that case does not matter.
constexpr char kScript[] = R"js(
  const list = document.getElementById("message-list");
  const rows = () => [...list.querySelectorAll(":scope > .row")];
  const chosen = () => rows().filter((r) => r.getAttribute("aria-selected") === "true").map((r) => r.dataset.id);
  const press = (key) => list.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  await until(() => window.OrlixMail && rows().length > 0 && chosen().length === 1);
  const out = {
    rows: rows().map((r) => r.dataset.id),
    heads: [...list.querySelectorAll(":scope > h3.group-head")].map((h) => h.textContent),
    counts: [...document.querySelectorAll("#inbox-tree .nav-row, #smart-list .nav-row")].map((r) =>
      r.querySelector(".label").textContent + ":" + (r.querySelector(".count") ? r.querySelector(".count").textContent : "")),
    first: chosen(),
  };
  press("j");
  out.afterJ = chosen();
  press("j");
  press("k");
  out.afterJK = chosen();
  press("J");
  out.afterShiftJ = chosen();
  const box = document.getElementById("search");
  box.value = "QUATERNION";
  box.dispatchEvent(new Event("input", { bubbles: true }));
  out.searched = await until(() => rows().length === 1);
  out.found = rows().map((r) => r.querySelector(".subject").textContent);
  out.chosenAfterSearch = chosen();
  return out;
)js";

// Uses local time, as the midnight that splits the days does. For example 1710000000000 ms is
// 1710000000 s, which gives "March 2024"; %B takes the month's name from the process locale.
std::string month_of(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%B %Y", &tm);
  return buf;
}

TEST(PageList, DrawsCountsStepsAndSearchesSeveralHundredMessages) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  // Read once and used both to generate the messages and to work out the expectations, so the two
  // agree on where today starts.
  const std::int64_t midnight = page_test::local_midnight_ms();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  Mailbox box(page_test::generate(400, midnight));

  // Points into box.mails, so that vector must not grow or be reordered while these are in use.
  // Sorting below moves only the pointers.
  std::vector<const Mail*> listed;
  int unread[2] = {0, 0}, today = 0, snoozed = 0;
  for (const auto& m : box.mails) {
    if (m.role != "inbox") continue;
    // A message still snoozed is counted but neither listed nor added to the unread numbers; one
    // whose time has passed is treated like any other.
    if (m.snoozed_until > now) {
      ++snoozed;
      continue;
    }
    listed.push_back(&m);
    if (!m.seen) {
      ++unread[m.account == "a1" ? 0 : 1];
      // Sits inside the unread check, so the Today count covers only unread messages dated from
      // midnight on.
      today += m.date >= midnight;
    }
  }
  // Newest first; the stable sort keeps messages of equal date in mailbox order, so the rows have
  // one exact expected order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Mail* a, const Mail* b) { return a->date > b->date; });
  std::vector<std::string> heads = {"Today", "Yesterday"};
  std::set<std::string> months;
  for (const Mail* m : listed) {
    // Anything from yesterday's start onward belongs under the two fixed headings. Older mail is
    // walked newest first, and a month is added only when insert sees it for the first time, so
    // the headings run from the latest month back.
    if (m->date >= midnight - page_test::kDay) continue;
    std::string month = month_of(m->date);
    if (months.insert(month).second) heads.push_back(month);
  }

  auto page = page_test::run_page(
      page_test::page_config(), [&](webshell::Invocation& inv) { return box.handle(inv); },
      page_test::script_waits(800) + kScript);
  ASSERT_TRUE(page) << page.error();
  const Value& got = *page;
  std::vector<std::string> rows = strings(got, "rows");
  ASSERT_EQ(rows.size(), listed.size());
  // Stops at the first wrong row, since one misplaced message would otherwise report a failure for
  // many rows after it.
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], listed[i]->id) << i;
  EXPECT_EQ(strings(got, "heads"), heads);
  EXPECT_EQ(
      strings(got, "counts"),
      (std::vector<std::string>{
          "Unified Inbox:" + std::to_string(unread[0] + unread[1]),
          "Home Inbox:" + std::to_string(unread[0]), "Work Inbox:" + std::to_string(unread[1]),
          "Today:" + std::to_string(today), "Snoozed:" + std::to_string(snoozed),
          "Focus:" + std::to_string(unread[0] + unread[1]), "Sent:", "Drafts:5",
          "Archive:", "Trash:"}));
  EXPECT_EQ(strings(got, "first"), std::vector<std::string>{listed[0]->id});
  EXPECT_EQ(strings(got, "afterJ"), std::vector<std::string>{listed[1]->id});
  // Two steps down and one up from row 1 go 2, 3, 2 in index terms less one, ending on index 1
  // again; the capital J that follows leaves the choice there.
  EXPECT_EQ(strings(got, "afterJK"), std::vector<std::string>{listed[1]->id});
  EXPECT_EQ(strings(got, "afterShiftJ"), std::vector<std::string>{listed[1]->id});
  // The archived message came with the whole-mailbox list, through the command channel.
  EXPECT_EQ(got.find("searched")->dump(), "true");
  EXPECT_EQ(strings(got, "found"), std::vector<std::string>{"Quaternion notes"});
  EXPECT_EQ(strings(got, "chosenAfterSearch"), std::vector<std::string>{"a1:3:1"});
  // Each list is fetched once in the whole run, so neither the stepping nor the search asked for
  // it again.
  EXPECT_EQ(box.count("mail_list", R"({"scope":{"role":null,"folder":null,"accounts":null}})"), 1u);
  EXPECT_EQ(box.count("mail_list", R"({"scope":{"role":"inbox","folder":null,"accounts":null}})"),
            1u);
}

}  // namespace
