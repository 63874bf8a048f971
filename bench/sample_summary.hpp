/*
 * Builds one made-up mail summary from the caller's generator, so the same seed and order of calls
 * repeat the same mail.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>

#include "orlix_mail/model.hpp"

namespace bench {

// A summary shaped like everyday mail: a few hundred senders, some copies, flags and files.
inline orlix_mail::Summary sample_summary(std::mt19937& random, const std::string& account,
                                          std::int64_t date) {
  orlix_mail::Summary s;
  s.account = account;
  // Name and number in the address are separate draws, so Sender 7 can carry number 412.
  s.from = orlix_mail::Person{fmt::format("Sender {}", random() % 500),
                              fmt::format("sender{}@example.org", random() % 500)};
  s.to = {orlix_mail::Person{"", account + "@example.org"}};
  // The draw is used up even when no copy is added, which keeps later fields in step.
  if (random() % 4 == 0) s.cc = {orlix_mail::Person{"Cc Person", "cc@example.org"}};
  s.subject = fmt::format("Subject line number {} about something", random());
  s.preview = std::string(160, 'p');
  s.date = date;
  // Remainders 1 and 2 mean seen, leaving about a third unread.
  s.seen = random() % 3 != 0;
  s.flagged = random() % 20 == 0;
  s.attachments = random() % 5 == 0 ? 1 : 0;
  if (random() % 10 == 0) s.labels = {"work"};
  s.message_id = fmt::format("<{}@example.org>", random());
  return s;
}

}  // namespace bench
