// Pure helpers: constants, hashing, initials, dates, sizes and addresses. Nothing here
// touches the page, so this module also loads alone in node for its tests.

export {
  AVATAR_PAIRS, COLOURS, DAY, EMOJI, EVERYTHING, addressLine, addressesBad, dateFormat, dayStart,
  draftKey, fullFmt, hash, initials, linkAddress, monthFmt, parseAddresses, personText, prefixed,
  railFmt, sizeText, snoozeTimes, timeFmt, when, written,
};
// Read by the node tests only: the formats the words above are made with.
export { dateFmt, dayFmt, snoozeFmt, yearFmt };

const COLOURS = Object.freeze(["#3b8beb", "#8b5cf6", "#22b35e", "#f08a24", "#e0457b", "#14a3a3", "#6d7fa8", "#c2410c"]);

const AVATAR_PAIRS = Object.freeze([
  ["#8ab4f8", "#4f79e0"], ["#f6a57c", "#e0645a"], ["#9fd8b4", "#3a9b6c"], ["#c3a6fa", "#7d5ae6"],
  ["#f7c873", "#e39a2d"], ["#7fd3d8", "#2b92a8"], ["#f59fc0", "#d34f86"], ["#aab6cf", "#63729a"],
].map((pair) => Object.freeze(pair)));

const EMOJI = Object.freeze([
  "😀", "😂", "😊", "😍", "🙏", "👍", "👏", "🎉", "❤️", "🔥", "✨", "🌅",
  "🌲", "☕", "🍜", "🙂", "😅", "🤔", "👀", "✅", "📎", "📅", "🚀", "💡",
]);

const DAY = 86400000;

const EVERYTHING = Object.freeze({ role: null, folder: null, accounts: null });

// FNV-1a over code points, unsigned 32-bit.
function hash(s) {
  let h = 2166136261;
  for (const ch of s == null ? "" : String(s)) {
    h = Math.imul((h ^ ch.codePointAt(0)) >>> 0, 16777619) >>> 0;
  }
  return h >>> 0;
}

function initials(name, address) {
  let text = String(name == null ? "" : name).replace(/["'()<>]/g, "").trim();
  if (text === "") {
    const addr = address == null || address === "" ? "?" : String(address);
    const at = addr.indexOf("@");
    text = at < 0 ? addr : addr.slice(0, at);
  }
  const pieces = text.split(/[\s._-]+/).filter((p) => p !== "");
  const first = (s) => Array.from(s)[0] || "";
  const result = pieces.length > 1 ? first(pieces[0]) + first(pieces[pieces.length - 1]) : first(text);
  return result.toLocaleUpperCase();
}

// A date formatter made at its first use: each costs a millisecond or more to make, which the
// page's start paid for all of them while the window waited, and the start needs few.
function dateFormat(options) {
  let made = null;
  return Object.freeze({ format: (d) => (made || (made = new Intl.DateTimeFormat(undefined, options))).format(d) });
}

const timeFmt = dateFormat({ hour: "numeric", minute: "2-digit" });
const dayFmt = dateFormat({ weekday: "short" });
const dateFmt = dateFormat({ day: "numeric", month: "short" });
const yearFmt = dateFormat({ day: "numeric", month: "short", year: "numeric" });
const fullFmt = dateFormat({ dateStyle: "full", timeStyle: "short" });
const railFmt = dateFormat({ weekday: "short", month: "short", day: "numeric" });
const monthFmt = dateFormat({ month: "long", year: "numeric" });

function dayStart(t) {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The short time of a message; `now` is there for tests and defaults to the clock.
function when(t, now) {
  const clock = now === undefined ? Date.now() : now;
  const today = dayStart(clock);
  if (t >= today) return timeFmt.format(t);
  if (t >= today - DAY) return "Yesterday";
  if (t >= today - 6 * DAY) return dayFmt.format(t);
  if (new Date(t).getFullYear() === new Date(clock).getFullYear()) return dateFmt.format(t);
  return yearFmt.format(t);
}

function sizeText(n) {
  if (typeof n !== "number" || Number.isNaN(n)) return "";
  if (n < 1024) return n + " B";
  if (n < 1048576) return Math.round(n / 1024) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

function personText(p) {
  if (!p) return "";
  const address = p.address == null ? "" : String(p.address);
  return p.name ? p.name + " <" + address + ">" : address;
}

// People typed into an address field: "Name" <address>, Name <address> or a bare
// address, separated by "," or ";"; anything else is skipped. A quoted name may hold
// anything but a double quote, as addressLine writes it.
function parseAddresses(text) {
  const s = text == null ? "" : String(text);
  const named = /\s*(?:"([^"]*)"|"?([^"<,;]*?)"?)\s*<([^>]+)>/y;
  const separator = /\s*[,;]?/y;
  const bare = /[^\s,;<>]+/y;
  const people = [];
  let i = 0;
  while (i < s.length) {
    named.lastIndex = i;
    const m = named.exec(s);
    if (m) {
      people.push({ name: (m[1] === undefined ? m[2] : m[1]).trim(), address: m[3].trim() });
      separator.lastIndex = named.lastIndex;
      separator.exec(s);
      i = separator.lastIndex;
      continue;
    }
    bare.lastIndex = i;
    const b = bare.exec(s);
    if (b) {
      if (/.@./u.test(b[0])) people.push({ name: "", address: b[0] });
      i = bare.lastIndex;
    } else {
      i += 1;
    }
  }
  return people;
}

function addressLine(list) {
  return (list || []).map((p) => (p.name
    ? '"' + String(p.name).replace(/"/g, "") + '" <' + p.address + ">"
    : String(p.address))).join(", ");
}

// The pieces of an address field between "," and ";" outside double quotes, trimmed.
function addressPieces(text) {
  const pieces = [];
  let piece = "";
  let quoted = false;
  for (const ch of String(text == null ? "" : text)) {
    if (ch === '"') quoted = !quoted;
    if (!quoted && (ch === "," || ch === ";")) {
      pieces.push(piece);
      piece = "";
    } else {
      piece += ch;
    }
  }
  pieces.push(piece);
  return pieces.map((p) => p.trim()).filter((p) => p !== "");
}

const MAILBOX = /^[^@\s]+@[^@\s]+$/;

// A field is bad when some piece gave no address or an address is not local@domain.
function addressesBad(text) {
  const trimmed = String(text == null ? "" : text).trim();
  if (trimmed === "") return false;
  const people = parseAddresses(trimmed);
  return people.length < addressPieces(trimmed).length || people.some((p) => !MAILBOX.test(p.address));
}

// "Re" or "Fwd" before a subject that does not carry it already.
function prefixed(prefix, subject) {
  const s = subject == null ? "" : String(subject);
  return s.toLowerCase().startsWith(prefix.toLowerCase() + ":") ? s : prefix + ": " + s;
}

// Two drafts with equal keys count as unchanged.
function draftKey(d) {
  const addresses = (list) => (list || []).map((p) => p.address).join(",");
  return JSON.stringify([
    d.account, addresses(d.to), addresses(d.cc), addresses(d.bcc), d.subject == null ? "" : String(d.subject),
    String(d.text == null ? "" : d.text).trimEnd(), d.html == null ? "" : d.html, (d.files || []).map((f) => f.name),
  ]);
}

function written(d) {
  const has = (list) => Array.isArray(list) && list.length > 0;
  return has(d.to) || has(d.cc) || has(d.bcc) || has(d.files) ||
    String(d.subject == null ? "" : d.subject).trim() !== "" || String(d.text == null ? "" : d.text).trim() !== "";
}

// The address a typed link goes to.
function linkAddress(typed) {
  const t = String(typed).trim();
  if (/^(https?|mailto):/i.test(t)) return t;
  return (t.includes("@") && !t.includes("/") ? "mailto:" : "https://") + t;
}

const snoozeFmt = dateFormat({ weekday: "short", hour: "numeric", minute: "2-digit" });

// The snooze choices at `now` (the clock when not given). Days are stepped with the local
// date setters, so a clock change in between keeps "at 8" at 8.
function snoozeTimes(now) {
  const clock = now === undefined ? Date.now() : now;
  const today = new Date(clock);
  const at = (days, hour) => {
    const d = new Date(clock);
    d.setDate(d.getDate() + days);
    d.setHours(hour, 0, 0, 0);
    return d.getTime();
  };
  const day = today.getDay();
  const choices = [
    ["Later today", today.getHours() < 15 ? at(0, 18) : clock + 3 * 3600000],
    ["Tomorrow", at(1, 8)],
    ["This weekend", at((6 - day + 7) % 7 || 7, 9)],
    ["Next week", at((1 - day + 7) % 7 || 7, 8)],
  ];
  return choices.map(([name, until]) => ({ name, until, label: name + " · " + snoozeFmt.format(until) }));
}
