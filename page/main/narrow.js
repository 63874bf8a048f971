// Which messages the list shows and in what order, as plain functions of the state's fields
// and a matching context, so that they also load in node beside the helpers and query.js.

import { DAY, dayStart, monthFmt } from "./helpers.js";
export { dateOf, groupOf, placeRole, visibleOf };

// The folder role a place draws from.
function placeRole(place) {
  if (place.kind === "smart") {
    const table = globalThis.MailQuery && MailQuery.SMART ? MailQuery.SMART : {};
    const smart = Object.prototype.hasOwnProperty.call(table, place.id) ? table[place.id] : null;
    return smart && smart.role ? smart.role : "inbox";
  }
  if (place.kind === "folder") return place.role == null ? null : place.role;
  return "inbox";
}

// s: the state's fields (items, everything, place, views, accountFilter, filters, query,
// selected); c: the matching context; own: the user's addresses for Mentions.
function narrow(s, c, own) {
  const Q = MailQuery;
  const now = c.now;
  const text = s.query == null ? "" : String(s.query);
  const blank = text.trim() === "";
  const searching = !blank && Array.isArray(s.everything);
  const place = s.place;
  let list;
  if (searching) {
    const role = placeRole(place);
    list = s.everything.filter((m) => (m.role !== "trash" && m.role !== "junk") || m.role === role);
  } else {
    list = (s.items || []).slice();
    if (place.kind === "inbox") {
      list = list.filter((m) => !Q.isSnoozed(m, now));
    } else if (place.kind === "smart") {
      const smart = Object.prototype.hasOwnProperty.call(Q.SMART, place.id) ? Q.SMART[place.id] : null;
      if (smart && smart.test) list = list.filter((m) => smart.test(m, c));
      if (smart && smart.role === "inbox" && !smart.snoozed) list = list.filter((m) => !Q.isSnoozed(m, now));
    } else if (place.kind === "view") {
      const view = (s.views || []).find((v) => v.id === place.id);
      if (view) {
        const terms = Q.parse(view.query);
        list = list.filter((m) => !Q.isSnoozed(m, now) && Q.matches(m, terms, c));
      }
    }
  }
  if (s.accountFilter != null) list = list.filter((m) => m.account === s.accountFilter);
  const filters = s.filters || {};
  // The message being read stays although reading it marked it read.
  if (filters.unread) list = list.filter((m) => !m.seen || m.id === s.selected);
  if (filters.attachments) list = list.filter((m) => (m.attachments || 0) > 0);
  if (filters.mentions) list = list.filter((m) => Q.mentionsMe(m, own));
  if (!blank) {
    const terms = Q.parse(text);
    list = list.filter((m) => Q.matches(m, terms, c));
  }
  return list;
}

const dateOf = (m) => Number(m.date) || 0;

const ORDERS = {
  newest: (a, b) => dateOf(b) - dateOf(a),
  oldest: (a, b) => dateOf(a) - dateOf(b),
  unread: (a, b) => (a.seen ? 1 : 0) - (b.seen ? 1 : 0) || dateOf(b) - dateOf(a),
  starred: (a, b) => (b.flagged ? 1 : 0) - (a.flagged ? 1 : 0) || dateOf(b) - dateOf(a),
};

// Array sort is stable, so equal keys keep the engine's order.
function sortShown(list, order) {
  return list.slice().sort(ORDERS[order] || ORDERS.newest);
}

function visibleOf(s, c, own) {
  return sortShown(narrow(s, c, own), s.sort);
}

// The day group of a message: whole days back from today's midnight, then months.
function groupOf(t, now) {
  const clock = now === undefined ? Date.now() : now;
  const today = dayStart(clock);
  if (t >= today) return "Today";
  if (t >= today - DAY) return "Yesterday";
  const week = today - ((new Date(clock).getDay() + 6) % 7) * DAY;
  if (t >= week) return "Earlier this week";
  if (t >= week - 7 * DAY) return "Last week";
  return monthFmt.format(t);
}
