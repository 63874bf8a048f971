// Small shared functions of the page: elements, avatars, chips, the notice and the one
// pop-up menu. Text from messages and answers is only ever set as text.

import { AVATAR_PAIRS, COLOURS, hash, initials } from "./helpers.js";
import { $, state } from "./state.js";
export {
  accountAvatar, accountOf, avatar, chip, closeMenu, ctx, fail, focusBack, isTab, menuOpener,
  isBusy, markBusy, myAddresses, node, openMenu, ownMenu, ownMenuOf, say, standingNotice, toast,
  unavailable, wireMenu,
};

function node(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

function avatar(person, size) {
  const p = person || {};
  const el = node("span", size ? "avatar avatar-" + size : "avatar", initials(p.name, p.address));
  const pair = AVATAR_PAIRS[hash(p.address) % 8];
  el.style.setProperty("--a1", pair[0]);
  el.style.setProperty("--a2", pair[1]);
  el.setAttribute("aria-hidden", "true");
  return el;
}

function accountAvatar(account, size) {
  const a = account || {};
  const el = node("span", size ? "avatar avatar-" + size : "avatar", Array.from(initials(a.label, a.email))[0] || "");
  const colour = a.color || COLOURS[0];
  el.style.setProperty("--a1", colour);
  el.style.setProperty("--a2", "color-mix(in srgb, " + colour + " 70%, #10204a)");
  el.setAttribute("aria-hidden", "true");
  return el;
}

function accountOf(id) {
  return state.accounts.find((a) => a.id === id) || null;
}

function chip(account) {
  const el = node("span", "chip", account ? account.label : "");
  if (account && account.color) el.style.setProperty("--chip", account.color);
  return el;
}

function ctx() {
  const accounts = {};
  for (const a of state.accounts) accounts[a.id] = a;
  return { accounts, now: Date.now() };
}

function myAddresses() {
  const own = state.accounts.map((a) => a.email);
  for (const a of state.accounts) for (const alias of a.aliases || []) own.push(alias);
  return own;
}

let toastTimer = 0;
// A sentence that stays in the notice with no time limit (null: none): a passing notice shows
// over it, and it comes back when that one ends.
let standing = null;

function hideToast() {
  clearTimeout(toastTimer);
  toastTimer = 0;
  if (!$("toast").hidden) say("");
  if (standing !== null) $("toast").replaceChildren(node("span", null, standing));
  $("toast").hidden = standing === null;
}

// Puts a standing sentence in the notice at once and tells it, or (null) ends it.
function standingNotice(text) {
  if (text === standing) return;
  standing = text;
  if (text === null) {
    if (toastTimer === 0) hideToast();
    return;
  }
  clearTimeout(toastTimer);
  toastTimer = 0;
  const box = $("toast");
  box.replaceChildren(node("span", null, text));
  box.hidden = false;
  say(text);
}

// A screen reader hears the notice from the window, since WebKitGTK tells it nothing of a live
// region's change. A failed announce is dropped: passed to toast or fail it would loop.
function say(text) {
  Promise.resolve().then(() => MailBackend.announce(text)).catch(() => {});
}

function toast(message, action) {
  const box = $("toast");
  box.replaceChildren(node("span", null, message));
  if (action) {
    const button = node("button", null, action.label);
    button.type = "button";
    button.addEventListener("click", () => {
      hideToast();
      action.run();
    });
    box.append(button);
  }
  box.hidden = false;
  say(message);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, action ? 7000 : 3500);
}

function fail(e) {
  const text = e !== null && typeof e === "object" && "message" in e ? e.message : e;
  const shown = text === undefined || text === null ? "" : String(text);
  toast(shown === "" ? "Something went wrong." : shown);
}

// A control whose command runs is marked busy instead of disabled, so that it keeps the focus.
// While busy it silently refuses presses (a click, Enter or Space) and its form's submit; each
// command still checks isBusy itself, since a shortcut reaches it past the control.
const busyWatched = new WeakSet();

function isBusy(control) {
  return control.dataset.busy === "true";
}

function markBusy(control, on) {
  if (on) {
    control.dataset.busy = "true";
    control.setAttribute("aria-disabled", "true");
  } else {
    delete control.dataset.busy;
    control.removeAttribute("aria-disabled");
  }
  if (busyWatched.has(control)) return;
  busyWatched.add(control);
  const refuse = (ev) => {
    if (!isBusy(control)) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
  };
  control.addEventListener("click", refuse, true);
  control.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" || ev.key === " ") refuse(ev);
  }, true);
  if (control.form) control.form.addEventListener("submit", refuse, true);
}

const unavailableReasons = new WeakMap();

function unavailable(button, reason) {
  button.setAttribute("aria-disabled", "true");
  button.title = reason;
  if (!unavailableReasons.has(button)) {
    // Capture on the button itself runs before its own handlers and any delegated ones.
    button.addEventListener("click", (ev) => {
      if (button.getAttribute("aria-disabled") !== "true") return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      toast(unavailableReasons.get(button));
    }, true);
  }
  unavailableReasons.set(button, reason);
}

let menuAnchor = null;

// The element the open menu was opened from, or null.
function menuOpener() {
  return menuAnchor;
}

// An element's own menu: a right click on it opens it, and so do Shift+F10 and the Menu key
// while it has the focus (keys.js).
const ownMenus = new WeakMap();

function ownMenu(el, open) {
  ownMenus.set(el, open);
  el.addEventListener("contextmenu", (ev) => {
    ev.preventDefault();
    open();
  });
}

function ownMenuOf(el) {
  return ownMenus.get(el) || null;
}

// A list row is an option, which has no expanded state.
function expanded(anchor, open) {
  if (anchor.getAttribute("role") !== "option") anchor.setAttribute("aria-expanded", open ? "true" : "false");
}

function openMenu(anchor, items, extraClass) {
  const menu = $("menu");
  if (!menu.hidden && menuAnchor === anchor) {
    closeMenu();
    return;
  }
  if (!menu.hidden) closeMenu();
  menu.className = extraClass ? "menu " + extraClass : "menu";
  menu.replaceChildren();
  // A menu holds only items: one with a text box is a small dialog of buttons and the box, so
  // that typing in the box stays the box's for a screen reader too.
  const form = items.some((item) => item !== "-" && item.element);
  menu.setAttribute("role", form ? "dialog" : "menu");
  // Named after its anchor; a row's menu is its More menu.
  const named = anchor.getAttribute("role") === "option" ? "More"
    : anchor.getAttribute("aria-label") || anchor.textContent.trim() || anchor.title;
  if (named) menu.setAttribute("aria-label", named);
  else menu.removeAttribute("aria-label");
  for (const item of items) {
    if (item === "-") {
      menu.append(node("hr"));
    } else if (item.note !== undefined) {
      menu.append(node("div", "menu-note", item.note));
    } else if (item.element) {
      menu.append(item.element);
    } else {
      const button = node("button");
      button.type = "button";
      if (item.checked !== undefined) {
        button.setAttribute("role", form ? "checkbox" : "menuitemcheckbox");
        button.setAttribute("aria-checked", item.checked ? "true" : "false");
      } else if (!form) {
        button.setAttribute("role", "menuitem");
      }
      if (item.icon) button.append(MailIcons.node(item.icon));
      button.append(node("span", null, item.label));
      if (item.reason) unavailable(button, item.reason);
      button.addEventListener("click", () => {
        closeMenu();
        item.run();
      });
      menu.append(button);
    }
  }
  menu.hidden = false;
  const a = anchor.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  const left = Math.max(8, Math.min(a.left, window.innerWidth - m.width - 8));
  let top = a.bottom + 6;
  if (top + m.height > window.innerHeight - 8) top = Math.max(8, a.top - m.height - 6);
  menu.style.left = left + "px";
  menu.style.top = top + "px";
  menuAnchor = anchor;
  expanded(anchor, true);
  const first = menu.querySelector("button, input, textarea");
  if (first) first.focus();
}

// Where the focus goes back to when a menu or the composer closes: the element that opened it,
// or the list when that is a row or can no longer take the focus.
function focusBack(anchor) {
  const usable = anchor && anchor.isConnected && !anchor.disabled && !anchor.closest(".row, [hidden]") &&
    anchor.getClientRects().length > 0;
  return usable ? anchor : $("message-list");
}

// keepFocus: a press outside the menu, which puts the focus where it lands itself.
function closeMenu(keepFocus) {
  const menu = $("menu");
  if (menu.hidden) return;
  const anchor = menuAnchor;
  const inside = menu.contains(document.activeElement);
  menu.hidden = true;
  if (anchor) expanded(anchor, false);
  menuAnchor = null;
  if (keepFocus !== true && (inside || document.activeElement === document.body || document.activeElement === null)) {
    focusBack(anchor).focus();
  }
}

// The menu's own keys: the arrows walk its buttons (and text boxes), wrapping; the emoji grid
// walks by one and by a row; Tab leaves the menu as if pressed on its anchor. A key's move
// shows its focus ring: WebKitGTK's own rule keeps a ring hidden after a click opened the menu.
const EMOJI_ROW = 8;

function menuKey(ev) {
  const menu = $("menu");
  const stops = [...menu.querySelectorAll("button, input")];
  const buttons = stops.filter((el) => el.tagName === "BUTTON");
  const at = stops.indexOf(document.activeElement);
  const inBox = at >= 0 && stops[at].tagName === "INPUT";
  const grid = menu.classList.contains("emoji");
  const key = ev.key;
  let next = null;
  if (isTab(ev)) {
    // The focus goes back to the anchor and the key's own move carries on from there.
    closeMenu();
    return;
  }
  if (key === "ArrowDown" || key === "ArrowUp") {
    const by = (grid ? EMOJI_ROW : 1) * (key === "ArrowDown" ? 1 : -1);
    if (at < 0) next = key === "ArrowDown" ? stops[0] : stops[stops.length - 1];
    else next = stops[(((at + by) % stops.length) + stops.length) % stops.length];
  } else if (!inBox && grid && (key === "ArrowLeft" || key === "ArrowRight")) {
    const by = key === "ArrowRight" ? 1 : -1;
    next = stops[at < 0 ? 0 : (((at + by) % stops.length) + stops.length) % stops.length];
  } else if (!inBox && (key === "Home" || key === "End")) {
    next = key === "Home" ? buttons[0] : buttons[buttons.length - 1];
  }
  if (next) {
    ev.preventDefault();
    next.focus({ focusVisible: true });
  }
}

// WebKitGTK reports Shift+Tab as key "Unidentified" with code "Tab".
function isTab(ev) {
  return ev.key === "Tab" || ev.code === "Tab";
}

function wireMenu() {
  document.addEventListener("mousedown", (ev) => {
    const menu = $("menu");
    if (menu.hidden || menu.contains(ev.target)) return;
    // A press on the open menu's own button is left to its click, which closes it.
    const opener = ev.target instanceof Element ? ev.target.closest('[aria-controls="menu"]') : null;
    if (opener && opener === menuAnchor) return;
    closeMenu(true);
  });
  $("menu").addEventListener("keydown", menuKey);
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !$("menu").hidden) {
      closeMenu();
      ev.preventDefault();
    }
  });
}
