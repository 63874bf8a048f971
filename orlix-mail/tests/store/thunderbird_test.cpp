// Thunderbird's numbers beside the UIDs of a Thunderbird folder, on a real file.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

using Numbers = std::vector<ThunderbirdNumber>;

// A message stored before the table (or by a sync that gave it no number of its own) is
// numbered by its UID in the folder's session.
TEST_F(StoreTest, AMessageWithoutANumberOfItsOwnIsNumberedByItsUidInTheFoldersSession) {
  const auto inbox = folder("a1", "account1://INBOX", "inbox");
  ASSERT_TRUE(store().set_folder_state(inbox, 7, std::nullopt));
  put(inbox, 11, mail("a1", "eleven", 10, "<n11@x>"));
  put(inbox, 12, mail("a1", "twelve", 20));
  EXPECT_EQ(*store().thunderbird_numbers(inbox),
            (Numbers{{11, 11, 7, "<n11@x>"}, {12, 12, 7, std::nullopt}}));
}

// A new message takes Thunderbird's number as its UID while the folder never had one as high,
// else one above the highest it ever had, a deleted one included, so that no old id names it.
TEST_F(StoreTest, ANewThunderbirdMessageGetsAUidNoMessageOfTheFolderHadBefore) {
  const auto inbox = folder("a1", "account1://INBOX", "inbox");
  const auto other = folder("a1", "account1://Other");
  ASSERT_TRUE(store().set_folder_state(inbox, 7, std::nullopt));
  put(inbox, 11, mail("a1", "eleven", 10));
  put(inbox, 13, mail("a1", "thirteen", 30));
  struct Case {
    const char* name;
    std::int64_t folder;
    std::uint32_t number;
    std::uint32_t uid;
  };
  const Case cases[] = {
      {"a number above every UID", inbox, 20, 20},
      {"a number below the highest UID", inbox, 12, 21},
      {"a number a message has", inbox, 11, 22},
      {"another folder's first", other, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uid = store().new_thunderbird_uid(c.folder, c.number, 8);
    ASSERT_TRUE(uid) << uid.error();
    EXPECT_EQ(*uid, c.uid);
    put(c.folder, *uid, mail("a1", c.name, 40));
  }
  // The highest goes; its UID is not given again.
  ASSERT_TRUE(store().delete_messages(inbox, {22}));
  EXPECT_EQ(*store().new_thunderbird_uid(inbox, 3, 8), 23u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM thunderbird_number WHERE folder = " +
                   std::to_string(inbox) + " AND uid = 22"),
            0);
}

// A new session: the matched messages keep their UIDs, flags, cached bodies and queued changes
// under new numbers; the others go with their queues; the folder takes the session.
TEST_F(StoreTest, RenumberingKeepsTheMatchedMessagesWholeAndDropsTheRest) {
  const auto inbox = folder("a1", "account1://INBOX", "inbox");
  ASSERT_TRUE(store().set_folder_state(inbox, 7, std::nullopt));
  put(inbox, 11, mail("a1", "eleven", 10, "<n11@x>"));
  put(inbox, 14, mail("a1", "fourteen", 40));
  ASSERT_TRUE(store().set_raw(inbox, 11, "cached"));
  ASSERT_TRUE(store().queue_flags(inbox, 11, "a1", flags_of(false), flags_of(false, true)));
  ASSERT_TRUE(store().queue_flags(inbox, 14, "a1", flags_of(false), flags_of(false, true)));
  ASSERT_TRUE(store().renumber_thunderbird(inbox, 8, {{11, 12}}));
  EXPECT_EQ(*store().thunderbird_numbers(inbox), (Numbers{{11, 12, 8, "<n11@x>"}}));
  EXPECT_EQ(*store().raw(inbox, 11), "cached");
  EXPECT_EQ(*store().pending_uids(inbox), std::set<std::uint32_t>{11});
  EXPECT_EQ(store().folder(inbox)->value().uidvalidity, 8u);
  // The dropped one's UID is not given again.
  EXPECT_EQ(*store().new_thunderbird_uid(inbox, 14, 8), 15u);
}

}  // namespace
}  // namespace orlix_mail::store::testing
