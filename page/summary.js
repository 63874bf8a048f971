// Key points of a message: the sender's own sentences, scored by how often their words recur.
// Everything runs here, on this computer; nothing is sent anywhere.
(function () {
  "use strict";

  const STOP = new Set(("a an and are as at be but by for from had has have he her his i if in into is it its " +
    "me my no not of on or our she so than that the their them then there these they this to up us was we were " +
    "what when which who will with would you your hi hello dear thanks thank regards best cheers sincerely " +
    "please just also can could should may might do does did been being am about all any more some very over out")
    .split(" "));

  const SIGNATURE = /^(--\s*|_{5,}\s*)$/;
  const ATTRIBUTION = /^On .{5,120}\bwrote:\s*$/i;
  const FORWARD = /^-{2,}\s*(Original|Forwarded) message/i;
  const HEADER = /^(From|Sent|To|Cc|Subject):\s/;
  const QUOTED = /^\s*>/;

  // The lines before the first signature, attribution or forwarded part; quoted lines left out.
  function ownText(text) {
    const lines = String(text == null ? "" : text).split(/\r\n|\r|\n/);
    const kept = [];
    for (const line of lines) {
      if (QUOTED.test(line)) continue;
      if (SIGNATURE.test(line) || ATTRIBUTION.test(line) || FORWARD.test(line)) break;
      if (kept.length > 3 && HEADER.test(line)) break;
      kept.push(line);
    }
    return kept.join("\n").trim();
  }

  const LONE_URL = /^https?:\/\/\S+$/;

  // A paragraph mark, or a sentence's stop and the spaces after it before a capital, digit, quote or
  // bracket; no lookbehind, which WebKit's engine runs far slower.
  const BREAK = /\s*¶\s*|[.!?]\s+(?=[A-Z0-9"'(])/g;

  function sentences(text) {
    const flat = String(text == null ? "" : text)
      .replace(/\n{2,}/g, " ¶ ")
      .replace(/\n/g, " ")
      // A lone space is left alone: rewriting every one copies the whole text piece by piece.
      .replace(/[ \t]{2,}|\t/g, " ");
    const out = [];
    const keep = (piece) => {
      piece = piece.trim();
      if (piece.length >= 20 && piece.length <= 320 && /[A-Za-z]/.test(piece) && !LONE_URL.test(piece)) out.push(piece);
    };
    let from = 0;
    BREAK.lastIndex = 0;
    for (let m; (m = BREAK.exec(flat)); from = BREAK.lastIndex) {
      // A sentence keeps its stop; a paragraph mark belongs to neither side.
      keep(flat.slice(from, ".!?".includes(flat[m.index]) ? m.index + 1 : m.index));
    }
    keep(flat.slice(from));
    return out;
  }

  // A loop rather than filter: the callback per word is what WebKit's engine spends its time on.
  function words(sentence) {
    const ws = [];
    for (const w of sentence.toLowerCase().match(/[a-z0-9][a-z0-9'-]*/g) || []) {
      if (w.length > 2 && !STOP.has(w)) ws.push(w);
    }
    return ws;
  }

  const CLOCK = /\b\d{1,2}[:.]\d{2}\b/;
  // "Tueday" and "Thurday" are common enough slips to count.
  const WEEKDAY = /\b(mon|tues|tue|wednes|thurs|thur|fri|satur|sun)day\b/i;
  const MONTH = /\b(january|february|march|april|may|june|july|august|september|october|november|december)\b/i;
  const YEAR = /\b\d{4}\b/;
  const QUESTION = /\?\s*$/;

  function score(sentence, ws, index, freq) {
    let sum = 0;
    for (const w of ws) {
      const n = freq.get(w);
      sum += n > 1 ? n : 0.3;
    }
    let s = sum / Math.sqrt(ws.length || 1);
    if (index === 0) s *= 1.35;
    if (index === 1) s *= 1.15;
    if (CLOCK.test(sentence) || WEEKDAY.test(sentence) || MONTH.test(sentence) || YEAR.test(sentence)) s *= 1.25;
    if (QUESTION.test(sentence)) s *= 1.2;
    return s;
  }

  function summarize(text, options) {
    const max = options && options.max != null ? options.max : 3;
    const own = ownText(text);
    const list = sentences(own);
    if (own.length < 400 || list.length < 4) return { short: true, points: [] };
    // Each sentence's words once: counted here, scored below.
    const each = list.map(words);
    const freq = new Map();
    for (const ws of each) for (const w of ws) freq.set(w, (freq.get(w) || 0) + 1);
    const ranked = list.map((s, i) => ({ s, i, score: score(s, each[i], i, freq) }));
    // Array sort is stable, so equal scores keep the order of the text.
    ranked.sort((a, b) => b.score - a.score);
    const points = ranked.slice(0, max).sort((a, b) => a.i - b.i).map((r) => r.s);
    return { short: false, points };
  }

  globalThis.MailSummary = Object.freeze({ summarize, ownText, sentences });
})();
