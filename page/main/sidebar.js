// The sidebar, the account pills and the rail's agenda.

import { askPassword, errorText, openSettings, signInAgain } from "./dialogs.js";
import { DAY, dayStart, railFmt, timeFmt } from "./helpers.js";
import { renderList } from "./list.js";
import { refresh, reloadAll } from "./load.js";
import { openFromRail } from "./rail.js";
import { accountAvatar, avatar, fail, node, openMenu, ownMenu, toast } from "./shared.js";
import { $, state } from "./state.js";
export {
  SMART_ROWS, entryEnd, folderKey, go, labelOf, listItem, renderPills, renderRail, renderSidebar,
  wireSidebar,
};

const SMART_ROWS = Object.freeze([
  ["today", "Today", "today"],
  ["snoozed", "Snoozed", "clock"],
  ["focus", "Focus", "focus"],
  ["sent", "Sent", "sent"],
  ["drafts", "Drafts", "draft"],
  ["archive", "Archive", "archive"],
  ["trash", "Trash", "trash"],
].map(([id, label, icon]) => Object.freeze({ id, label, icon })));

const ROLE_GLYPHS = Object.freeze({ inbox: "mail", sent: "sent", drafts: "draft", archive: "archive", trash: "trash", junk: "junk" });

// An account without a label goes by its address.
function labelOf(account) {
  return account.label || account.email || "";
}

// The icon strip of a narrow window hides the rows' labels and counts: there each row is named
// by its label and count, and shows that name as its tooltip.
const narrowSide = typeof matchMedia === "function" ? matchMedia("(max-width: 1020px)") : null;

function countWords(count, unit) {
  if (unit === "unread") return count + " unread";
  return count + (count === 1 ? " message" : " messages");
}

// unit: what the count counts, "unread" (the default) or "messages".
function navRow(icon, label, count, current, extra, unit) {
  const row = node("button", extra ? "nav-row " + extra : "nav-row");
  row.type = "button";
  row.append(typeof icon === "string" ? MailIcons.node(icon) : icon, node("span", "label", label));
  if (count) row.append(node("span", "count", count));
  if (current) row.setAttribute("aria-current", "page");
  const name = count ? label + ", " + countWords(count, unit || "unread") : label;
  row.dataset.name = name;
  row.dataset.tip = name;
  return row;
}

// In the icon strip a row is named by data-name and shows data-tip; in the wide sidebar its
// label and count name it, and its tooltip is its own (a view's query) or none.
function sideTips() {
  const narrow = narrowSide !== null && narrowSide.matches;
  for (const el of document.querySelectorAll(".sidebar [data-name]")) {
    if (narrow) el.setAttribute("aria-label", el.dataset.name);
    else el.removeAttribute("aria-label");
  }
  for (const el of document.querySelectorAll(".sidebar [data-tip]")) {
    const own = el.dataset.wideTip;
    if (narrow) el.title = el.dataset.tip;
    else if (own !== undefined) el.title = own;
    else el.removeAttribute("title");
  }
}

function wireSidebar() {
  if (narrowSide) narrowSide.addEventListener("change", sideTips);
}

// The sidebar is drawn anew; a row that had the focus hands it to its successor.
function sideFocusKey() {
  const el = document.activeElement;
  if (!el || !document.querySelector(".sidebar").contains(el)) return null;
  for (const key of ["account", "inbox", "smart", "view"]) {
    if (el.dataset && el.dataset[key] !== undefined) return [key, el.dataset[key]];
  }
  return null;
}

function restoreSideFocus(key) {
  if (!key || (document.activeElement && document.activeElement !== document.body)) return;
  const attr = "data-" + key[0];
  for (const el of document.querySelectorAll(".sidebar [" + attr + "]")) {
    if (el.getAttribute(attr) === key[1]) {
      el.focus();
      return;
    }
  }
}

function listItem(child, className) {
  const li = node("li", className);
  li.append(child);
  return li;
}

function go(place, accountFilter) {
  state.place = place;
  if (arguments.length > 1) state.accountFilter = accountFilter;
  state.selected = null;
  syncShownFolder(false);
  return refresh(false);
}

function folderKey(place) {
  return place.kind === "folder" ? place.account + "\n" + place.path : null;
}

// Only the first folder of each role syncs with the account; any other folder is synced
// each time it is shown, and its list says "Loading…" until that sync has answered.
function syncShownFolder(redraw) {
  const place = state.place;
  const key = folderKey(place);
  if (key === null) return Promise.resolve();
  const run = { key, error: null };
  state.folderSync = run;
  if (redraw) renderList(true);
  return MailBackend.syncFolder(place.account, place.path).then(
    () => {
      if (state.folderSync !== run) return undefined;
      state.folderSync = null;
      return refresh(true);
    },
    (e) => {
      if (state.folderSync !== run) return;
      run.error = errorText(e);
      renderList(true);
    });
}

function isSmartId(id) {
  return Object.prototype.hasOwnProperty.call(MailQuery.SMART, id);
}

// The account's error, then its notices, oldest first: each stays until its own end.
function accountLines(account) {
  const lines = account.error ? [{ text: String(account.error), className: "state" }] : [];
  for (const n of Array.isArray(account.notices) ? account.notices : []) {
    if (n && n.text) lines.push({ text: String(n.text), className: "state notice" });
  }
  return lines;
}

async function dismissNotice(account, notice) {
  try {
    await MailBackend.dismissNotice(account.id, notice.id);
  } catch (e) {
    fail(e);
    return;
  }
  await reloadAll(false);
}

function accountItems(account) {
  const group = state.folders.find((g) => g.account === account.id);
  const items = [];
  for (const f of (group && group.folders) || []) {
    const role = f.role == null ? null : f.role;
    let run;
    if (role === "inbox") run = () => go({ kind: "inbox" }, account.id);
    else if (role !== null && isSmartId(role)) run = () => go({ kind: "smart", id: role }, account.id);
    else run = () => go({ kind: "folder", account: account.id, path: f.path, name: f.name, role }, account.id);
    const icon = role !== null && Object.prototype.hasOwnProperty.call(ROLE_GLYPHS, role) ? ROLE_GLYPHS[role] : "folder";
    const name = f.name || f.path || "";
    items.push({ label: f.unread ? name + " · " + f.unread : name, icon, run });
  }
  items.push("-");
  for (const n of Array.isArray(account.notices) ? account.notices : []) {
    if (n && n.dismissable) items.push({ label: "Dismiss: " + n.text, icon: "close", run: () => dismissNotice(account, n) });
  }
  if (account.needsPassword) {
    items.push({ label: "Enter the password again", icon: "settings", run: () => askPassword(account) });
  }
  if (account.needsSignIn) {
    items.push({ label: "Sign in again", icon: "settings", run: () => signInAgain(account) });
  }
  items.push({
    label: "Check for mail",
    icon: "sync",
    run: () => {
      syncShownFolder(true);
      return MailBackend.sync().then(() => toast("Checked " + account.email), fail);
    },
  });
  items.push({ label: "Account settings", icon: "settings", run: () => openSettings() });
  return items;
}

async function removeView(view) {
  try {
    await MailBackend.deleteView(view.id);
  } catch (e) {
    fail(e);
    return;
  }
  await reloadAll(false);
}

function sidebarCounts() {
  const now = Date.now();
  const c = { accounts: {}, now };
  const waiting = state.inbox.filter((m) => !MailQuery.isSnoozed(m, now));
  const perAccount = new Map();
  for (const m of waiting) if (!m.seen) perAccount.set(m.account, (perAccount.get(m.account) || 0) + 1);
  const unreadPassing = (id) => waiting.filter((m) => !m.seen && MailQuery.SMART[id].test(m, c)).length;
  let drafts = 0;
  for (const group of state.folders) {
    const first = (group.folders || []).find((f) => f.role === "drafts");
    if (first) drafts += Number(first.total) || 0;
  }
  return {
    inbox: waiting.filter((m) => !m.seen).length,
    perAccount,
    smart: {
      today: unreadPassing("today"),
      focus: unreadPassing("focus"),
      snoozed: state.inbox.filter((m) => MailQuery.isSnoozed(m, now)).length,
      drafts,
    },
  };
}

// One account's row: its name, address and what it has to tell, opening its menu.
function accountRow(account) {
  const row = node("button", "account-row");
  row.type = "button";
  // Opens the menu; aria-haspopup would make it a combo box with no expanded state in
  // WebKitGTK (see index.html's menu buttons).
  row.setAttribute("aria-controls", "menu");
  row.setAttribute("aria-expanded", "false");
  row.dataset.account = account.id;
  if (account.color) row.style.setProperty("--dot", account.color);
  if (state.accountFilter === account.id) row.setAttribute("aria-current", "true");
  // The row cuts the error and the notices; the tooltip carries the whole sentences.
  const told = accountLines(account);
  row.title = [labelOf(account) + ", " + account.email, ...told.map((t) => t.text)].join("\n");
  const names = node("span", "names");
  names.append(node("strong", null, labelOf(account)), node("span", null, account.email));
  for (const t of told) names.append(node("span", t.className, t.text));
  row.append(accountAvatar(account, "sm"), node("span", "dot"), names, MailIcons.node("chevronRight"));
  row.addEventListener("click", () => openMenu(row, accountItems(account)));
  return row;
}

function renderAccountRows() {
  const accounts = $("account-list");
  accounts.replaceChildren();
  for (const account of state.accounts) accounts.append(listItem(accountRow(account)));
  $("no-accounts").hidden = state.accounts.length > 0;
}

// The inbox of every account, then each account's own when there are several.
function renderInboxRows(place, counts, many) {
  const tree = $("inbox-tree");
  tree.replaceChildren();
  const all = navRow("mail", many ? "Unified Inbox" : "Inbox", counts.inbox,
    place.kind === "inbox" && state.accountFilter === null, "nav-primary");
  all.dataset.inbox = "";
  all.addEventListener("click", () => go({ kind: "inbox" }, null));
  tree.append(listItem(all));
  if (!many) return;
  for (const account of state.accounts) {
    const row = navRow("mail", labelOf(account) + " Inbox", counts.perAccount.get(account.id) || 0,
      place.kind === "inbox" && state.accountFilter === account.id, "nav-sub");
    row.dataset.inbox = account.id;
    row.addEventListener("click", () => go({ kind: "inbox" }, account.id));
    tree.append(listItem(row, "nav-sub"));
  }
}

function renderSmartRows(place, counts) {
  const smart = $("smart-list");
  smart.replaceChildren();
  for (const entry of SMART_ROWS) {
    const unit = entry.id === "snoozed" || entry.id === "drafts" ? "messages" : "unread";
    const row = navRow(entry.icon, entry.label, counts.smart[entry.id] || 0, place.kind === "smart" && place.id === entry.id, null, unit);
    row.dataset.smart = entry.id;
    row.addEventListener("click", () => go({ kind: "smart", id: entry.id }));
    smart.append(listItem(row));
  }
}

// One saved view's row: its colour or icon, its query as the tip, its menu to delete it.
function viewRow(view, place) {
  let icon;
  if (view.color) {
    icon = node("span", "swatch");
    icon.style.setProperty("--dot", view.color);
  } else {
    icon = MailIcons.node(view.icon || "view");
  }
  const row = navRow(icon, view.name, 0, place.kind === "view" && place.id === view.id);
  const query = view.query == null ? "" : String(view.query);
  row.dataset.wideTip = query;
  if (query !== "") row.dataset.tip = view.name + "\n" + query;
  row.dataset.view = view.id;
  // The built-in view is read out by what it holds, not by its query.
  if (view.id === "v-newsletters") row.setAttribute("aria-describedby", "newsletters-about");
  row.addEventListener("click", () => go({ kind: "view", id: view.id }));
  ownMenu(row, () => openMenu(row, [{ label: "Delete view", icon: "trash", run: () => removeView(view) }]));
  return row;
}

function renderViewRows(place) {
  const views = $("view-list");
  views.replaceChildren();
  for (const view of state.views) views.append(listItem(viewRow(view, place)));
}

// The avatars of the first three accounts, and how many more there are.
function renderAccountStack() {
  const stack = $("account-stack");
  stack.replaceChildren();
  if (state.accounts.length === 0) {
    stack.append(avatar({ name: "?", address: "" }, "sm"));
  } else {
    for (const account of state.accounts.slice(0, 3)) stack.append(accountAvatar(account, "sm"));
    if (state.accounts.length > 3) stack.append(node("span", "more", "+" + (state.accounts.length - 3)));
  }
}

function renderSidebar() {
  const focusKey = sideFocusKey();
  const place = state.place;
  const counts = sidebarCounts();
  renderAccountRows();
  renderInboxRows(place, counts, state.accounts.length > 1);
  renderSmartRows(place, counts);
  renderViewRows(place);
  renderAccountStack();
  sideTips();
  restoreSideFocus(focusKey);
}

function pill(label, pressed, run, colour) {
  const button = node("button", "pill");
  button.type = "button";
  button.setAttribute("aria-pressed", pressed ? "true" : "false");
  if (colour !== undefined) {
    if (colour) button.style.setProperty("--dot", colour);
    button.append(node("span", "dot"));
  }
  button.append(label);
  button.addEventListener("click", run);
  return button;
}

function filterAccount(id) {
  state.accountFilter = id;
  state.selected = null;
  renderSidebar();
  renderPills();
  renderList(false);
}

function renderPills() {
  const box = $("account-pills");
  box.replaceChildren();
  box.hidden = state.accounts.length === 0;
  if (state.accounts.length === 0) return;
  box.append(pill("All accounts", state.accountFilter === null, () => filterAccount(null)));
  if (state.accounts.length < 2) return;
  for (const account of state.accounts) {
    const on = state.accountFilter === account.id;
    box.append(pill(labelOf(account), on, () => filterAccount(state.accountFilter === account.id ? null : account.id), account.color || ""));
  }
}

const COMING_DAYS = 7;
const COMING_MAX = 6;

// A missing end, or one not after the start, counts as an instant at the start.
function entryEnd(e) {
  const start = Number(e.start);
  const end = Number(e.end);
  return e.end != null && end > start ? end : start + 1;
}

function agendaItem(e, whenText, past) {
  const li = node("li", past ? "past" : null);
  li.style.setProperty("--bar", e.color || "var(--orx-mail-accent)");
  const body = e.message ? node("button", "agenda-body") : node("div", "agenda-body");
  if (e.message) {
    body.type = "button";
    body.title = "Open the invitation";
    body.addEventListener("click", () => openFromRail(e.message));
  }
  body.append(node("time", null, whenText), node("strong", null, e.title || "(no title)"));
  if (e.location) body.append(node("span", "agenda-where", e.location));
  li.append(body);
  return li;
}

// The rail is drawn again after every state load and every minute, mostly with the same
// entries, and the locale's formatting was the dearest part of a draw: a formatter's answers
// are kept (a bounded number; its locale and time zone are fixed when it is made).
function remembered(format) {
  const known = new Map();
  return (t) => {
    let text = known.get(t);
    if (text === undefined) {
      if (known.size >= 1024) known.clear();
      text = format.format(t);
      known.set(t, text);
    }
    return text;
  };
}
const railTime = remembered(timeFmt);
const railDay = remembered(railFmt);

function todayWhen(e) {
  if (e.allDay) return "All day";
  const start = Number(e.start);
  if (e.end != null && Number(e.end) > start) return railTime(start) + " \u2013 " + railTime(Number(e.end));
  return railTime(start);
}

// Entries with a start, earliest first; each start is read once, not at every comparison.
function agendaByStart(list) {
  const keyed = [];
  for (const e of Array.isArray(list) ? list : []) {
    const start = e ? Number(e.start) : NaN;
    if (Number.isFinite(start)) keyed.push({ e, start });
  }
  keyed.sort((a, b) => a.start - b.start);
  return keyed.map((k) => k.e);
}

function renderRail() {
  const now = Date.now();
  $("today-date").textContent = railFmt.format(now);
  const today = dayStart(now);
  const tomorrow = today + DAY;
  const agenda = agendaByStart(state.agenda);

  const list = $("agenda");
  list.replaceChildren();
  for (const e of agenda) {
    if (!(Number(e.start) < tomorrow && entryEnd(e) > today)) continue;
    const finish = e.end != null ? Number(e.end) : Number(e.start);
    list.append(agendaItem(e, todayWhen(e), !e.allDay && finish < now));
  }
  const empty = list.children.length === 0;
  list.hidden = empty;
  const note = $("agenda-empty");
  note.hidden = !empty;
  note.textContent = !empty ? "" : agenda.length > 0 ? "Nothing on the calendar today." : "No calendar connected yet.";

  const next = $("agenda-next");
  next.replaceChildren();
  const last = today + (COMING_DAYS + 1) * DAY;
  for (const e of agenda) {
    const start = Number(e.start);
    if (start < tomorrow || start >= last) continue;
    if (next.children.length >= COMING_MAX) break;
    const word = start < tomorrow ? "Today" : start < tomorrow + DAY ? "Tomorrow" : railDay(start);
    next.append(agendaItem(e, word + (e.allDay ? ", all day" : ", " + railTime(start)), false));
  }
  next.hidden = next.children.length === 0;
  $("agenda-next-head").hidden = next.hidden;
}
