// An opened message carries the invitations of its calendar part.
#include <gtest/gtest.h>

#include "orlix_mail/parse.hpp"

namespace {

using namespace orlix_mail;

// The calendar part sits beside a plain text version, so it has to be found inside the multipart
// and decoded by its own charset.
TEST(MessageInvitations, CalendarPartBecomesInvitationRecords) {
  const std::string raw =
      "From: o@x\nSubject: Plan\nContent-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nPlease come\n"
      "--b\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\n"
      "Content-Transfer-Encoding: 8bit\n\n"
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:plan-1\r\nSUMMARY:Caf\xC3\xA9 "
      "plan\r\n"
      "DTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\n"
      "ORGANIZER;CN=Olga:mailto:o@x\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:t@x\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=FR\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
      "--b--\n";
  const Message m = parse::message(raw, Summary{});
  ASSERT_EQ(m.invites.size(), 1u);
  const Invitation& inv = m.invites[0];
  EXPECT_EQ(inv.method, "REQUEST");
  EXPECT_EQ(inv.uid, "plan-1");
  EXPECT_EQ(inv.title, "Caf\xC3\xA9 plan");
  // Milliseconds since 1970 in UTC: 09:00 on 1 March 2024. The end is 3600000 more, one hour
  // later.
  EXPECT_EQ(inv.start, 1709283600000);
  EXPECT_EQ(inv.end, 1709287200000);
  EXPECT_EQ(inv.organizer, (Person{"Olga", "o@x"}));
  // Without a CN the name is empty, "mailto:" is dropped and PARTSTAT comes out in lower case.
  EXPECT_EQ(inv.attendees, (std::vector<Attendee>{{"", "t@x", "accepted"}}));
  // Made from FREQ=WEEKLY with BYDAY=FR.
  EXPECT_EQ(inv.repeats, "every Friday");
}

// A message without a calendar gives an empty list, not a blank record.
TEST(MessageInvitations, NoCalendarPartNoInvitations) {
  EXPECT_TRUE(parse::message("From: o@x\n\nhello\n", Summary{}).invites.empty());
}

}  // namespace
