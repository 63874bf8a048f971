// The real page under WebKitGTK tells the program while something could be lost, and the
// program holds the desktop's logout through a stand-in Inhibit portal on a bus of the test's
// own: held while the composer holds unsaved text and while a send is under way, let go once the
// draft is saved or the send has answered, never held with nothing written.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bus.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "page_driver.hpp"
#include "support/generated_mailbox.hpp"
#include "support/page_window.hpp"
#include "webshell/app.hpp"

namespace {

using orlix_base::json::Value;
namespace wt = webshell::testing;

constexpr char kScript[] = R"js(
  const held = () => webshell.invoke("test_held", {});
  const heldIs = async (n) => {
    for (let i = 0; i < 200; i++) {
      if ((await held()) === n) return true;
      await new Promise((r) => setTimeout(r, 25));
    }
    return false;
  };
  const write = async (subject) => {
    $("compose").click();
    if (!(await until(() => !$("composer").hidden))) return false;
    $("compose-to").value = "ann@x.org";
    $("compose-subject").value = subject;
    $("compose-body").focus();
    document.execCommand("insertText", false, "Dear Ann,");
    return true;
  };
  // Nothing written: after the page's next look, still nothing held.
  await new Promise((r) => setTimeout(r, 1500));
  const idle = await held();
  const written = (await write("Kept")) && (await heldIs(1));
  $("composer-close").click();
  const saved = await heldIs(0);
  await write("Sent");
  $("compose-send").click();
  const sending = await heldIs(1);
  const sent = await heldIs(0);
  return { idle, written, saved, sending, sent };
)js";

TEST(PageClosing, TheLogoutIsHeldWhileSomethingCouldBeLost) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  wt::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  orlix_test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  wt::InhibitPortal portal(bus.address());
  ASSERT_TRUE(portal.ready());

  page_test::Mailbox box(page_test::generate(3, page_test::local_midnight_ms()));
  std::vector<std::string> saved;
  webshell::Config config = page_test::page_config();
  config.grants.push_back({"plugin:window|hold_logout", {"main"}});
  auto got = page_test::run_page(
      config,
      [&](webshell::Invocation& inv) {
        if (inv.name == "test_held") {
          inv.reply.ok(std::to_string(portal.held()));
          return true;
        }
        if (inv.name == "mail_save_draft") {
          saved.push_back(inv.args.dump());
          inv.reply.ok("null");
          return true;
        }
        if (inv.name == "mail_send") {
          // A slow server: the send answers a second later.
          auto reply = std::make_shared<webshell::Reply>(std::move(inv.reply));
          std::thread([reply] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            reply->ok("null");
          }).detach();
          return true;
        }
        if (box.handle(inv)) return true;
        inv.reply.ok("null");
        return true;
      },
      page_test::script_waits(200) + kScript);
  ASSERT_TRUE(got) << got.error();
  for (const char* key : {"written", "saved", "sending", "sent"}) {
    const Value* v = got->find(key);
    EXPECT_TRUE(v && v->is_bool() && v->as_bool()) << key << " in " << got->dump();
  }
  EXPECT_EQ(got->find("idle") ? got->find("idle")->dump() : "", "0");
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(portal.calls(),
            (std::vector<std::string>{"Inhibit x11:<window> 1 Saving your drafts", "Close 1",
                                      "Inhibit x11:<window> 1 Saving your drafts", "Close 2"}));
}

}  // namespace
