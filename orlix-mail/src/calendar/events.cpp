// The event reader: VTIMEZONE blocks first, then VEVENTs with their times converted.
#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "internal.hpp"

namespace orlix_mail::calendar {

using namespace detail;

namespace {

const std::string* param(const Line& line, std::string_view key) {
  for (const auto& [k, v] : line.params)
    if (k == key) return &v;
  return nullptr;
}

// A DATE UNTIL lasts to the end of its day.
Naive until_wall(Naive n) {
  if (n.date_only) n.wall += std::chrono::seconds{86400 - 1};
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

// The items of a comma list that `read` accepts, in order; the others are left out.
template <class Read>
auto accepted_items(std::string_view list, Read read) {
  std::vector<typename std::invoke_result_t<Read&, std::string_view>::value_type> out;
  for (auto item : split(list, ','))
    if (auto v = read(item)) out.push_back(*v);
  return out;
}

}  // namespace

std::optional<Rule> rule(std::string_view value) {
  Rule r;
  bool set_pos_unusable = false;
  bool unknown_part = false;
  for (std::string_view piece : split(value, ';')) {
    // Producers write a ";" at the end, or two in a row.
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = upper(piece.substr(0, eq));
    std::string_view rest = piece.substr(eq + 1);
    if (key == "FREQ") {
      r.freq = upper(rest);
    } else if (key == "COUNT") {
      r.count = read_i64(rest);
    } else if (key == "UNTIL") {
      auto n = naive(rest);
      if (!n) return std::nullopt;
      r.until_written = until_wall(*n);
      r.until =
          r.until_written->utc ? utc_ms(r.until_written->wall) : local_ms(r.until_written->wall);
    } else if (key == "INTERVAL") {
      auto n = read_i64(rest);
      if (!n || *n < 1) return std::nullopt;
      r.interval = *n;
    } else if (key == "BYDAY") {
      r.by_day = accepted_items(rest, by_day);
    } else if (key == "BYMONTH") {
      r.by_month = accepted_items(rest, read_u32);
    } else if (key == "BYMONTHDAY") {
      r.by_month_day = accepted_items(rest, read_i64);
    } else if (key == "BYSETPOS") {
      r.by_set_pos = accepted_items(rest, [](std::string_view item) {
        auto p = read_i64(item);
        return p && *p != 0 && *p >= -366 && *p <= 366 ? p : std::nullopt;
      });
      set_pos_unusable = r.by_set_pos.empty();
    } else if (key == "WKST") {
      auto d = by_day(rest);
      r.week_start = d && d->ordinal == 0 && trim_white_space(rest).size() == 2
                         ? d->weekday
                         : std::chrono::Monday;
    } else if (key == "BYWEEKNO" || key == "BYYEARDAY" || key == "BYHOUR" || key == "BYMINUTE" ||
               key == "BYSECOND") {
      unknown_part = true;
    }
  }
  if (r.freq != "DAILY" && r.freq != "WEEKLY" && r.freq != "MONTHLY" && r.freq != "YEARLY")
    return std::nullopt;
  r.unsupported = unknown_part || set_pos_unusable;
  return r;
}

namespace {

struct OpenPart {
  ZonePart part;
  std::optional<Naive> until;
};

using ZoneTable = std::unordered_map<std::string, std::shared_ptr<const Zone>>;

// The text's VTIMEZONEs by TZID as written, and by TZID read as TEXT: Windows servers write
// "\," in the TZID line but a plain "," in the quoted parameter that names it.
struct ZoneTables {
  ZoneTable written;
  ZoneTable unescaped;
};

void finish_part(OpenPart& open) {
  if (open.until) {
    Naive u = *open.until;
    open.part.until =
        u.utc ? utc_ms(u.wall) : (wall_seconds(u.wall) - open.part.offset_from) * 1000;
  }
}

ZoneTables read_zones(std::string_view text) {
  ZoneTables tables;
  struct OpenZone {
    std::string tzid;
    std::vector<ZonePart> parts;
  };
  std::optional<OpenZone> zone;
  std::optional<OpenPart> part;
  for_each_line(text, [&](const Line& line) {
    if (line.name == "BEGIN" || line.name == "END") {
      std::string v = upper(line.value);
      bool begin = line.name == "BEGIN";
      if (v == "VTIMEZONE") {
        if (begin) {
          zone = OpenZone{};
        } else if (zone) {
          auto z = std::make_shared<const Zone>(Zone(std::move(zone->parts)));
          tables.unescaped[unescape(zone->tzid)] = z;
          tables.written[zone->tzid] = std::move(z);
          zone.reset();
        }
        return;
      }
      if (v == "STANDARD" || v == "DAYLIGHT") {
        if (begin) {
          part = OpenPart{};
        } else if (part) {
          finish_part(*part);
          if (zone) zone->parts.push_back(std::move(part->part));
          part.reset();
        }
        return;
      }
    }
    if (!part) {
      if (zone && line.name == "TZID") zone->tzid = line.value;
      return;
    }
    ZonePart& p = part->part;
    if (line.name == "DTSTART") {
      auto n = naive(line.value);
      p.start = n ? std::optional<Wall>(n->wall) : std::nullopt;
    } else if (line.name == "TZOFFSETTO") {
      p.offset_to = offset(line.value).value_or(0);
    } else if (line.name == "TZOFFSETFROM") {
      p.offset_from = offset(line.value).value_or(0);
    } else if (line.name == "RDATE") {
      for (auto item : split(line.value, ','))
        if (auto n = naive(item)) p.rdates.push_back(n->wall);
    } else if (line.name == "RRULE") {
      for (auto piece : split(line.value, ';')) {
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = piece.substr(0, eq), rest = piece.substr(eq + 1);
        if (key == "BYDAY") {
          p.by_day = by_day(rest);
        } else if (key == "BYMONTH") {
          p.by_month = read_u32(rest);
        } else if (key == "UNTIL") {
          auto n = naive(rest);
          part->until = n ? std::optional<Naive>(until_wall(*n)) : std::nullopt;
        }
      }
    }
  });
  return tables;
}

// Whether any part of the zone comes into force at a known time.
bool has_onsets(const Zone& z) {
  return std::any_of(z.parts().begin(), z.parts().end(),
                     [](const ZonePart& p) { return p.start.has_value(); });
}

// Zones by TZID: the text's own VTIMEZONE (a byte-exact TZID first, then the TZID unescaped),
// else a named zone of the tz database. A VTIMEZONE without any DTSTART (an older desktop
// calendar writes only offsets) says nothing of when its offsets hold: the zone of its name
// stands in when the database knows it. Each is looked up once per text and shared by every
// event that names it.
class Zones {
 public:
  explicit Zones(ZoneTables tables) : tables_(std::move(tables)) {}
  std::shared_ptr<const Zone> find(const std::string* tzid) {
    if (tzid == nullptr) return nullptr;
    std::shared_ptr<const Zone> own;
    if (auto it = tables_.written.find(*tzid); it != tables_.written.end())
      own = it->second;
    else if (auto un = tables_.unescaped.find(*tzid); un != tables_.unescaped.end())
      own = un->second;
    if (own && has_onsets(*own)) return own;
    if (auto it = named_.find(*tzid); it == named_.end()) named_[*tzid] = named_zone(*tzid);
    const std::shared_ptr<const Zone>& named = named_[*tzid];
    return named ? named : own;
  }

 private:
  ZoneTables tables_;
  ZoneTable named_;
};

struct Pending {
  Wall wall;
  bool utc = false;
  std::optional<std::string> tzid;
};

// An event while its lines are read, with the end times that are settled only at END.
struct OpenEvent {
  Event event;
  std::int64_t depth = 0;  // nesting of components inside the event (VALARM and such)
  std::optional<Pending> dtend;
  std::optional<std::int64_t> duration;
  // EXDATEs written as floating date-times, by their place in the event's exdates: read again
  // in the series' zone once DTSTART is known, wherever it stands.
  std::vector<std::pair<std::size_t, Wall>> floating_exdates;
};

// The event's end and a floating UNTIL, both read once every line is in.
Event finish_event(OpenEvent open, Zones& zones) {
  Event e = std::move(open.event);
  std::int64_t length = 0;
  if (open.dtend) {
    auto z = zones.find(open.dtend->tzid ? &*open.dtend->tzid : nullptr);
    length = to_ms(open.dtend->wall, open.dtend->utc, z.get()) - e.start_ms;
  } else if (open.duration) {
    length = *open.duration;
  } else if (e.all_day) {
    length = 86400000;
  }
  e.end_ms = saturating_add(e.start_ms, length < 0 ? 0 : length);
  if (e.rule && e.rule->until_written && !e.rule->until_written->utc && !e.all_day && e.zone)
    e.rule->until = to_ms(e.rule->until_written->wall, false, e.zone.get());
  // A floating EXDATE names an instance of this series, which exists only in its zone.
  if (!e.all_day && e.zone)
    for (const auto& [i, w] : open.floating_exdates) e.exdates[i] = to_ms(w, false, e.zone.get());
  return e;
}

void read_organizer(Event& e, const Line& line) {
  e.organizer_address = mailto(line.value);
  const std::string* cn = param(line, "CN");
  e.organizer_name = cn && !cn->empty() ? *cn : e.organizer_address;
}

Attendee attendee(const Line& line) {
  Attendee a;
  if (const std::string* cn = param(line, "CN")) a.name = *cn;
  a.address = mailto(line.value);
  const std::string* ps = param(line, "PARTSTAT");
  a.status = lower(ps ? *ps : "NEEDS-ACTION");
  return a;
}

void read_start(Event& e, const Line& line, Zones& zones) {
  auto n = naive(line.value);
  if (!n) return;
  const std::string* value_param = param(line, "VALUE");
  e.all_day = n->date_only || (value_param && iequals(*value_param, "DATE"));
  e.zone = zones.find(param(line, "TZID"));
  e.start_ms = e.all_day ? local_ms(n->wall) : to_ms(n->wall, n->utc, e.zone.get());
  if (n->utc) e.zone = Zone::utc();
  e.start = n->wall;
}

std::optional<Pending> pending_end(const Line& line) {
  auto n = naive(line.value);
  if (!n) return std::nullopt;
  Pending p{n->wall, false, std::nullopt};
  if (!n->date_only) {
    p.utc = n->utc;
    if (const std::string* tz = param(line, "TZID")) p.tzid = *tz;
  }
  return p;
}

void read_exdates(OpenEvent& open, const Line& line, Zones& zones) {
  Event& e = open.event;
  const std::string* tzid = param(line, "TZID");
  auto z = zones.find(tzid);
  for (auto item : split(line.value, ','))
    if (auto n = naive(item)) {
      if (!tzid && !n->utc && !n->date_only)
        open.floating_exdates.emplace_back(e.exdates.size(), n->wall);
      e.exdates.push_back(n->date_only ? local_ms(n->wall) : to_ms(n->wall, n->utc, z.get()));
      if (n->date_only) e.exdate_days.push_back(make_wall(wall_day(n->wall), 0));
    }
}

// The line written again from its parts, for a reply to quote.
std::string rebuilt_line(const Line& line) {
  std::string out = line.name;
  for (const auto& [k, pv] : line.params) {
    out += ';';
    out += k;
    out += '=';
    out += param_value(pv);
  }
  out += ':';
  out += line.value;
  return out;
}

void read_recurrence_id(Event& e, const Line& line, Zones& zones) {
  e.recurrence_line = rebuilt_line(line);
  if (auto n = naive(line.value)) {
    auto z = zones.find(param(line, "TZID"));
    e.recurrence_id = n->date_only ? local_ms(n->wall) : to_ms(n->wall, n->utc, z.get());
    e.recurrence_date = make_wall(wall_day(n->wall), 0);
    const std::string* value_param = param(line, "VALUE");
    e.recurrence_date_only = n->date_only || (value_param && iequals(*value_param, "DATE"));
  }
}

// One property line of the event itself (not of a component inside it).
void read_property(OpenEvent& open, const Line& line, Zones& zones) {
  Event& e = open.event;
  const std::string& name = line.name;
  if (name == "UID") {
    e.uid = std::string(trim_white_space(line.value));
  } else if (name == "SUMMARY") {
    e.summary = unescape(line.value);
  } else if (name == "LOCATION") {
    e.location = unescape(line.value);
  } else if (name == "SEQUENCE") {
    e.sequence = read_i64(trim_white_space(line.value)).value_or(0);
  } else if (name == "STATUS") {
    if (upper(trim_white_space(line.value)) == "CANCELLED") e.cancelled = true;
  } else if (name == "ORGANIZER") {
    read_organizer(e, line);
  } else if (name == "ATTENDEE") {
    e.attendees.push_back(attendee(line));
  } else if (name == "DTSTART") {
    read_start(e, line, zones);
  } else if (name == "DTEND") {
    open.dtend = pending_end(line);
  } else if (name == "DURATION") {
    open.duration = duration_ms(line.value);
  } else if (name == "RRULE") {
    e.rule = rule(line.value);
  } else if (name == "EXDATE") {
    read_exdates(open, line, zones);
  } else if (name == "RECURRENCE-ID") {
    read_recurrence_id(e, line, zones);
  }
}

// A finished event joins the calendar when it has a UID and a start.
void close_event(Calendar& cal, std::optional<OpenEvent>& open, Zones& zones) {
  Event e = finish_event(std::move(*open), zones);
  open.reset();
  if (!e.uid.empty() && e.start) cal.events.push_back(std::move(e));
}

}  // namespace

Calendar events(std::string_view text) {
  Calendar cal;
  // Two passes over the text, each unfolding one line at a time: the zones, then the events.
  Zones zones(read_zones(text));

  std::optional<OpenEvent> open;
  for_each_line(text, [&](const Line& line) {
    const bool is_begin = line.name == "BEGIN", is_end = line.name == "END";
    if (is_begin || is_end) {
      const bool vevent = upper(line.value) == "VEVENT";
      if (is_begin && vevent)
        open.emplace();
      else if (is_end && vevent && open)
        close_event(cal, open, zones);
      else if (open && !vevent)
        open->depth += is_begin ? 1 : -1;
      return;
    }
    if (line.name == "METHOD" && !open) {
      cal.method = upper(trim_white_space(line.value));
      return;
    }
    if (open && open->depth <= 0) read_property(*open, line, zones);
  });
  if (cal.method == "CANCEL")
    for (Event& e : cal.events) e.cancelled = true;
  return cal;
}

}  // namespace orlix_mail::calendar
