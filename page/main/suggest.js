// Address suggestions under To, Cc and Bcc: people the engine has seen, asked for while the
// user types, offered in one list box that moves to the field being typed in.

import { addressLine, parseAddresses } from "./helpers.js";
import { avatar, isTab, node } from "./shared.js";
import { $ } from "./state.js";
export { closeSuggest, wireSuggest };

const SUGGEST_FIELDS = Object.freeze(["compose-to", "compose-cc", "compose-bcc"]);
const SUGGEST_WAIT = 80;
const SUGGEST_ASK = 8;
const SUGGEST_SHOW = 6;
const WORD_MAX = 80;

const suggestion = { field: null, people: [], index: 0, token: 0, timer: 0, off: false };

// The word between the last "," or ";" before the caret and the caret.
function typedWord(field) {
  const caret = field.selectionStart == null ? field.value.length : field.selectionStart;
  const before = field.value.slice(0, caret);
  const start = Math.max(before.lastIndexOf(","), before.lastIndexOf(";")) + 1;
  return { start, caret, word: before.slice(start).trim() };
}

function closeSuggest() {
  suggestion.token += 1;
  const list = $("suggest");
  list.replaceChildren();
  list.hidden = true;
  if (suggestion.field) suggestion.field.setAttribute("aria-expanded", "false");
  suggestion.field = null;
  suggestion.people = [];
}

function drawSuggest() {
  const list = $("suggest");
  list.replaceChildren();
  suggestion.people.forEach((p, i) => {
    const row = node("li", "suggest-row");
    row.setAttribute("role", "option");
    row.id = "suggest-" + i;
    row.setAttribute("aria-selected", i === suggestion.index ? "true" : "false");
    row.append(avatar(p, "xs"), node("span", "suggest-name", p.name || p.address));
    if (p.name) row.append(node("span", "suggest-address", p.address));
    // Taken on the press, before the field could lose the focus.
    row.addEventListener("mousedown", (ev) => {
      ev.preventDefault();
      acceptSuggest(i);
    });
    list.append(row);
  });
  if (suggestion.field) suggestion.field.setAttribute("aria-activedescendant", "suggest-" + suggestion.index);
}

function openSuggest(field, offered) {
  const list = $("suggest");
  if (suggestion.field && suggestion.field !== field) suggestion.field.setAttribute("aria-expanded", "false");
  suggestion.field = field;
  suggestion.people = offered;
  suggestion.index = 0;
  field.closest(".compose-row").append(list);
  list.hidden = false;
  field.setAttribute("aria-expanded", "true");
  drawSuggest();
}

async function askPeople(field) {
  const { word } = typedWord(field);
  if (word === "" || word.includes("<") || word.length > WORD_MAX) {
    closeSuggest();
    return;
  }
  if (suggestion.off) return;
  const token = ++suggestion.token;
  let answer;
  try {
    answer = await MailBackend.people(word, SUGGEST_ASK);
  } catch (e) {
    if (e && e.unavailable) suggestion.off = true;
    if (token === suggestion.token) closeSuggest();
    return;
  }
  if (token !== suggestion.token || document.activeElement !== field) return;
  const present = new Set(parseAddresses(field.value).map((p) => p.address.toLowerCase()));
  const offered = (Array.isArray(answer) ? answer : [])
    .filter((p) => p && typeof p.address === "string" && p.address !== "" && !present.has(p.address.toLowerCase()))
    .slice(0, SUGGEST_SHOW)
    .map((p) => ({ name: p.name ? String(p.name) : "", address: p.address }));
  if (offered.length === 0) closeSuggest();
  else openSuggest(field, offered);
}

function acceptSuggest(i) {
  const field = suggestion.field;
  const person = suggestion.people[i];
  if (!field || !person) return;
  const { start, caret } = typedWord(field);
  const kept = field.value.slice(0, start).trimEnd();
  const rest = field.value.slice(caret).replace(/^\s*(?:[,;]\s*)?/, "");
  const inserted = (kept === "" ? "" : kept + " ") + addressLine([person]) + ", ";
  field.value = inserted + rest;
  field.setSelectionRange(inserted.length, inserted.length);
  closeSuggest();
  field.focus();
}

function suggestKey(ev) {
  const field = ev.currentTarget;
  if (suggestion.field !== field || $("suggest").hidden) return;
  const count = suggestion.people.length;
  if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
    ev.preventDefault();
    suggestion.index = (suggestion.index + (ev.key === "ArrowDown" ? 1 : count - 1)) % count;
    drawSuggest();
  } else if (ev.key === "Enter" || isTab(ev)) {
    ev.preventDefault();
    acceptSuggest(suggestion.index);
  } else if (ev.key === "Escape") {
    // Only the list closes, not the composer behind it.
    ev.preventDefault();
    ev.stopPropagation();
    closeSuggest();
  }
}

function wireSuggest() {
  for (const id of SUGGEST_FIELDS) {
    const field = $(id);
    field.addEventListener("input", () => {
      clearTimeout(suggestion.timer);
      suggestion.timer = setTimeout(() => {
        suggestion.timer = 0;
        askPeople(field);
      }, SUGGEST_WAIT);
    });
    field.addEventListener("keydown", suggestKey);
    field.addEventListener("blur", () => {
      if (suggestion.field === field) closeSuggest();
    });
  }
}
