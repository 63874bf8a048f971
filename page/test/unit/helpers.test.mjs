// The controller's pure helpers, loaded alone from their module.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, loadFragment } from "../support/vm.mjs";

const { test } = limited(60_000);

process.env.TZ = "Europe/London";
const { ctx } = context();
loadFragment(ctx, "helpers.js");
const run = (code) => vm.runInContext(code, ctx);
const fn = (name) => run(name);

test("hash is FNV-1a over code points, unsigned 32-bit", () => {
  const hash = fn("hash");
  assert.equal(hash(""), 2166136261);
  assert.equal(hash(undefined), 2166136261);
  assert.equal(hash("a"), 0xe40c292c);
  assert.equal(hash("foobar"), 0xbf9cf968);
  // A code point beyond 0xFFFF is taken whole, not as two UTF-16 halves.
  let h = 2166136261;
  h = Math.imul((h ^ 0x1f600) >>> 0, 16777619) >>> 0;
  assert.equal(hash("😀"), h);
  assert.ok(hash("someone@example.org") >= 0);
});

test("initials", () => {
  const initials = fn("initials");
  const cases = [
    ["Mary-Jane Smith", "mary@example.org", "MS"],
    ["", "john.doe@example.org", "JD"],
    [undefined, undefined, "?"],
    ["", "", "?"],
    ['"O\'Brien" (work)', "x@y", "OW"],
    ["  <Ada>  ", "a@b", "A"],
    ["ada", "", "A"],
    ["émile zola", "", "ÉZ"],
    ["", "madonna@example.org", "M"],
    ["", "first_last-name@example.org", "FN"],
  ];
  for (const [name, address, want] of cases) assert.equal(initials(name, address), want, `${name} / ${address}`);
});

test("sizeText", () => {
  const sizeText = fn("sizeText");
  const cases = [[0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "2 KB"], [1048575, "1024 KB"],
    [1572864, "1.5 MB"], [undefined, ""], [null, ""], [NaN, ""], ["12", ""]];
  for (const [n, want] of cases) assert.equal(sizeText(n), want, String(n));
});

test("when: today's time, Yesterday, week day, day and month, then the year", () => {
  const when = fn("when");
  const now = new Date(2026, 2, 10, 15, 30).getTime(); // Tuesday 10 March 2026
  const at = (y, m, d, h = 12, min = 0) => new Date(y, m, d, h, min).getTime();
  assert.equal(when(at(2026, 2, 10, 0, 0), now), fn("timeFmt").format(at(2026, 2, 10, 0, 0)));
  assert.equal(when(at(2026, 2, 9, 23, 59), now), "Yesterday");
  assert.equal(when(at(2026, 2, 9, 0, 0), now), "Yesterday");
  assert.equal(when(at(2026, 2, 4, 0, 0), now), fn("dayFmt").format(at(2026, 2, 4)));
  assert.equal(when(at(2026, 2, 3, 23, 59), now), fn("dateFmt").format(at(2026, 2, 3)));
  // Seven days before, in the previous year: the year is shown.
  const jan = new Date(2026, 0, 5, 9, 0).getTime();
  assert.equal(when(new Date(2025, 11, 29, 10).getTime(), jan), fn("yearFmt").format(new Date(2025, 11, 29, 10)));
  assert.match(when(new Date(2025, 11, 29, 10).getTime(), jan), /2025/);
});

test("parseAddresses", () => {
  const parse = fn("parseAddresses");
  const plain = (v) => JSON.parse(JSON.stringify(v));
  const cases = [
    ['"Ann Lee" <ann@example.org>; bob@example.org', [{ name: "Ann Lee", address: "ann@example.org" }, { name: "", address: "bob@example.org" }]],
    [" , ;  ,", []],
    ["", []],
    [null, []],
    ["Ann <ann@x.org>, <bare@x.org>,carl@x.org", [
      { name: "Ann", address: "ann@x.org" }, { name: "", address: "bare@x.org" }, { name: "", address: "carl@x.org" }]],
    ["not an address, @x, y@, d@e", [{ name: "", address: "d@e" }]],
    ["Lee, Ann <ann@x.org>", [{ name: "Ann", address: "ann@x.org" }]],
    ['  "Quoted"   < spaced@x.org >', [{ name: "Quoted", address: "spaced@x.org" }]],
    // A quoted name holds "," ";" and "<" as addressLine writes it.
    ['"Doe, John" <j@x.org>', [{ name: "Doe, John", address: "j@x.org" }]],
    ['"A <b>" <x@y.org>', [{ name: "A <b>", address: "x@y.org" }]],
    ['"Semi; Colon" <s@x.org>, "Doe, John" <j@x.org>', [{ name: "Semi; Colon", address: "s@x.org" }, { name: "Doe, John", address: "j@x.org" }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(plain(parse(text)), want, String(text));
});

test("addressLine and personText", () => {
  const line = fn("addressLine");
  const personText = fn("personText");
  assert.equal(line([{ name: 'Ann "A" Lee', address: "ann@x.org" }, { name: "", address: "bob@x.org" }]),
    '"Ann A Lee" <ann@x.org>, bob@x.org');
  assert.equal(line([]), "");
  const parse = fn("parseAddresses");
  const people = [{ name: "Ann Lee", address: "ann@x.org" }, { name: "", address: "bob@x.org" },
    { name: "Doe, John", address: "j@x.org" }, { name: "A <b>; c", address: "x@y.org" }];
  assert.deepEqual(JSON.parse(JSON.stringify(parse(line(people)))), people);
  assert.equal(personText(null), "");
  assert.equal(personText({ name: "Ann", address: "a@x" }), "Ann <a@x>");
  assert.equal(personText({ name: "", address: "a@x" }), "a@x");
});

test("the send check counts pieces outside double quotes", () => {
  const bad = fn("addressesBad");
  const cases = [
    ["", false],
    ["   ", false],
    ['"Doe, John" <j@x.org>', false],
    ['"Doe, John" <j@x.org>; ann@x.org', false],
    ["ann@x.org, bob@x.org;", false],
    ["local@host", false],
    ["Lee, Ann <ann@x.org>", true],
    ["ann@x.org, bob", true],
    ["a@b@c", true],
    ["<a b@x.org>", true],
    ['"Unclosed <u@x.org>', false],
  ];
  for (const [text, want] of cases) assert.equal(bad(text), want, text);
});

test("subject prefixes, draft keys, written drafts and link addresses", () => {
  const prefixed = fn("prefixed");
  for (const [prefix, subject, want] of [
    ["Re", "RE: Hello", "RE: Hello"], ["Re", "re:x", "re:x"], ["Re", "", "Re: "], ["Re", null, "Re: "],
    ["Re", "Reply", "Re: Reply"], ["Fwd", "Fw: Old", "Fwd: Fw: Old"], ["Fwd", "FWD: x", "FWD: x"],
  ]) assert.equal(prefixed(prefix, subject), want, prefix + " " + subject);

  const key = fn("draftKey");
  const base = { account: "a", to: [{ name: "Ann", address: "ann@x.org" }], cc: [], bcc: [], subject: "S", text: "hi", html: null, files: [] };
  assert.equal(key(base), JSON.stringify(["a", "ann@x.org", "", "", "S", "hi", "", []]));
  assert.equal(key({ ...base, to: [{ name: "Other name", address: "ann@x.org" }], text: "hi \n\n" }), key(base), "names and trailing space do not count");
  for (const change of [{ subject: "T" }, { cc: [{ name: "", address: "c@x.org" }] }, { text: "ho" }, { html: "<b>hi</b>" },
    { files: [{ name: "a.txt" }] }, { account: "b" }]) assert.notEqual(key({ ...base, ...change }), key(base), JSON.stringify(change));

  const written = fn("written");
  const empty = { to: [], cc: [], bcc: [], subject: " ", text: "\n ", files: [] };
  assert.equal(written(empty), false);
  for (const change of [{ bcc: [{ address: "b@x" }] }, { subject: "x" }, { text: "x" }, { files: [{ name: "f" }] }]) {
    assert.equal(written({ ...empty, ...change }), true, JSON.stringify(change));
  }

  const link = fn("linkAddress");
  for (const [typed, want] of [
    ["  https://x.org/a ", "https://x.org/a"], ["HTTP://x.org", "HTTP://x.org"], ["MailTo:ann@x.org", "MailTo:ann@x.org"],
    ["ann@x.org", "mailto:ann@x.org"], ["x.org/@ann", "https://x.org/@ann"], ["x.org", "https://x.org"],
  ]) assert.equal(link(typed), want, typed);
});

test("constants", () => {
  assert.equal(run("DAY"), 86400000);
  assert.equal(run("COLOURS.length"), 8);
  assert.equal(run("COLOURS[0]"), "#3b8beb");
  assert.equal(run("AVATAR_PAIRS.length"), 8);
  assert.equal(run("EMOJI.length"), 24);
  assert.equal(run("JSON.stringify(EVERYTHING)"), '{"role":null,"folder":null,"accounts":null}');
});
