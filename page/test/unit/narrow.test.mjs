// What the list shows: the narrowing of the place's list (or of the whole mailbox while
// searching), the filters, the sort and the day groups, loaded alone from their module.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, load, loadFragment } from "../support/vm.mjs";

const { test } = limited(60_000);

process.env.TZ = "Europe/London";
const { ctx } = context();
loadFragment(ctx, "helpers.js");
load(ctx, "query.js");
loadFragment(ctx, "narrow.js");
const fn = (name) => vm.runInContext(name, ctx);
const visibleOf = fn("visibleOf");
const groupOf = fn("groupOf");

const NOW = new Date(2025, 11, 17, 12, 0).getTime(); // Wednesday 17 December 2025
const H = 3600000;
const C = { accounts: { a1: { id: "a1", label: "Home", email: "me@home.example" } }, now: NOW };
const OWN = ["me@home.example"];

const mail = (id, extra) => ({ id, account: "a1", role: "inbox", folder: "INBOX", from: { name: "", address: id + "@x.example" },
  to: [], cc: [], subject: "about " + id, preview: "", date: NOW - H, seen: true, flagged: false, attachments: 0, list: false,
  snoozedUntil: null, ...extra });

const INBOX = [
  mail("new", { seen: false, date: NOW - H }),
  mail("old", { date: NOW - 5 * 86400000 }),
  mail("snoozed", { snoozedUntil: NOW + H, seen: false }),
  mail("woke", { snoozedUntil: NOW }),
  mail("list", { list: true, seen: false }),
  mail("other", { account: "a2", seen: false, attachments: 2 }),
  mail("mention", { to: [{ name: "", address: "ME@home.example" }] }),
];
const EVERYTHING = [
  ...INBOX,
  mail("binned", { role: "trash", folder: "Trash" }),
  mail("spam", { role: "junk", folder: "Junk" }),
  mail("kept", { role: null, folder: "Receipts" }),
  mail("gone", { role: "sent", folder: "Sent" }),
];

const base = (extra) => ({ items: INBOX, everything: null, place: { kind: "inbox" }, views: [], accountFilter: null,
  filters: { unread: false, mentions: false, attachments: false }, query: "", selected: null, sort: "newest", ...extra });
const shown = (extra) => visibleOf(base(extra), C, OWN).map((m) => m.id).sort();
const all = (list) => list.map((m) => m.id).sort();

test("the place narrows its own list; snoozed mail waits outside the inbox, its smart folders and views", () => {
  const views = [{ id: "v1", name: "Lists", query: "is:list OR about:snoozed" }, { id: "v2", name: "All", query: '""' }];
  const unsnoozed = all(INBOX.filter((m) => m.id !== "snoozed"));
  const cases = [
    [{}, unsnoozed],
    [{ place: { kind: "smart", id: "today" } }, unsnoozed.filter((id) => id !== "old")],
    [{ place: { kind: "smart", id: "focus" } }, unsnoozed.filter((id) => id !== "list")],
    [{ place: { kind: "smart", id: "snoozed" } }, ["snoozed"]],
    // Lists of other roles keep their snoozed mail.
    [{ place: { kind: "smart", id: "sent" }, items: [mail("s", { role: "sent", snoozedUntil: NOW + H })] }, ["s"]],
    [{ place: { kind: "view", id: "v1" }, views }, ["list"]],
    [{ place: { kind: "view", id: "v2" }, views }, unsnoozed],
    // A view that is gone shows its whole source, snoozed mail too.
    [{ place: { kind: "view", id: "deleted" }, views }, all(INBOX)],
    [{ place: { kind: "folder", account: "a1", path: "Receipts", name: "Receipts", role: null }, items: [mail("r", { snoozedUntil: NOW + H })] }, ["r"]],
  ];
  for (const [extra, want] of cases) assert.deepEqual(shown(extra), want.slice().sort(), JSON.stringify(extra.place || {}));
  const today = visibleOf(base({ place: { kind: "smart", id: "today" }, items: [mail("y", { date: new Date(2025, 11, 17).getTime() - 1 }), mail("t", { date: NOW + 86400000 })] }), C, OWN);
  assert.deepEqual(today.map((m) => m.id), ["t"], "yesterday's mail is not today's; a later day counts as today");
});

test("searching: the whole mailbox without trash and junk, unless the place draws from them", () => {
  const cases = [
    [{ place: { kind: "inbox" } }, ["binned", "spam"]],
    [{ place: { kind: "smart", id: "trash" } }, ["spam"]],
    [{ place: { kind: "folder", account: "a1", path: "Junk", name: "Junk", role: "junk" } }, ["binned"]],
    [{ place: { kind: "folder", account: "a1", path: "Receipts", name: "Receipts", role: null } }, ["binned", "spam"]],
  ];
  for (const [extra, missing] of cases) {
    const want = all(EVERYTHING).filter((id) => !missing.includes(id));
    assert.deepEqual(shown({ ...extra, query: "about", everything: EVERYTHING }), want, JSON.stringify(extra.place));
  }
  // Snoozed mail is found while searching; the query narrows the whole mailbox.
  assert.deepEqual(shown({ query: "about snoozed", everything: EVERYTHING }), ["snoozed"]);
  // Until the whole mailbox arrives, the query narrows the list on screen.
  assert.deepEqual(shown({ query: "about kept" }), []);
  assert.deepEqual(shown({ query: "about new" }), ["new"]);
  // Blank text is no search, even with a whole-mailbox list left over.
  assert.deepEqual(shown({ query: "   ", everything: EVERYTHING }), shown({}));
});

test("the account filter and the three filter buttons apply in every case", () => {
  const f = (extra) => ({ unread: false, mentions: false, attachments: false, ...extra });
  const cases = [
    [{ accountFilter: "a2" }, ["other"]],
    [{ accountFilter: "a2", query: "about", everything: EVERYTHING }, ["other"]],
    [{ filters: f({ unread: true }) }, ["list", "new", "other"]],
    // The message being read stays although it is read by now.
    [{ filters: f({ unread: true }), selected: "old" }, ["list", "new", "old", "other"]],
    [{ filters: f({ attachments: true }) }, ["other"]],
    [{ filters: f({ mentions: true }) }, ["mention"]],
    [{ filters: f({ unread: true, attachments: true }), accountFilter: "a1" }, []],
  ];
  for (const [extra, want] of cases) assert.deepEqual(shown(extra), want, JSON.stringify(extra));
});

test("the source list is copied, never changed", () => {
  const items = INBOX.slice();
  const before = JSON.stringify(items);
  visibleOf(base({ items, sort: "oldest", filters: { unread: true } }), C, OWN);
  assert.equal(JSON.stringify(items), before);
});

test("each order is stable for equal keys", () => {
  const d = NOW - H;
  const items = [
    mail("a", { date: d, seen: true, flagged: false }),
    mail("b", { date: d + 1, seen: false, flagged: true }),
    mail("c", { date: d, seen: false, flagged: false }),
    mail("d", { date: d, seen: true, flagged: true }),
    mail("e", { date: d + 1, seen: true, flagged: false }),
    mail("f", { date: undefined, seen: true }),
  ];
  const cases = [
    ["newest", ["b", "e", "a", "c", "d", "f"]],
    ["oldest", ["f", "a", "c", "d", "b", "e"]],
    ["unread", ["b", "c", "e", "a", "d", "f"]],
    ["starred", ["b", "d", "e", "a", "c", "f"]],
  ];
  for (const [sort, want] of cases) {
    assert.deepEqual(visibleOf(base({ items, sort }), C, OWN).map((m) => m.id), want, sort);
  }
});

test("day groups count whole days back from today's midnight", () => {
  const at = (y, m, d, h = 12) => new Date(y, m, d, h).getTime();
  const cases = [
    [at(2025, 11, 18), "Today"],
    [at(2025, 11, 17, 0), "Today"],
    [at(2025, 11, 16, 23), "Yesterday"],
    [at(2025, 11, 16, 0), "Yesterday"],
    [at(2025, 11, 15, 0), "Earlier this week"],
    [at(2025, 11, 14, 23), "Last week"],
    [at(2025, 11, 8, 0), "Last week"],
    [at(2025, 11, 7, 23), "December 2025"],
    [at(2024, 10, 3), "November 2024"],
  ];
  for (const [t, want] of cases) assert.equal(groupOf(t, NOW), want, new Date(t).toString());
  // On a Monday the week has only today; Sunday is yesterday, the Saturday before is last week.
  const monday = at(2025, 11, 15, 9);
  assert.deepEqual([at(2025, 11, 14), at(2025, 11, 13), at(2025, 11, 8, 0), at(2025, 11, 7, 23)].map((t) => groupOf(t, monday)),
    ["Yesterday", "Last week", "Last week", "December 2025"]);
});
