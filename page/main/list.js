// The message list and choosing a message.

import { setFlags } from "./actions.js";
import { when } from "./helpers.js";
import { currentRole } from "./load.js";
import { dateOf, groupOf, visibleOf } from "./narrow.js";
import { followOpen, loadMessage, showEmptyText, showMessage } from "./reader.js";
import { accountOf, avatar, chip, ctx, myAddresses, node } from "./shared.js";
import { SMART_ROWS, folderKey, labelOf } from "./sidebar.js";
import { $, state } from "./state.js";
export { cancelRead, markRow, renderList, renderStep, resized, scrolled, select, startRead, step };

// Glyphs drawn on every row are parsed once and cloned.
const glyphs = new Map();

function glyph(name) {
  if (!glyphs.has(name)) glyphs.set(name, MailIcons.node(name));
  return glyphs.get(name).cloneNode(true);
}

function visible() {
  return visibleOf(state, ctx(), myAddresses());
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
  return thunderbirdEmpty() || placeName() + " is empty.";
}

// Thunderbird lists only what it has downloaded: the count it gives for a folder (the engine's
// "thunderbirdCount", only on Thunderbird accounts' folders) tells one it never fetched.
function thunderbirdEmpty() {
  const place = state.place;
  if (place.kind !== "folder") return null;
  const group = state.folders.find((g) => g.account === place.account);
  const folder = group && group.folders.find((f) => f.path === place.path);
  if (!folder || !("thunderbirdCount" in folder)) return null;
  const name = placeName();
  const count = folder.thunderbirdCount;
  if (typeof count === "number" && count > 0) {
    const counted = count.toLocaleString("en-US") + (count === 1 ? " message" : " messages");
    return "Thunderbird has not downloaded " + name + " yet (it counts " + counted + " there). Open it once in Thunderbird, and they show here.";
  }
  return "Thunderbird holds no messages of " + name + ". If it has mail on the server, open it once in Thunderbird, and they show here.";
}

// Every row's lines start as a clone of one skeleton built once (cloning is cheaper than making
// each element anew); only their texts and marks are then set, and nothing is read back.
let linesSkeleton = null;

function rowShell() {
  if (!linesSkeleton) {
    const lines = node("div", "row-lines");
    // The star is no control of its own inside the option (the list's click handler and the
    // key s flip it); the row's description says "Starred".
    const star = node("span", "star-button");
    star.setAttribute("aria-hidden", "true");
    star.append(glyph("star"));
    const marks = node("span", "marks");
    marks.append(star);
    // The sender, subject and preview each take the direction of their own first strong letter.
    const own = (className) => {
      const el = node("span", className);
      el.dir = "auto";
      return el;
    };
    lines.append(own("who"), node("span", "when"), own("subject"), node("span"), own("preview"), marks);
    linesSkeleton = lines;
  }
  return linesSkeleton.cloneNode(true);
}

// What each far row is to show once it is near: [message, many accounts, the recipient's side].
// A row is built far and bare, with no contents: a long list has thousands of them and only
// those near the visible part are ever drawn, so the rest cost neither script nor style.
let rowParts = new WeakMap();

// head: the id of the row's day heading, read with the row; null without headings.
function row(m, many, toSide, head) {
  const el = document.createElement("div");
  el.className = m.seen ? "row read far" : "row far";
  el.setAttribute("role", "option");
  el.setAttribute("aria-selected", m.id === state.selected ? "true" : "false");
  el.dataset.id = m.id;
  el.id = "row-" + m.id;
  const files = Number(m.attachments) || 0;
  const notes = [head, m.seen ? null : "unread-note", files > 0 ? "attachments-note" : null,
    m.answered ? "replied-note" : null, m.flagged ? "starred-note" : null].filter(Boolean);
  if (notes.length > 0) el.setAttribute("aria-describedby", notes.join(" "));
  rowParts.set(el, [m, many, toSide]);
  return el;
}

// A row's contents, given the first time it comes near.
function fillRow(el) {
  const parts = rowParts.get(el);
  if (!parts) return;
  rowParts.delete(el);
  const [m, many, toSide] = parts;
  const person = toSide
    ? (Array.isArray(m.to) && m.to[0]) || { name: "No recipient", address: "" }
    : m.from || {};
  const lines = rowShell();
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
  if (!m.seen) {
    const dot = node("span", "unread-dot");
    dot.title = "Unread";
    dot.setAttribute("aria-hidden", "true");
    el.append(dot);
  }
  el.append(avatar(person), lines);
}

function renderList(keepSelection) {
  state.shown = visible();
  followOpen();
  const list = $("message-list");
  const scroll = list.scrollTop;
  const height = list.clientHeight;
  const empty = $("list-empty");
  empty.textContent = emptyText();
  empty.hidden = state.shown.length > 0;
  if (state.selected !== null && !keepSelection && !state.shown.some((m) => m.id === state.selected)) {
    state.selected = null;
  }
  const grouped = state.sort === "newest" || state.sort === "oldest";
  const many = state.accounts.length > 1;
  const place = state.place;
  const toSide = place.kind === "smart" && (place.id === "sent" || place.id === "drafts");
  rowParts = new WeakMap();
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
    rows.append(row(m, many, toSide, head));
  }
  // A list drawn at its top shows its first rows: they get their contents before they go in,
  // and nothing reads the layout until the frame has drawn them (the rows near the view are
  // checked after it). Elsewhere the rows in view are found by their boxes.
  const atTop = scroll === 0;
  if (atTop) fillTop(rows, height);
  list.replaceChildren(rows);
  if (keepSelection && !atTop) list.scrollTop = scroll;
  pointAtChosen();
  if (atTop) nearAfterFrame();
  else drawNear();
  if (state.selected === null && state.shown.length > 0 && !keepSelection) {
    firstAtTop = atTop;
    try {
      select(state.shown[0].id, false);
    } finally {
      firstAtTop = false;
    }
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
  if (firstAtTop) {
    wholeAfterFrame = chosen;
    return;
  }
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

// The list's box changed: the rows now near get their contents, and those drawn stay drawn
// until the list scrolls. While the rows below a list drawn at its top wait for its frame
// (its scroll bar's coming narrows the box in that very frame), only the rows in view.
function resized() {
  drawAround(rowsInView(), true, nearQueued ? 0 : NEAR_ROWS);
}

// Gives the rows near the view [first, last), `margin` rows before and after it, their
// contents and takes them from the rest; with `keep`, the rows drawn already stay drawn.
function drawAround({ rows, first, last }, keep, margin = NEAR_ROWS) {
  const n = rows.length;
  if (n === 0) {
    nearRows = new Set();
    return;
  }
  const from = Math.max(0, first - margin);
  const to = Math.min(n, last + margin);
  // Only the rows near now and those near the time before are touched: every other row is far
  // already (a row is built far), and a step of the scroll moves a few rows, not thousands.
  const near = new Set();
  for (let i = from; i < to; i++) {
    near.add(rows[i]);
    if (rows[i].classList.contains("far")) {
      fillRow(rows[i]);
      rows[i].classList.remove("far");
    }
  }
  for (const el of nearRows) {
    if (near.has(el)) continue;
    if (!keep) el.classList.add("far");
    else if (el.isConnected) near.add(el);
  }
  nearRows = near;
}

// While renderList chooses the first row of a list drawn at its top: the row is in view but
// for its bottom in a view lower than a heading and a row, which the check after the frame
// scrolls into it (wholeAfterFrame), as it scrolls any other choice at once.
let firstAtTop = false;
let wholeAfterFrame = null;

// A row is never lower than this (px): the rows a view can show at most.
const ROW_MIN = 44;

// Gives the first rows of a list drawn at its top (not yet in the document) their contents: as
// many as the view holds, and the chosen row, which a screen reader reads out as the list's
// active row wherever it is; the others near the view get theirs once the list's frame is drawn.
function fillTop(rows, height) {
  const near = new Set();
  const give = (el) => {
    fillRow(el);
    el.classList.remove("far");
    near.add(el);
  };
  const count = Math.ceil(Math.max(height, 0) / ROW_MIN);
  for (let el = rows.firstElementChild; el && near.size < count; el = el.nextElementSibling) {
    if (el.classList.contains("row")) give(el);
  }
  const chosen = state.selected === null ? null : rows.getElementById("row-" + state.selected);
  if (chosen && !near.has(chosen)) give(chosen);
  nearRows = near;
}

// After the frame that drew a list at its top: the chosen first row whole in view; after the
// frame after it, the rows near the view below it (they are out of sight, and their style and
// layout kept the list's first frame back), and any the count at the smallest row height
// missed (the rows it counted beyond stay drawn until the list scrolls).
let nearQueued = false;

function chosenWhole() {
  const chosen = wholeAfterFrame;
  wholeAfterFrame = null;
  const list = $("message-list");
  if (chosen && chosen.isConnected && chosen.dataset.id === String(state.selected) && list.scrollTop === 0) {
    chosen.scrollIntoView({ block: "nearest" });
  }
}

function nearAfterFrame() {
  if (nearQueued) return;
  nearQueued = true;
  requestAnimationFrame(() => setTimeout(() => {
    chosenWhole();
    requestAnimationFrame(() => setTimeout(() => {
      nearQueued = false;
      chosenWhole();
      resized();
    }, 0));
  }, 0));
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
