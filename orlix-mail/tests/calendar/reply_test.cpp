// iTIP replies: the lines written, their folding, and two readers reading them back.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <memory>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

// An empty method leaves the METHOD line out altogether. The given properties follow the fixed UID
// and DTSTART, so a test can add a second UID after the first.
std::string request(std::initializer_list<std::string_view> props,
                    std::string_view method = "REQUEST") {
  std::string out = "BEGIN:VCALENDAR\r\n";
  if (!method.empty()) out += "METHOD:" + std::string(method) + "\r\n";
  out += "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T100000Z\r\n";
  for (auto p : props) {
    out += p;
    out += "\r\n";
  }
  return out + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

const Person kMe{"Tim Berg", "tim@example.org"};

// The lines of a reply, unfolded.
std::vector<std::string> reply_lines(const Reply& r) {
  // Parameter values come back from lines() without their quotes and are joined as they are. The
  // strings are good for comparing, but a check on quoting or folding has to look at r.text.
  std::vector<std::string> out;
  for (const Line& l : lines(r.text)) {
    std::string s = l.name;
    for (const auto& [k, v] : l.params) s += ";" + k + "=" + v;
    out.push_back(s + ":" + l.value);
  }
  return out;
}

// The calendar without an event has no organizer either, and it is the missing meeting that is
// reported. A blank address after mailto: counts as no organizer.
TEST(Reply, RefusalsInOrder) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {request({"ORGANIZER:mailto:o@x"}, "CANCEL"),
       "This meeting was called off, so there is nothing to answer."},
      {request({"ORGANIZER:mailto:o@x"}, ""),
       "This event was sent for information, with no one to answer."},
      {request({"ORGANIZER:mailto:o@x"}, "PUBLISH"),
       "This event was sent for information, with no one to answer."},
      {request({"ORGANIZER:mailto:o@x", "STATUS:CANCELLED"}),
       "There is no meeting in this invitation to answer."},
      {"BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n",
       "There is no meeting in this invitation to answer."},
      {request({}), "The invitation does not say who sent it, so there is no one to answer."},
      {request({"ORGANIZER:mailto: "}),
       "The invitation does not say who sent it, so there is no one to answer."},
  };
  for (const auto& c : cases) {
    auto r = reply(c.text, kMe, "ACCEPTED", 0);
    // Must stop the test, since error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Reply, WholeTextOfAnOverride) {
  // The attendee is found despite the different case, and the reply keeps the name and spelling
  // from the invitation; only PARTSTAT changes. The summary comes in with a bare semicolon and
  // comma, is unescaped, and goes out with both escaped. The last 999 ms of the time are dropped
  // from DTSTAMP.
  auto r =
      reply(request({"ORGANIZER;CN=\"Meier, Anna\":mailto:anna@example.de", "SEQUENCE:4",
                     "RECURRENCE-ID;TZID=Europe/Berlin:20240308T100000", "SUMMARY:a;b,c\\\\d\\ne",
                     "ATTENDEE;CN=T. Berg;PARTSTAT=NEEDS-ACTION:mailto:TIM@example.org"}),
            kMe, "TENTATIVE", 1700000000999);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Comparing the whole text also fixes the order of the lines, which other tests here use as
  // indexes.
  EXPECT_EQ(
      r->text,
      "BEGIN:VCALENDAR\r\nPRODID:-//OrlixOffice//OrlixMail//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\n"
      "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20231114T221320Z\r\nSEQUENCE:4\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20240308T100000\r\n"
      "ORGANIZER;CN=\"Meier, Anna\":mailto:anna@example.de\r\n"
      "ATTENDEE;PARTSTAT=TENTATIVE;CN=T. Berg:mailto:TIM@example.org\r\n"
      "SUMMARY:a\\;b\\,c\\\\d\\ne\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // The title is the unescaped summary, with one backslash and a real line break.
  EXPECT_EQ(r->title, "a;b,c\\d\ne");
  EXPECT_EQ(r->organizer, (Person{"Meier, Anna", "anna@example.de"}));
}

TEST(Reply, ChoiceOfAttendeeAndNames) {
  // Gives the first line that begins with the name, or an empty string when there is none;
  // comparing with "" below therefore says that the property was not written.
  auto line_of = [](const Reply& r, std::string_view name) {
    for (const auto& l : reply_lines(r))
      if (l.rfind(name, 0) == 0) return l;
    return std::string();
  };
  // Not among the attendees (invited through a list): the user's own name and address.
  auto listed = reply(request({"ORGANIZER:mailto:o@x", "ATTENDEE;CN=Other:mailto:other@x"}), kMe,
                      "ACCEPTED", 0);
  EXPECT_EQ(line_of(*listed, "ATTENDEE"),
            "ATTENDEE;PARTSTAT=ACCEPTED;CN=Tim Berg:mailto:tim@example.org");
  EXPECT_EQ(line_of(*listed, "ORGANIZER"), "ORGANIZER:mailto:o@x");
  EXPECT_EQ(listed->organizer, (Person{"", "o@x"}));
  // No name anywhere: no CN.
  auto bare = reply(request({"ORGANIZER;CN=o@x:mailto:o@x", "ATTENDEE:mailto:tim@example.org"}),
                    Person{"", "tim@example.org"}, "ACCEPTED", 0);
  // Searched with the line breaks on both sides, so that no further parameter or trailing text can
  // go unnoticed.
  EXPECT_NE(bare->text.find("\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:tim@example.org\r\n"),
            std::string::npos);
  // A CN that only repeats the address is left out of the reply.
  EXPECT_NE(bare->text.find("\r\nORGANIZER:mailto:o@x\r\n"), std::string::npos);
  // The first event that is not cancelled is answered; no summary, no SUMMARY line.
  std::string two =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:gone\r\nSTATUS:CANCELLED\r\n"
      "DTSTART:20240301T100000Z\r\nORGANIZER:mailto:o@x\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:"
      "kept\r\n"
      "DTSTART:20240301T100000Z\r\nORGANIZER:mailto:o@x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The cancelled event comes first and has an organizer too, so simply taking the first event
  // would answer UID "gone".
  auto second = reply(two, kMe, "DECLINED", 0);
  EXPECT_EQ(line_of(*second, "UID"), "UID:kept");
  EXPECT_EQ(line_of(*second, "SUMMARY"), "");
  EXPECT_EQ(line_of(*second, "RECURRENCE-ID"), "");
}

TEST(Reply, WrittenValuesCannotBreakTheReply) {
  // A double quote in a CN would end the parameter early; a CR or control character in a
  // value could start a line of its own for a lenient reader.
  auto r = reply(request({"ORGANIZER;CN=Olga\x01:mailto:o@x\r\x01", "UID:u1\rMETHOD:CANCEL",
                          "SUMMARY:Plan\rB\x07", "RECURRENCE-ID;X=\x02:20240308T100000Z\r"}),
                 Person{"Ann \"the; boss\"", "ann@x\x1b"}, "ACCEPTED", 0);
  ASSERT_TRUE(r.has_value());
  auto ls = reply_lines(*r);
  // An injected line would raise this count and shift the indexes below. The fourteen include
  // SEQUENCE, although the request has none.
  ASSERT_EQ(ls.size(), 14u);
  // The later UID of the request is the one used. Its CR is removed rather than turned into a line
  // break, so the text after it stays part of the UID value.
  EXPECT_EQ(ls[5], "UID:u1METHOD:CANCEL");
  EXPECT_EQ(ls[8], "RECURRENCE-ID;X=:20240308T100000Z");
  EXPECT_EQ(ls[9], "ORGANIZER;CN=Olga:mailto:o@x");
  // The inner quotes are dropped, but the semicolon remains and would end the value, so the name
  // is written in quotes. Only the raw text shows them.
  EXPECT_NE(r->text.find("\r\nATTENDEE;PARTSTAT=ACCEPTED;CN=\"Ann the; boss\":mailto:ann@x\r\n"),
            std::string::npos);
  EXPECT_EQ(ls[11], "SUMMARY:PlanB");
  for (char c : r->text) {
    // char may be signed, and then the bytes of UTF-8 characters would be negative and fail the
    // comparison.
    auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\r' || c == '\n') << int(u);
  }
  // The loop above lets CR and LF through, so a bare CR left in a value shows up only as a
  // difference between the two counts.
  std::size_t crs = 0, lfs = 0;
  for (char c : r->text) crs += c == '\r', lfs += c == '\n';
  EXPECT_EQ(crs, lfs);
  // A quote in a name without other specials is dropped, not passed on.
  auto quoted = reply(request({"ORGANIZER:mailto:o@x"}), Person{"Jo\"e", "jo@x"}, "ACCEPTED", 0);
  EXPECT_NE(quoted->text.find("\r\nATTENDEE;PARTSTAT=ACCEPTED;CN=Joe:mailto:jo@x\r\n"),
            std::string::npos);
}

TEST(Reply, Stamps) {
  // DTSTAMP is the seventh line, after the four calendar lines, BEGIN:VEVENT and UID.
  auto stamp_of = [](std::int64_t now) {
    auto r = reply(request({"ORGANIZER:mailto:o@x"}), kMe, "ACCEPTED", now);
    return reply_lines(*r)[6];
  };
  EXPECT_EQ(stamp_of(0), "DTSTAMP:19700101T000000Z");
  // Rounded down to the second before 1970; dividing toward zero would give 000000Z on 1 January.
  EXPECT_EQ(stamp_of(-1), "DTSTAMP:19691231T235959Z");
  EXPECT_EQ(stamp_of(1700000000999), "DTSTAMP:20231114T221320Z");
  // These years do not fit the four digits of a stamp, so both extremes give the epoch instead.
  EXPECT_EQ(stamp_of(INT64_MAX), "DTSTAMP:19700101T000000Z");
  EXPECT_EQ(stamp_of(INT64_MIN), "DTSTAMP:19700101T000000Z");
}

TEST(Fold, SeventyFiveOctetsWithoutSplittingACharacter) {
  // The space that opens a continuation line counts toward its 75 octets, which leaves 74 for
  // text: 75 + 74 + 51 = 200.
  std::string line(200, 'a');
  EXPECT_EQ(fold(line), std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n " +
                            std::string(51, 'a') + "\r\n");
  // The two-octet character would take octets 75 and 76, so it moves whole to the next line and
  // the first stays at 74.
  std::string two = std::string(74, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(fold(two), std::string(74, 'a') + "\r\n \xC3\xA9" + "b\r\n");
  EXPECT_EQ(fold(""), "\r\n");
  // Exactly 75 octets fit, with no empty continuation line after them.
  std::string exact(75, 'x');
  EXPECT_EQ(fold(exact), exact + "\r\n");
  // Every physical line stays within 75 octets, for four-octet characters too.
  std::string emoji;
  // The name and colon take 8 octets and sixteen emoji 64, which makes 72. A seventeenth would
  // reach 76, so a cut at exactly 75 would split a character.
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string folded = fold("SUMMARY:" + emoji);
  std::size_t start = 0;
  while (start < folded.size()) {
    std::size_t end = folded.find("\r\n", start);
    EXPECT_LE(end - start, 75u);
    start = end + 2;
  }
}

// Lets unique_ptr free the libical tree, also when a failed ASSERT leaves the test early.
struct IcalFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

TEST(Reply, ReadBackByOurReaderAndByLibical) {
  // Not among the attendees, so the long name is written and the line folds inside it.
  const Person me{"Timothée Berg-Ångström von der Langen-Namen-Gesellschaft, Abteilung Ost",
                  "timb@example.org"};
  auto r = reply(test::read_fixture("google-weekly.ics"), me, "ACCEPTED", 1709300000000);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_NE(r->text.find("\r\n "), std::string::npos);  // the attendee line was folded

  // Our reader: a REPLY carries no DTSTART, so it is read at the level of its lines.
  EXPECT_EQ(events(r->text).method, "REPLY");
  std::optional<Line> attendee;
  for (const Line& l : lines(r->text))
    if (l.name == "ATTENDEE") attendee = l;
  ASSERT_TRUE(attendee);
  // Equality with the whole name shows that the quotes its comma needs and the fold inside it are
  // both undone on reading.
  EXPECT_EQ(attendee->params, (std::vector<std::pair<std::string, std::string>>{
                                  {"PARTSTAT", "ACCEPTED"}, {"CN", me.name}}));
  EXPECT_EQ(mailto(attendee->value), "timb@example.org");

  // The root owns the tree. The components, properties and parameters fetched below point into it
  // and must not be freed or used after it.
  std::unique_ptr<icalcomponent, IcalFree> root(icalparser_parse_string(r->text.c_str()));
  ASSERT_TRUE(root);
  EXPECT_EQ(icalcomponent_get_method(root.get()), ICAL_METHOD_REPLY);
  icalcomponent* ev = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_TRUE(ev);
  EXPECT_STREQ(icalcomponent_get_uid(ev), "7kq3nq2ho1jv5nl5bq0kqgq0ep@google.com");
  EXPECT_STREQ(icalcomponent_get_summary(ev), "Team standup");
  // The getters give null when nothing is found, so each pointer is asserted before it is used.
  icalproperty* att = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY);
  ASSERT_TRUE(att);
  EXPECT_STREQ(icalproperty_get_attendee(att), "mailto:timb@example.org");
  icalparameter* ps = icalproperty_get_first_parameter(att, ICAL_PARTSTAT_PARAMETER);
  ASSERT_TRUE(ps);
  EXPECT_EQ(icalparameter_get_partstat(ps), ICAL_PARTSTAT_ACCEPTED);
  icalparameter* cn = icalproperty_get_first_parameter(att, ICAL_CN_PARAMETER);
  ASSERT_TRUE(cn);
  EXPECT_EQ(std::string(icalparameter_get_cn(cn)), me.name);
  icalproperty* org = icalcomponent_get_first_property(ev, ICAL_ORGANIZER_PROPERTY);
  ASSERT_TRUE(org);
  EXPECT_STREQ(icalproperty_get_organizer(org), "mailto:olga@example.com");
}

TEST(Reply, LibicalKeepsTheAnswerOfANameWithAQuote) {
  // A lone quote passed on inside CN could make a reader misjudge where the parameter ends. Both
  // the answer before it and the address after it must still be read correctly.
  auto r = reply(request({"ORGANIZER;CN=Olga:mailto:o@x"}), Person{"Jo\"e", "jo@x"}, "DECLINED", 0);
  ASSERT_TRUE(r.has_value());
  std::unique_ptr<icalcomponent, IcalFree> root(icalparser_parse_string(r->text.c_str()));
  ASSERT_TRUE(root);
  icalcomponent* ev = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_TRUE(ev);
  icalproperty* att = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY);
  ASSERT_TRUE(att);
  icalparameter* ps = icalproperty_get_first_parameter(att, ICAL_PARTSTAT_PARAMETER);
  ASSERT_TRUE(ps);
  EXPECT_EQ(icalparameter_get_partstat(ps), ICAL_PARTSTAT_DECLINED);
  EXPECT_STREQ(icalproperty_get_attendee(att), "mailto:jo@x");
}

}  // namespace
}  // namespace orlix_mail::calendar
