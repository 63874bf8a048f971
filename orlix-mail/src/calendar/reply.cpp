// The iTIP REPLY that answers an invitation for the user.
#include <fmt/format.h>

#include "internal.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::calendar {

namespace utf8 = orlix_base::utf8;

namespace {

// A value written into the reply: valid UTF-8, and no CR or other control character but
// TAB, so that no value can end its line or start a new property.
std::string clean(std::string_view s) {
  std::string valid = utf8::make_valid(s);
  std::string out;
  out.reserve(valid.size());
  // Dropping single bytes leaves longer UTF-8 characters whole, since their bytes are all 0x80 or
  // above and so pass both tests.
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

std::string clean_param(std::string_view s) {
  return param_value(utf8::make_valid(s));
}

// Turns the characters that have a meaning in an iCalendar text value into backslash pairs: "a;b"
// becomes "a\;b", and a line feed becomes a backslash and "n".
std::string escape_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == ';')
      out += "\\;";
    else if (c == ',')
      out += "\\,";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

std::string stamp(std::int64_t now_ms) {
  // Rounds down for times before 1970 too: -1 and -1000 both give second -1, and -1001 gives -2.
  // Adding one before the negation keeps INT64_MIN from overflowing.
  std::int64_t secs = now_ms >= 0 ? now_ms / 1000 : -((-(now_ms + 1)) / 1000) - 1;
  // Also rounds down, so tod stays within 0 to 86399: second -1 falls on day -1 with tod 86399,
  // which is 23:59:59.
  std::int64_t day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t tod = secs - day * 86400;
  if (!detail::day_in_range(day)) return "19700101T000000Z";
  auto ymd = detail::ymd_of(day);
  int year = static_cast<int>(ymd.year());
  // iCalendar dates have four-digit years.
  if (year < 0 || year > 9999) return "19700101T000000Z";
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod / 3600, tod / 60 % 60, tod % 60);
}

}  // namespace

// Breaks a content line so that no output line exceeds 75 octets before its CRLF, and only between
// characters. 100 ASCII characters give one line of 75 octets and one of 26, the leading blank
// included.
std::string fold(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 70 * 3 + 2);
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = utf8::sequence_length(line, i);
    // A length of zero would leave i in place and the loop would not end.
    if (n == 0) n = 1;
    if (count + n > 75) {
      out += "\r\n ";
      // The blank that marks a continuation counts towards the 75 octets.
      count = 1;
    }
    out.append(line.substr(i, n));
    count += n;
    i += n;
  }
  out += "\r\n";
  return out;
}

Result<Reply> reply(std::string_view text, const Person& me, std::string_view partstat,
                    std::int64_t now_ms) {
  Calendar cal = events(text);
  // Tested ahead of the general check so that a cancelled meeting gets its own message.
  if (cal.method == "CANCEL")
    return fail("This meeting was called off, so there is nothing to answer.");
  if (cal.method != "REQUEST")
    return fail("This event was sent for information, with no one to answer.");
  // The answer is for the first event that is not cancelled; later ones play no part.
  const Event* ev = nullptr;
  for (const Event& e : cal.events)
    if (!e.cancelled) {
      ev = &e;
      break;
    }
  if (ev == nullptr) return fail("There is no meeting in this invitation to answer.");
  if (ev->organizer_address.empty())
    return fail("The invitation does not say who sent it, so there is no one to answer.");

  // The invitation's own spelling of the address goes back to the organizer, matched here without
  // regard to ASCII case. The name from the user's settings stays when the attendee entry has
  // none.
  std::string name = me.name, address = me.address;
  for (const Attendee& a : ev->attendees)
    if (detail::iequals(a.address, me.address)) {
      address = a.address;
      if (!a.name.empty()) name = a.name;
      break;
    }

  std::vector<std::string> out;
  out.emplace_back("BEGIN:VCALENDAR");
  out.emplace_back("PRODID:-//OrlixOffice//OrlixMail//EN");
  out.emplace_back("VERSION:2.0");
  out.emplace_back("METHOD:REPLY");
  out.emplace_back("BEGIN:VEVENT");
  out.push_back("UID:" + clean(ev->uid));
  out.push_back("DTSTAMP:" + stamp(now_ms));
  out.push_back(fmt::format("SEQUENCE:{}", ev->sequence));
  // Written with no property name in front, as the stored string is a whole content line.
  if (ev->recurrence_line) out.push_back(clean(*ev->recurrence_line));
  // A name that only repeats the address adds nothing, so CN is left out.
  if (ev->organizer_name.empty() || ev->organizer_name == ev->organizer_address)
    out.push_back("ORGANIZER:mailto:" + clean(ev->organizer_address));
  else
    out.push_back("ORGANIZER;CN=" + clean_param(ev->organizer_name) +
                  ":mailto:" + clean(ev->organizer_address));
  if (!name.empty())
    out.push_back(fmt::format("ATTENDEE;PARTSTAT={};CN={}:mailto:{}", partstat, clean_param(name),
                              clean(address)));
  else
    out.push_back(fmt::format("ATTENDEE;PARTSTAT={}:mailto:{}", partstat, clean(address)));
  // The escaping must come first: it turns a line feed into two printable characters, while clean
  // would drop the raw one and join the words around it.
  if (!ev->summary.empty()) out.push_back("SUMMARY:" + clean(escape_text(ev->summary)));
  out.emplace_back("END:VEVENT");
  out.emplace_back("END:VCALENDAR");

  Reply r;
  // fold ends each line with CRLF, so the entries of out carry no line end themselves.
  for (const std::string& line : out) r.text += fold(line);
  r.title = ev->summary;
  r.organizer.address = ev->organizer_address;
  if (ev->organizer_name != ev->organizer_address) r.organizer.name = ev->organizer_name;
  return r;
}

}  // namespace orlix_mail::calendar
