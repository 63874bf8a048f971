// The snooze choices, computed from the local date with its own setters, so a clock change
// in between keeps "at 8" at eight o'clock.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, loadFragment } from "../support/vm.mjs";

const { test } = limited(60_000);

const { ctx } = context();
loadFragment(ctx, "helpers.js");
const snoozeTimes = vm.runInContext("snoozeTimes", ctx);

const iso = (t) => new Date(t).toISOString();
const times = (now) => Object.fromEntries(snoozeTimes(now).map((c) => [c.name, iso(c.until)]));

test("snooze times by hour and week day, and across clock changes", () => {
  // [why, zone, now (UTC), Later today, Tomorrow, This weekend, Next week]
  const table = [
    ["Monday 14:59: this evening at six; next week is a week ahead", "Europe/London", "2026-01-12T14:59:00Z",
      "2026-01-12T18:00:00.000Z", "2026-01-13T08:00:00.000Z", "2026-01-17T09:00:00.000Z", "2026-01-19T08:00:00.000Z"],
    ["Monday 15:00: three hours from now", "Europe/London", "2026-01-12T15:00:00Z",
      "2026-01-12T18:00:00.000Z", "2026-01-13T08:00:00.000Z", "2026-01-17T09:00:00.000Z", "2026-01-19T08:00:00.000Z"],
    ["Monday 16:30: three hours from now, past midnight's day", "Europe/London", "2026-01-12T22:30:00Z",
      "2026-01-13T01:30:00.000Z", "2026-01-13T08:00:00.000Z", "2026-01-17T09:00:00.000Z", "2026-01-19T08:00:00.000Z"],
    ["Saturday: this weekend is the Saturday a week later", "Europe/London", "2026-01-17T10:00:00Z",
      "2026-01-17T18:00:00.000Z", "2026-01-18T08:00:00.000Z", "2026-01-24T09:00:00.000Z", "2026-01-19T08:00:00.000Z"],
    ["Sunday: next week is the next day", "Europe/London", "2026-01-18T10:00:00Z",
      "2026-01-18T18:00:00.000Z", "2026-01-19T08:00:00.000Z", "2026-01-24T09:00:00.000Z", "2026-01-19T08:00:00.000Z"],
    ["the clocks go back overnight in London", "Europe/London", "2025-10-25T09:00:00Z",
      "2025-10-25T17:00:00.000Z", "2025-10-26T08:00:00.000Z", "2025-11-01T09:00:00.000Z", "2025-10-27T08:00:00.000Z"],
    ["the clocks go forward overnight in New York", "America/New_York", "2026-03-07T15:00:00Z",
      "2026-03-07T23:00:00.000Z", "2026-03-08T12:00:00.000Z", "2026-03-14T13:00:00.000Z", "2026-03-09T12:00:00.000Z"],
  ];
  const was = process.env.TZ;
  try {
    for (const [why, zone, now, later, tomorrow, weekend, week] of table) {
      process.env.TZ = zone;
      assert.deepEqual(times(Date.parse(now)),
        { "Later today": later, Tomorrow: tomorrow, "This weekend": weekend, "Next week": week }, why);
    }
  } finally {
    process.env.TZ = was;
  }
});

test("each choice reads its label, a dot and the time", () => {
  const choices = snoozeTimes(Date.parse("2026-01-12T10:00:00Z"));
  assert.deepEqual(JSON.parse(JSON.stringify(choices.map((c) => c.name))), ["Later today", "Tomorrow", "This weekend", "Next week"]);
  const fmt = vm.runInContext("snoozeFmt", ctx);
  for (const c of choices) assert.equal(c.label, c.name + " · " + fmt.format(c.until));
  assert.ok(Math.abs(snoozeTimes()[1].until - Date.now()) < 2 * 86400000, "the clock when no time is given");
});
