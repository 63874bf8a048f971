// The composer: a draft in the page, written in an editable region that is only ever filled
// with nodes rebuilt by the allow-list, read back with a plain-text copy beside it, and
// handed to the program to send or to keep in Drafts. The quick reply sits beside it.

import { patchLocal } from "./actions.js";
import { underway, underwaySend } from "./closing.js";
import { openAccountDialog } from "./dialogs.js";
import {
  EMOJI, addressLine, addressesBad, draftKey, fullFmt, linkAddress, parseAddresses, personText,
  prefixed, sizeText, written,
} from "./helpers.js";
import { renderList } from "./list.js";
import { refresh } from "./load.js";
import { editorText, formatted } from "./plain-text.js";
import {
  accountOf, closeMenu, fail, focusBack, isBusy, markBusy, menuOpener, myAddresses, node, openMenu,
  say, toast, unavailable,
} from "./shared.js";
import { $, state } from "./state.js";
import { closeSuggest, wireSuggest } from "./suggest.js";
export {
  closeComposer, compose, fitQuickReply, handOver, handOverDue, openDraft, quickReplyFailure,
  quickReplyWritten, reply, replyDraft, saveQuickReply, unsavedDraft, wireComposer,
};

const MAX_FILE = 26214400;
// Thunderbird asks in its own window before it sends a message over this, its files in Base64.
const THUNDERBIRD_ASKS = 20 * 1024 * 1024;
const ASKS_LARGE = "Thunderbird asks before it sends a message this large: answer it in Thunderbird's window.";
const QUICK_MAX = 180;
const FORMATS = ["bold", "italic", "underline"];
const FORMAT_KEYS = Object.freeze({ b: "bold", i: "italic", u: "underline" });

// ---- Content conversions ----

function textHtml(text) {
  return MailRender.textToHtml(text)
    .replace(/^<div class="orlix-text">/, "")
    .replace(/<\/div>$/, "")
    .replace(/<blockquote class="orlix-quote">/g, '<blockquote type="cite">');
}

// A message's body as editor markup; HTML is rebuilt in a separate inert document.
function bodyHtml(m) {
  if (!MailRender.hasHtml(m)) {
    const text = m && m.text != null && m.text !== "" ? m.text : m && m.preview != null ? m.preview : "";
    return textHtml(text);
  }
  const inert = document.implementation.createHTMLDocument("");
  const holder = inert.createElement("div");
  holder.append(MailRender.composerContent(m.html, inert));
  return holder.innerHTML;
}

// ---- Drafts ----

function lower(address) {
  return String(address == null ? "" : address).toLowerCase();
}

function people(list) {
  return (Array.isArray(list) ? list : []).filter((p) => p && p.address).map((p) => ({ name: p.name || "", address: String(p.address) }));
}

function quotedText(m) {
  const text = m.text != null && m.text !== "" ? m.text : m.preview != null ? m.preview : "";
  return String(text).replace(/\r\n?/g, "\n").trimEnd().split("\n").map((l) => "> " + l).join("\n");
}

function replyDraft(kind, m, body) {
  const account = accountOf(m.account) ? m.account : state.accounts.length ? state.accounts[0].id : null;
  const own = new Set(myAddresses().map(lower));
  const d = { account, inReplyTo: m.id, messageId: m.messageId, references: m.references };
  const date = m.date != null && Number.isFinite(Number(m.date)) ? fullFmt.format(Number(m.date)) : "";
  const from = m.from && typeof m.from === "object" ? m.from : {};
  const who = from.name || from.address || "the sender";
  const mine = String(body == null ? "" : body);
  const lead = mine === "" ? "<div><br></div>" : textHtml(mine);
  if (kind === "forward") {
    const lines = [
      "---------- Forwarded message ----------",
      "From: " + personText(from),
      "Date: " + date,
      "Subject: " + (m.subject || ""),
      "To: " + people(m.to).map(personText).join(", "),
    ];
    return {
      ...d,
      inReplyTo: null,
      forwardOf: m.id,
      forwardFiles: (Array.isArray(m.files) ? m.files : []).filter((f) => f && f.inline !== true),
      to: [],
      cc: [],
      subject: prefixed("Fwd", m.subject),
      text: mine + "\n\n" + lines.join("\n") + "\n\n" + String(m.text != null && m.text !== "" ? m.text : m.preview || ""),
      html: lead + "<div><br></div><p>" + lines.map((l) => MailRender.escapeHtml(l)).join("<br>") + "</p>" + bodyHtml(m),
    };
  }
  const replyTo = people(m.replyTo);
  const to = replyTo.length ? replyTo : people([from]);
  const cc = [];
  if (kind === "replyAll") {
    const seen = new Set(to.map((p) => lower(p.address)));
    for (const p of [...people(m.to), ...people(m.cc)]) {
      const a = lower(p.address);
      if (own.has(a) || seen.has(a)) continue;
      seen.add(a);
      cc.push(p);
    }
  }
  return {
    ...d,
    to,
    cc,
    subject: prefixed("Re", m.subject),
    text: mine + "\n\nOn " + date + ", " + who + " wrote:\n" + quotedText(m),
    html: lead + "<div><br></div><div>On " + MailRender.escapeHtml(date) + ", " + MailRender.escapeHtml(who) +
      ' wrote:</div><blockquote type="cite">' + bodyHtml(m) + "</blockquote>",
  };
}

function defaultAccount() {
  if (state.accountFilter != null && accountOf(state.accountFilter)) return state.accountFilter;
  return state.accounts.length ? state.accounts[0].id : null;
}

function fromText(a) {
  return (a.name ? a.name + " <" + a.email + ">" : a.email) + "  ·  " + (a.label || "");
}

function fillFrom(account) {
  const select = $("compose-from");
  select.replaceChildren();
  for (const a of state.accounts) {
    const option = node("option", null, fromText(a));
    option.value = a.id;
    select.append(option);
  }
  select.value = account;
}

// The forwarded message's files come first, once, then the draft's own.
function draftFiles(d) {
  const forwarded = d.forwardOf != null && Array.isArray(d.forwardFiles)
    ? d.forwardFiles.map((f) => ({ name: f.name, type: f.type, size: f.size, fromMessage: d.forwardOf, fileId: f.id }))
    : [];
  const own = (Array.isArray(d.files) ? d.files : []).filter((f) => !(forwarded.length && f.fromMessage === d.forwardOf));
  return [...forwarded, ...own];
}

function showCc(shown) {
  for (const row of document.querySelectorAll("[data-cc]")) row.hidden = !shown;
}

// A reader hears each sentence (WebKitGTK reports no change of the line's text); a progress
// text ending in "…" is only shown.
function setStatus(text, error) {
  const status = $("compose-status");
  status.textContent = text;
  status.className = error ? "compose-status error" : "compose-status";
  if (text !== "" && !text.endsWith("…")) say(text);
}

const FIELDS = ["compose-to", "compose-cc", "compose-bcc", "compose-subject"];

// The composer's fields cannot change while what they hold is being saved.
function lockFields(locked) {
  for (const id of FIELDS) $(id).readOnly = locked;
  $("compose-from").disabled = locked;
  $("compose-body").contentEditable = locked ? "false" : "true";
}

// The save that must answer before the composer takes another draft: { done, next }, where
// `next` is the last opener's { draft, opened }, or CLOSED when the composer's Close came.
let taking = null;
const CLOSED = Object.freeze({});

// The one way another draft comes into the composer: what the composer holds is saved first
// and the new draft opens once that save has answered; a second opener meanwhile waits for the
// same save, and a failed save keeps the composer with its sentence and opens nothing. Answers
// true once this opener's draft is open; `opened` carries the key of a kept reopened draft.
function compose(draft, opened) {
  if (state.accounts.length === 0) {
    toast("Add an account before writing mail.");
    openAccountDialog();
    return Promise.resolve(false);
  }
  const next = { draft, opened };
  if (taking) return joinTaking(next);
  const written = unsavedDraft();
  if (!written) {
    fillComposer(draft, opened);
    return Promise.resolve(true);
  }
  startTaking(written, next);
  return joinTaking(next);
}

function joinTaking(next) {
  const t = taking;
  t.next = next;
  return t.done.then((ok) => ok && t.next === next);
}

function startTaking(draft, next) {
  const kept = state.draft;
  const t = { next, done: null };
  taking = t;
  lockFields(true);
  setStatus("Saving…", false);
  // Saved as the composer's own words, as a Close saves them: what the program keeps of the
  // composer goes with this save, so a kill after it leaves no second copy for the next start.
  composerSaving += 1;
  t.done = underway((async () => {
    try {
      handedOver.delete("composer");
      await MailBackend.saveDraft(draft, "composer");
      handedOver.set("composer", false);  // the program dropped its copy with it
    } catch (e) {
      taking = null;
      lockFields(false);
      if (state.draft === kept) setStatus(e && e.message ? e.message : String(e), true);
      else fail(e);
      return false;
    } finally {
      composerSaving -= 1;
      keepSoon("composer");
    }
    taking = null;
    lockFields(false);
    toast("Saved to Drafts");
    if (t.next === CLOSED) {
      hideComposer();
      state.draft = null;
      state.openedAs = null;
    } else {
      fillComposer(t.next.draft, t.next.opened);
    }
    refresh(true);
    return true;
  })());
}

// Fills the composer with a draft, replacing what it held.
function fillComposer(draft, opened) {
  const was = state.draft;
  const d = { account: defaultAccount(), to: [], cc: [], bcc: [], subject: "", text: "", files: [], ...(draft || {}) };
  d.to = people(d.to);
  d.cc = people(d.cc);
  d.bcc = people(d.bcc);
  d.files = draftFiles(d);
  state.draft = d;
  closeSuggest();
  fillFrom(d.account);
  $("compose-to").value = addressLine(d.to);
  $("compose-cc").value = addressLine(d.cc);
  $("compose-bcc").value = addressLine(d.bcc);
  showCc(d.cc.length > 0 || d.bcc.length > 0);
  $("compose-subject").value = d.subject == null ? "" : String(d.subject);
  const body = $("compose-body");
  const html = typeof d.html === "string" && d.html !== "" ? d.html : textHtml(d.text);
  body.replaceChildren(MailRender.composerContent(html));
  $("composer-title").textContent = d.inReplyTo ? "Reply" : d.forwardOf ? "Forward" : "New message";
  setStatus("", false);
  lockFields(false);
  markBusy($("compose-send"), false);
  drawFiles();
  // Taken after loading: the editor normalises what it was given.
  if (opened !== undefined) state.openedAs = opened;
  else state.openedAs = d.draftOf ? draftKey(readDraft()) : null;
  const panel = $("composer");
  if (panel.hidden) {
    const focused = document.activeElement;
    composerOpener = focused && focused !== document.body && !panel.contains(focused) ? focused : null;
  }
  panel.hidden = false;
  pressedFormats();
  if (d.to.length > 0) {
    body.focus();
    const range = document.createRange();
    range.setStart(body, 0);
    range.collapse(true);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    body.scrollTop = 0;
  } else {
    $("compose-to").focus();
  }
  // The slot's words were the message being sent; now they are this draft's, empty or not.
  if (sendingNow.has(was)) handOver(["composer"]).catch(() => {});
}

function reply(kind) {
  if (!state.message) return;
  compose(replyDraft(kind, state.message, ""));
}

async function openDraft(id) {
  let m;
  try {
    m = await MailBackend.message(id);
  } catch (e) {
    fail(e);
    return;
  }
  if (!m || typeof m !== "object") return;
  // The saved copy's own files go again from the stored message.
  const files = (Array.isArray(m.files) ? m.files : []).filter((f) => f && f.inline !== true)
    .map((f) => ({ name: f.name, type: f.type, size: f.size, fromMessage: m.id, fileId: f.id }));
  compose({
    account: m.account,
    to: people(m.to),
    cc: people(m.cc),
    bcc: people(m.bcc),
    subject: m.subject || "",
    text: String(m.text == null ? "" : m.text).trimEnd(),
    html: MailRender.hasHtml(m) ? bodyHtml(m) : null,
    files,
    draftOf: m.id,
  });
}

function readDraft() {
  const body = $("compose-body");
  const d = state.draft || {};
  return {
    ...d,
    account: $("compose-from").value,
    to: parseAddresses($("compose-to").value),
    cc: parseAddresses($("compose-cc").value),
    bcc: parseAddresses($("compose-bcc").value),
    subject: $("compose-subject").value,
    text: editorText(body),
    html: formatted(body) ? body.innerHTML : null,
    files: (d.files || []).slice(),
  };
}

// What had the focus before the composer opened; it gets it back when the composer closes.
let composerOpener = null;

function hideComposer() {
  keepSoon("composer");
  const panel = $("composer");
  closeSuggest();
  if (menuOpener() && panel.contains(menuOpener())) closeMenu();
  const focused = document.activeElement;
  const inside = panel.contains(focused) || focused === document.body || focused === null;
  panel.hidden = true;
  if (inside) focusBack(composerOpener).focus();
}

// ---- Sending, closing, discarding ----

// The drafts (state.draft) whose send waits for its answer; the composer may hold another.
const sendingNow = new Set();

function thunderbirdAsks(draft) {
  const account = accountOf(draft.account);
  if (!account || account.backend !== "thunderbird") return false;
  let bytes = 0;
  for (const f of draft.files || []) bytes += typeof f.data === "string" ? f.data.length : Math.ceil((f.size || 0) / 3) * 4;
  return bytes > THUNDERBIRD_ASKS;
}

async function send() {
  const d = state.draft;
  if (!d || sendingNow.has(d) || taking) return;
  const draft = readDraft();
  for (const id of ["compose-to", "compose-cc", "compose-bcc"]) {
    const text = $(id).value.trim();
    if (text !== "" && addressesBad(text)) {
      setStatus("Check the addresses: “" + text + "”.", true);
      return;
    }
  }
  if (draft.to.length + draft.cc.length + draft.bcc.length === 0) {
    setStatus("Add at least one recipient.", true);
    $("compose-to").focus();
    return;
  }
  const button = $("compose-send");
  markBusy(button, true);
  sendingNow.add(d);
  setStatus(thunderbirdAsks(draft) ? ASKS_LARGE : "Sending…", false);
  // The window's Close waits for the answer (and stays open when it is a failure). The answer
  // acts on the composer only while it still holds the draft it sent.
  const sent = underwaySend((async () => {
    try {
      handedOver.delete("composer");
      await MailBackend.send(draft, "composer");
      handedOver.set("composer", false);  // the program dropped its copy with it
    } catch (e) {
      const text = e && e.message ? e.message : String(e);
      if (state.draft !== d) return keepUnsent(draft, text);
      setStatus(text, true);
      return false;
    } finally {
      sendingNow.delete(d);
      if (state.draft === d) markBusy(button, false);
    }
    if (state.draft === d) {
      hideComposer();
      state.draft = null;
      state.openedAs = null;
    }
    toast("Sent");
    return true;
  })());
  if (await sent) await refresh(true);
}

// The program's words for a failed send it kept itself, its composer having moved on.
const KEPT_BY_PROGRAM = [" The message is in Drafts.", " The message is kept and goes to Drafts when OrlixMail starts again."];

// A failed send whose composer holds another draft by now is kept in Drafts, with the
// engine's sentence; false when it could not be kept either. The program keeps it itself once
// it has heard of the other draft, and says so; only otherwise does the page save it.
async function keepUnsent(draft, text) {
  if (KEPT_BY_PROGRAM.some((words) => text.endsWith(words))) {
    toast(text);
    await refresh(true);
    return true;
  }
  try {
    await MailBackend.saveDraft(draft);
  } catch (e) {
    toast(text, { label: "Open", run: () => compose(draft) });
    return false;
  }
  toast(text + " The message is in Drafts.");
  await refresh(true);
  return true;
}

// The open composer's draft when it holds something written that no saved copy has yet.
function unsavedDraft() {
  if ($("composer").hidden || sendingNow.has(state.draft)) return null;
  const draft = readDraft();
  if (!written(draft)) return null;
  if (draft.draftOf && draftKey(draft) === state.openedAs) return null;
  return draft;
}

// Closes the composer, saving what it holds; false when the save failed and the composer is
// back with the sentence (or, taken meanwhile by another draft, with it in a toast).
async function closeComposer() {
  if ($("composer").hidden) return true;
  if (taking) return joinTaking(CLOSED);
  const draft = unsavedDraft();
  const kept = state.draft;
  const opened = state.openedAs;
  hideComposer();
  state.draft = null;
  state.openedAs = null;
  if (!draft) return true;
  composerSaving += 1;
  const saved = underway((async () => {
    try {
      handedOver.delete("composer");
      await MailBackend.saveDraft(draft, "composer");
      handedOver.set("composer", false);  // the program dropped its copy with it
    } catch (e) {
      if (!$("composer").hidden || state.draft !== null) {
        // Another composer took the panel meanwhile: only the sentence can be shown.
        fail(e);
        return false;
      }
      // The panel comes back as it was left; only Discard closes it without a saved copy.
      state.draft = kept;
      state.openedAs = opened;
      $("composer").hidden = false;
      setStatus(e && e.message ? e.message : String(e), true);
      $("composer-close").focus();
      return false;
    } finally {
      composerSaving -= 1;
      keepSoon("composer");
    }
    toast("Saved to Drafts");
    return true;
  })(), true);
  if (!(await saved)) return false;
  await refresh(true);
  return true;
}

function discard() {
  if ($("composer").hidden || taking) return;
  const draft = readDraft();
  hideComposer();
  state.draft = null;
  state.openedAs = null;
  handOver(["composer"]);
  if (draft.draftOf) MailBackend.move([draft.draftOf], { role: "trash" }).then(() => refresh(true), fail);
  toast("Draft discarded", { label: "Undo", run: () => compose({ ...draft, draftOf: null }) });
}

function newMessage() {
  if (state.draft && $("composer").hidden) compose(state.draft, state.openedAs);
  else compose();
}

// ---- Editing ----

function pressedFormats() {
  for (const name of FORMATS) {
    const button = document.querySelector('[data-format="' + name + '"]');
    let on = false;
    try {
      on = document.queryCommandState(name);
    } catch (e) {
      on = false;
    }
    button.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

function editorRange() {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  return $("compose-body").contains(range.commonAncestorContainer) ? range.cloneRange() : null;
}

function restoreRange(range) {
  const selection = window.getSelection();
  selection.removeAllRanges();
  if (range) selection.addRange(range);
}

let linkRange = null;

function insertLink(typed) {
  const text = typed.trim();
  if (text === "") return;
  const href = linkAddress(text);
  closeMenu();
  const body = $("compose-body");
  body.focus();
  let range = linkRange;
  if (!range) {
    range = document.createRange();
    range.selectNodeContents(body);
    range.collapse(false);
  }
  restoreRange(range);
  if (!range.collapsed) {
    document.execCommand("createLink", false, href);
  } else {
    const a = node("a", null, text.replace(/^mailto:/i, ""));
    a.setAttribute("href", href);
    range.insertNode(a);
    range.setStartAfter(a);
    range.collapse(true);
    restoreRange(range);
  }
  linkRange = null;
  pressedFormats();
}

function linkMenu() {
  const box = node("input", "link-input");
  box.type = "text";
  box.placeholder = "Web address, then Enter";
  box.setAttribute("aria-label", "Link address");
  box.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    ev.preventDefault();
    insertLink(box.value);
  });
  openMenu($("compose-link"), [{ element: box }]);
}

function insertTyped(text) {
  if (text) document.execCommand("insertText", false, text);
}

// ---- Files ----

function readFile(file) {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => resolve(null);
    reader.readAsDataURL(file);
  });
}

async function attach(list) {
  const draft = state.draft;
  for (const file of list) {
    if (state.draft !== draft) return;
    if (file.size > MAX_FILE) {
      toast(file.name + " is over 25 MB, which most mail servers refuse.");
      continue;
    }
    const url = await readFile(file);
    if (state.draft !== draft) return;
    if (url === null) {
      toast("Could not read " + file.name);
      continue;
    }
    draft.files.push({ name: file.name, type: file.type || "application/octet-stream", size: file.size, data: url.slice(url.indexOf(",") + 1) });
    drawFiles();
  }
}

function drawFiles() {
  keepSoon("composer");
  const list = $("compose-files");
  list.replaceChildren();
  const files = state.draft ? state.draft.files : [];
  for (const f of files) {
    const item = node("li", "file-chip");
    const words = node("span", "file-words");
    const name = MailRender.shownName(f.name);
    words.append(node("strong", null, name), node("small", null, sizeText(f.size)));
    const remove = node("button", "icon-button");
    remove.type = "button";
    remove.setAttribute("aria-label", "Remove " + name);
    remove.append(MailIcons.node("close"));
    remove.addEventListener("click", () => {
      const at = state.draft ? state.draft.files.indexOf(f) : -1;
      if (at >= 0) state.draft.files.splice(at, 1);
      drawFiles();
    });
    item.append(MailIcons.node("paperclip"), words, remove);
    list.append(item);
  }
  list.hidden = files.length === 0;
}

// ---- Quick reply ----

function fitQuickReply() {
  keepSoon("quick");
  const box = $("quick-reply-text");
  box.style.height = "auto";
  box.style.height = Math.min(box.scrollHeight, QUICK_MAX) + "px";
  $("quick-reply").classList.toggle("ready", box.value.trim() !== "");
}

// The failed send's sentence under the quick reply, kept until the reply is edited or sent.
function quickReplyFailure(text) {
  const line = $("quick-reply-error");
  line.textContent = text;
  line.hidden = text === "";
  if (text !== "") say(text);
}

// While the reply goes out its text stays as it was sent and a line under it says so.
function quickSending(on) {
  $("quick-reply-text").readOnly = on;
  const line = $("quick-reply-status");
  line.textContent = on ? "Sending…" : "";
  line.hidden = !on;
}

async function quickSend() {
  const box = $("quick-reply-text");
  const text = box.value.trim();
  const m = state.message;
  const button = $("quick-send");
  if (text === "" || !m || isBusy(button)) return;
  const draft = replyDraft("reply", m, text);
  markBusy(button, true);
  quickSending(true);
  await underwaySend((async () => {
    try {
      handedOver.delete("quick");
      await MailBackend.send(draft, "quick");
      handedOver.set("quick", false);  // the program dropped its copy with it
    } catch (e) {
      if (state.message === m) quickReplyFailure(e && e.message ? e.message : String(e));
      else fail(e);
      return false;
    } finally {
      markBusy(button, false);
      quickSending(false);
    }
    if (state.message === m) {
      quickReplyFailure("");
      box.value = "";
      fitQuickReply();
    }
    patchLocal([m.id], { answered: true });
    renderList(true);
    const first = draft.to[0];
    toast("Reply sent to " + ((first && (first.name || first.address)) || "the sender"));
    return true;
  })());
}

// Text in the quick reply under an open message, kept as a draft reply to it; false when the
// save failed (the text stays and the sentence is shown).
async function saveQuickReply() {
  const box = $("quick-reply-text");
  const text = box.value.trim();
  const m = state.message;
  if (text === "" || !m) return true;
  return underway((async () => {
    try {
      handedOver.delete("quick");
      await MailBackend.saveDraft(replyDraft("reply", m, text), "quick");
      handedOver.set("quick", false);  // the program dropped its copy with it
    } catch (e) {
      fail(e);
      return false;
    }
    if (state.message && state.message.id === m.id && box.value.trim() === text) {
      box.value = "";
      fitQuickReply();
    }
    toast("Saved to Drafts");
    return true;
  })(), true);
}

function quickReplyWritten() {
  return $("quick-reply-text").value.trim() !== "" && !!state.message;
}

function insertEmoji(emoji) {
  const box = $("quick-reply-text");
  const start = box.selectionStart == null ? box.value.length : box.selectionStart;
  const end = box.selectionEnd == null ? start : box.selectionEnd;
  box.focus();
  box.setRangeText(emoji, start, end, "end");
  fitQuickReply();
}

// ---- Kept in the program ----

// What the composer and the quick reply hold is handed to the program 2 s after their last
// change and first thing when an ending starts: an end that never asks the page (a kill, a
// crash, the display gone) then loses nothing, as the next start saves it to Drafts. The
// program drops it once it is saved, sent or discarded.
const KEEP_AFTER = 2000;
const keepTimers = new Map();
// Per slot, false while the program is known to keep nothing of it (as at the start), so an
// empty slot is not handed over again at each message opened; a send or save of it may leave a
// copy.
const handedOver = new Map([["composer", false], ["quick", false]]);
// Saves of the composer's draft under way: its words stay with the program until one answers.
let composerSaving = 0;

// What the slot holds now: a draft, null for nothing, undefined while the composer's own draft
// is being sent or saved (the program keeps the message being sent by itself, and a failed send
// gives its words back to the slot). A composer taken by another draft meanwhile is the slot's
// as any.
function slotDraft(slot) {
  if (slot === "composer") return sendingNow.has(state.draft) || composerSaving > 0 ? undefined : unsavedDraft();
  if (isBusy($("quick-send"))) return undefined;
  const text = $("quick-reply-text").value.trim();
  return text !== "" && state.message ? replyDraft("reply", state.message, text) : null;
}

function keepSoon(slot) {
  clearTimeout(keepTimers.get(slot));
  keepTimers.set(slot, setTimeout(() => { handOver([slot]).catch(() => {}); }, KEEP_AFTER));
}

// Whether a slot emptied since its last hand-over still has words kept by the program, which an
// ending must take back first.
function handOverDue() {
  return [...keepTimers.keys()].some((slot) => slotDraft(slot) === null && handedOver.get(slot) !== false);
}

// Hands the slots' words to the program now; true once it has them.
async function handOver(slots = ["composer", "quick"]) {
  const calls = [];
  for (const slot of slots) {
    clearTimeout(keepTimers.get(slot));
    keepTimers.delete(slot);
    const draft = slotDraft(slot);
    if (draft === undefined || (draft === null && handedOver.get(slot) === false)) continue;
    handedOver.delete(slot);
    calls.push(MailBackend.keepDraft(slot, draft).then(() => handedOver.set(slot, draft !== null)));
  }
  try {
    await Promise.all(calls);
    return true;
  } catch (e) {
    return false;
  }
}

// ---- Wiring ----

// The composer's form: submit sends, Enter moves on, the header buttons open, close and discard.
function wireComposeForm(form, body) {
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    send();
  });
  form.addEventListener("input", () => keepSoon("composer"));
  // Enter in a one-line field never sends: Subject moves on to the body, the address fields
  // keep the caret (an open suggestion list has taken the key already); Ctrl/Cmd+Enter sends.
  form.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || ev.defaultPrevented || !(ev.target instanceof HTMLInputElement)) return;
    ev.preventDefault();
    if (ev.ctrlKey || ev.metaKey) form.requestSubmit();
    else if (ev.target.id === "compose-subject") body.focus();
  });
  $("composer-close").addEventListener("click", () => closeComposer());
  $("compose-discard").addEventListener("click", discard);
  $("compose").addEventListener("click", newMessage);
  $("compose-cc-toggle").addEventListener("click", () => {
    showCc(true);
    $("compose-cc").focus();
  });
}

// The format bar: each button formats the body's selection and the bar shows what is on.
function wireFormatBar(body) {
  for (const button of document.querySelectorAll("[data-format]")) {
    button.addEventListener("mousedown", (ev) => ev.preventDefault());
    button.addEventListener("click", () => {
      body.focus();
      document.execCommand(button.dataset.format, false, null);
      pressedFormats();
    });
  }
  document.addEventListener("selectionchange", () => {
    if (document.activeElement === body) pressedFormats();
  });
  const link = $("compose-link");
  link.addEventListener("mousedown", (ev) => {
    ev.preventDefault();
    linkRange = editorRange();
  });
  link.addEventListener("click", linkMenu);
}

// The body's keys, and what is pasted or dropped into it, which goes in as typed text.
function wireComposeBody(form, body) {
  body.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      form.requestSubmit();
      return;
    }
    // Ctrl+B, I and U do what their buttons do: WebKitGTK's own editing keys leave Ctrl+U
    // unbound.
    const letter = (ev.ctrlKey || ev.metaKey) && !ev.altKey && !ev.shiftKey ? ev.key.toLowerCase() : "";
    if (Object.hasOwn(FORMAT_KEYS, letter)) {
      ev.preventDefault();
      document.execCommand(FORMAT_KEYS[letter], false, null);
      pressedFormats();
    }
  });
  body.addEventListener("paste", (ev) => {
    ev.preventDefault();
    insertTyped(ev.clipboardData ? ev.clipboardData.getData("text/plain") : "");
  });
  body.addEventListener("dragover", (ev) => ev.preventDefault());
  body.addEventListener("drop", (ev) => {
    ev.preventDefault();
    const text = ev.dataTransfer ? ev.dataTransfer.getData("text/plain") : "";
    if (!text) return;
    const at = document.caretRangeFromPoint ? document.caretRangeFromPoint(ev.clientX, ev.clientY) : null;
    body.focus();
    if (at && body.contains(at.startContainer)) restoreRange(at);
    insertTyped(text);
  });
}

// The file picker attaches what is chosen to the open draft.
function wireAttachPicker(picker) {
  $("compose-attach").addEventListener("click", () => picker.click());
  picker.addEventListener("change", () => {
    const chosen = Array.from(picker.files || []);
    picker.value = "";
    if (state.draft && !taking) attach(chosen);
  });
}

// The quick reply box below the reader: its room, its keys, its send and its buttons.
function wireQuickReply(picker) {
  const quick = $("quick-reply");
  const box = $("quick-reply-text");
  // The reader keeps room below the message for the box, whatever its height.
  const scroll = $("reader-scroll");
  new ResizeObserver(() => {
    scroll.style.setProperty("--quick-reply-room", quick.offsetHeight + "px");
  }).observe(quick);
  box.addEventListener("input", () => {
    quickReplyFailure("");
    fitQuickReply();
  });
  box.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      quick.requestSubmit();
    }
  });
  quick.addEventListener("submit", (ev) => {
    ev.preventDefault();
    quickSend();
  });
  $("quick-attach").addEventListener("click", async () => {
    if (!state.message) return;
    const text = box.value.trim();
    if (!(await compose(replyDraft("reply", state.message, text)))) return;
    // The text went into the composer: the box gives it up unless it was edited meanwhile.
    if (box.value.trim() === text) {
      box.value = "";
      fitQuickReply();
    }
    picker.click();
  });
  const emoji = $("quick-emoji");
  emoji.addEventListener("click", () => openMenu(emoji, EMOJI.map((e) => ({ label: e, run: () => insertEmoji(e) })), "emoji"));
  unavailable(quick.querySelector('[data-icon="sparkle"]'), "Writing help is not available yet.");
}

function wireComposer() {
  const form = $("compose-form");
  const body = $("compose-body");
  const picker = $("file-picker");
  wireComposeForm(form, body);
  wireFormatBar(body);
  wireComposeBody(form, body);
  wireAttachPicker(picker);
  wireQuickReply(picker);
  wireSuggest();
}
