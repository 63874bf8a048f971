// The list's controls, the search box and the window's keys.

import { act, chosenRow, inTurn, moreItems, setFlags, snoozeMenu } from "./actions.js";
import { compose, openDraft } from "./composer.js";
import { EVERYTHING } from "./helpers.js";
import { renderList, resized, scrolled, select, step } from "./list.js";
import { closeMenu, fail, openMenu, ownMenuOf, toast } from "./shared.js";
import { $, state } from "./state.js";
export { handleKey, tool, wireList };

const SORTS = Object.freeze([
  ["newest", "Newest first"], ["oldest", "Oldest first"], ["unread", "Unread first"], ["starred", "Starred first"],
]);

let searchTimer = 0;

async function runSearch(text) {
  state.query = text;
  if (text.trim() === "") {
    state.everything = null;
    renderList(false);
    return;
  }
  // The lists already loaded answer at once; the whole mailbox follows.
  renderList(false);
  const token = ++state.searchToken;
  let all;
  try {
    all = await MailBackend.list(EVERYTHING);
  } catch (e) {
    if (token === state.searchToken && state.query === text) fail(e);
    return;
  }
  if (token !== state.searchToken || state.query !== text) return;
  state.everything = Array.isArray(all) ? all : [];
  renderList(false);
}

function shownMessage(id) {
  return state.shown.find((m) => m.id === id) || null;
}

// The rows: a click chooses one (or stars it), a double click opens a draft, the pointer's
// menu is the pressed row's.
function wireListRows(list) {
  list.addEventListener("scroll", scrolled, { passive: true });
  new ResizeObserver(resized).observe(list);
  list.addEventListener("click", (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest(".row") : null;
    if (!el) return;
    const m = shownMessage(el.dataset.id);
    if (!m) return;
    if (ev.target.closest(".star-button")) {
      // The star changes the flag without choosing the row.
      setFlags([m.id], { flagged: !m.flagged });
      return;
    }
    select(m.id, true);
  });
  list.addEventListener("dblclick", (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest(".row") : null;
    const m = el ? shownMessage(el.dataset.id) : null;
    if (!m || ev.target.closest(".star-button")) return;
    if (m.draft || m.role === "drafts") openDraft(m.id);
  });
  // The pointer's menu: the row pressed. The keys' menu is the chosen row's (menuKeys).
  list.addEventListener("contextmenu", (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest(".row") : null;
    const m = el ? shownMessage(el.dataset.id) : null;
    if (!m) return;
    ev.preventDefault();
    select(m.id, true);
    openMenu(el, moreItems(m));
  });
}

// The list's filter pills and its sort menu.
function wireListFilters() {
  for (const button of document.querySelectorAll("[data-filter]")) {
    button.addEventListener("click", () => {
      const name = button.dataset.filter;
      state.filters[name] = !state.filters[name];
      button.setAttribute("aria-pressed", state.filters[name] ? "true" : "false");
      renderList(true);
    });
  }

  const sort = $("sort-button");
  sort.addEventListener("click", () => openMenu(sort, SORTS.map(([id, label]) => ({
    label,
    checked: state.sort === id,
    run: () => {
      state.sort = id;
      renderList(true);
    },
  }))));
}

// The reader's previous and next buttons, and the one that opens a shown draft.
function wireMessageSteps() {
  $("prev-message").addEventListener("click", () => step(-1));
  $("next-message").addEventListener("click", () => step(1));
  $("continue-draft").addEventListener("click", () => {
    if (state.message) openDraft(state.message.id);
  });
}

// The search box: typing searches after a pause, Escape clears it, Enter and Down go to the
// list; its key hint says the platform's shortcut.
function wireSearch(list) {
  const box = $("search");
  box.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = 0;
      runSearch(box.value);
    }, 120);
  });
  box.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      clearTimeout(searchTimer);
      searchTimer = 0;
      box.value = "";
      runSearch("");
      list.focus();
    } else if (ev.key === "Enter" || ev.key === "ArrowDown") {
      ev.preventDefault();
      list.focus();
    }
  });
  const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
  $("search-key").textContent = platform.includes("Mac") ? "⌘ K" : "Ctrl K";
}

function wireList() {
  const list = $("message-list");
  wireListRows(list);
  wireListFilters();
  wireMessageSteps();
  wireSearch(list);
  document.addEventListener("keydown", handleKey);
}

function modalOpen() {
  for (const dialog of document.querySelectorAll("dialog[open]")) {
    try {
      if (dialog.matches(":modal")) return true;
    } catch (e) {
      return true; // an engine without :modal: an open dialog counts
    }
  }
  return false;
}

const NOT_TEXT = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

function typing(target) {
  if (!target || target.nodeType !== 1) return false;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") return !NOT_TEXT.has(String(target.type).toLowerCase());
  return Boolean(target.isContentEditable);
}

// Where the list's keys rest: the composer, the rail, an open panel or dialog and the caption
// hold controls of their own, and a letter typed there (the user thinking the caret is in a
// field) must not act on the chosen message. A key handed over from the message frame comes
// from the frame's own document, which none of these holds.
const KEYS_REST = "#composer, .rail, dialog[open], [role=\"dialog\"]:not([hidden]), .orx-caption-buttons, .orx-titlebar";

function keysRest(target) {
  return target instanceof Element && target.closest(KEYS_REST) !== null;
}

function tool(action) {
  return document.querySelector('.toolbar [data-action="' + action + '"]');
}

function replyButton(action) {
  return document.querySelector('.reply-actions [data-action="' + action + '"]');
}

// Flags change on the chosen row, whether or not its message has loaded, in the list's turn.
function onRow(run) {
  return () => inTurn(() => {
    const m = chosenRow();
    if (m) run(m);
  });
}

function runAct(action, anchor) {
  return () => act(action, anchor());
}

const stepBy = (delta) => () => inTurn(() => step(delta));

const KEYS = {
  j: stepBy(1),
  ArrowDown: stepBy(1),
  k: stepBy(-1),
  ArrowUp: stepBy(-1),
  "/": () => $("search").focus(),
  c: () => compose(),
  n: () => compose(),
  e: runAct("archive", () => tool("archive")),
  "#": runAct("trash", () => tool("trash")),
  Delete: runAct("trash", () => tool("trash")),
  r: runAct("reply", () => replyButton("reply")),
  a: runAct("replyAll", () => replyButton("replyAll")),
  f: runAct("forward", () => replyButton("forward")),
  v: runAct("move", () => tool("move")),
  l: runAct("label", () => tool("label")),
  s: onRow((m) => setFlags([m.id], { flagged: !m.flagged })),
  u: onRow((m) => setFlags([m.id], { seen: !m.seen })),
  b: () => inTurn(() => {
    if (!chosenRow()) toast("Choose a message to snooze first.");
    else snoozeMenu(tool("snooze"));
  }),
};

function isMenuKey(ev) {
  if (ev.ctrlKey || ev.altKey || ev.metaKey) return false;
  return ev.key === "ContextMenu" || (ev.key === "F10" && ev.shiftKey);
}

// Shift+F10 and the Menu key open the focused element's own menu at it; on the list, the chosen
// row's More (none while nothing is chosen). Taken at the keydown: WebKitGTK's own keyboard menu
// goes to whatever stands at the focused element's bottom-left corner (on a full list another
// row or a day's heading), and a prevented keydown stops it. Elsewhere (a text, the message)
// the window's own menu of copying and editing stays.
function menuKeys(ev) {
  const target = ev.target instanceof Element ? ev.target : null;
  const list = $("message-list");
  if (target === list) {
    ev.preventDefault();
    const m = state.selected === null ? null : shownMessage(state.selected);
    const el = m ? list.querySelector('.row[data-id="' + CSS.escape(String(m.id)) + '"]') : null;
    if (!el) return;
    el.scrollIntoView({ block: "nearest" });
    openMenu(el, moreItems(m));
    return;
  }
  const open = target ? ownMenuOf(target) : null;
  if (!open) return;
  ev.preventDefault();
  open();
}

function handleKey(ev) {
  const key = ev.key;
  if (isMenuKey(ev)) {
    menuKeys(ev);
    return;
  }
  if ((key === "k" || key === "K") && (ev.ctrlKey || ev.metaKey)) {
    const box = $("search");
    closeMenu(true);
    box.focus();
    box.select();
    ev.preventDefault();
    return;
  }
  if (key === "Escape") {
    // Already handled: the menu's own listener or the search box took it.
    if (ev.defaultPrevented) return;
    if (!$("menu").hidden) {
      closeMenu();
      ev.preventDefault();
    } else if (!$("composer").hidden && !modalOpen()) {
      $("composer-close").click();
    }
    return;
  }
  // An open menu keeps its keys: the list's do not act behind it.
  if (!$("menu").hidden) return;
  if (typing(ev.target) || keysRest(ev.target) || ev.ctrlKey || ev.metaKey || ev.altKey || modalOpen()) return;
  if (!Object.prototype.hasOwnProperty.call(KEYS, key)) return;
  ev.preventDefault();
  KEYS[key]();
}
