// The controller's pure helpers, loaded alone from their fragment.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, loadFragment } from "../support/vm.mjs";

const { test } = limited(60_000);

process.env.TZ = "Europe/London";
const { ctx } = context();
loadFragment(ctx, "10-helpers.js");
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
  const people = [{ name: "Ann Lee", address: "ann@x.org" }, { name: "", address: "bob@x.org" }];
  assert.deepEqual(JSON.parse(JSON.stringify(parse(line(people)))), people);
  assert.equal(personText(null), "");
  assert.equal(personText({ name: "Ann", address: "a@x" }), "Ann <a@x>");
  assert.equal(personText({ name: "", address: "a@x" }), "a@x");
});

test("constants", () => {
  assert.equal(run("DAY"), 86400000);
  assert.equal(run("COLOURS.length"), 8);
  assert.equal(run("COLOURS[0]"), "#3b8beb");
  assert.equal(run("AVATAR_PAIRS.length"), 8);
  assert.equal(run("EMOJI.length"), 24);
  assert.equal(run("JSON.stringify(EVERYTHING)"), '{"role":null,"folder":null,"accounts":null}');
});
