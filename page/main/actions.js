// Acting on messages: flags are shown at once and put right on a refusal; moves and snoozes
// change the screen only once the engine has answered, then choose the next message.

import { reply } from "./composer.js";
import { fullFmt, snoozeTimes } from "./helpers.js";
import { tool } from "./keys.js";
import { renderList, select } from "./list.js";
import { holdFlags, refresh } from "./load.js";
import { showMessage, showStar } from "./reader.js";
import { closeMenu, fail, node, openMenu, toast } from "./shared.js";
import { renderSidebar } from "./sidebar.js";
import { $, patchRecords, state } from "./state.js";
import { openTask } from "./suite-account.js";
export { act, actedOn, chosenRow, inTurn, moreItems, patchLocal, setFlags, snoozeMenu };

const MOVE_GLYPHS = Object.freeze({ inbox: "mail", archive: "archive", trash: "trash", junk: "junk" });

function patchLocal(ids, flags) {
  patchRecords([...state.items, ...state.inbox, ...state.shown, state.message], ids, flags);
}

async function setFlags(ids, flags, quiet) {
  patchLocal(ids, flags);
  const settle = holdFlags(ids, flags);
  renderSidebar();
  renderList(true);
  if (state.message && ids.includes(state.message.id)) showStar(state.message);
  try {
    await MailBackend.setFlags(ids, flags);
    settle(true);
  } catch (e) {
    settle(false);
    if (!quiet) fail(e);
    await refresh(true);
  }
}

// Actions on the list run one after another: each takes its row when its turn comes, after
// the move before it has answered and chosen the next row, so quick presses act on the rows
// the user saw chosen. A turn that changes flags ends once they are shown, not answered.
let listTurn = Promise.resolve();
let turnsOpen = 0;

// Runs at once when no turn is open, so a key acts within its own event.
function inTurn(run) {
  turnsOpen += 1;
  const turn = turnsOpen === 1 ? new Promise((resolve) => resolve(run())) : listTurn.then(() => run());
  listTurn = turn.then(() => {}, () => {}).then(() => { turnsOpen -= 1; });
  return turn;
}

// The row that flags, moves and snoozes take: the open message, else the chosen row whether or
// not its message has loaded, with the row's flags.
function chosenRow() {
  if (state.message) return state.message;
  if (state.selected === null) return null;
  return state.shown.find((m) => m.id === state.selected) || null;
}

// The message the answers (reply, forward, a task) take: the open one, else the chosen row
// whose body could not be opened (its account unreachable), which they refuse with its
// sentence; null while the chosen message opens.
function actedOn() {
  if (state.message) return state.message;
  if (state.selected === null || openFailureOf(state.selected) === null) return null;
  return state.shown.find((m) => m.id === state.selected) || null;
}

// The reader's sentence for a chosen message it could not open, or null.
function openFailureOf(id) {
  const failed = state.openFailure;
  return failed !== null && failed.id === id ? failed.text : null;
}

function neighbourAfter(ids) {
  const gone = new Set(ids);
  const at = state.selected === null ? -1 : state.shown.findIndex((m) => m.id === state.selected);
  const rest = state.shown.filter((m) => !gone.has(m.id));
  if (rest.length === 0) return null;
  if (at < 0) return rest[0].id;
  return rest[Math.min(at, rest.length - 1)].id;
}

// Answers once a list load that began after now is drawn: one already under way began before
// the change and may still hold what changed.
function listAfterChange() {
  return refresh(true);
}

async function chooseAfter(next) {
  state.selected = next;
  await listAfterChange();
  if (next !== null) select(next, false);
  else showMessage(null);
}

function dropLocal(ids) {
  const gone = new Set(ids);
  state.items = state.items.filter((m) => !gone.has(m.id));
  state.inbox = state.inbox.filter((m) => !gone.has(m.id));
  if (Array.isArray(state.everything)) state.everything = state.everything.filter((m) => !gone.has(m.id));
}

// Moves join one toast while it shows under these verbs, and its Undo takes back all of them.
const JOINED_VERBS = new Set(["Deleted", "Archived"]);
// The shown toast's moves: { verb, entries: [{ ids, role, folder }], span }, or null.
let movedToast = null;

function toastMoved(verb, entry) {
  const box = $("toast");
  const joins = movedToast !== null && movedToast.verb === verb && !box.hidden && box.firstChild === movedToast.span;
  const entries = joins ? [...movedToast.entries, entry] : [entry];
  const count = entries.reduce((n, e) => n + e.ids.length, 0);
  toast(count > 1 ? verb + " " + count + " messages" : verb, { label: "Undo", run: () => inTurn(() => undoMoves(entries)) });
  movedToast = JOINED_VERBS.has(verb) ? { verb, entries, span: box.firstChild } : null;
}

// Each message goes back to where it came from; the engine takes the folder path before the
// role, so Undo finds the very folder.
async function undoMoves(entries) {
  for (const e of entries) {
    try {
      await MailBackend.move(e.ids, { role: e.role, folder: e.folder });
    } catch (err) {
      fail(err);
      break;
    }
  }
  await refresh(true);
}

// Runs in a turn of its own: the moved rows leave the list once the engine has answered, the
// next row is chosen at once and the turn ends once the lists read after the move are in.
async function moveTo(ids, target, verb) {
  if (!ids || ids.length === 0) return;
  const listed = state.shown.find((m) => m.id === ids[0]) || null;
  const role = listed && listed.role ? listed.role : null;
  const folder = listed && listed.folder ? listed.folder : null;
  const next = neighbourAfter(ids);
  try {
    await MailBackend.move(ids, target);
  } catch (e) {
    fail(e);
    return;
  }
  // A row the user chose meanwhile keeps the choice.
  const choose = state.selected === null || ids.includes(state.selected);
  dropLocal(ids);
  if (choose) {
    state.selected = next;
    renderList(true);
    if (next !== null) select(next, false);
    else showMessage(null);
  } else {
    renderList(true);
  }
  await listAfterChange();
  if (role === null) {
    movedToast = null;
    toast(verb);
    return;
  }
  toastMoved(verb, { ids, role, folder });
}

function snoozeMenu(anchor) {
  const m = chosenRow();
  if (!m) {
    toast("Choose a message to snooze first.");
    return;
  }
  const items = snoozeTimes().map((t) => ({ label: t.label, icon: "clock", run: () => inTurn(() => snooze([m.id], t.until)) }));
  // The list's copy is the freshest after a snooze or unsnooze.
  const listed = state.shown.find((x) => x.id === m.id) || m;
  if (MailQuery.isSnoozed(listed, Date.now())) {
    items.push("-", { label: "Unsnooze", icon: "mail", run: () => inTurn(() => snooze([m.id], null)) });
  }
  openMenu(anchor || tool("snooze"), items);
}

async function snooze(ids, until) {
  const next = until === null ? state.selected : neighbourAfter(ids);
  try {
    await MailBackend.snooze(ids, until);
  } catch (e) {
    fail(e);
    return;
  }
  await chooseAfter(next);
  if (until === null) toast("Back in the inbox");
  else toast("Snoozed until " + fullFmt.format(until), { label: "Undo", run: () => inTurn(() => snooze(ids, null)) });
}

function folderTargets(m) {
  const group = state.folders.find((g) => g.account === m.account);
  return ((group && group.folders) || []).filter((f) => {
    const role = f.role == null ? null : f.role;
    if (role === "drafts" || role === "sent") return false;
    return role === null || role !== m.role;
  });
}

function moveMenu(anchor) {
  const m = chosenRow();
  if (!m) return;
  const items = folderTargets(m).map((f) => {
    const name = f.name || f.path || "";
    const role = f.role == null ? null : f.role;
    return {
      label: name,
      icon: role !== null && Object.prototype.hasOwnProperty.call(MOVE_GLYPHS, role) ? MOVE_GLYPHS[role] : "folder",
      run: () => inTurn(() => moveTo([m.id], role !== null ? { role } : { folder: f.path }, "Moved to " + name)),
    };
  });
  openMenu(anchor, items.length ? items : [{ note: "This account has no other folders." }]);
}

function knownLabels() {
  const all = new Set();
  for (const m of [...state.items, ...state.inbox]) for (const l of Array.isArray(m.labels) ? m.labels : []) all.add(String(l));
  return [...all].sort();
}

function labelMenu(anchor) {
  const m = chosenRow();
  if (!m) return;
  const had = Array.isArray(m.labels) ? m.labels.map(String) : [];
  const known = knownLabels();
  const items = known.map((label) => ({
    label,
    icon: "tag",
    checked: had.includes(label),
    run: () => inTurn(() => { setFlags([m.id], { labels: had.includes(label) ? had.filter((l) => l !== label) : [...had, label] }); }),
  }));
  if (known.length) items.push("-");
  const box = node("input", "label-input");
  box.type = "text";
  box.placeholder = "New label, then Enter";
  box.setAttribute("aria-label", "New label");
  box.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    ev.preventDefault();
    const text = box.value.trim();
    if (text === "") return;
    closeMenu();
    inTurn(() => { setFlags([m.id], { labels: [...new Set([...had, text])] }); });
  });
  items.push({ element: box });
  openMenu(anchor, items);
}

function answerWith(kind) {
  reply(kind);
}

function moreItems(m) {
  // Answering needs the body: without it these stay, unavailable, with the reader's sentence.
  const reason = openFailureOf(m.id);
  const flags = (change) => () => inTurn(() => { setFlags([m.id], change); });
  const move = (target, verb) => () => inTurn(() => moveTo([m.id], target, verb));
  return [
    { label: m.seen ? "Mark as unread" : "Mark as read", icon: "unread", run: flags({ seen: !m.seen }) },
    { label: m.flagged ? "Remove star" : "Star", icon: "star", run: flags({ flagged: !m.flagged }) },
    "-",
    { label: "Reply", icon: "reply", reason, run: () => act("reply") },
    { label: "Reply all", icon: "replyAll", reason, run: () => act("replyAll") },
    { label: "Forward", icon: "forward", reason, run: () => act("forward") },
    { label: "Add to tasks", icon: "task", reason, run: () => act("task") },
    "-",
    { label: "Archive", icon: "archive", run: move({ role: "archive" }, "Archived") },
    { label: "Move to Junk", icon: "junk", run: move({ role: "junk" }, "Moved to Junk") },
    { label: "Delete", icon: "trash", run: move({ role: "trash" }, "Deleted") },
  ];
}

const NEEDS_BODY = new Set(["reply", "replyAll", "forward", "task"]);

// An action of the toolbar, the keys or a menu, in its turn on the list.
function act(action, anchor) {
  return inTurn(() => actNow(action, anchor));
}

function actNow(action, anchor) {
  if (NEEDS_BODY.has(action)) {
    // While the chosen message opens these do nothing, then or later.
    const m = actedOn();
    if (!m) return undefined;
    if (m !== state.message) {
      toast(openFailureOf(m.id) || "Choose a message to read it here.");
      return undefined;
    }
    if (action === "task") openTask(m);
    else answerWith(action);
    return undefined;
  }
  const m = chosenRow();
  if (!m) return undefined;
  switch (action) {
    case "archive":
      return moveTo([m.id], { role: "archive" }, "Archived");
    case "trash":
      if (m.role === "trash") toast("Already in the Trash.");
      else return moveTo([m.id], { role: "trash" }, "Deleted");
      break;
    case "move":
      moveMenu(anchor);
      break;
    case "label":
      labelMenu(anchor);
      break;
    case "snooze":
      snoozeMenu(anchor);
      break;
    case "more":
      openMenu(anchor, moreItems(m));
      break;
    default:
      break;
  }
  return undefined;
}
