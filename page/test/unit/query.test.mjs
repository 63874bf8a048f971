// The search language, the machine-sender and mention tests, snoozes and the smart folders.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, load } from "../support/vm.mjs";

const { test } = limited(60_000);

process.env.TZ = "Europe/London";
const { ctx } = context();
load(ctx, "query.js");
const Q = vm.runInContext("MailQuery", ctx);
const plain = (v) => JSON.parse(JSON.stringify(v));

const text = (value, negate = false) => ({ kind: "text", value, negate });
const field = (f, value, negate = false) => ({ kind: "field", field: f, value, negate });
const flag = (f, negate = false) => ({ kind: "flag", flag: f, negate });
const OR = { kind: "or" };

test("fold lower-cases, decomposes and drops the accents", () => {
  const cases = [["Café", "cafe"], ["CAFE", "cafe"], ["café", "cafe"], ["Résumé", "resume"], ["ﬁle", "file"],
    ["Ｆｕｌｌ", "full"], [null, ""], [undefined, ""], [42, "42"], ["Straße", "straße"]];
  for (const [v, want] of cases) assert.equal(Q.fold(v), want, String(v));
});

test("parse: terms, in the order typed", () => {
  const cases = [
    ["is:UNREAD", [flag("unread")]],
    ["IS:unread", [flag("unread")]],
    ["is:flagged is:starred", [flag("starred"), flag("starred")]],
    ["has:attachment HAS:Attachments", [flag("attachment"), flag("attachment")]],
    ["is:foo", [text("is:foo")]],
    ["-is:read", [flag("read", true)]],
    ["-from:Alice", [field("from", "alice", true)]],
    ["from:", [text("from:")]],
    ["from: ann", [text("from:"), text("ann")]],
    ["-", [text("-")]],
    ["- x", [text("-"), text("x")]],
    ["-from:", [text("from:", true)]],
    ["a OR b c", [text("a"), OR, text("b"), text("c")]],
    ["OR", [OR]],
    ["or", [text("or")]],
    ["-OR", [text("or", true)]],
    ['"a OR b"', [text("a or b")]],
    ['""', []],
    ['-"" x', [text("x")]],
    ['from:""', [field("from", "")]],
    ['subject:"Big Plan"', [field("subject", "big plan")]],
    ['"unclosed phrase', [text('"unclosed'), text("phrase")]],
    ['foo"bar baz"', [text('foo"bar'), text('baz"')]],
    ['"a"b', [text("a"), text("b")]],
    ["10:30", [text("10:30")]],
    ["Subject:Résumé", [field("subject", "resume")]],
    ["x:Y:z", [text("x:y:z")]],
    ["  \t\n ", []],
    ["", []],
    [null, []],
  ];
  for (const [q, want] of cases) assert.deepEqual(plain(Q.parse(q)), want, JSON.stringify(q));
});

const NOW = new Date(2025, 11, 15, 12, 0).getTime();
const CONTEXT = {
  accounts: { a1: { id: "a1", label: "Work", email: "me@work.example" } },
  now: NOW,
};
const MAILS = [
  { id: "m1", account: "a1", from: { name: "Alice Smith", address: "alice@example.org" }, to: [{ name: "", address: "me@work.example" }],
    cc: [{ name: "Bob", address: "bob@y.example" }], subject: "Résumé attached", preview: "see it", seen: false, flagged: false,
    attachments: 1, list: false, snoozedUntil: null },
  { id: "m2", account: "a1", from: { name: "Shop", address: "no-reply@shop.example" }, to: [], cc: [], subject: "Deals",
    preview: "a b", seen: true, flagged: true, attachments: 0, list: false, snoozedUntil: NOW + 1 },
  { id: "m3", account: "a9", from: { name: "Bob", address: "bob@y.example" }, to: [{ name: "Alice", address: "alice@example.org" }],
    cc: [{ name: "Carol", address: "carol@z.example" }], subject: "Lunch at 10:30", preview: "the resume, b and c", seen: true,
    flagged: false, attachments: 0, list: true, snoozedUntil: NOW },
  { id: "m4", account: "a1", subject: "orphan" },
];
const ids = (q) => MAILS.filter((m) => Q.matches(m, Q.parse(q), CONTEXT)).map((m) => m.id);

test("matches", () => {
  const cases = [
    ["resume", ["m1", "m3"]],
    ["RÉSUMÉ", ["m1", "m3"]],
    ["alice", ["m1"]],
    ["to:carol", ["m3"]],
    ["carol", []],
    ["to:me@work", ["m1"]],
    ["-from:ALICE", ["m2", "m3", "m4"]],
    ["-is:read", ["m1", "m4"]],
    ["is:unread", ["m1", "m4"]],
    ["is:starred", ["m2"]],
    ["has:attachment", ["m1"]],
    ["is:list", ["m2", "m3"]],
    ["is:snoozed", ["m2"]],
    ["-is:snoozed", ["m1", "m3", "m4"]],
    ["10:30", ["m3"]],
    ["deals OR b c", ["m2", "m3"]],
    ["b c OR deals", ["m2", "m3"]],
    ["OR", []],
    ["OR OR", []],
    ["OR deals OR", ["m2"]],
    ["deals or", []],
    ['""', ["m1", "m2", "m3", "m4"]],
    ["", ["m1", "m2", "m3", "m4"]],
    ["account:work", ["m1", "m2", "m4"]],
    ["account:a9", ["m3"]],
    ["subject:lunch -to:carol", []],
    ["from:", []],
    ['"see it"', ["m1"]],
    ['"it see"', []],
  ];
  for (const [q, want] of cases) assert.deepEqual(ids(q), want, q);
});

test("search text is never read as a pattern", () => {
  const odd = { id: "x", from: { name: "(a+)+$ [x] .*", address: "q@x" }, subject: "\\d", preview: "" };
  for (const q of ["(a+)+$", "[x]", ".*", "\\d", "a".repeat(5000), "🙂 ñ 中文"]) {
    assert.doesNotThrow(() => Q.matches(odd, Q.parse(q), CONTEXT), q);
  }
  assert.equal(Q.matches(odd, Q.parse(".*"), CONTEXT), true);
  assert.equal(Q.matches(odd, Q.parse("a.*"), CONTEXT), false);
});

test("machine senders and list mail are bulk", () => {
  const cases = [
    ["no-reply@shop.example", true], ["noreply@shop.example", true], ["do-not-reply@bank.example", true],
    ["donotreply@bank.example", true], ["info@shop.example", true], ["team.alerts@ci.example", true],
    ["editor@mail.news.example", true], ["a+notifications@x.example", true], ["MAILER-DAEMON@x.example", true],
    ["information@shop.example", false], ["anews@shop.example", false], ["ann@example.org", false],
    ["", false], [undefined, false],
  ];
  for (const [address, want] of cases) assert.equal(Q.isBulk({ from: address === undefined ? undefined : { address } }), want, String(address));
  assert.equal(Q.isBulk({ from: { address: "ann@example.org" }, list: true }), true);
});

test("a mention is a To address of the user's own, not bulk; Cc is no mention", () => {
  const own = ["me@work.example", "Alias@Home.example"];
  const cases = [
    [{ to: [{ address: "ME@work.example" }] }, true],
    [{ to: [{ address: "alias@home.example" }] }, true],
    [{ to: [{ address: "x@y" }], cc: [{ address: "me@work.example" }] }, false],
    [{ to: [{ address: "me@work.example.org" }] }, false],
    [{ to: [{ address: "me@work.example" }], list: true }, false],
    [{ to: [{ address: "me@work.example" }], from: { address: "noreply@x.example" } }, false],
    [{}, false],
  ];
  for (const [m, want] of cases) assert.equal(Q.mentionsMe(m, own), want, JSON.stringify(m));
});

test("snoozes end at their time; today starts at local midnight", () => {
  const cases = [[NOW, false], [NOW + 1, true], [NOW - 1, false], [null, false], [0, false], [undefined, false]];
  for (const [until, want] of cases) assert.equal(Q.isSnoozed({ snoozedUntil: until }, NOW), want, String(until));
  assert.equal(Q.isSnoozed({ snoozedUntil: Date.now() + 60000 }), true);
  assert.equal(Q.startOfToday(NOW), new Date(2025, 11, 15).getTime());
  assert.equal(Q.startOfToday(), new Date(new Date().setHours(0, 0, 0, 0)).getTime());
});

test("smart folders: roles, tests and which one keeps snoozed mail", () => {
  assert.deepEqual(Object.keys(Q.SMART), ["today", "snoozed", "focus", "sent", "drafts", "archive", "trash"]);
  assert.deepEqual(Object.values(Q.SMART).map((s) => s.role), ["inbox", "inbox", "inbox", "sent", "drafts", "archive", "trash"]);
  assert.deepEqual(Object.keys(Q.SMART).filter((k) => Q.SMART[k].snoozed), ["snoozed"]);
  assert.deepEqual(Object.keys(Q.SMART).filter((k) => Q.SMART[k].test), ["today", "snoozed", "focus"]);
  const midnight = new Date(2025, 11, 15).getTime();
  const today = Q.SMART.today.test;
  assert.deepEqual([midnight - 1, midnight, NOW + 3 * 86400000].map((date) => today({ date }, CONTEXT)), [false, true, true]);
  assert.equal(Q.SMART.snoozed.test(MAILS[1], CONTEXT), true);
  assert.equal(Q.SMART.snoozed.test(MAILS[2], CONTEXT), false);
  assert.deepEqual(MAILS.filter((m) => Q.SMART.focus.test(m, CONTEXT)).map((m) => m.id), ["m1", "m4"]);
  assert.ok(Object.isFrozen(Q) && Object.isFrozen(Q.SMART) && Object.isFrozen(Q.SMART.today));
});
