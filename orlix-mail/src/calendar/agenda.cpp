// The agenda (newest version of every meeting, expanded into a window) and the invitation
// records of an opened message.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal.hpp"

namespace orlix_mail::calendar {

namespace {

struct Version {
  std::int64_t sequence = 0;
  std::int64_t date = 0;
  Event event;
  const Invite* invite = nullptr;
};

// Offers a version to a table slot: it replaces the stored one unless it is older.
void offer(std::optional<Version>& slot, Version v) {
  if (slot &&
      (v.sequence < slot->sequence || (v.sequence == slot->sequence && v.date < slot->date)))
    return;
  slot = std::move(v);
}

// A RECURRENCE-ID written as a date on a timed series names the series' first instance on that
// day in the series' zone (its midnight in the viewer's zone would match none).
std::optional<std::int64_t> first_on_the_day(
    const Version& override_, const std::vector<std::optional<Version>>& series,
    const std::unordered_map<std::string, std::size_t>& series_at) {
  const Event& o = override_.event;
  if (!o.recurrence_date_only || !o.recurrence_date) return std::nullopt;
  const auto it = series_at.find(o.uid);
  if (it == series_at.end()) return std::nullopt;
  const Event& s = series[it->second]->event;
  if (s.all_day) return std::nullopt;
  const std::int64_t from = to_ms(*o.recurrence_date, false, s.zone.get());
  const std::int64_t to = to_ms(*o.recurrence_date + std::chrono::days{1}, false, s.zone.get());
  for (const Occurrence& occurrence : s.between(from, to))
    if (occurrence.start_ms >= from) return occurrence.start_ms;
  return std::nullopt;
}

}  // namespace

std::vector<AgendaEntry> agenda(std::span<const Invite> invites, std::int64_t from, std::int64_t to,
                                LeftOut* left_out) {
  // Tables in order of first appearance, so that equal entries come out the same each time.
  std::vector<std::optional<Version>> series;
  std::unordered_map<std::string, std::size_t> series_at;
  std::vector<std::optional<Version>> overrides;
  std::map<std::pair<std::string, std::int64_t>, std::size_t> override_at;

  for (const Invite& invite : invites) {
    Calendar cal = events(invite.text);
    if (!cal.method.empty() && cal.method != "REQUEST" && cal.method != "PUBLISH" &&
        cal.method != "CANCEL")
      continue;
    for (Event& e : cal.events) {
      Version v{e.sequence, invite.date, std::move(e), &invite};
      if (v.event.recurrence_id) {
        auto key = std::make_pair(v.event.uid, *v.event.recurrence_id);
        auto [it, fresh] = override_at.try_emplace(std::move(key), overrides.size());
        if (fresh) overrides.emplace_back();
        offer(overrides[it->second], std::move(v));
      } else {
        auto [it, fresh] = series_at.try_emplace(v.event.uid, series.size());
        if (fresh) series.emplace_back();
        offer(series[it->second], std::move(v));
      }
    }
  }

  // uid -> recurrence ids; for an all-day series, the local midnights of their dates.
  std::unordered_map<std::string, std::vector<std::int64_t>> moved;
  std::unordered_map<std::string, std::vector<std::int64_t>> moved_days;
  for (const auto& v : overrides) {
    moved[v->event.uid].push_back(
        first_on_the_day(*v, series, series_at).value_or(*v->event.recurrence_id));
    moved_days[v->event.uid].push_back(local_ms(*v->event.recurrence_date));
  }

  std::vector<AgendaEntry> out;
  std::unordered_map<const Invite*, std::size_t> walked;
  auto add = [&](const Version& v, std::span<const std::int64_t> leave_out) {
    if (v.event.rule && !v.event.rule->unsupported) {
      // No instance comes before DTSTART.
      if (v.event.start_ms >= to) return;
      std::size_t& n = walked[v.invite];
      if (++n > kMaxSeriesPerText) {
        if (left_out) {
          ++left_out->series;
          if (n == kMaxSeriesPerText + 1) ++left_out->texts;
        }
        return;
      }
    }
    for (Occurrence& o : v.event.between(from, to, leave_out))
      out.push_back(AgendaEntry{std::move(o), v.invite->account, v.invite->message});
  };
  for (const auto& v : series) {
    if (v->event.cancelled) continue;
    const auto& table = v->event.all_day ? moved_days : moved;
    auto it = table.find(v->event.uid);
    add(*v, it == table.end() ? std::span<const std::int64_t>{}
                              : std::span<const std::int64_t>(it->second));
  }
  for (const auto& v : overrides) {
    if (v->event.cancelled) continue;
    if (auto it = series_at.find(v->event.uid);
        it != series_at.end() && series[it->second]->event.cancelled)
      continue;
    add(*v, {});
  }
  std::stable_sort(out.begin(), out.end(), [](const AgendaEntry& a, const AgendaEntry& b) {
    if (a.occurrence.start_ms != b.occurrence.start_ms)
      return a.occurrence.start_ms < b.occurrence.start_ms;
    return a.occurrence.summary < b.occurrence.summary;
  });
  return out;
}

void write(json::Writer& w, const AgendaEntry& entry,
           const std::map<std::string, std::string>& colors) {
  const Occurrence& o = entry.occurrence;
  w.begin_object();
  w.key("account").string(entry.account);
  w.key("allDay").boolean(o.all_day);
  w.key("color");
  if (auto it = colors.find(entry.account); it != colors.end())
    w.string(it->second);
  else
    w.null();
  w.key("end").integer(o.end_ms);
  w.key("location").string(o.location);
  w.key("message").string(entry.message);
  w.key("organizer").string(o.organizer);
  w.key("start").integer(o.start_ms);
  w.key("title").string(o.summary);
  w.end_object();
}

std::string entry_json(const AgendaEntry& entry, const std::map<std::string, std::string>& colors) {
  json::Writer w;
  write(w, entry, colors);
  return w.take();
}

std::vector<std::string> agenda_json(std::span<const Invite> invites, std::int64_t from,
                                     std::int64_t to,
                                     const std::map<std::string, std::string>& colors) {
  std::vector<std::string> out;
  for (const AgendaEntry& e : agenda(invites, from, to)) out.push_back(entry_json(e, colors));
  return out;
}

// The words follow what the expansion gives: days are named where the rule gives every one of
// them; a rule that picks days in a way few words cannot say is only "repeats".
std::string repeats(const Rule& rule) {
  static constexpr const char* names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
  if (!rule.by_month.empty() || !rule.by_month_day.empty() || !rule.by_set_pos.empty())
    return "repeats";
  const char* one = "year";
  const char* many = "years";
  if (rule.freq == "DAILY")
    one = "day", many = "days";
  else if (rule.freq == "WEEKLY")
    one = "week", many = "weeks";
  else if (rule.freq == "MONTHLY")
    one = "month", many = "months";
  if (!rule.by_day.empty()) {
    const bool weekly = rule.freq == "WEEKLY";
    const bool ordinals = std::any_of(rule.by_day.begin(), rule.by_day.end(),
                                      [](const ByDay& d) { return d.ordinal != 0; });
    // Every other day that is a Monday, or the second Tuesday of a month, has no short words.
    if (!weekly && (rule.interval != 1 || (rule.freq != "DAILY" && ordinals))) return "repeats";
    if (rule.interval == 1) {
      std::string out = "every ";
      for (std::size_t i = 0; i < rule.by_day.size(); ++i) {
        if (i > 0) out += i + 1 == rule.by_day.size() ? " and " : ", ";
        out += names[detail::monday_index(rule.by_day[i].weekday)];
      }
      return out;
    }
  }
  if (rule.interval == 1) return std::string("every ") + one;
  return "every " + std::to_string(rule.interval) + " " + many;
}

std::vector<Invitation> invitations(const Calendar& calendar) {
  std::vector<Invitation> out;
  out.reserve(calendar.events.size());
  for (const Event& e : calendar.events) {
    Invitation inv;
    inv.method = calendar.method.empty() ? "PUBLISH" : calendar.method;
    inv.uid = e.uid;
    inv.title = e.summary;
    inv.start = e.start_ms;
    inv.end = e.end_ms;
    inv.all_day = e.all_day;
    inv.location = e.location;
    inv.organizer.address = e.organizer_address;
    if (e.organizer_name != e.organizer_address) inv.organizer.name = e.organizer_name;
    inv.attendees = e.attendees;
    inv.cancelled = e.cancelled;
    // A rule read only in part gives just its first date: no words that promise more.
    if (e.rule && !e.rule->unsupported) inv.repeats = repeats(*e.rule);
    out.push_back(std::move(inv));
  }
  return out;
}

std::vector<Invitation> invitations(std::string_view text) {
  return invitations(events(text));
}

}  // namespace orlix_mail::calendar
