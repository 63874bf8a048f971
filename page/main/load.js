// Loading the state and the lists. Every list load takes a new token and keeps its answers
// only when no newer load began meanwhile, so a slow old answer never overwrites a new one.

import { EVERYTHING } from "./helpers.js";
import { renderList } from "./list.js";
import { placeRole } from "./narrow.js";
import { reopenAfterChange, showEmptyText } from "./reader.js";
import { fail } from "./shared.js";
import { renderPills, renderRail, renderSidebar } from "./sidebar.js";
import { patchRecords, state } from "./state.js";
import { applyTheme } from "./theme.js";
export { changed, currentRole, holdFlags, refresh, reloadAll };

// Flag changes the page shows before lists read after them are in: a list read before the
// engine made a change shows its rows as they were, so each change stays on its rows until a
// list read after the engine's answer is stored (or the change is refused).
const flagsHeld = [];

// Holds `flags` on the rows `ids`; the answer's settle(ok) says how the engine answered.
function holdFlags(ids, flags) {
  const held = { ids: new Set(ids), flags, until: null, told: false };
  flagsHeld.push(held);
  return (ok) => {
    if (ok) held.until = state.listToken;
    else flagsHeld.splice(flagsHeld.indexOf(held), 1);
  };
}

// After a list read under `token` is stored: the changes it may predate put back on its rows,
// and those it was read after let go.
function keepHeldFlags(token) {
  for (let i = flagsHeld.length - 1; i >= 0; i--)
    if (flagsHeld[i].until !== null && flagsHeld[i].until < token) flagsHeld.splice(i, 1);
  const records = [...state.inbox, ...state.items, ...(state.everything || [])];
  for (const held of flagsHeld) patchRecords(records, held.ids, held.flags);
}

// The engine tells of each flag change it made, the page's own as well: a change of exactly
// the rows of a held change, told once, is the page's own, on its rows already.
function ownChange(payload) {
  if (Object.keys(payload).length !== 1 || !Array.isArray(payload.ids)) return false;
  const ids = new Set(payload.ids);
  const held = flagsHeld.find((h) => !h.told && h.ids.size === ids.size && [...ids].every((id) => h.ids.has(id)));
  if (!held) return false;
  held.told = true;
  return true;
}

async function loadState() {
  const answer = await MailBackend.state();
  const s = answer && typeof answer === "object" ? answer : {};
  state.accounts = Array.isArray(s.accounts) ? s.accounts : [];
  state.folders = Array.isArray(s.folders) ? s.folders : [];
  state.views = Array.isArray(s.views) ? s.views : [];
  state.agenda = Array.isArray(s.agenda) ? s.agenda : [];
  state.settings = s.settings && typeof s.settings === "object" ? s.settings : {};
  state.secretStore = s.secretStore == null ? null : s.secretStore;
  applyTheme();
  if (!state.message) showEmptyText();
}

function currentRole() {
  return placeRole(state.place);
}

async function loadItems() {
  const token = ++state.listToken;
  const inbox = await MailBackend.list({ role: "inbox", folder: null, accounts: null });
  const place = state.place;
  const role = currentRole();
  let items = inbox;
  if (place.kind === "folder") {
    items = await MailBackend.list({ role: null, folder: place.path, accounts: [place.account] });
  } else if (role !== "inbox") {
    items = await MailBackend.list({ role, folder: null, accounts: null });
  }
  const everything = state.query.trim() !== "" ? await MailBackend.list(EVERYTHING) : null;
  if (token !== state.listToken) return false;
  state.listAccounts = accountsKey();
  state.inbox = Array.isArray(inbox) ? inbox : [];
  state.items = Array.isArray(items) ? items : [];
  state.everything = everything === null ? null : (Array.isArray(everything) ? everything : []);
  keepHeldFlags(token);
  return true;
}

// One load at a time: asks made while a load runs are answered together by one load after it,
// which reads the state as it is then. Each ask is answered once a load that began after it is
// drawn (or has failed and said so).
const LISTS_IF_READ = 1; // the lists, once the state was read
const LISTS_IF_UNREAD = 2; // the lists, when the state could not be read
const LISTS_IF_NEW_ACCOUNTS = 4; // the lists, when the accounts they were read for came or went
const LISTS = LISTS_IF_READ | LISTS_IF_UNREAD;

let loading = false;
let asked = null;

function ask(want) {
  return new Promise((resolve) => {
    if (asked === null) asked = { state: false, lists: 0, keep: true, answers: [] };
    asked.state = asked.state || want.state;
    asked.lists |= want.lists;
    // A new place's redraw (keep false) chooses its first row, whatever else asked meanwhile.
    asked.keep = asked.keep && want.keep;
    asked.answers.push(resolve);
    if (!loading) loadAsked().catch(fail);
  });
}

async function loadAsked() {
  loading = true;
  // Ends before any answer's own code runs, so an ask it makes starts a load of its own.
  try {
    while (asked !== null) {
      const want = asked;
      asked = null;
      try {
        await loadOnce(want);
      } finally {
        for (const answer of want.answers) answer();
      }
    }
  } finally {
    loading = false;
  }
}

async function loadOnce(want) {
  let read = true;
  if (want.state) {
    try {
      await loadState();
    } catch (e) {
      fail(e);
      read = false;
    }
    renderRail();
    // The first time, the sidebar shows as soon as the state is read: it is laid out while the
    // lists are on their way, and drawn again with its counts once they are in.
    if (read && drawnFor === null) {
      renderSidebar();
      renderPills();
    }
  }
  const lists = (want.lists & (read ? LISTS_IF_READ : LISTS_IF_UNREAD)) !== 0 ||
    (read && (want.lists & LISTS_IF_NEW_ACCOUNTS) !== 0 && accountsKey() !== state.listAccounts);
  let stored = false;
  if (lists) {
    try {
      stored = await loadItems();
    } catch (e) {
      fail(e);
    }
  }
  if (stored || (want.state && read)) draw(want.keep, stored);
}

// What the rows show of the state besides the messages: the accounts (their chips and the
// addresses Mentions looks for, not their status lines), the views, the shown folder.
function listKey() {
  const accounts = state.accounts.map(({ error, notices, needsPassword, needsSignIn, ...shown }) => shown);
  const place = state.place;
  const folders = place.kind === "folder" ? state.folders.find((g) => g.account === place.account) || null : null;
  return JSON.stringify([accounts, state.views, folders]);
}

function accountsKey() {
  return state.accounts.map((a) => a.id).join("\n");
}

let drawnFor = null;

function draw(keepSelection, stored) {
  renderSidebar();
  renderPills();
  const key = listKey();
  if (!stored && key === drawnFor) return;
  drawnFor = key;
  renderList(keepSelection);
}

// The lists again, drawn; answered once a load that began after the call is drawn.
function refresh(keepSelection) {
  return ask({ state: false, lists: LISTS, keep: keepSelection });
}

function reloadAll(fresh) {
  return ask({ state: true, lists: LISTS, keep: !fresh });
}

// "mail://changed". The lists are read again when the mail may have changed: an accounts
// change reads them when accounts came or went, or when the state could not be read; a views
// change and the page's own flag change (the folders' counts) read the state and redraw; any
// other change reads them once the state was read.
async function changed(payload) {
  const p = payload || {};
  let lists = LISTS_IF_READ;
  if (p.accounts === true) lists = LISTS_IF_NEW_ACCOUNTS | LISTS_IF_UNREAD;
  else if (p.views === true || ownChange(p)) lists = 0;
  await ask({ state: true, lists, keep: true });
  reopenAfterChange();
}
