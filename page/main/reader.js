// The reader: the chosen message's header, details, body frame, pictures and files.

import { act, setFlags } from "./actions.js";
import { compose, fitQuickReply, quickReplyFailure } from "./composer.js";
import { errorText } from "./dialogs.js";
import { fullFmt, parseAddresses, personText, sizeText, when } from "./helpers.js";
import { handleKey } from "./keys.js";
import { cancelRead, startRead } from "./list.js";
import { hideSummary, showInvite } from "./rail.js";
import { accountOf, avatar, fail, myAddresses, node, toast } from "./shared.js";
import { labelOf, listItem } from "./sidebar.js";
import { $, state } from "./state.js";
export {
  followOpen, loadMessage, reopenAfterChange, showEmptyText, showMessage, showStar, wireReader,
};

// The details stay open or closed from one message to the next.
let detailsOpen = false;

const PAPER = Object.freeze({ dark: false, ink: "#1b2352", link: "#2462db", rule: "#d7deeb", muted: "#5d6b8a" });

function actionButtons() {
  return document.querySelectorAll(".toolbar [data-action], .reply-actions [data-action]");
}

async function loadMessage(id) {
  const token = ++state.messageToken;
  let m;
  try {
    m = await MailBackend.message(id);
  } catch (e) {
    if (state.selected === id) {
      state.openFailure = { id, text: errorText(e), accountError: accountErrorOf(id) };
      showMessage(null);
      fail(e);
    }
    return;
  }
  if (token !== state.messageToken || state.selected !== id) return;
  state.openFailure = null;
  if (!m || typeof m !== "object") {
    showMessage(null);
    return;
  }
  // The body's frame loads beside the reader, unseen, and the reader then draws the message
  // whole: drawing the rest first would hold the frame's load back by a frame or two.
  const body = prepareBody(m);
  await body.ready;
  if (token !== state.messageToken || state.selected !== id) {
    body.frame.remove();
    return;
  }
  showMessage(m, body);
}

function accountErrorOf(id) {
  const row = state.shown.find((m) => m.id === id) || state.items.find((m) => m.id === id);
  const account = row ? accountOf(row.account) : null;
  return account && account.error ? String(account.error) : null;
}

// A message that could not be opened is opened again once its account's state has changed
// (Thunderbird is back, the server answers), so the reader's sentence follows the account.
function reopenAfterChange() {
  const failed = state.openFailure;
  if (failed === null || failed.id !== state.selected) return;
  if (accountErrorOf(failed.id) === failed.accountError) return;
  failed.accountError = accountErrorOf(failed.id);
  loadMessage(failed.id);
}

// A chosen message that could not be opened keeps its sentence until the choice changes.
function showEmptyText() {
  const failed = state.openFailure;
  let text;
  if (failed !== null && failed.id === state.selected) text = failed.text;
  else if (state.accounts.length > 0) text = "Choose a message to read it here.";
  else text = "Add an account to start reading mail.";
  $("reader-empty-text").textContent = text;
}

function themeColours() {
  const root = document.documentElement;
  const css = getComputedStyle(root);
  const prop = (name) => css.getPropertyValue(name).trim();
  return {
    dark: root.getAttribute("data-theme") === "dark",
    ink: prop("--orx-mail-text"),
    link: prop("--orx-mail-accent"),
    rule: prop("--orx-mail-line-strong"),
    muted: prop("--orx-mail-muted"),
    font: document.body ? getComputedStyle(document.body).fontFamily : "",
  };
}

function senderAddress(m) {
  const from = m && m.from;
  return from && from.address ? String(from.address).toLowerCase() : "";
}

function remoteAllowed(m) {
  const s = state.settings || {};
  if (s.remoteAlways === true) return true;
  if (m && state.remoteOnce.has(m.id)) return true;
  const address = senderAddress(m);
  return address !== "" && Array.isArray(s.remoteSenders) && s.remoteSenders.includes(address);
}

function isDraft(m) {
  return Boolean(m && (m.draft === true || m.role === "drafts"));
}

function nameOf(p) {
  return (p && (p.name || p.address)) || "";
}

function toLine(m) {
  const people = [...(Array.isArray(m.to) ? m.to : []), ...(Array.isArray(m.cc) ? m.cc : [])].filter(Boolean);
  if (m.role === "sent" || isDraft(m)) {
    return "to " + (people.length ? people.map(nameOf).join(", ") : "nobody yet");
  }
  const own = new Set(myAddresses().map((a) => String(a).toLowerCase()));
  const mine = (p) => own.has(String(p.address == null ? "" : p.address).toLowerCase());
  const others = people.filter((p) => !mine(p));
  if (people.length > others.length) {
    if (others.length === 0) return "to me";
    return "to me and " + others.length + (others.length === 1 ? " other" : " others");
  }
  if (people.length > 0) {
    const rest = people.length - 1;
    return "to " + nameOf(people[0]) + (rest > 0 ? " and " + rest + " more" : "");
  }
  const account = accountOf(m.account);
  return account ? "to " + account.email : "";
}

function fillDetails(m) {
  const list = $("message-details");
  list.replaceChildren();
  const people = (v) => (Array.isArray(v) ? v : []).filter(Boolean).map(personText).filter((t) => t !== "").join(", ");
  const account = accountOf(m.account);
  let where = "";
  if (account) {
    where = (account.label || "") + ", " + (account.email || "");
    if (m.folder) where += " · " + m.folder;
  }
  const entries = [
    ["From", personText(m.from)],
    ["Reply to", people(m.replyTo)],
    ["To", people(m.to)],
    ["Cc", people(m.cc)],
    ["Date", Number.isFinite(Number(m.date)) && m.date != null ? fullFmt.format(Number(m.date)) : ""],
    ["Account", where],
  ];
  for (const [term, value] of entries) {
    if (!value) continue;
    list.append(node("dt", null, term), node("dd", null, value));
  }
  showDetails(detailsOpen);
}

function showDetails(open) {
  detailsOpen = open;
  $("message-details").hidden = !open;
  for (const id of ["details-toggle", "recipients-toggle"]) $(id).setAttribute("aria-expanded", open ? "true" : "false");
}

function isPicture(url) {
  return typeof url === "string" && /^data:image\//i.test(url);
}

function fileName(f) {
  return MailRender.shownName(f.name) || "attachment";
}

function sortFiles(m) {
  const inline = {};
  const gallery = [];
  const files = [];
  for (const f of Array.isArray(m.files) ? m.files : []) {
    if (!f || typeof f !== "object") continue;
    if (f.cid && f.inline === true) {
      // Only a picture the message carries itself goes into the frame.
      if (isPicture(f.url)) inline[String(f.cid)] = f.url;
      continue;
    }
    if (typeof f.type === "string" && f.type.toLowerCase().startsWith("image/") && isPicture(f.url)) gallery.push(f);
    else files.push(f);
  }
  return { inline, gallery, files };
}

function showFiles(m, gallery, files) {
  const box = $("gallery");
  box.replaceChildren();
  for (const f of gallery) {
    const button = node("button", "picture");
    button.type = "button";
    const size = typeof f.size === "number" && f.size ? ", " + sizeText(f.size) : "";
    button.title = fileName(f) + size;
    const img = node("img");
    img.alt = fileName(f);
    img.src = f.url;
    button.append(img);
    button.addEventListener("click", () => saveFile(m, f));
    box.append(button);
  }
  box.hidden = gallery.length === 0;

  const list = $("files");
  list.replaceChildren();
  for (const f of files) {
    const button = node("button", "file-chip");
    button.type = "button";
    button.title = "Save " + fileName(f);
    const words = node("span", "file-words");
    words.append(node("strong", null, fileName(f)), node("small", null, sizeText(f.size)));
    button.append(MailIcons.node("file"), words, MailIcons.node("download"));
    button.addEventListener("click", () => saveFile(m, f));
    list.append(listItem(button));
  }
  list.hidden = files.length === 0;
}

// The reader with nothing open: its empty text, and the toolbar's actions still on for a
// chosen message whose body could not be opened, which can still be moved, flagged or snoozed.
function showNoMessage(buttons) {
  $("message").hidden = true;
  $("quick-reply").hidden = true;
  $("reader-empty").hidden = false;
  const failed = state.openFailure !== null && state.openFailure.id === state.selected;
  for (const b of buttons) b.disabled = !(failed && b.closest(".toolbar"));
  showEmptyText();
}

// The reader's parts for an open message: a draft offers to be continued, not replied to.
function showReaderFor(m, buttons) {
  const draft = isDraft(m);
  $("message").hidden = false;
  $("reader-empty").hidden = true;
  $("continue-draft").hidden = !draft;
  for (const b of document.querySelectorAll(".reply-actions [data-action]")) b.hidden = draft;
  $("quick-reply").hidden = draft;
  for (const b of buttons) b.disabled = false;
}

// The message's heading: subject, sender, account, recipients, time and star.
function showMessageHead(m, from) {
  $("message-subject").textContent = m.subject || "(no subject)";
  const face = avatar(from, "lg");
  face.id = "message-avatar";
  $("message-avatar").replaceWith(face);
  $("message-from-name").textContent = from.name || from.address || "Unknown sender";
  $("message-from-address").textContent = from.name && from.address ? "<" + from.address + ">" : "";
  const account = accountOf(m.account);
  const badge = $("message-account");
  badge.textContent = account ? labelOf(account) : "";
  if (account && account.color) badge.style.setProperty("--chip", account.color);
  else badge.style.removeProperty("--chip");
  badge.hidden = !account || state.accounts.length < 2;
  $("message-to").textContent = toLine(m);
  const time = $("message-time");
  const date = Number(m.date);
  time.textContent = Number.isFinite(date) && m.date != null ? when(date) : "";
  time.title = Number.isFinite(date) && m.date != null ? fullFmt.format(date) : "";
  showStar(m);
}

// A new frame (with light colours in a dark theme when the message is HTML, for its paper)
// given the message's document. Unseen, it is laid out at the reader's width beside the frame
// on show until the reader draws it; `ready` settles once its document is in (at the latest
// after BODY_WAIT ms).
const BODY_WAIT = 250;

function prepareBody(m, unseen = true) {
  const { inline, gallery, files } = sortFiles(m);
  const frame = node("iframe");
  frame.title = "Message body";
  const body = $("message-body");
  if (unseen) {
    frame.style.position = "fixed";
    frame.style.visibility = "hidden";
    if (body.clientWidth > 0) frame.style.width = body.clientWidth + "px";
    body.append(frame);
  } else {
    body.replaceChildren(frame);
  }
  let colours = themeColours();
  const paper = typeof m.html === "string" && m.html.trim() !== "" && colours.dark;
  if (paper) colours = { ...colours, ...PAPER };
  const allowRemote = remoteAllowed(m);
  let settle = null;
  const ready = new Promise((resolve) => { settle = resolve; });
  const made = MailRender.mount(frame, m, {
    ...colours,
    inline,
    allowRemote,
    onLink: openLink,
    onKey: handleKey,
    onReady: () => settle(),
  });
  setTimeout(() => settle(), BODY_WAIT);
  return { frame, made, paper, allowRemote, gallery, files, ready };
}

// The body in its frame (on paper in a dark theme when it is HTML), the bar for held-back
// remote content, and the attached files. A frame prepared for this message is shown as it is;
// otherwise a new one is made.
function showMessageBody(m, prepared) {
  const made = prepared && prepared.frame.isConnected ? prepared : prepareBody(m, false);
  const body = $("message-body");
  for (const el of [...body.children]) if (el !== made.frame) el.remove();
  made.frame.style.removeProperty("position");
  made.frame.style.removeProperty("visibility");
  made.frame.style.removeProperty("width");
  body.classList.toggle("paper", made.paper);
  $("remote-bar").hidden = !(made.made.count > 0 && !made.allowRemote);
  $("remote-always").hidden = senderAddress(m) === "";
  showFiles(m, made.gallery, made.files);
}

// An empty quick reply addressed to the sender.
function resetQuickReply(from) {
  const reply = $("quick-reply-text");
  reply.value = "";
  quickReplyFailure("");
  reply.placeholder = "Write a reply to " + (from.name || from.address || "the sender") + "…";
  fitQuickReply();
}

// prepared: the message's body frame made by prepareBody, when the reader's load made one.
function showMessage(m, prepared) {
  state.message = m || null;
  if (!m || m.id !== state.pendingRead) cancelRead();
  else if (state.readTimer === 0) startRead(m.id);
  $("message").classList.remove("loading");
  $("quick-reply").classList.remove("loading");
  $("summary-card").hidden = true;
  hideSummary();
  const buttons = actionButtons();
  if (!m) {
    showNoMessage(buttons);
    return;
  }
  showReaderFor(m, buttons);
  const from = m.from && typeof m.from === "object" ? m.from : {};
  showMessageHead(m, from);
  fillDetails(m);
  showInvite(m);
  showMessageBody(m, prepared);
  $("reader-scroll").scrollTop = 0;
  resetQuickReply(from);
}

const MARKS = Object.freeze(["seen", "flagged", "answered", "labels"]);

// The open message's marks follow its row; a row renumbered under the same Message-ID (a
// renumbering server or a Thunderbird restart) quietly becomes the choice. The frame stays.
function followOpen() {
  const m = state.message;
  if (!m || state.selected !== m.id) return;
  let row = state.shown.find((s) => s.id === m.id);
  if (!row && m.messageId) {
    row = state.shown.find((s) => s.account === m.account && s.messageId === m.messageId) || null;
    if (!row) return;
    if (state.pendingRead === m.id) cancelRead();
    m.id = row.id;
    state.selected = row.id;
  }
  if (!row) return;
  for (const key of MARKS) {
    if (key in row) m[key] = Array.isArray(row[key]) ? row[key].slice() : row[key];
  }
  showStar(m);
}

function showStar(m) {
  const star = $("message-star");
  star.setAttribute("aria-pressed", m.flagged ? "true" : "false");
  star.setAttribute("aria-label", m.flagged ? "Unstar" : "Star");
}

// An address part with a broken percent escape is taken as written.
// Percent-decoding as UTF-8 that never fails: an escape that is no part of a whole UTF-8
// sequence stays as written. A "+" is a plus (RFC 6068 is no form encoding).
function decodePart(text) {
  return String(text).replace(/(?:%[0-9A-Fa-f]{2})+/g, (run) => {
    const bytes = run.match(/%[0-9A-Fa-f]{2}/g).map((e) => parseInt(e.slice(1), 16));
    let out = "";
    for (let i = 0; i < bytes.length;) {
      const b = bytes[i];
      const n = b < 0x80 ? 1 : b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
      let piece = null;
      if (n > 0 && i + n <= bytes.length) {
        try {
          piece = decodeURIComponent(run.slice(i * 3, (i + n) * 3));
        } catch (e) {
          piece = null;
        }
      }
      if (piece === null) {
        out += run.slice(i * 3, i * 3 + 3);
        i += 1;
      } else {
        out += piece;
        i += n;
      }
    }
    return out;
  });
}

// A mailto link's fields: "&" between them, each cut at its first "="; the first of a name
// counts.
function mailtoFields(query) {
  const fields = new Map();
  for (const field of query.split("&")) {
    if (field === "") continue;
    const eq = field.indexOf("=");
    const name = decodePart(eq < 0 ? field : field.slice(0, eq)).toLowerCase();
    if (!fields.has(name)) fields.set(name, eq < 0 ? "" : decodePart(field.slice(eq + 1)));
  }
  return fields;
}

function openLink(href) {
  const url = String(href == null ? "" : href).trim();
  if (/^mailto:/i.test(url)) {
    const rest = url.slice(7);
    const q = rest.indexOf("?");
    const to = parseAddresses(decodePart(q < 0 ? rest : rest.slice(0, q)));
    const fields = mailtoFields(q < 0 ? "" : rest.slice(q + 1));
    compose({ to, subject: fields.get("subject") || "", text: fields.get("body") || "" });
    return;
  }
  if (!/^https?:\/\//i.test(url)) {
    toast("That link cannot be opened from here.");
    return;
  }
  MailBackend.openLink(url).catch(fail);
}

async function saveFile(m, f) {
  let path;
  try {
    path = await MailBackend.saveAttachment(m.id, f.id);
  } catch (e) {
    fail(e);
    return;
  }
  if (path !== null && path !== undefined && path !== "") toast("Saved to " + path);
}

function showOnce() {
  const m = state.message;
  if (!m) return;
  state.remoteOnce.add(m.id);
  showMessage(m);
}

async function showAlways() {
  const m = state.message;
  const address = senderAddress(m);
  if (!m || address === "") return;
  const before = Array.isArray(state.settings.remoteSenders) ? state.settings.remoteSenders : [];
  const list = before.includes(address) ? before.slice() : [...before, address];
  state.settings.remoteSenders = list;
  showMessage(m);
  try {
    await MailBackend.setSetting("remoteSenders", list);
  } catch (e) {
    fail(e);
  }
}

function wireReader() {
  for (const id of ["details-toggle", "recipients-toggle"]) $(id).addEventListener("click", () => showDetails(!detailsOpen));
  $("message-star").addEventListener("click", () => {
    const m = state.message;
    if (m) setFlags([m.id], { flagged: !m.flagged });
  });
  $("remote-once").addEventListener("click", showOnce);
  $("remote-always").addEventListener("click", showAlways);
  for (const el of document.querySelectorAll("[data-action]")) {
    el.addEventListener("click", () => act(el.dataset.action, el));
  }
}
