// Writing outgoing mail: a draft and its attachments to the formatted bytes SMTP sends and a
// copy to Sent appends. Pure: the mail service writes, the SMTP client (orlix_mail/smtp.hpp)
// delivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::smtp {

// The words every sender's sentence holds when the connection went after the message's final
// dot and before the server's answer: the message may have left.
inline constexpr std::string_view kMayHaveBeenSent = "it may have been sent";

// One attachment to send.
struct Part {
  std::string name;  // file name written into the disposition
  std::string type;  // MIME type as the draft gave it (may be empty or malformed)
  std::string bytes;
  bool operator==(const Part&) const = default;
};

// The answered message's Message-ID and its References, each in angle brackets.
struct Thread {
  std::string message_id;
  std::vector<std::string> references;
};

struct Envelope {
  std::string from;
  std::vector<std::string> to;
  bool operator==(const Envelope&) const = default;
};

// A finished message: its formatted bytes (CRLF line ends; what SMTP sends and what a copy
// to Sent appends) and the envelope it is delivered over.
struct Built {
  std::string bytes;
  Envelope envelope;
  std::string message_id;
};

struct Mailbox {
  std::string name;     // trimmed; empty for none
  std::string address;  // trimmed and checked
};

// "“{}” is not an email address." for an address that does not parse.
Result<Mailbox> mailbox(const Person& p);

// When a message is written: its Date header (to the second) and the time in its Message-ID
// (to the nanosecond). The writer reads no clock of its own.
using WrittenAt = std::chrono::system_clock::time_point;

// "<{ns hex}.{pid hex}.{counter hex}@{domain}>", ns counted to `at`; safe to call from any
// thread.
std::string new_message_id(std::string_view address, WrittenAt at);

// The message of a draft, with recipients or without (a draft being saved). Its Message-ID is
// `message_id` where one is chosen (the same for every copy of one kept draft), else a new one;
// a chosen one that is not a well-formed Message-ID is refused.
Result<Built> write(const AccountConfig& account, const Draft& draft,
                    const std::vector<Part>& parts, const std::optional<Thread>& thread,
                    WrittenAt at, const std::optional<std::string>& message_id = std::nullopt);
// As write, but "Add someone to send this to." when the draft has no recipient at all.
Result<Built> build(const AccountConfig& account, const Draft& draft,
                    const std::vector<Part>& parts, const std::optional<Thread>& thread,
                    WrittenAt at);
// The answer to an invitation: plain text and the iCalendar REPLY, to the organizer alone.
Result<Built> build_invite_reply(const AccountConfig& account, const Person& organizer,
                                 std::string_view subject, std::string_view text,
                                 std::string_view calendar, WrittenAt at);

}  // namespace orlix_mail::smtp
