// Loading the state and the lists. Every list load takes a new token and keeps its answers
// only when no newer load began meanwhile, so a slow old answer never overwrites a new one.

import { EVERYTHING } from "./helpers.js";
import { renderList } from "./list.js";
import { placeRole } from "./narrow.js";
import { reopenAfterChange, showEmptyText } from "./reader.js";
import { fail } from "./shared.js";
import { renderPills, renderRail, renderSidebar } from "./sidebar.js";
import { state } from "./state.js";
import { applyTheme } from "./theme.js";
export { changed, currentRole, refresh, reloadAll };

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
  state.listLoaded = token;
  state.inbox = Array.isArray(inbox) ? inbox : [];
  state.items = Array.isArray(items) ? items : [];
  state.everything = everything === null ? null : (Array.isArray(everything) ? everything : []);
  return true;
}

async function refresh(keepSelection) {
  let stored;
  try {
    stored = await loadItems();
  } catch (e) {
    fail(e);
    return;
  }
  if (!stored) return;
  renderSidebar();
  renderPills();
  renderList(keepSelection);
}

async function reloadAll(fresh) {
  try {
    await loadState();
  } catch (e) {
    fail(e);
  }
  renderRail();
  await refresh(!fresh);
}

// "mail://changed": an accounts change re-reads everything even when the state fails;
// any other change re-reads the lists only once the state was read.
async function changed(payload) {
  if (payload && payload.accounts === true) {
    await reloadAll();
    reopenAfterChange();
    return;
  }
  try {
    await loadState();
  } catch (e) {
    fail(e);
    return;
  }
  renderRail();
  await refresh(true);
  reopenAfterChange();
}
