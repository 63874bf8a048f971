// OrlixMail's agent inside Thunderbird: answers the program's requests, which come through the
// native-messaging host, and reports Thunderbird's own changes so the program syncs early.
"use strict";

const HOST = "org.orlixoffice.mail";
const PAGE = 200;
const TAG_COLOR = "#3B8BEB";

const session = crypto.getRandomValues(new Uint32Array(1))[0];
let port = null;
let retries = 0;
let tagCache = null;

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
  p.onMessage.addListener((message) => answer(p, message));
  p.onDisconnect.addListener(() => {
    if (port === p) port = null;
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

async function answer(from, message) {
  const m = message || {};
  const id = m.id;
  const method = Object.prototype.hasOwnProperty.call(METHODS, m.method) ? METHODS[m.method] : null;
  let reply;
  if (!method) {
    reply = { id, error: `OrlixMail asked for something this add-on does not do: ${m.method}` };
  } else {
    try {
      const result = await method(m.params || {});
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
    for (const id of p.ids || []) await messenger.messages.update(id, props);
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
    await composeWindow(tab, files);
    await messenger.compose.saveMessage(tab.id, { mode: "draft" });
    await messenger.tabs.remove(tab.id);
    return true;
  },
  async send(p) {
    const files = (p.attachments || []).map(toFile);
    const d = details(p);
    let sent;
    if (p.replyTo !== undefined && p.replyTo !== null) {
      const tab = await messenger.compose.beginReply(
        p.replyTo,
        p.replyAll === true ? "replyToAll" : "replyToSender",
        d
      );
      await composeWindow(tab, files);
      sent = await messenger.compose.sendMessage(tab.id, { mode: "sendNow" });
    } else if (messenger.messages.sendMessage) {
      // Thunderbird's default mode puts the message in the outbox when it thinks it is
      // offline, which would answer "sent" for a message that did not leave.
      sent = await messenger.messages.sendMessage(
        { ...d, attachments: files.map((file) => ({ file })) },
        { mode: "sendNow" }
      );
    } else {
      const tab = await messenger.compose.beginNew(d);
      await composeWindow(tab, files);
      sent = await messenger.compose.sendMessage(tab.id, { mode: "sendNow" });
    }
    return { headerMessageId: (sent && sent.headerMessageId) || null };
  },
};

function listen() {
  const api = messenger.messages;
  api.onNewMailReceived.addListener((folder) =>
    sendEvent("changed", { folderId: folder.id, why: "new" })
  );
  api.onUpdated.addListener((message) => {
    const data = { why: "updated" };
    if (message && message.folder) data.folderId = message.folder.id;
    sendEvent("changed", data);
  });
  api.onMoved.addListener(() => sendEvent("changed", { why: "moved" }));
  api.onDeleted.addListener(() => sendEvent("changed", { why: "deleted" }));
  if (api.tags && api.tags.onCreated) api.tags.onCreated.addListener(() => (tagCache = null));
}

listen();
connect();
