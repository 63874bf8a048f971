// Free times on working days, worked out from the busy entries in this computer's local time.
(function () {
  "use strict";

  const HALF_HOUR = 30 * 60000;
  const roundUp = (t) => Math.ceil(t / HALF_HOUR) * HALF_HOUR;

  function atHour(day, hour) {
    const d = new Date(day.getFullYear(), day.getMonth(), day.getDate());
    d.setMinutes(Math.round(hour * 60));
    return d.getTime();
  }

  // Each gap offers only its first possible start.
  function dayTimes(blocks, windowStart, windowEnd, now, length) {
    const found = [];
    let cursor = Math.max(windowStart, roundUp(now + 15 * 60000));
    for (const [start, end] of blocks) {
      if (end <= cursor) continue;
      if (start >= windowEnd) break;
      if (start - cursor >= length) found.push({ start: cursor, end: cursor + length });
      cursor = Math.max(cursor, roundUp(end));
    }
    if (windowEnd - cursor >= length) found.push({ start: cursor, end: cursor + length });
    return found;
  }

  function find(busy, now, options) {
    const o = options || {};
    const minutes = o.minutes != null ? o.minutes : 30;
    const days = o.days != null ? o.days : 5;
    const from = o.from != null ? o.from : 9;
    const to = o.to != null ? o.to : 17;
    const count = o.count != null ? o.count : 3;
    const length = minutes * 60000;
    const blocks = (busy || [])
      .filter((b) => b && !b.allDay && b.end > b.start)
      .map((b) => [b.start, b.end])
      .sort((a, b) => a[0] - b[0]);

    const perDay = [];
    const first = new Date(now);
    let weekdays = 0;
    for (let i = 0; i < days * 3 && weekdays < days; i++) {
      // Stepped by date, so a clock change never shifts the day.
      const day = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i);
      const wd = day.getDay();
      if (wd === 0 || wd === 6) continue;
      weekdays++;
      perDay.push(dayTimes(blocks, atHour(day, from), atHour(day, to), now, length));
    }

    const chosen = [];
    for (let round = 0; chosen.length < count; round++) {
      let any = false;
      for (const times of perDay) {
        if (chosen.length >= count) break;
        if (round < times.length) {
          chosen.push(times[round]);
          any = true;
        }
      }
      if (!any) break;
    }
    return chosen.sort((a, b) => a.start - b.start);
  }

  globalThis.MailSlots = Object.freeze({ find });
})();
