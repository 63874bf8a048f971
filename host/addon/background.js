// OrlixMail's agent inside Thunderbird: answers the program's requests, which come through the
// native-messaging host, and reports Thunderbird's own changes so the program syncs early.
"use strict";

const HOST = "org.orlixoffice.mail";
const PAGE = 200;
const TAG_COLOR = "#3B8BEB";
// The longest request the program writes; a longer one comes in pieces the host numbered.
const MAX_REQUEST = 40 * 1024 * 1024;
const JOIN_MS = 60000;
const MB = 1024 * 1024;
const BROKEN = "OrlixMail's request reached Thunderbird in broken pieces.";
const TOO_LONG = "OrlixMail's request is longer than Thunderbird takes from it.";
const UNJOINED = "OrlixMail's request did not reach Thunderbird whole within 60 seconds.";
const STOPPED_WAITING =
  "OrlixMail stopped waiting for this message: Thunderbird holds it with a question or an error " +
  "in its own window. Look there; if it was not sent, send it again here.";
const NOT_SENT =
  "Thunderbird did not send this message: it said why in its own window. Look there, then send " +
  "it again.";
const NO_SUBJECT =
  "Thunderbird asks before it sends a message without a subject, so this one was not sent. " +
  "Add a subject and send it again.";
// Thunderbird's own text for a failure inside one of its calls; a Thunderbird only just started
// gives it for steps that work a few seconds later.
const UNEXPECTED = "An unexpected error occurred";
const PREPARE_MS = 30000;
const PREPARE_STEP_MS = 1000;
// How long a closed compose window may take to go, and how often the add-on looks.
const CLOSE_MS = 5000;
const CLOSE_STEP_MS = 250;
const LIMIT = Symbol("limit");

const session = crypto.getRandomValues(new Uint32Array(1))[0];
let port = null;
let retries = 0;
let tagCache = null;
// Changes made here to messages that an IMAP server keeps, by message id: Thunderbird takes a
// change while it cannot reach the server, tries the server once, and on its next sync from the
// server puts the server's flags back. The first such undoing within KEPT_MS is made good; see
// `undone`.
const kept = new Map();
const KEPT_MAX = 2000;
// An hour: a server away for longer is rare, while a star that another program of the user's
// took off on the server since would come back.
const KEPT_MS = 3600 * 1000;

function connect() {
  let p;
  try {
    p = messenger.runtime.connectNative(HOST);
  } catch (e) {
    port = null;
    wait();
    return;
  }
  port = p;
  const joining = { now: null, failed: null };
  p.onMessage.addListener((message) => receive(p, joining, message));
  p.onDisconnect.addListener(() => {
    if (port === p) port = null;
    joining.now = null;
    wait();
  });
  retries = 0;
}

// Only repeated exceptions lengthen the wait; a port that drops always waits 5 s again.
function wait() {
  retries = Math.min(retries + 1, 6);
  setTimeout(connect, 5000 * retries);
}

function post(message) {
  if (port) port.postMessage(message);
}

function sendEvent(name, data) {
  post({ event: name, data: data || {} });
}

function refuse(from, id, error) {
  if (port === from) from.postMessage({ id, error });
}

// A piece of a request too long for one native message: {"id", "piece" (from 1), "pieces",
// "data": Base64 of its bytes}. One request is joined at a time on a port; a fault answers
// that request alone, and its later pieces are let go.
function receive(from, joining, message) {
  const m = message || {};
  if (m.piece === undefined) return answer(from, m);
  if (joining.failed !== null && joining.failed === m.id) return;
  let j = joining.now;
  if (j && j.id !== m.id) {
    joining.now = null;
    refuse(from, j.id, BROKEN);
    j = null;
  }
  const fail = (why) => {
    joining.now = null;
    joining.failed = m.id;
    refuse(from, m.id, why);
  };
  const count = m.pieces;
  if (!Number.isInteger(count) || !Number.isInteger(m.piece) || m.piece < 1 || m.piece > count ||
      typeof m.data !== "string" || (j && (j.count !== count || j.parts[m.piece - 1] !== undefined)))
    return fail(BROKEN);
  if (!j) {
    j = { id: m.id, count, parts: new Array(count), got: 0, bytes: 0 };
    joining.now = j;
    setTimeout(() => {
      if (joining.now === j) fail(UNJOINED);
    }, JOIN_MS);
  }
  j.bytes += (m.data.length * 3) / 4;
  if (j.bytes > MAX_REQUEST) return fail(TOO_LONG);
  j.parts[m.piece - 1] = m.data;
  if (++j.got < count) return;
  joining.now = null;
  let whole;
  try {
    const bin = j.parts.map((d) => atob(d)).join("");
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    whole = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch (e) {
    return fail(BROKEN);
  }
  if (!whole || whole.id !== m.id) return fail(BROKEN);
  return answer(from, whole, j.bytes);
}

async function answer(from, message, bytes) {
  const m = message || {};
  const id = m.id;
  const method = Object.prototype.hasOwnProperty.call(METHODS, m.method) ? METHODS[m.method] : null;
  let reply;
  if (!method) {
    reply = { id, error: `OrlixMail asked for something this add-on does not do: ${m.method}` };
  } else {
    try {
      const result = await method(m.params || {}, bytes, Date.now());
      reply = { id, result: result === undefined ? null : result };
    } catch (e) {
      reply = { id, error: e && e.message ? e.message : String(e) };
    }
  }
  // A port that closed meanwhile took its request with it; a new host would read the answer
  // as one to a request of its own with the same number.
  if (port === from) from.postMessage(reply);
}

// Tags

async function tagList() {
  const api = messenger.messages;
  return api.tags ? api.tags.list() : api.listTags();
}

async function tags() {
  if (!tagCache) {
    const byKey = new Map();
    const byName = new Map();
    for (const t of await tagList()) {
      byKey.set(t.key, t.tag);
      byName.set(String(t.tag).toLowerCase(), t.key);
    }
    tagCache = { byKey, byName };
  }
  return tagCache;
}

function tagKey(name) {
  return name.toLowerCase().replace(/[\s()<>{}/%*"]/g, "_");
}

async function labelsToKeys(labels) {
  const known = (await tags()).byName;
  // a name made twice in one request reuses its key: Thunderbird refuses a second create
  const made = new Map();
  const keys = [];
  for (const label of labels) {
    const lower = String(label).toLowerCase();
    let key = known.get(lower) || made.get(lower);
    if (!key) {
      key = tagKey(String(label));
      await messenger.messages.tags.create(key, String(label), TAG_COLOR);
      tagCache = null;
      made.set(lower, key);
    }
    keys.push(key);
  }
  return keys;
}

// Messages

async function newest(folderId, limit) {
  let page;
  let sorted = true;
  try {
    page = await messenger.messages.list(folderId, { sortType: "date", sortOrder: "descending" });
  } catch (e) {
    page = await messenger.messages.list(folderId);
    sorted = false;
  }
  const taken = [];
  for (;;) {
    taken.push(...page.messages);
    if (!page.id || (sorted && taken.length >= limit)) break;
    page = await messenger.messages.continueList(page.id);
  }
  taken.sort((a, b) => millis(b.date) - millis(a.date));
  return taken.slice(0, limit);
}

function millis(date) {
  if (!date) return 0;
  const t = date instanceof Date ? date.getTime() : new Date(date).getTime();
  return Number.isFinite(t) ? t : 0;
}

async function header(m) {
  const byKey = (await tags()).byKey;
  return {
    id: m.id,
    date: millis(m.date),
    author: m.author || "",
    recipients: m.recipients || [],
    ccList: m.ccList || [],
    subject: m.subject || "",
    read: !!m.read,
    flagged: !!m.flagged,
    junk: !!m.junk,
    tags: (m.tags || []).map((k) => (byKey.has(k) ? byKey.get(k) : k)),
    headerMessageId: m.headerMessageId || null,
    size: m.size || 0,
  };
}

// Thunderbird's store may start a message with its mbox separator and its own status lines;
// they are not the message the server holds.
const OWN_LINE = /From [^\n]*\n|(?:X-Mozilla-Status|X-Mozilla-Status2|X-Mozilla-Keys):[^\n]*\n/y;

function withoutOwnLines(text) {
  OWN_LINE.lastIndex = 0;
  let at = 0;
  while (OWN_LINE.test(text)) at = OWN_LINE.lastIndex;
  return at ? text.slice(at) : text;
}

async function rawText(id) {
  return withoutOwnLines(await messenger.messages.getRaw(id, { data_format: "BinaryString" }));
}

function toFile(a) {
  const bin = atob(a.data || "");
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new File([bytes], a.name || "", { type: a.type || "application/octet-stream" });
}

function details(p) {
  const d = {
    identityId: p.identityId,
    to: p.to || [],
    cc: p.cc || [],
    bcc: p.bcc || [],
    subject: p.subject || "",
  };
  if (p.html !== undefined && p.html !== null) {
    d.body = p.html;
    d.plainTextBody = p.text || "";
    d.isPlainText = false;
  } else {
    d.plainTextBody = p.text || "";
    d.isPlainText = true;
  }
  return d;
}

async function composeWindow(tab, files) {
  for (const file of files) await messenger.compose.addAttachment(tab.id, { file });
}

async function closeTab(tab) {
  try {
    await messenger.tabs.remove(tab.id);
  } catch (e) {
    // already closed
  }
}

async function tabOpen(tab) {
  try {
    await messenger.tabs.get(tab.id);
    return true;
  } catch (e) {
    return false;
  }
}

// Whether Thunderbird closed the tab itself, as it does once it has sent its message.
async function goneBySelf(tab) {
  for (let waited = 0; waited < CLOSE_MS; waited += CLOSE_STEP_MS) {
    if (!(await tabOpen(tab))) return true;
    await new Promise((resolve) => setTimeout(resolve, CLOSE_STEP_MS));
  }
  return !(await tabOpen(tab));
}

// Closes the tab in the background until it goes, so that a failure is answered at once: after a
// failed send Thunderbird holds the window behind its own error question until that is answered,
// and a window left open would later save the sent message into Drafts by itself.
function closeWhenFree(tab) {
  const attempt = async () => {
    await closeTab(tab);
    if (await tabOpen(tab)) setTimeout(attempt, CLOSE_STEP_MS);
  };
  attempt().catch(() => {});
}

// Thunderbird's compose window asks in a modal question before it sends a message whose
// subject is empty once trailing white space is gone; a question like that holds its window.
function refusedBeforeCompose(d) {
  if (d.subject.trimEnd() === "") throw new Error(NO_SUBJECT);
}

// How long Thunderbird may take over a send before the add-on stops waiting for it: a question
// of Thunderbird's own (its spelling check or its size warning before sending, say) or its error
// question after a refusal holds the send until the user answers it, and the two look alike from
// here. No compose event tells that the send has got past those questions, so the limit holds
// to the end.
function sendLimit(bytes) {
  return 60000 + (10000 * bytes) / MB;
}

// Opens the compose tab with its attachments: nothing is sent before the tab is handed to
// compose.sendMessage, so a step that fails with Thunderbird's generic error is tried again each
// second, its tab closed first, for up to PREPARE_MS from the request's arrival.
async function prepared(kind, begin, files, arrived) {
  for (;;) {
    let step = `opening the ${kind}`;
    let tab = null;
    try {
      tab = await begin();
      step = "adding its attachments";
      await composeWindow(tab, files);
      return tab;
    } catch (e) {
      if (tab) closeWhenFree(tab);
      const said = e && e.message ? e.message : String(e);
      if (said !== UNEXPECTED) throw e;
      if (Date.now() - arrived + PREPARE_STEP_MS > PREPARE_MS)
        throw new Error(
          `Thunderbird could not start this ${kind} yet: it said "${said}" while ${step}. ` +
            "Nothing was sent; send it again in a moment."
        );
    }
    await new Promise((resolve) => setTimeout(resolve, PREPARE_STEP_MS));
  }
}

// What Thunderbird's send settled with, once it did: sent, or why not. A send that settles with
// its window still open was refused: Thunderbird said why in its own question, and once that is
// answered compose.sendMessage settles as if the message had gone.
async function settled(tab, sending) {
  let sent;
  try {
    sent = await sending;
  } catch (e) {
    closeWhenFree(tab);
    throw e;
  }
  if (!(await goneBySelf(tab))) {
    closeWhenFree(tab);
    throw new Error(NOT_SENT);
  }
  return sent;
}

// Sends from a compose tab the add-on opened; the tab does not outlive a failed or stopped send.
// At the limit, counted from the request's arrival, the tab is left alone, since a question
// answered "Send" later is a send under way; the send is followed to its end however late, and a
// tab it leaves is closed then.
async function sendInTab(tab, bytes, arrived) {
  let sending;
  try {
    sending = Promise.resolve(messenger.compose.sendMessage(tab.id, { mode: "sendNow" }));
  } catch (e) {
    closeWhenFree(tab);
    throw e;
  }
  // The limit no longer counts once Thunderbird's send has settled.
  const limit = new Promise((resolve) => {
    setTimeout(() => resolve(LIMIT), Math.max(0, sendLimit(bytes) - (Date.now() - arrived)));
    sending.then(resolve, resolve);
  });
  const result = settled(tab, sending);
  if ((await limit) === LIMIT) {
    result.catch(() => {});
    throw new Error(STOPPED_WAITING);
  }
  return result;
}

const METHODS = {
  async hello() {
    const info = await messenger.runtime.getBrowserInfo();
    return { addon: messenger.runtime.getManifest().version, thunderbird: info.version, session };
  },
  async accounts() {
    const list = await messenger.accounts.list(false);
    return list.map((a) => ({
      id: a.id,
      name: a.name,
      type: a.type,
      identities: (a.identities || []).map((i) => ({ id: i.id, email: i.email, name: i.name })),
    }));
  },
  async folders(p) {
    const list = await messenger.folders.query({ accountId: p.accountId });
    return list
      .filter((f) => !f.isRoot && !f.isVirtual && !f.isTag && !f.isUnified && f.path !== "/")
      .map((f) => ({ id: f.id, name: f.name, path: f.path, specialUse: f.specialUse || [] }));
  },
  // Thunderbird's own counts of a folder, which may know of messages it has not downloaded.
  async folderInfo(p) {
    const info = await messenger.folders.getFolderInfo(p.folderId);
    const count = (n) => (Number.isInteger(n) && n >= 0 ? n : null);
    return {
      totalMessageCount: count(info && info.totalMessageCount),
      unreadMessageCount: count(info && info.unreadMessageCount),
    };
  },
  async list(p) {
    const limit = p.limit || 500;
    const out = [];
    for (const m of await newest(p.folderId, limit)) out.push(await header(m));
    return out;
  },
  async heads(p) {
    const bytes = p.bytes || 16384;
    const out = [];
    for (const id of p.ids || []) {
      try {
        out.push({ id, data: btoa((await rawText(id)).slice(0, bytes)) });
      } catch (e) {
        out.push({ id, error: e && e.message ? e.message : String(e) });
      }
    }
    return out;
  },
  async raw(p) {
    return { data: btoa(await rawText(p.id)) };
  },
  async update(p) {
    const props = {};
    if (typeof p.read === "boolean") props.read = p.read;
    if (typeof p.flagged === "boolean") props.flagged = p.flagged;
    if (Array.isArray(p.labels)) props.tags = await labelsToKeys(p.labels);
    for (const id of p.ids || []) {
      if (Object.keys(props).length && (await onServer(id))) keep(id, props);
      await ownUpdate(id, props);
    }
    return true;
  },
  async move(p) {
    await messenger.messages.move(p.ids || [], p.folderId);
    return true;
  },
  async archive(p) {
    await messenger.messages.archive(p.ids || []);
    return true;
  },
  async remove(p) {
    await messenger.messages.delete(p.ids || [], true);
    return true;
  },
  async saveDraft(p) {
    const files = (p.attachments || []).map(toFile);
    const d = details(p);
    if (messenger.messages.saveMessage) {
      await messenger.messages.saveMessage({ ...d, attachments: files.map((file) => ({ file })) });
      return true;
    }
    const tab = await messenger.compose.beginNew(d);
    try {
      await composeWindow(tab, files);
      await messenger.compose.saveMessage(tab.id, { mode: "draft" });
    } finally {
      await closeTab(tab);
    }
    return true;
  },
  async send(p, bytes, arrived) {
    const size = bytes !== undefined ? bytes : JSON.stringify(p).length;
    const files = (p.attachments || []).map(toFile);
    const d = details(p);
    let sent;
    if (p.replyTo !== undefined && p.replyTo !== null) {
      refusedBeforeCompose(d);
      const how = p.replyAll === true ? "replyToAll" : "replyToSender";
      const begin = () => messenger.compose.beginReply(p.replyTo, how, d);
      sent = await sendInTab(await prepared("reply", begin, files, arrived), size, arrived);
    } else if (messenger.messages.sendMessage) {
      // Thunderbird's default mode puts the message in the outbox when it thinks it is
      // offline, which would answer "sent" for a message that did not leave.
      sent = await messenger.messages.sendMessage(
        { ...d, attachments: files.map((file) => ({ file })) },
        { mode: "sendNow" }
      );
    } else {
      refusedBeforeCompose(d);
      const begin = () => messenger.compose.beginNew(d);
      sent = await sendInTab(await prepared("message", begin, files, arrived), size, arrived);
    }
    return { headerMessageId: (sent && sent.headerMessageId) || null };
  },
};

// Changes

// Whether an IMAP server keeps the message; no when that cannot be told, and the change is then
// made as it always was.
async function onServer(id) {
  try {
    const m = await messenger.messages.get(id);
    const accountId = m && m.folder && m.folder.accountId;
    const account = accountId ? await messenger.accounts.get(accountId) : null;
    return !!account && account.type === "imap";
  } catch (e) {
    return false;
  }
}

// Thunderbird tells of a change this add-on makes while making it, in steps (tags go in two);
// those are not Thunderbird's own.
const updating = new Map();

async function ownUpdate(id, props) {
  updating.set(id, (updating.get(id) || 0) + 1);
  try {
    await messenger.messages.update(id, props);
  } finally {
    if (updating.get(id) > 1) updating.set(id, updating.get(id) - 1);
    else updating.delete(id);
  }
}

function keep(id, props) {
  const before = kept.get(id);
  kept.delete(id);
  kept.set(id, { props: { ...(before ? before.props : {}), ...props }, at: Date.now() });
  if (kept.size > KEPT_MAX) kept.delete(kept.keys().next().value);
}

// Tags compare as sets, the rest as they are.
function sameValue(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b)) return a === b;
  const other = [...b].sort();
  return a.length === b.length && [...a].sort().every((v, i) => v === other[i]);
}

// Thunderbird changed properties of a message that this add-on changed. Where it put back what
// the change replaced, either its server never got the change (Thunderbird does not say so) or
// the user changed it back in Thunderbird. A user does that at Thunderbird's window, so with no
// window of Thunderbird's focused the change is made again: Thunderbird has its server back now.
// Once only, so that a server that keeps refusing it is not asked for ever.
async function undone(message, changed) {
  const k = message && changed ? kept.get(message.id) : undefined;
  if (!k || updating.has(message.id)) return;
  const again = {};
  for (const [key, want] of Object.entries(k.props))
    if (key in changed && !sameValue(changed[key], want)) again[key] = want;
  if (!Object.keys(again).length) return;
  kept.delete(message.id);
  if (Date.now() - k.at > KEPT_MS || (await inUse())) return;
  await ownUpdate(message.id, again);
}

// Whether a window of Thunderbird's has the focus; taken as yes when that cannot be told.
async function inUse() {
  try {
    return (await messenger.windows.getAll()).some((w) => w.focused);
  } catch (e) {
    return true;
  }
}

function listen() {
  const api = messenger.messages;
  api.onNewMailReceived.addListener((folder) =>
    sendEvent("changed", { folderId: folder.id, why: "new" })
  );
  api.onUpdated.addListener((message, changed) => {
    const data = { why: "updated" };
    if (message && message.folder) data.folderId = message.folder.id;
    sendEvent("changed", data);
    undone(message, changed).catch(() => {});
  });
  api.onMoved.addListener(() => sendEvent("changed", { why: "moved" }));
  api.onDeleted.addListener(() => sendEvent("changed", { why: "deleted" }));
  if (api.tags && api.tags.onCreated) api.tags.onCreated.addListener(() => (tagCache = null));
}

listen();
connect();
