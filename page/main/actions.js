// Acting on messages: flags are shown at once and put right on a refusal; moves and snoozes
// change the screen only once the engine has answered, then choose the next message.

import { reply } from "./composer.js";
import { fullFmt, snoozeTimes } from "./helpers.js";
import { tool } from "./keys.js";
import { renderList, select } from "./list.js";
import { refresh } from "./load.js";
import { showMessage, showStar } from "./reader.js";
import { closeMenu, fail, node, openMenu, toast } from "./shared.js";
import { renderSidebar } from "./sidebar.js";
import { state } from "./state.js";
import { openTask } from "./suite-account.js";
export { act, actedOn, moreItems, patchLocal, setFlags, snoozeMenu };

const MOVE_GLYPHS = Object.freeze({ inbox: "mail", archive: "archive", trash: "trash", junk: "junk" });

function patchLocal(ids, flags) {
  const wanted = new Set(ids);
  const records = [...state.items, ...state.inbox, ...state.shown];
  if (state.message) records.push(state.message);
  for (const record of records) {
    if (!record || !wanted.has(record.id)) continue;
    for (const key of Object.keys(flags)) {
      record[key] = Array.isArray(flags[key]) ? flags[key].slice() : flags[key];
    }
  }
}

async function setFlags(ids, flags, quiet) {
  patchLocal(ids, flags);
  renderSidebar();
  renderList(true);
  if (state.message && ids.includes(state.message.id)) showStar(state.message);
  try {
    await MailBackend.setFlags(ids, flags);
  } catch (e) {
    if (!quiet) fail(e);
    await refresh(true);
  }
}

// The message the actions take: the open one, else the chosen row whose body could not be
// opened (its account unreachable), whose flag changes and moves are queued all the same.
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

async function chooseAfter(next) {
  state.selected = next;
  await refresh(true);
  if (next !== null) select(next, false);
  else showMessage(null);
}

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
  await chooseAfter(next);
  if (role === null) {
    toast(verb);
    return;
  }
  // The engine takes the folder path before the role, so Undo finds the very folder.
  toast(verb, {
    label: "Undo",
    run: () => MailBackend.move(ids, { role, folder }).then(() => refresh(true), fail),
  });
}

function snoozeMenu(anchor) {
  const m = actedOn();
  if (!m) {
    toast("Choose a message to snooze first.");
    return;
  }
  const items = snoozeTimes().map((t) => ({ label: t.label, icon: "clock", run: () => snooze([m.id], t.until) }));
  // The list's copy is the freshest after a snooze or unsnooze.
  const listed = state.shown.find((x) => x.id === m.id) || m;
  if (MailQuery.isSnoozed(listed, Date.now())) {
    items.push("-", { label: "Unsnooze", icon: "mail", run: () => snooze([m.id], null) });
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
  else toast("Snoozed until " + fullFmt.format(until), { label: "Undo", run: () => snooze(ids, null) });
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
  const m = actedOn();
  if (!m) return;
  const items = folderTargets(m).map((f) => {
    const name = f.name || f.path || "";
    const role = f.role == null ? null : f.role;
    return {
      label: name,
      icon: role !== null && Object.prototype.hasOwnProperty.call(MOVE_GLYPHS, role) ? MOVE_GLYPHS[role] : "folder",
      run: () => moveTo([m.id], role !== null ? { role } : { folder: f.path }, "Moved to " + name),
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
  const m = actedOn();
  if (!m) return;
  const had = Array.isArray(m.labels) ? m.labels.map(String) : [];
  const known = knownLabels();
  const items = known.map((label) => ({
    label,
    icon: "tag",
    checked: had.includes(label),
    run: () => setFlags([m.id], { labels: had.includes(label) ? had.filter((l) => l !== label) : [...had, label] }),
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
    setFlags([m.id], { labels: [...new Set([...had, text])] });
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
  return [
    { label: m.seen ? "Mark as unread" : "Mark as read", icon: "unread", run: () => setFlags([m.id], { seen: !m.seen }) },
    { label: m.flagged ? "Remove star" : "Star", icon: "star", run: () => setFlags([m.id], { flagged: !m.flagged }) },
    "-",
    { label: "Reply", icon: "reply", reason, run: () => answerWith("reply") },
    { label: "Reply all", icon: "replyAll", reason, run: () => answerWith("replyAll") },
    { label: "Forward", icon: "forward", reason, run: () => answerWith("forward") },
    { label: "Add to tasks", icon: "task", reason, run: () => openTask(m) },
    "-",
    { label: "Archive", icon: "archive", run: () => moveTo([m.id], { role: "archive" }, "Archived") },
    { label: "Move to Junk", icon: "junk", run: () => moveTo([m.id], { role: "junk" }, "Moved to Junk") },
    { label: "Delete", icon: "trash", run: () => moveTo([m.id], { role: "trash" }, "Deleted") },
  ];
}

function act(action, anchor) {
  const m = actedOn();
  if (!m) return;
  const needsBody = ["reply", "replyAll", "forward", "task"].includes(action);
  if (needsBody && m !== state.message) {
    toast(openFailureOf(m.id) || "Choose a message to read it here.");
    return;
  }
  switch (action) {
    case "archive":
      moveTo([m.id], { role: "archive" }, "Archived");
      break;
    case "trash":
      if (m.role === "trash") toast("Already in the Trash.");
      else moveTo([m.id], { role: "trash" }, "Deleted");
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
    case "reply":
    case "replyAll":
    case "forward":
      answerWith(action);
      break;
    case "task":
      openTask(m);
      break;
    default:
      break;
  }
}
