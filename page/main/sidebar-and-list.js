// Uses: $, DAY, accountAvatar, accountOf, askPassword, avatar, chip, ctx, currentRole, dateOf,
//   dayStart, errorText, fail, followOpen, groupOf, loadMessage, myAddresses, node, openFromRail,
//   openMenu, openSettings, railFmt, refresh, reloadAll, setFlags, showEmptyText, showMessage,
//   signInAgain, state, timeFmt, toast, visibleOf, when
// Gives: cancelRead, drawNear, entryEnd, go, labelOf, listItem, markRow, renderList, renderPills,
//   renderRail, renderSidebar, renderStep, scrolled, select, startRead, step, wireSidebar
//
// The sidebar, the account pills, the message list and choosing a message.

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

// Glyphs drawn on every row are parsed once and cloned.
const glyphs = new Map();

function glyph(name) {
  if (!glyphs.has(name)) glyphs.set(name, MailIcons.node(name));
  return glyphs.get(name).cloneNode(true);
}

function visible() {
  return visibleOf(state, ctx(), myAddresses());
}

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

function renderSidebar() {
  const focusKey = sideFocusKey();
  const place = state.place;
  const counts = sidebarCounts();
  const many = state.accounts.length > 1;

  const accounts = $("account-list");
  accounts.replaceChildren();
  for (const account of state.accounts) {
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
    accounts.append(listItem(row));
  }
  $("no-accounts").hidden = state.accounts.length > 0;

  const tree = $("inbox-tree");
  tree.replaceChildren();
  const all = navRow("mail", many ? "Unified Inbox" : "Inbox", counts.inbox,
    place.kind === "inbox" && state.accountFilter === null, "nav-primary");
  all.dataset.inbox = "";
  all.addEventListener("click", () => go({ kind: "inbox" }, null));
  tree.append(listItem(all));
  if (many) {
    for (const account of state.accounts) {
      const row = navRow("mail", labelOf(account) + " Inbox", counts.perAccount.get(account.id) || 0,
        place.kind === "inbox" && state.accountFilter === account.id, "nav-sub");
      row.dataset.inbox = account.id;
      row.addEventListener("click", () => go({ kind: "inbox" }, account.id));
      tree.append(listItem(row, "nav-sub"));
    }
  }

  const smart = $("smart-list");
  smart.replaceChildren();
  for (const entry of SMART_ROWS) {
    const unit = entry.id === "snoozed" || entry.id === "drafts" ? "messages" : "unread";
    const row = navRow(entry.icon, entry.label, counts.smart[entry.id] || 0, place.kind === "smart" && place.id === entry.id, null, unit);
    row.dataset.smart = entry.id;
    row.addEventListener("click", () => go({ kind: "smart", id: entry.id }));
    smart.append(listItem(row));
  }

  const views = $("view-list");
  views.replaceChildren();
  for (const view of state.views) {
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
    row.addEventListener("click", () => go({ kind: "view", id: view.id }));
    row.addEventListener("contextmenu", (ev) => {
      ev.preventDefault();
      openMenu(row, [{ label: "Delete view", icon: "trash", run: () => removeView(view) }]);
    });
    views.append(listItem(row));
  }

  const stack = $("account-stack");
  stack.replaceChildren();
  if (state.accounts.length === 0) {
    stack.append(avatar({ name: "?", address: "" }, "sm"));
  } else {
    for (const account of state.accounts.slice(0, 3)) stack.append(accountAvatar(account, "sm"));
    if (state.accounts.length > 3) stack.append(node("span", "more", "+" + (state.accounts.length - 3)));
  }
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

function placeName() {
  const place = state.place;
  if (place.kind === "inbox") {
    const account = state.accountFilter === null ? null : accountOf(state.accountFilter);
    return account ? labelOf(account) + " Inbox" : "Inbox";
  }
  if (place.kind === "smart") {
    const entry = SMART_ROWS.find((r) => r.id === place.id);
    return entry ? entry.label : "Folder";
  }
  if (place.kind === "view") {
    const view = state.views.find((v) => v.id === place.id);
    return view ? view.name : "View";
  }
  return place.name || "Folder";
}

function emptyText() {
  if (state.accounts.length === 0) return "No accounts yet. Add one from the sidebar and its mail appears here.";
  const text = String(state.query).trim();
  if (text !== "") {
    const role = currentRole();
    const end = role === "trash" || role === "junk" ? "." : " except the Trash and Junk.";
    return "Nothing matches “" + text + "” in any folder" + end;
  }
  const f = state.filters;
  if (f.unread || f.mentions || f.attachments) return "Nothing here with those filters on.";
  if (state.place.kind === "smart" && state.place.id === "snoozed") {
    return "Nothing is snoozed. Snoozed mail waits here and comes back to the inbox when its time comes.";
  }
  const run = state.folderSync;
  if (run && run.key === folderKey(state.place)) return run.error === null ? "Loading…" : run.error;
  return placeName() + " is empty.";
}

// Every row starts as a clone of one skeleton built once (cloning is cheaper than making each
// element anew); only its texts, classes and marks are then set, and nothing is read back.
let rowSkeleton = null;

function rowShell() {
  if (!rowSkeleton) {
    const el = node("div", "row");
    el.setAttribute("role", "option");
    el.setAttribute("aria-selected", "false");
    const lines = node("div", "row-lines");
    // The star is no control of its own inside the option (the list's click handler and the
    // key s flip it); the row's description says "Starred".
    const star = node("span", "star-button");
    star.setAttribute("aria-hidden", "true");
    star.append(glyph("star"));
    const marks = node("span", "marks");
    marks.append(star);
    lines.append(node("span", "who"), node("span", "when"), node("span", "subject"), node("span"),
      node("span", "preview"), marks);
    el.append(lines);
    rowSkeleton = el;
  }
  return rowSkeleton.cloneNode(true);
}

// head: the id of the row's day heading, read with the row; null without headings.
function row(m, many, head) {
  const el = rowShell();
  // Built far: drawNear gives the rows near the visible part their contents.
  el.className = m.seen ? "row read far" : "row far";
  el.dataset.id = m.id;
  el.id = "row-" + m.id;
  if (m.id === state.selected) el.setAttribute("aria-selected", "true");
  const place = state.place;
  const toSide = place.kind === "smart" && (place.id === "sent" || place.id === "drafts");
  const person = toSide
    ? (Array.isArray(m.to) && m.to[0]) || { name: "No recipient", address: "" }
    : m.from || {};
  const lines = el.firstChild;
  const who = lines.firstChild;
  const whenText = who.nextSibling;
  const subject = whenText.nextSibling;
  const chipSlot = subject.nextSibling;
  const preview = chipSlot.nextSibling;
  const marks = preview.nextSibling;
  const star = marks.firstChild;
  who.textContent = person.name || person.address || "Unknown sender";
  whenText.textContent = when(dateOf(m));
  subject.textContent = m.subject || "(no subject)";
  const account = many ? accountOf(m.account) : null;
  if (account) lines.replaceChild(chip(account), chipSlot);
  if (m.preview != null) preview.textContent = m.preview;
  const files = Number(m.attachments) || 0;
  // The marks keep their tooltips; a screen reader hears the states once, from the notes the
  // row's description reads.
  if (files > 0) {
    const clip = glyph("paperclip");
    clip.title = files + (files === 1 ? " attachment" : " attachments");
    clip.setAttribute("aria-hidden", "true");
    marks.insertBefore(clip, star);
  }
  if (m.answered) {
    const replied = glyph("reply");
    replied.title = "Replied";
    replied.setAttribute("aria-hidden", "true");
    marks.insertBefore(replied, star);
  }
  star.setAttribute("aria-pressed", m.flagged ? "true" : "false");
  star.setAttribute("aria-label", m.flagged ? "Unstar" : "Star");
  const notes = [head, m.seen ? null : "unread-note", files > 0 ? "attachments-note" : null,
    m.answered ? "replied-note" : null, m.flagged ? "starred-note" : null].filter(Boolean);
  if (notes.length > 0) el.setAttribute("aria-describedby", notes.join(" "));
  el.insertBefore(avatar(person), lines);
  if (!m.seen) {
    const dot = node("span", "unread-dot");
    dot.title = "Unread";
    dot.setAttribute("aria-hidden", "true");
    el.insertBefore(dot, el.firstChild);
  }
  return el;
}

function renderList(keepSelection) {
  state.shown = visible();
  followOpen();
  const list = $("message-list");
  const scroll = list.scrollTop;
  list.replaceChildren();
  const empty = $("list-empty");
  empty.textContent = emptyText();
  empty.hidden = state.shown.length > 0;
  if (state.selected !== null && !keepSelection && !state.shown.some((m) => m.id === state.selected)) {
    state.selected = null;
  }
  const grouped = state.sort === "newest" || state.sort === "oldest";
  const many = state.accounts.length > 1;
  const now = Date.now();
  const rows = document.createDocumentFragment();
  let last = null;
  let head = null;
  let heads = 0;
  for (const m of state.shown) {
    if (grouped) {
      const group = groupOf(dateOf(m), now);
      if (group !== last) {
        // A list box holds only options: the heading is read as each row's description.
        const h = node("h3", "group-head", group);
        head = "group-head-" + heads++;
        h.id = head;
        h.setAttribute("aria-hidden", "true");
        rows.append(h);
      }
      last = group;
    }
    rows.append(row(m, many, head));
  }
  list.append(rows);
  if (keepSelection) list.scrollTop = scroll;
  pointAtChosen();
  drawNear();
  if (state.selected === null && state.shown.length > 0 && !keepSelection) {
    select(state.shown[0].id, false);
  } else if (state.shown.length === 0 && state.selected === null) {
    // A kept choice keeps its reader even when its row is gone.
    showMessage(null);
  }
  renderStep();
}

// Only the rows whose state changes are written: a write to each of thousands of rows costs
// the whole list's style again.
function markRow(id) {
  const list = $("message-list");
  for (const el of list.querySelectorAll('.row[aria-selected="true"]')) {
    if (el.dataset.id !== id) el.setAttribute("aria-selected", "false");
  }
  const chosen = id === null || id === undefined ? null : list.querySelector('.row[data-id="' + CSS.escape(String(id)) + '"]');
  pointAtChosen();
  if (!chosen) return;
  if (chosen.getAttribute("aria-selected") !== "true") chosen.setAttribute("aria-selected", "true");
  chosen.scrollIntoView({ block: "nearest" });
  // Now, not at the scroll event: the chosen row is read out with its contents.
  drawNear();
}

// The list box keeps the focus; its active descendant, the chosen row, is what a screen reader
// reads as the choice moves. None while the chosen message has no row.
function pointAtChosen() {
  const list = $("message-list");
  const id = state.selected === null ? null : "row-" + state.selected;
  if (id !== null && document.getElementById(id) && list.contains(document.getElementById(id))) {
    if (list.getAttribute("aria-activedescendant") !== id) list.setAttribute("aria-activedescendant", id);
  } else {
    list.removeAttribute("aria-activedescendant");
  }
}

// Rows this many rows before or after the visible part draw their contents; a small list is
// drawn whole.
const NEAR_ROWS = 60;

// The rows drawNear gave their contents last; a redraw's new rows are all far.
let nearRows = new Set();

// The list's rows as drawNear last read them, kept until a row comes or goes: a scroll step
// reads the geometry of a few of them, where a new query would walk thousands.
let listRows = null;
let rowChanges = null;

// The list's rows and the range of them in view, [first, last); both 0 while the list is hidden.
function rowsInView() {
  const list = $("message-list");
  if (rowChanges === null) {
    rowChanges = new MutationObserver(() => { listRows = null; });
    rowChanges.observe(list, { childList: true });
  }
  if (rowChanges.takeRecords().length > 0 || listRows === null) listRows = list.querySelectorAll(":scope > .row");
  const rows = listRows;
  if (rows.length === 0) return { rows, first: 0, last: 0 };
  const box = list.getBoundingClientRect();
  // A hidden list has no geometry: its top rows are drawn until it shows and is measured.
  const first = box.height > 0 ? firstRow(rows, (r) => r.bottom > box.top) : 0;
  const last = box.height > 0 ? firstRow(rows, (r) => r.top >= box.bottom) : 0;
  return { rows, first, last };
}

function drawNear() {
  drawAround(rowsInView());
}

// Gives the rows near the view [first, last) their contents and takes them from the rest.
function drawAround({ rows, first, last }) {
  const n = rows.length;
  if (n === 0) {
    nearRows = new Set();
    return;
  }
  const from = Math.max(0, first - NEAR_ROWS);
  const to = Math.min(n, last + NEAR_ROWS);
  // Only the rows near now and those near the time before are touched: every other row is far
  // already (a row is built far), and a step of the scroll moves a few rows, not thousands.
  const near = new Set();
  for (let i = from; i < to; i++) {
    near.add(rows[i]);
    if (rows[i].classList.contains("far")) rows[i].classList.remove("far");
  }
  for (const el of nearRows) if (!near.has(el)) el.classList.add("far");
  nearRows = near;
}

// A scroll event comes before its frame is drawn. Rows in view without their contents get them
// at once; otherwise the rows that change lie far outside the view, and switching them after
// the frame keeps their style and layout out of the scroll's own frame.
let nearLater = false;

function scrolled() {
  const view = rowsInView();
  for (let i = view.first; i < view.last; i++) {
    if (view.rows[i].classList.contains("far")) {
      drawAround(view);
      return;
    }
  }
  if (nearLater) return;
  nearLater = true;
  requestAnimationFrame(() => setTimeout(() => {
    nearLater = false;
    drawNear();
  }, 0));
}

// The index of the first row whose box passes the test (rows are in order down the list).
function firstRow(rows, test) {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (test(rows[mid].getBoundingClientRect())) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

function renderStep() {
  const i = state.selected === null ? -1 : state.shown.findIndex((m) => m.id === state.selected);
  $("prev-message").disabled = i <= 0;
  $("next-message").disabled = i < 0 || i === state.shown.length - 1;
}

function holdReader() {
  state.message = null;
  $("message").classList.add("loading");
  const focused = document.activeElement;
  for (const b of document.querySelectorAll(".toolbar [data-action], .reply-actions [data-action]")) b.disabled = true;
  // A disabled button drops the focus; the list keeps it for the next key.
  if (focused && focused.disabled) $("message-list").focus();
  $("quick-reply").classList.add("loading");
}

function cancelRead() {
  clearTimeout(state.readTimer);
  state.readTimer = 0;
  state.pendingRead = null;
}

// The user's unread choice is marked read 700 ms after the reader draws it.
function startRead(id) {
  state.readTimer = setTimeout(() => {
    state.readTimer = 0;
    state.pendingRead = null;
    if (state.message && state.message.id === id) setFlags([id], { seen: true }, true);
  }, 700);
}

function select(id, fromUser) {
  const m = state.shown.find((x) => x.id === id);
  const unread = fromUser && m && !m.seen;
  if (state.selected === id && state.message && state.message.id === id) {
    // Already in the reader: a press only makes it the user's choice.
    if (unread && state.pendingRead !== id) {
      cancelRead();
      state.pendingRead = id;
      startRead(id);
    }
    return;
  }
  state.selected = id;
  markRow(id);
  renderStep();
  cancelRead();
  if (unread) state.pendingRead = id;
  state.openFailure = null;
  showEmptyText();
  holdReader();
  loadMessage(id);
}

function step(delta) {
  const shown = state.shown;
  if (shown.length === 0) return;
  const i = state.selected === null ? -1 : shown.findIndex((m) => m.id === state.selected);
  const next = i < 0 ? 0 : Math.max(0, Math.min(shown.length - 1, i + delta));
  select(shown[next].id, true);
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
