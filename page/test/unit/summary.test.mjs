// Key points: the sender's own words, the sentence splitter, and the scoring that picks them.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, load } from "../support/vm.mjs";

const { test } = limited(60_000);

const { ctx } = context();
load(ctx, "summary.js");
const S = vm.runInContext("MailSummary", ctx);
const plain = (v) => JSON.parse(JSON.stringify(v));

// A sentence of exactly n characters ending in a full stop.
const sentence = (word, n) => {
  const base = "The " + word + " plan";
  return (base + " x".repeat(Math.ceil(n / 2))).slice(0, n - 1) + ".";
};

test("own text stops at signatures, attributions and forwarded parts, and skips quoted lines", () => {
  const table = [
    ["signature dashes", "Keep this.\n-- \nMy signature", "Keep this."],
    ["underscores", "Keep this.\n______\nfooter", "Keep this."],
    ["four underscores are text", "Keep this.\n____\nmore", "Keep this.\n____\nmore"],
    ["attribution", "Answer here.\nOn Mon, 5 Jan 2026, Ann Lee wrote:\nold words", "Answer here."],
    ["attribution in lower case", "Answer.\non tuesday, someone WROTE:  \nold", "Answer."],
    ["an attribution too short", "Answer.\nOn me wrote:\nmore", "Answer.\nOn me wrote:\nmore"],
    ["forwarded", "See below.\n---------- Forwarded message ---------\nFrom: x", "See below."],
    ["original", "See below.\n-----Original Message-----\nold", "See below."],
    ["quoted lines", "> quoted\nmine\n   >> deeper\nalso mine", "mine\nalso mine"],
    ["a header line among the first three is kept", "a\nFrom: b\nc", "a\nFrom: b\nc"],
    ["a header line after three kept lines stops", "a\nb\nc\nd\nSubject: old\nrest", "a\nb\nc\nd"],
    ["exactly three kept lines: still kept", "a\nb\nc\nTo: x\ne", "a\nb\nc\nTo: x\ne"],
    ["header words need their capitals", "a\nb\nc\nd\nfrom: x\ne", "a\nb\nc\nd\nfrom: x\ne"],
    ["CR LF and lone CR", "one\r\n> two\rthree", "one\nthree"],
    ["empty", "", ""],
  ];
  for (const [why, text, want] of table) assert.equal(S.ownText(text), want, why);
  assert.equal(S.ownText(null), "");
});

test("sentences split at ends before capitals, digits, quotes and paragraphs", () => {
  const table = [
    ["capital", "This is the first sentence here. This is the second one here.",
      ["This is the first sentence here.", "This is the second one here."]],
    ["no split before lower case", "We met at 5 p.m. yesterday at the office for a talk.",
      ["We met at 5 p.m. yesterday at the office for a talk."]],
    ["digit, quote, bracket", "Is this the first one really? 2 of them came here today! \"Quoted\" words come here. (And a bracket) here. 'Single' quotes here too. After a quote.\" no split here",
      ["Is this the first one really?", "2 of them came here today!", "\"Quoted\" words come here.", "(And a bracket) here.",
        "'Single' quotes here too.", "After a quote.\" no split here"]],
    ["paragraph without a full stop", "A paragraph without its end\n\nThe next paragraph starts here",
      ["A paragraph without its end", "The next paragraph starts here"]],
    ["single line feeds join", "A line that goes\non to the next line.", ["A line that goes on to the next line."]],
    ["tabs and runs of spaces close up", "A line\twith a tab  and two spaces \t and more here.",
      ["A line with a tab and two spaces and more here."]],
    ["a paragraph after a full stop", "The first paragraph ends here.\n\nThe second paragraph starts here",
      ["The first paragraph ends here.", "The second paragraph starts here"]],
    ["several stops stay with their sentence", "Did it really end there?! So it seems to have ended... Then more came along.",
      ["Did it really end there?!", "So it seems to have ended...", "Then more came along."]],
    ["any white space after a stop", "The first sentence is right here.\u00a0The second one comes after it.",
      ["The first sentence is right here.", "The second one comes after it."]],
    ["too short, no letters, a lone address", "Short one. 1234567890 1234567890 12345.\n\nhttps://example.com/a/very/long/path",
      []],
    ["a sentence holding an address is kept", "Read https://example.com/page for the details please.",
      ["Read https://example.com/page for the details please."]],
  ];
  for (const [why, text, want] of table) assert.deepEqual(plain(S.sentences(text)), want, why);
  const long = "A" + "b".repeat(320) + ".";
  assert.deepEqual(plain(S.sentences(long)), [], "over 320 characters");
  assert.deepEqual(plain(S.sentences("a".repeat(319) + ".")), ["a".repeat(319) + "."], "320 characters");
});

test("short messages give the short answer", () => {
  const four = [sentence("alpha", 100), sentence("beta", 100), sentence("gamma", 100), sentence("delta", 96)];
  const text399 = four.join(" ");
  assert.equal(text399.length, 399);
  assert.deepEqual(plain(S.summarize(text399)), { short: true, points: [] }, "399 characters");
  const text400 = four.slice(0, 3).join(" ") + " " + sentence("delta", 97);
  assert.equal(text400.length, 400);
  assert.equal(S.summarize(text400).short, false, "400 characters, four sentences");
  const three = [sentence("alpha", 200), sentence("beta", 200), sentence("gamma", 200)].join(" ");
  assert.deepEqual(plain(S.summarize(three)), { short: true, points: [] }, "three sentences");
  assert.deepEqual(plain(S.summarize("")), { short: true, points: [] }, "empty");
  assert.deepEqual(plain(S.summarize(null)), { short: true, points: [] }, "nothing");
});

test("quoted replies and signatures give no points", () => {
  const mine = [sentence("alpha", 120), sentence("beta", 120), sentence("gamma", 120)].join(" ");
  const theirs = [sentence("delta", 120), sentence("epsilon", 120), sentence("zeta", 120)].join(" ");
  for (const [why, text] of [
    ["attribution", mine + "\nOn Mon, 5 Jan 2026 at 10:00, Ann wrote:\n" + theirs],
    ["quoted", mine + "\n> " + theirs],
    ["signature", mine + "\n-- \n" + theirs],
  ]) assert.equal(S.summarize(text).short, true, why);
});

test("enormous or endless text answers without hanging", () => {
  const line = "word ".repeat(200_000);
  assert.deepEqual(plain(S.summarize(line)), { short: true, points: [] }, "one line without sentence ends");
  const many = ("Budget review moves to the second floor room. ").repeat(20_000);
  const got = S.summarize(many);
  assert.equal(got.short, false);
  assert.equal(got.points.length, 3);
});

test("scores: boosts, max and the order of the text", () => {
  // Sentences of one shape whose words recur equally; only a boost tells them apart. The first
  // two are raised by their place (1.35 and 1.15), the fourth carries the case under test.
  const filler = (w) => `Plain words about ${w} ${w} ${w} here for the record now.`;
  const text = (fourth) => [filler("apples"), filler("pears"), filler("plums"), fourth, filler("melons"),
    filler("lemons"), filler("limes"), filler("kiwis")].join(" ");
  const points = (t, max) => plain(S.summarize(t, max ? { max } : undefined).points);
  const table = [
    ["a week day", "Plain words on Friday figs figs figs here for the record now.", true],
    ["a slip of a week day", "Plain words on Thurday figs figs figs here for the record now.", true],
    ["a clock time", "Plain words about 10:30 figs figs figs here for the record now.", true],
    ["a clock time with a dot", "Plain words about 9.45 figs figs figs here for the record now.", true],
    ["a month", "Plain words on September figs figs figs here for the record now.", true],
    ["four digits", "Plain words on 2027 figs figs figs here for the record now.", true],
    ["a question", "Plain words about figs figs figs here for the record now?", true],
    ["five digits", "Plain words on 20271 figs figs figs here for the record now.", false],
    ["a clock time inside a word", "Plain words on x10:30 figs figs figs here for the record now.", false],
    ["no boost", filler("figs"), false],
  ];
  for (const [why, s, boosted] of table) {
    const got = points(text(s));
    if (boosted) assert.deepEqual(got, [filler("apples"), filler("pears"), s], why);
    else assert.deepEqual(got, [filler("apples"), filler("pears"), filler("plums")], why + ": equal scores keep text order");
  }
  assert.deepEqual(points(text(filler("figs")), 1), [filler("apples")], "max");
  assert.deepEqual(points(text(filler("figs")), 5).length, 5, "max above the default");
});
