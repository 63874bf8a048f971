// A meeting request for tomorrow 10:00 to 11:00 local time, as an organiser mails it to Alice:
// a text part and a text/calendar REQUEST with Alice's answer asked for.
#pragma once

#include <ctime>
#include <string>

namespace orlix_test {

// Tomorrow at the given local hour, as an iCalendar UTC time.
inline std::string tomorrow_at(int hour) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_mday += 1;
  t.tm_hour = hour;
  t.tm_min = 0;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  const std::time_t at = std::mktime(&t);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

struct Invitation {
  std::string organiser;  // "Bob Organiser"
  std::string address;    // "bob@example.net"
  std::string name;       // one word, for the ids: "road" gives <road-invite@...>
  std::string summary;    // "Road review"; the subject is "Invitation: " and this
  std::string text;       // the text part
  std::string extra;      // further event lines, each ending in CRLF ("LOCATION:Room 4\r\n")
};

inline std::string invitation_message(const Invitation& in) {
  const std::string domain = in.address.substr(in.address.find('@') + 1);
  return "From: " + in.organiser + " <" + in.address + ">\r\nTo: Alice <alice@example.org>\r\n" +
         "Subject: Invitation: " + in.summary + "\r\nMessage-ID: <" + in.name + "-invite@" +
         domain +
         ">\r\n"
         "Date: Mon, 14 Dec 2026 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"cal\"\r\n\r\n"
         "--cal\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         in.text +
         "\r\n"
         "--cal\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n"
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//" +
         in.name + "//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + in.name + "-review@" +
         domain + "\r\nDTSTAMP:20261214T110000Z\r\nDTSTART:" + tomorrow_at(10) +
         "\r\nDTEND:" + tomorrow_at(11) + "\r\nSUMMARY:" + in.summary + "\r\n" + in.extra +
         "ORGANIZER;CN=" + in.organiser + ":mailto:" + in.address +
         "\r\n"
         "ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:alice@example.org\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n--cal--\r\n";
}

}  // namespace orlix_test
