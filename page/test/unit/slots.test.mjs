// Free times on working days, in the computer's own zone: each table row pins TZ.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, load } from "../support/vm.mjs";

const { test } = limited(60_000);

const { ctx } = context();
load(ctx, "slots.js");
const S = vm.runInContext("MailSlots", ctx);

// Local wall-clock times written as "YYYY-MM-DD HH:MM" in the zone TZ names.
const at = (s) => {
  const [d, t] = s.split(" ");
  const [y, m, day] = d.split("-").map(Number);
  const [h, min] = t.split(":").map(Number);
  return new Date(y, m - 1, day, h, min).getTime();
};
const local = (t) => {
  const d = new Date(t);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
};
const starts = (busy, now, options) =>
  [...S.find(busy.map(([s, e, allDay]) => ({ start: at(s), end: e == null ? undefined : at(e), allDay: !!allDay })),
    at(now), options)].map((f) => {
    assert.equal(f.end - f.start, ((options && options.minutes) || 30) * 60000, "as long as asked");
    return local(f.start);
  });

function inZone(zone, fn) {
  const was = process.env.TZ;
  process.env.TZ = zone;
  try {
    fn();
  } finally {
    process.env.TZ = was;
  }
}

test("free times by day, busy block and zone", () => {
  // [why, zone, now, busy [[start, end, allDay]], options, starts]
  const table = [
    ["Friday 16:20, empty, 30 minutes: nothing today", "Europe/Berlin", "2026-01-16 16:20", [], undefined,
      ["2026-01-19 09:00", "2026-01-20 09:00", "2026-01-21 09:00"]],
    ["Friday 16:20, empty, an hour", "Europe/Berlin", "2026-01-16 16:20", [], { minutes: 60 },
      ["2026-01-19 09:00", "2026-01-20 09:00", "2026-01-21 09:00"]],
    ["Friday 16:00: 16:30 is still free for half an hour", "Europe/Berlin", "2026-01-16 16:00", [], undefined,
      ["2026-01-16 16:30", "2026-01-19 09:00", "2026-01-20 09:00"]],
    ["a 09:00-09:40 meeting moves that day's first time to 10:00", "Europe/Berlin", "2026-01-16 16:20",
      [["2026-01-19 09:00", "2026-01-19 09:40"]], { count: 1 }, ["2026-01-19 10:00"]],
    ["the gap before a meeting is offered, then the time after it", "Europe/Berlin", "2026-01-19 07:00",
      [["2026-01-19 10:00", "2026-01-19 11:00"]], { count: 5, days: 1 }, ["2026-01-19 09:00", "2026-01-19 11:00"]],
    ["a gap too short is passed over", "Europe/Berlin", "2026-01-19 07:00",
      [["2026-01-19 09:20", "2026-01-19 12:00"]], { count: 5, days: 1, minutes: 30 }, ["2026-01-19 12:00"]],
    ["all-day entries never block", "Europe/Berlin", "2026-01-16 16:20",
      [["2026-01-19 00:00", "2026-01-20 00:00", true]], { count: 1 }, ["2026-01-19 09:00"]],
    ["entries without an end or ending before they start never block", "Europe/Berlin", "2026-01-16 16:20",
      [["2026-01-19 09:00", null], ["2026-01-19 09:00", "2026-01-19 08:00"]], { count: 1 }, ["2026-01-19 09:00"]],
    ["unsorted and overlapping blocks", "Europe/Berlin", "2026-01-19 07:00",
      [["2026-01-19 13:00", "2026-01-19 17:00"], ["2026-01-19 09:00", "2026-01-19 11:10"], ["2026-01-19 10:00", "2026-01-19 12:00"]],
      { count: 5, days: 1 }, ["2026-01-19 12:00"]],
    ["a full day gives nothing; the rounds go one per day", "Europe/Berlin", "2026-01-19 07:00",
      [["2026-01-19 08:00", "2026-01-19 18:00"], ["2026-01-20 12:00", "2026-01-20 13:00"]], { count: 3, days: 3 },
      ["2026-01-20 09:00", "2026-01-20 13:00", "2026-01-21 09:00"]],
    ["a fractional hour", "Europe/Berlin", "2026-01-19 07:00", [], { from: 9.5, to: 10.25, days: 1, minutes: 30, count: 2 },
      ["2026-01-19 09:30"]],
    ["the week end is skipped across the clocks going forward", "Europe/Berlin", "2026-03-27 18:00", [], { count: 2 },
      ["2026-03-30 09:00", "2026-03-31 09:00"]],
    ["days stepped by date across the clocks going back", "America/New_York", "2025-10-31 18:00", [], { count: 3 },
      ["2025-11-03 09:00", "2025-11-04 09:00", "2025-11-05 09:00"]],
    ["a zone half an hour off the hour rounds by the epoch", "Asia/Kolkata", "2026-01-19 09:05", [], { count: 1 },
      ["2026-01-19 09:30"]],
  ];
  for (const [why, zone, now, busy, options, want] of table) {
    inZone(zone, () => assert.deepEqual(starts(busy, now, options), want, why));
  }
});

test("days and count stop the search", () => {
  inZone("UTC", () => {
    assert.deepEqual(starts([], "2026-01-17 10:00", { days: 0 }), [], "no days");
    assert.deepEqual(starts([], "2026-01-19 07:00", { count: 0 }), [], "no count");
    // A week of nothing but busy days: three times the weekdays in calendar days at most.
    const busy = [];
    for (let d = 19; d <= 31; d++) busy.push([`2026-01-${d} 00:00`, `2026-01-${d} 23:59`]);
    assert.deepEqual(starts(busy, "2026-01-19 07:00", { days: 5 }), [], "busy throughout");
    assert.deepEqual(starts([], "2026-01-19 07:00", { days: 5, count: 10, minutes: 480 }),
      ["2026-01-19 09:00", "2026-01-20 09:00", "2026-01-21 09:00", "2026-01-22 09:00", "2026-01-23 09:00"]);
  });
});
