// The search language of the search box and of saved views, the smart folders, and the
// tests behind the Mentions filter and Focus. The engine never reads a query: only this does.
(function () {
  "use strict";

  const FIELDS = Object.freeze(["from", "to", "subject", "account"]);

  const FLAGS = Object.freeze({
    "has:attachment": "attachment",
    "has:attachments": "attachment",
    "is:unread": "unread",
    "is:read": "read",
    "is:starred": "starred",
    "is:flagged": "starred",
    "is:list": "list",
    "is:snoozed": "snoozed",
  });

  // A machine sender: one of these words at the start of the address or after . _ + -,
  // followed by one of those or by "@".
  const AUTOMATED = /(^|[._+-])(no-?reply|do-?not-?reply|notifications?|notify|mailer-daemon|bounces?|alerts?|news(letter)?|digest|updates?|info)([._+-]|@)/i;

  const NON_ASCII = /[^\x00-\x7f]/;
  const MARKS = /[\u0300-\u036f]/g;

  function fold(value) {
    const lowered = (value == null ? "" : String(value)).toLocaleLowerCase();
    // Plain ASCII is its own decomposition; skipping it keeps long lists quick.
    if (!NON_ASCII.test(lowered)) return lowered;
    return lowered.normalize("NFKD").replace(MARKS, "");
  }

  const SPACE = /\s/;
  const PREFIX = /[A-Za-z0-9_]+:/y;
  const PHRASE = /"([^"]*)"/y;
  const WORD = /\S+/y;

  function at(re, s, i) {
    re.lastIndex = i;
    const m = re.exec(s);
    return m ? { m, end: re.lastIndex } : null;
  }

  // A phrase or a word at i, or null when white space or the end is there.
  function value(s, i) {
    const phrase = at(PHRASE, s, i);
    if (phrase) return { text: phrase.m[1], phrase: true, end: phrase.end };
    const word = at(WORD, s, i);
    if (word) return { text: word.m[0], phrase: false, end: word.end };
    return null;
  }

  function term(negate, prefix, token) {
    if (prefix === null) {
      if (token.text === "") return null;
      if (!negate && !token.phrase && token.text === "OR") return { kind: "or" };
      return { kind: "text", value: fold(token.text), negate };
    }
    const field = prefix.toLowerCase();
    const folded = fold(token.text);
    const word = field + ":" + folded;
    if (Object.prototype.hasOwnProperty.call(FLAGS, word)) return { kind: "flag", flag: FLAGS[word], negate };
    if (FIELDS.includes(field)) return { kind: "field", field, value: folded, negate };
    return { kind: "text", value: fold(prefix + ":" + token.text), negate };
  }

  function parse(text) {
    const s = text == null ? "" : String(text);
    const terms = [];
    let i = 0;
    while (i < s.length) {
      if (SPACE.test(s[i])) {
        i += 1;
        continue;
      }
      let j = i;
      let negate = false;
      if (s[j] === "-") {
        negate = true;
        j += 1;
      }
      let prefix = null;
      let token = null;
      const p = at(PREFIX, s, j);
      if (p) {
        token = value(s, p.end);
        if (token) prefix = p.m[0].slice(0, -1);
      }
      if (!token) token = value(s, j);
      if (!token) {
        // A "-" followed by nothing is the word itself.
        negate = false;
        token = { text: "-", phrase: false, end: j };
      }
      const t = term(negate, prefix, token);
      if (t) terms.push(t);
      i = token.end;
    }
    return terms;
  }

  function personText(p) {
    return p ? (p.name == null ? "" : String(p.name)) + " " + (p.address == null ? "" : String(p.address)) : " ";
  }

  function isSnoozed(m, now) {
    const t = now == null ? Date.now() : now;
    return Boolean(m.snoozedUntil) && m.snoozedUntil > t;
  }

  function isBulk(m) {
    if (m.list === true) return true;
    const address = m.from && m.from.address != null ? String(m.from.address) : "";
    return AUTOMATED.test(address);
  }

  function mentionsMe(m, addresses) {
    if (isBulk(m)) return false;
    const own = new Set((addresses || []).map(fold));
    return (m.to || []).some((p) => p && own.has(fold(p.address)));
  }

  function startOfToday(now) {
    const d = new Date(now == null ? Date.now() : now);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  function fieldText(m, field, context) {
    if (field === "from") return personText(m.from);
    if (field === "to") return [...(m.to || []), ...(m.cc || [])].map(personText).join(" ");
    if (field === "subject") return m.subject;
    const accounts = context && context.accounts ? context.accounts : {};
    const a = Object.prototype.hasOwnProperty.call(accounts, m.account) ? accounts[m.account] : null;
    return a ? a.id + " " + a.label + " " + a.email : m.account;
  }

  function outcome(m, t, context, now) {
    if (t.kind === "flag") {
      switch (t.flag) {
        case "attachment": return (m.attachments || 0) > 0;
        case "unread": return !m.seen;
        case "read": return m.seen === true;
        case "starred": return m.flagged === true;
        case "list": return isBulk(m);
        default: return isSnoozed(m, now);
      }
    }
    if (t.kind === "field") return fold(fieldText(m, t.field, context)).includes(t.value);
    const text = personText(m.from) + " " + (m.subject == null ? "" : m.subject) + " " + (m.preview == null ? "" : m.preview);
    return fold(text).includes(t.value);
  }

  function matchesAll(m, terms, context) {
    const now = context && context.now != null ? context.now : Date.now();
    for (const t of terms) {
      if (outcome(m, t, context, now) === t.negate) return false;
    }
    return true;
  }

  // AND binds tighter than OR; empty groups count for nothing.
  function matches(m, terms, context) {
    if (!terms.some((t) => t.kind === "or")) return matchesAll(m, terms, context);
    let group = [];
    const groups = [];
    for (const t of terms) {
      if (t.kind === "or") {
        groups.push(group);
        group = [];
      } else {
        group.push(t);
      }
    }
    groups.push(group);
    return groups.some((g) => g.length > 0 && matchesAll(m, g, context));
  }

  const SMART = Object.freeze({
    today: Object.freeze({ role: "inbox", test: (m, c) => m.date >= startOfToday(c && c.now) }),
    snoozed: Object.freeze({ role: "inbox", test: (m, c) => isSnoozed(m, c && c.now), snoozed: true }),
    focus: Object.freeze({ role: "inbox", test: (m) => !isBulk(m) }),
    sent: Object.freeze({ role: "sent" }),
    drafts: Object.freeze({ role: "drafts" }),
    archive: Object.freeze({ role: "archive" }),
    trash: Object.freeze({ role: "trash" }),
  });

  globalThis.MailQuery = Object.freeze({ fold, parse, matches, isBulk, mentionsMe, startOfToday, isSnoozed, SMART });
})();
