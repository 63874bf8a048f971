// Message identifiers and the flag patch.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "orlix_mail/model.hpp"

namespace orlix_mail {

// Members set in the patch replace their counterparts in a copy of current; unset ones carry over,
// and so does draft, which the patch does not touch. Labels are replaced as a whole list, not
// merged, so a list that is present but empty clears them.
RemoteFlags Flags::applied_to(const RemoteFlags& current) const {
  RemoteFlags out = current;
  if (seen) out.seen = *seen;
  if (flagged) out.flagged = *flagged;
  if (answered) out.answered = *answered;
  if (labels) {
    out.labels = *labels;
    std::stable_sort(out.labels.begin(), out.labels.end());  // std::string compares bytes
  }
  return out;
}

namespace store {
namespace {

// One or more ASCII digits (leading zeros allowed) whose value is at most `max`.
std::optional<std::uint64_t> digits(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v neither passes max nor wraps. With max 4294967295 and d = 6,
    // (max - d) / 10 is 429496728, so v = 429496729 is refused: it would become 4294967296. max
    // must be at least 9, or max - d itself could wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void append_message_id(std::string& out, std::string_view account, std::int64_t folder,
                       std::uint32_t uid) {
  // Written by hand: the list makes one per row, and a format call costs several times this.
  std::array<char, std::numeric_limits<std::int64_t>::digits10 + 2> folder_text{};  // sign too
  // Ten digits hold 4294967295, and the 20 characters of folder_text hold the smallest int64 with
  // its sign. The to_chars results are not checked, so these sizes must hold.
  std::array<char, std::numeric_limits<std::uint32_t>::digits10 + 1> uid_text{};
  const std::string_view folder_digits(
      folder_text.data(),
      std::to_chars(folder_text.begin(), folder_text.end(), folder).ptr - folder_text.data());
  const std::string_view uid_digits(
      uid_text.data(), std::to_chars(uid_text.begin(), uid_text.end(), uid).ptr - uid_text.data());
  out.reserve(out.size() + account.size() + folder_digits.size() + uid_digits.size() + 2);
  out.append(account);
  out.push_back(':');
  out.append(folder_digits);
  out.push_back(':');
  out.append(uid_digits);
}

std::string message_id(std::string_view account, std::int64_t folder, std::uint32_t uid) {
  std::string id;
  append_message_id(id, account, folder, uid);
  return id;
}

// Splits from the right, so the account may itself contain colons: "a:b:3:42" gives account "a:b",
// folder 3, uid 42. An empty account is accepted. Signs and leading zeros are too, so several
// texts can give the same SplitId.
std::optional<SplitId> split_id(std::string_view id) {
  const auto last = id.rfind(':');
  // With last == 0 the next search would start at last - 1, which wraps to npos and finds the same
  // colon again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto second = id.rfind(':', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view uid_part = id.substr(last + 1);
  std::string_view folder_part = id.substr(second + 1, last - second - 1);

  if (uid_part.starts_with('+')) uid_part.remove_prefix(1);
  const auto uid = digits(uid_part, UINT32_MAX);
  if (!uid) return std::nullopt;

  bool negative = false;
  if (folder_part.starts_with('+') || folder_part.starts_with('-')) {
    negative = folder_part[0] == '-';
    folder_part.remove_prefix(1);
  }
  // The smallest int64 has a magnitude one larger than INT64_MAX.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  const auto magnitude = digits(folder_part, limit);
  if (!magnitude) return std::nullopt;
  // Negated while still unsigned, because 9223372036854775808 has no positive int64 form to
  // negate.
  const std::int64_t folder =
      negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
  return SplitId{std::string(id.substr(0, second)), folder, static_cast<std::uint32_t>(*uid)};
}

}  // namespace store
}  // namespace orlix_mail
