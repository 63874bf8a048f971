// The add-on's background script in a stub Thunderbird: a fake `messenger`, a fake port and
// fake timers. Run with `node --test`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { File } from "node:buffer";
import { webcrypto } from "node:crypto";
import vm from "node:vm";

const SCRIPT = readFileSync(new URL("../background.js", import.meta.url), "utf8");

// Objects made inside the script's realm, as a port would carry them.
const plain = (v) => JSON.parse(JSON.stringify(v));

function listeners() {
  const fns = [];
  return { addListener: (f) => fns.push(f), fns };
}

function makePort() {
  return { posted: [], postMessage(m) { this.posted.push(plain(m)); }, onMessage: listeners(), onDisconnect: listeners() };
}

// Starts the script; `connect` gives each connectNative's port, or throws.
function start({ messages = {}, connect, folders, accounts, windows } = {}) {
  const timers = [];
  // The script's clock: it stands still unless a test moves it on.
  const base = Date.now();
  let skew = 0;
  class Clock extends Date {
    static now() {
      return base + skew;
    }
  }
  const ports = [];
  const created = [];
  let tagList = [];
  const messenger = {
    runtime: {
      connectNative(name) {
        assert.equal(name, "org.orlixoffice.mail");
        const p = connect ? connect() : makePort();
        ports.push(p);
        return p;
      },
      getBrowserInfo: async () => ({ version: "153.9.0" }),
      getManifest: () => ({ version: "0.1.0" }),
    },
    accounts: {
      list: async () => accounts || [],
      get: async (id) => (accounts || []).find((a) => a.id === id) || null,
    },
    windows: { getAll: async () => (windows ? windows() : [{ focused: false }]) },
    folders: { query: async () => folders || [] },
    messages: {
      tags: {
        list: async () => tagList.slice(),
        async create(key, tag, color) {
          if (tagList.some((t) => t.key === key)) throw new Error(`Specified tag already exists: ${tag}`);
          tagList.push({ key, tag, color });
          created.push({ key, tag, color });
        },
        onCreated: listeners(),
      },
      update: async () => {},
      onNewMailReceived: listeners(),
      onUpdated: listeners(),
      onMoved: listeners(),
      onDeleted: listeners(),
      ...messages,
    },
  };
  const ctx = vm.createContext({
    messenger,
    // Thunderbird's globals, taken from modules: Node 18 has neither a global File nor crypto.
    crypto: webcrypto,
    btoa,
    atob,
    File,
    TextDecoder,
    Uint8Array,
    Uint32Array,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    Date: Clock,
  });
  vm.runInContext(SCRIPT, ctx);
  const env = {
    ctx,
    messenger,
    timers,
    ports,
    created,
    setTags: (t) => (tagList = t),
    later: (ms) => (skew += ms),
    get port() {
      return ports[ports.length - 1];
    },
    async ask(method, params, id = 1) {
      return env.feed([{ id, method, params }]);
    },
    // Hands the port's messages over in order; the first answer posted after them, if any.
    async feed(messages) {
      const p = env.port;
      const before = p.posted.length;
      for (const m of messages) for (const f of p.onMessage.fns) f(m);
      for (let i = 0; i < 100 && p.posted.length === before; i++) await new Promise((r) => setImmediate(r));
      return p.posted[before];
    },
  };
  return env;
}

test("an unknown method is named in the error", async () => {
  const env = start();
  assert.deepEqual(await env.ask("fly", {}, 7), {
    id: 7,
    error: "OrlixMail asked for something this add-on does not do: fly",
  });
  // inherited names are not methods either
  assert.match((await env.ask("toString")).error, /does not do: toString$/);
});

test("hello answers versions and a session that stays over reconnections", async () => {
  const env = start();
  const first = (await env.ask("hello")).result;
  assert.equal(first.addon, "0.1.0");
  assert.equal(first.thunderbird, "153.9.0");
  assert.ok(Number.isInteger(first.session) && first.session >= 0 && first.session < 2 ** 32);
  for (const f of env.port.onDisconnect.fns) f();
  env.timers.shift().fn();
  assert.equal((await env.ask("hello")).result.session, first.session);
});

test("an exception becomes the request's error", async () => {
  const env = start({ messages: { move: async () => { throw new Error("Folder not found"); } } });
  assert.deepEqual(await env.ask("move", { ids: [1], folderId: "a://x" }, 3), { id: 3, error: "Folder not found" });
  const env2 = start({ messages: { archive: async () => { throw "plain"; } } });
  assert.deepEqual(await env2.ask("archive", { ids: [1] }), { id: 1, error: "plain" });
});

test("labels become tag keys; a new name given twice is created once", async () => {
  const updates = [];
  const env = start({ messages: { update: async (id, props) => updates.push([id, plain(props)]) } });
  env.setTags([{ key: "$label1", tag: "Important" }]);
  const r = await env.ask("update", { ids: [5, 6], labels: ["important", "IMPORTANT", "New tag", "new TAG", "A (b)/\"c\""] });
  assert.deepEqual(r, { id: 1, result: true });
  assert.deepEqual(env.created, [
    { key: "new_tag", tag: "New tag", color: "#3B8BEB" },
    { key: "a__b___c_", tag: "A (b)/\"c\"", color: "#3B8BEB" },
  ]);
  const keys = ["$label1", "$label1", "new_tag", "new_tag", "a__b___c_"];
  assert.deepEqual(updates, [[5, { tags: keys }], [6, { tags: keys }]]);
});

test("update: labels absent leave tags alone, [] clears them, non-booleans are left out", async () => {
  const updates = [];
  const env = start({ messages: { update: async (id, props) => updates.push(plain(props)) } });
  await env.ask("update", { ids: [1], read: true, flagged: "yes" });
  await env.ask("update", { ids: [1], labels: [] });
  assert.deepEqual(updates, [{ read: true }, { tags: [] }]);
});

test("list with limit 2 on 300 sorted messages reads one page", async () => {
  const all = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, date: new Date(1e12 + (300 - i) * 1000) }));
  const calls = [];
  const env = start({
    messages: {
      async list(folderId, options) {
        calls.push(["list", folderId, plain(options)]);
        return { id: "page2", messages: all.slice(0, 200) };
      },
      async continueList(id) {
        calls.push(["continue", id]);
        return { id: null, messages: all.slice(200) };
      },
    },
  });
  env.setTags([{ key: "$label1", tag: "Important" }]);
  all[0].tags = ["$label1", "unknown"];
  const r = (await env.ask("list", { folderId: "a://Inbox", limit: 2 })).result;
  assert.deepEqual(calls, [["list", "a://Inbox", { sortType: "date", sortOrder: "descending" }]]);
  assert.deepEqual(r.map((h) => h.id), [1, 2]);
  assert.deepEqual(r[0], {
    id: 1, date: 1e12 + 300000, author: "", recipients: [], ccList: [], subject: "",
    read: false, flagged: false, junk: false, tags: ["Important", "unknown"], headerMessageId: null, size: 0,
  });
});

test("list that cannot sort reads the whole folder and sorts it", async () => {
  const env = start({
    messages: {
      async list(folderId, options) {
        if (options) throw new Error("Invalid enumeration value");
        return { id: "p", messages: [{ id: 1, date: new Date(1000) }] };
      },
      continueList: async () => ({ id: null, messages: [{ id: 2, date: new Date(3000) }, { id: 3 }] }),
    },
  });
  const r = (await env.ask("list", { folderId: "f", limit: 0 })).result;
  assert.deepEqual(r.map((h) => [h.id, h.date]), [[2, 3000], [1, 1000], [3, 0]]);
});

test("heads: short messages whole, a failed read is an entry of its own", async () => {
  const env = start({
    messages: {
      async getRaw(id, options) {
        assert.deepEqual(plain(options), { data_format: "BinaryString" });
        if (id === 2) throw new Error("gone");
        return id === 1 ? "Hello" : "x".repeat(20000);
      },
    },
  });
  const r = (await env.ask("heads", { ids: [1, 2, 3], bytes: 10 })).result;
  assert.deepEqual(r, [
    { id: 1, data: btoa("Hello") },
    { id: 2, error: "gone" },
    { id: 3, data: btoa("x".repeat(10)) },
  ]);
  const d = (await env.ask("heads", { ids: [3] })).result[0].data;
  assert.equal(atob(d).length, 16384);
});

test("folders leave out the root and virtual ones", async () => {
  const env = start({
    folders: [
      { id: "account1://", name: "Root", path: "/", isRoot: true },
      { id: "account1://Probe", name: "Probe", path: "/Probe" },
      { id: "account1://Trash", name: "Trash", path: "/Trash", specialUse: ["trash"] },
      { id: "account1://V", name: "V", path: "/V", isVirtual: true },
    ],
  });
  assert.deepEqual((await env.ask("folders", { accountId: "account1" })).result, [
    { id: "account1://Probe", name: "Probe", path: "/Probe", specialUse: [] },
    { id: "account1://Trash", name: "Trash", path: "/Trash", specialUse: ["trash"] },
  ]);
});

test("folderInfo answers Thunderbird's counts, null where it gives none", async () => {
  const rows = [
    [{ totalMessageCount: 2000, unreadMessageCount: 12 }, { totalMessageCount: 2000, unreadMessageCount: 12 }],
    [{ totalMessageCount: 0, unreadMessageCount: 0 }, { totalMessageCount: 0, unreadMessageCount: 0 }],
    [{ unreadMessageCount: 3 }, { totalMessageCount: null, unreadMessageCount: 3 }],
    [{ totalMessageCount: -1, unreadMessageCount: "x" }, { totalMessageCount: null, unreadMessageCount: null }],
    [null, { totalMessageCount: null, unreadMessageCount: null }],
  ];
  for (const [info, want] of rows) {
    const env = start();
    const asked = [];
    env.messenger.folders.getFolderInfo = async (id) => (asked.push(id), info);
    assert.deepEqual((await env.ask("folderInfo", { folderId: "account2://Bulk" })).result, want, JSON.stringify(info));
    assert.deepEqual(asked, ["account2://Bulk"]);
  }
});

test("send with replyTo and no replyAll replies to the sender", async () => {
  const calls = [];
  const env = start();
  env.messenger.compose = {
    async beginReply(id, type, d) {
      calls.push(["reply", id, type, plain(d.to)]);
      return { id: 9 };
    },
    addAttachment: async (tab, a) => calls.push(["attach", tab, a.file.name, a.file.type]),
    sendMessage: async () => ({ headerMessageId: "m@x" }),
  };
  const r = await env.ask("send", {
    replyTo: 4, to: ["A <a@x>"], subject: "Re: hi", text: "hi", html: null,
    attachments: [{ name: "f.txt", type: "", data: btoa("abc") }],
  });
  assert.deepEqual(r.result, { headerMessageId: "m@x" });
  assert.deepEqual(calls, [["reply", 4, "replyToSender", ["A <a@x>"]], ["attach", 9, "f.txt", "application/octet-stream"]]);
});

test("send without replyTo sends now, in one call", async () => {
  const calls = [];
  const env = start({
    messages: {
      async sendMessage(d, options) {
        calls.push([plain(d.to), d.subject, d.attachments.map((a) => a.file.name), plain(options)]);
        return { mode: "sendNow", headerMessageId: "s@x" };
      },
    },
  });
  const r = await env.ask("send", {
    replyTo: null, identityId: "id1", to: ["B <b@x>"], subject: "Hi", text: "hi", html: null,
    attachments: [{ name: "f.txt", type: "text/plain", data: btoa("abc") }],
  });
  assert.deepEqual(r.result, { headerMessageId: "s@x" });
  assert.deepEqual(calls, [[["B <b@x>"], "Hi", ["f.txt"], { mode: "sendNow" }]]);
});

test("events are posted as changed", async () => {
  const env = start();
  env.messenger.messages.onNewMailReceived.fns[0]({ id: "a://Inbox" });
  env.messenger.messages.onUpdated.fns[0]({ id: 1, folder: { id: "a://X" } });
  env.messenger.messages.onMoved.fns[0]();
  assert.deepEqual(env.port.posted, [
    { event: "changed", data: { folderId: "a://Inbox", why: "new" } },
    { event: "changed", data: { folderId: "a://X", why: "updated" } },
    { event: "changed", data: { why: "moved" } },
  ]);
});

// Thunderbird 153 takes a change on an IMAP message that its server cannot be reached for, tries
// the server once, and on its next sync from the server puts the server's flags back.
test("a change Thunderbird undoes from its server is made again, once, unless Thunderbird is in use", async () => {
  const accounts = [
    { id: "account3", type: "imap" },
    { id: "account1", type: "none" },
  ];
  const folderOf = { 5: "account3", 6: "account3", 7: "account1" };
  const cases = [
    {
      name: "a star on an IMAP message, taken off by Thunderbird",
      change: { ids: [5], flagged: true },
      undo: [5, { flagged: false }],
      again: [[5, { flagged: true }]],
    },
    {
      name: "read and labels, both undone",
      change: { ids: [6], read: true, labels: ["Important"] },
      undo: [6, { read: false, tags: [] }],
      again: [[6, { read: true, tags: ["$label1"] }]],
    },
    { name: "a property the change left alone", change: { ids: [5], flagged: true }, undo: [5, { read: false }], again: [] },
    { name: "Thunderbird agreeing", change: { ids: [5], flagged: true }, undo: [5, { flagged: true }], again: [] },
    { name: "a local folder's message", change: { ids: [7], flagged: true }, undo: [7, { flagged: false }], again: [] },
    {
      name: "a change made over an hour before",
      later: 3600 * 1000 + 1,
      change: { ids: [5], flagged: true },
      undo: [5, { flagged: false }],
      again: [],
    },
    {
      name: "the user at Thunderbird's window",
      focused: true,
      change: { ids: [5], flagged: true },
      undo: [5, { flagged: false }],
      again: [],
    },
  ];
  for (const c of cases) {
    const updates = [];
    const env = start({
      accounts,
      windows: () => [{ focused: false }, { focused: !!c.focused }],
      messages: {
        update: async (id, props) => updates.push([id, plain(props)]),
        get: async (id) => ({ id, folder: { id: `${folderOf[id]}://INBOX`, accountId: folderOf[id] } }),
      },
    });
    env.setTags([{ key: "$label1", tag: "Important" }]);
    assert.deepEqual(await env.ask("update", c.change), { id: 1, result: true }, c.name);
    const made = updates.length;
    env.later(c.later || 0);
    const [id, changed] = c.undo;
    const undo = () => env.messenger.messages.onUpdated.fns[0]({ id, folder: { id: `${folderOf[id]}://INBOX` } }, changed);
    undo();
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
    assert.deepEqual(updates.slice(made), c.again, c.name);
    // Undone a second time, it stands: a server that keeps refusing is not asked for ever.
    undo();
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
    assert.deepEqual(updates.slice(made), c.again, c.name);
  }
});

test("the add-on's own changes, told of while it makes them, are not taken for an undoing", async () => {
  const updates = [];
  const env = start({
    accounts: [{ id: "account3", type: "imap" }],
    messages: {
      get: async (id) => ({ id, folder: { id: "account3://INBOX", accountId: "account3" } }),
      // As Thunderbird tells of it: tags are taken off, then the new ones put on.
      async update(id, props) {
        updates.push([id, plain(props)]);
        const tell = (changed) => env.messenger.messages.onUpdated.fns[0]({ id }, changed);
        if (props.tags) tell({ tags: [] });
        tell(props);
      },
    },
  });
  env.setTags([{ key: "$label1", tag: "Important" }, { key: "$label2", tag: "Later" }]);
  await env.ask("update", { ids: [5], flagged: true, labels: ["Important", "Later"] });
  await env.ask("update", { ids: [5], flagged: false }, 2);
  await env.ask("update", { ids: [5], labels: ["Later"] }, 3);
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  assert.deepEqual(updates, [
    [5, { flagged: true, tags: ["$label1", "$label2"] }],
    [5, { flagged: false }],
    [5, { tags: ["$label2"] }],
  ]);
});

test("a port that drops waits 5 s every time; repeated exceptions wait longer, at most 30 s", () => {
  const env = start();
  for (let i = 0; i < 3; i++) {
    for (const f of env.port.onDisconnect.fns) f();
    assert.equal(env.timers.length, 1);
    const t = env.timers.shift();
    assert.equal(t.ms, 5000);
    t.fn();
  }
  let throws = true;
  const env2 = start({
    connect: () => {
      if (throws) throw new Error("no host");
      return makePort();
    },
  });
  const waits = [];
  for (let i = 0; i < 8; i++) {
    const t = env2.timers.shift();
    waits.push(t.ms);
    t.fn();
  }
  assert.deepEqual(waits, [5000, 10000, 15000, 20000, 25000, 30000, 30000, 30000]);
  throws = false;
  env2.timers.shift().fn();
  assert.equal(env2.timers.length, 0);
  for (const f of env2.port.onDisconnect.fns) f();
  assert.equal(env2.timers.shift().ms, 5000);
});

test("an answer goes only to the port that carried its request", async () => {
  let finish;
  const env = start({ messages: { move: () => new Promise((r) => (finish = r)) } });
  const first = env.port;
  for (const f of first.onMessage.fns) f({ id: 111, method: "move", params: { ids: [1], folderId: "a://x" } });
  await new Promise((r) => setImmediate(r));
  for (const f of first.onDisconnect.fns) f();
  env.timers.shift().fn();
  const second = env.port;
  assert.notEqual(second, first);
  finish();
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
  assert.deepEqual(second.posted, []);
  assert.deepEqual(first.posted, []);
  // events still go to the open port
  env.messenger.messages.onMoved.fns[0]();
  assert.deepEqual(second.posted, [{ event: "changed", data: { why: "moved" } }]);
});

test("raw and heads leave out Thunderbird's own leading lines, and only those", async () => {
  const message = "from: Bea <b@x>\r\nX-Mozilla-Status: 0001\r\nSubject: Hi\r\n\r\nFrom me\n";
  const cases = [
    ["From - Mon Jan  1 00:00:00 2024\nX-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\n", message],
    ["X-Mozilla-Status: 0001\r\nX-Mozilla-Status2: 00000000\r\nX-Mozilla-Keys:                 \r\n", message],
    ["", message],
    ["", "From - x\n"],
  ];
  for (const [lead, body] of cases) {
    const want = body === "From - x\n" ? "" : body;
    const env = start({ messages: { getRaw: async () => lead + body } });
    assert.equal(atob((await env.ask("raw", { id: 1 })).result.data), want, JSON.stringify(lead + body));
    assert.equal(atob((await env.ask("heads", { ids: [1], bytes: 20 })).result[0].data), want.slice(0, 20));
  }
});

// The host's pieces of a request: Base64 of its UTF-8 bytes in `n` parts, numbered from 1.
function cut(request, n, id = request.id) {
  const bytes = Buffer.from(JSON.stringify(request), "utf8");
  const size = Math.ceil(bytes.length / n);
  return Array.from({ length: n }, (_, i) => ({
    id,
    piece: i + 1,
    pieces: n,
    data: bytes.subarray(i * size, (i + 1) * size).toString("base64"),
  }));
}

test("a request in pieces is joined before it acts, whatever order the pieces come in", async () => {
  const moved = [];
  const request = { id: 5, method: "move", params: { ids: [1, 2], folderId: "a://Brief é ✓" } };
  const [a, b, c] = cut(request, 3);
  for (const order of [[a, b, c], [c, a, b]]) {
    const env = start({ messages: { move: async (ids, folder) => moved.push([plain(ids), folder]) } });
    assert.deepEqual(await env.feed(order), { id: 5, result: true });
  }
  assert.deepEqual(moved, [[[1, 2], "a://Brief é ✓"], [[1, 2], "a://Brief é ✓"]]);
});

test("a request between pieces is answered at once; a second one in pieces ends the first", async () => {
  const env = start({ messages: { move: async () => {} } });
  const [a, b] = cut({ id: 5, method: "move", params: { ids: [1], folderId: "f" } }, 2);
  assert.deepEqual(await env.feed([a, { id: 6, method: "move", params: { ids: [2], folderId: "f" } }]), {
    id: 6,
    result: true,
  });
  assert.deepEqual(await env.feed([b]), { id: 5, result: true });

  const [c] = cut({ id: 7, method: "move", params: {} }, 2);
  const [d, e] = cut({ id: 8, method: "move", params: {} }, 2);
  const before = env.port.posted.length;
  await env.feed([c, d, e]);
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
  assert.deepEqual(env.port.posted.slice(before), [
    { id: 7, error: "OrlixMail's request reached Thunderbird in broken pieces." },
    { id: 8, result: true },
  ]);
});

test("a piece missing, twice or out of range fails that request alone", async () => {
  const request = { id: 5, method: "move", params: { ids: [1], folderId: "f" } };
  const [a, b, c] = cut(request, 3);
  const broken = { id: 5, error: "OrlixMail's request reached Thunderbird in broken pieces." };
  const cases = [
    ["twice", [a, a], broken],
    ["out of range", [a, { ...b, piece: 4 }], broken],
    ["another count", [a, { ...b, pieces: 4 }], broken],
    ["past the bound", [{ ...a, pieces: 2, data: "A".repeat(54 * 1024 * 1024 + 4) }], {
      id: 5,
      error: "OrlixMail's request is longer than Thunderbird takes from it.",
    }],
  ];
  for (const [what, pieces, want] of cases) {
    const env = start({ messages: { move: async () => {} } });
    assert.deepEqual(await env.feed(pieces), want, what);
    // later pieces of it are let go, and the port serves the next request
    assert.deepEqual(await env.feed([c, { id: 9, method: "move", params: {} }]), { id: 9, result: true }, what);
  }

  const env = start({ messages: { move: async () => {} } });
  assert.equal(await env.feed([a, c]), undefined);
  const late = env.timers.find((t) => t.ms === 60000);
  assert.ok(late);
  late.fn();
  assert.deepEqual(env.port.posted, [
    { id: 5, error: "OrlixMail's request did not reach Thunderbird whole within 60 seconds." },
  ]);
  // the time-out of a request long joined does nothing
  const env2 = start({ messages: { move: async () => {} } });
  await env2.feed([a, b, c]);
  env2.timers.find((t) => t.ms === 60000).fn();
  assert.deepEqual(env2.port.posted, [{ id: 5, result: true }]);
});

// A Thunderbird whose compose tab sends as `sending` says; keeps the tabs it was asked to close.
// With `held`, a close leaves the tab open, as a modal question of Thunderbird's own does. A tab
// whose send settled goes by itself, as Thunderbird closes the window of a sent message, unless
// `stays` (a send whose refusal Thunderbird showed in its own question).
function composing(env, sending, { held = false, stays = false } = {}) {
  const closed = [];
  const opened = [];
  const sent = [];
  env.messenger.compose = {
    beginNew: async (d) => (opened.push(d.subject), { id: 9 }),
    beginReply: async (id, type, d) => (opened.push(d.subject), { id: 9 }),
    addAttachment: async () => {},
    async sendMessage(id, options) {
      const r = await sending(id, options);
      if (!stays) sent.push(id);
      return r;
    },
  };
  env.messenger.tabs = {
    remove: async (id) => closed.push(id),
    async get(id) {
      if (sent.includes(id) || (!held && closed.includes(id))) throw new Error(`Invalid tab ID: ${id}`);
      return { id };
    },
  };
  env.opened = opened;
  return closed;
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
};

const STOPPED_WAITING =
  "OrlixMail stopped waiting for this message: Thunderbird holds it with a question or an error " +
  "in its own window. Look there; if it was not sent, send it again here.";

const CLOSE_STEP = 250;

test("a send that fails closes the compose tab it opened; one that outlasts its limit is left open", async () => {
  const env = start();
  const closed = composing(env, async () => {
    throw new Error("compose.sendMessage failed: Send aborted: invalid recipient address found");
  });
  assert.deepEqual(await env.ask("send", { to: ["a@x"], subject: "Hi" }), {
    id: 1,
    error: "compose.sendMessage failed: Send aborted: invalid recipient address found",
  });
  assert.deepEqual(closed, [9]);

  const env2 = start();
  const closed2 = composing(env2, () => new Promise(() => {}));
  assert.equal(await env2.ask("send", { to: ["a@x"], subject: "Hi" }), undefined);
  assert.deepEqual(closed2, []);
  const limit = env2.timers.filter((t) => t.ms >= 60000 && t.ms < 61000);
  assert.equal(limit.length, 1);
  limit[0].fn();
  await settle();
  assert.deepEqual(env2.port.posted, [{ id: 1, error: STOPPED_WAITING }]);
  // A question answered "Send" later is a send under way: the tab is Thunderbird's to close.
  assert.deepEqual(closed2, []);
});

test("a compose tab that a modal question keeps open is named in the answer", async () => {
  const env = start();
  const closed = composing(env, () => new Promise(() => {}), { held: true });
  assert.equal(await env.ask("send", { to: ["a@x"], subject: "Hi" }), undefined);
  env.timers.find((t) => t.ms >= 60000).fn();
  await settle();
  // answered at once, with the tab left as it is
  assert.deepEqual(env.port.posted, [{ id: 1, error: STOPPED_WAITING }]);
  assert.deepEqual(closed, []);
  assert.equal(env.timers.filter((t) => t.ms === CLOSE_STEP).length, 0);
});

// Thunderbird's question or error answered after the limit: its send settles then, the window
// still open behind a refusal, and the window's autosave would put the message into Drafts.
test("a send settling after its limit gets its tab closed in the background, and one answer", async () => {
  const cases = [
    { name: "resolved, its window still open", settle: (r) => r.resolve({ mode: "sendNow", messages: [] }), looks: 20 },
    { name: "rejected", settle: (r) => r.reject(new Error("compose.sendMessage failed: Send aborted")), looks: 0 },
  ];
  for (const c of cases) {
    const env = start();
    let held;
    const closed = composing(env, () => new Promise((resolve, reject) => (held = { resolve, reject })), {
      held: true,
      stays: true,
    });
    assert.equal(await env.ask("send", { to: ["a@x"], subject: "Hi", replyTo: 4 }), undefined, c.name);
    env.timers.find((t) => t.ms >= 60000).fn();
    await settle();
    assert.deepEqual(env.port.posted, [{ id: 1, error: STOPPED_WAITING }], c.name);
    c.settle(held);
    await settle();
    // a resolved send's window gets its 5 s to go by itself
    for (let looks = 0; looks < c.looks; looks++) {
      assert.deepEqual(closed, [], c.name);
      env.timers.filter((t) => t.ms === CLOSE_STEP)[looks].fn();
      await settle();
    }
    assert.deepEqual(closed, [9], c.name);
    // held by Thunderbird, it is tried again until it goes
    env.timers.filter((t) => t.ms === CLOSE_STEP)[c.looks].fn();
    await settle();
    assert.deepEqual(closed, [9, 9], c.name);
    env.messenger.tabs.get = async (id) => {
      throw new Error(`Invalid tab ID: ${id}`);
    };
    env.timers.filter((t) => t.ms === CLOSE_STEP)[c.looks + 1].fn();
    await settle();
    assert.deepEqual(closed, [9, 9, 9], c.name);
    assert.equal(env.timers.filter((t) => t.ms === CLOSE_STEP).length, c.looks + 2, c.name);
    assert.deepEqual(env.port.posted, [{ id: 1, error: STOPPED_WAITING }], c.name);
  }
});

test("a failed send is answered at once and its tab closed in the background once free", async () => {
  const env = start();
  const closed = composing(
    env,
    async () => {
      throw new Error("compose.sendMessage failed: Send aborted: the server refused DATA");
    },
    { held: true }
  );
  const answer = env.ask("send", { to: ["a@x"], subject: "Hi" });
  assert.deepEqual(await answer, {
    id: 1,
    error: "compose.sendMessage failed: Send aborted: the server refused DATA",
  });
  await settle();
  // Thunderbird's error question holds the window: the add-on keeps trying.
  for (let i = 0; i < 3; i++) {
    const step = env.timers.filter((t) => t.ms === 250);
    assert.equal(step.length, i + 1);
    step[i].fn();
    await settle();
  }
  assert.deepEqual(closed, [9, 9, 9, 9]);
  // The question answered, the next try closes it and the tries end.
  env.messenger.tabs.get = async (id) => {
    if (closed.length > 4) throw new Error(`Invalid tab ID: ${id}`);
    return { id };
  };
  env.timers.filter((t) => t.ms === 250)[3].fn();
  await settle();
  assert.deepEqual(closed, [9, 9, 9, 9, 9]);
  assert.equal(env.timers.filter((t) => t.ms === 250).length, 4);
  assert.equal(env.port.posted.length, 1); // the one answer
});

test("a send that settles with its window still open was not sent, and its tab is closed once free", async () => {
  const env = start();
  const closed = composing(env, async () => ({ mode: "sendNow", messages: [] }), { held: true, stays: true });
  assert.equal(await env.ask("send", { to: ["a@x"], subject: "Hi", replyTo: 4 }), undefined);
  // it gives Thunderbird 5 s to close the window itself
  for (let looks = 0; looks < 20; looks++) {
    assert.deepEqual(closed, []);
    env.timers.filter((t) => t.ms === 250)[looks].fn();
    await settle();
  }
  assert.deepEqual(env.port.posted, [
    {
      id: 1,
      error: "Thunderbird did not send this message: it said why in its own window. Look there, then send it again.",
    },
  ]);
  assert.deepEqual(closed, [9]);
});

test("a message without a subject is refused before a compose window opens", async () => {
  const refused =
    "Thunderbird asks before it sends a message without a subject, so this one was not sent. " +
    "Add a subject and send it again.";
  const rows = [
    [{}, refused],
    [{ subject: "" }, refused],
    [{ subject: " \t " }, refused],
    [{ subject: "", replyTo: 4 }, refused],
    [{ subject: "  Hi  " }, null],
    [{ subject: "Re: Hi", replyTo: 4 }, null],
  ];
  for (const [params, error] of rows) {
    const env = start();
    composing(env, async () => ({ headerMessageId: "m@x" }));
    const r = await env.ask("send", { to: ["a@x"], ...params });
    const label = JSON.stringify(params);
    if (error) {
      assert.deepEqual(r, { id: 1, error }, label);
      assert.deepEqual(env.opened, [], label);
    } else {
      assert.deepEqual(r, { id: 1, result: { headerMessageId: "m@x" } }, label);
      assert.deepEqual(env.opened, [params.subject], label);
    }
  }
});

test("a large send's limit grows with it: an answer after 70 s is passed on", async () => {
  let finish;
  const env = start();
  const closed = composing(env, () => new Promise((r) => (finish = r)));
  const big = { data: Buffer.alloc(1536 * 1024, 7).toString("base64"), name: "big.bin", type: "" };
  const request = { id: 3, method: "send", params: { to: ["a@x"], subject: "Big", attachments: [big] } };
  const pieces = cut(request, 3);
  assert.equal(await env.feed(pieces), undefined);
  const bytes = Buffer.byteLength(JSON.stringify(request));
  const limit = env.timers.filter((t) => t.ms > 60000);
  assert.equal(limit.length, 1);
  assert.ok(Math.abs(limit[0].ms - (60000 + (10000 * bytes) / (1024 * 1024))) < 100, String(limit[0].ms));
  // 70 s pass: every shorter timer fires, the limit's does not
  for (const t of env.timers.filter((t) => t.ms <= 70000)) t.fn();
  finish({ mode: "sendNow", headerMessageId: "big@x" });
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
  assert.deepEqual(env.port.posted, [{ id: 3, result: { headerMessageId: "big@x" } }]);
  assert.deepEqual(closed, []);
});

// A Thunderbird only just started fails calls with its generic error for a while.
test("steps before the hand-over that fail with the generic error are tried again for up to 30 s", async () => {
  const generic = "An unexpected error occurred";
  const rows = [
    { name: "twice, then it works", fails: 2, sent: true },
    { name: "for 29 s, then it works", fails: 29, sent: true },
    { name: "always", fails: Infinity, sent: false },
    { name: "while attaching, twice", fails: 2, attaching: true, sent: true },
  ];
  for (const row of rows) {
    const env = start();
    const closed = composing(env, async () => ({ headerMessageId: "m@x" }));
    let tries = 0;
    let opened = 0;
    const tabs = [];
    env.messenger.compose.beginReply = async () => {
      if (!row.attaching && ++tries <= row.fails) throw new Error(generic);
      tabs.push(20 + opened);
      return { id: 20 + opened++ };
    };
    env.messenger.compose.addAttachment = async () => {
      if (row.attaching && ++tries <= row.fails) throw new Error(generic);
    };
    const sends = [];
    const send = env.messenger.compose.sendMessage;
    env.messenger.compose.sendMessage = async (id, options) => (sends.push(id), send(id, options));
    const params = {
      to: ["a@x"], subject: "Re: Hi", replyTo: 4,
      attachments: row.attaching ? [{ name: "f.txt", data: btoa("abc") }] : [],
    };
    const bytes = JSON.stringify(params).length;
    const p = env.port;
    for (const f of p.onMessage.fns) f({ id: 1, method: "send", params });
    // a second passes before each new try
    let waited = 0;
    for (let fired = 0; p.posted.length === 0 && waited <= 60000; ) {
      await settle();
      const steps = env.timers.filter((t) => t.ms === 1000);
      if (steps.length === fired) continue;
      env.later(1000);
      waited += 1000;
      steps[fired++].fn();
    }
    await settle();
    if (row.sent) {
      assert.deepEqual(p.posted, [{ id: 1, result: { headerMessageId: "m@x" } }], row.name);
      assert.equal(sends.length, 1, row.name);
      assert.equal(waited, row.fails * 1000, row.name);
      // the send's limit counts from the request's arrival, retries included
      const limit = env.timers.filter((t) => t.ms > 1000 && t.ms !== 250);
      assert.equal(limit.length, 1, row.name);
      assert.ok(Math.abs(limit[0].ms + waited - (60000 + (10000 * bytes) / (1024 * 1024))) < 1, row.name);
    } else {
      assert.deepEqual(p.posted, [
        {
          id: 1,
          error:
            'Thunderbird could not start this reply yet: it said "An unexpected error occurred" while ' +
            "opening the reply. Nothing was sent; send it again in a moment.",
        },
      ], row.name);
      assert.deepEqual(sends, [], row.name);
      assert.equal(waited, 30000, row.name);
    }
    // a tab opened by a failed try was closed before the next
    if (row.attaching) assert.deepEqual(closed, tabs.slice(0, row.fails), row.name);
    else assert.deepEqual(closed, [], row.name);
  }
});

test("a step that fails with another error is not tried again, nor is the send itself", async () => {
  const env = start();
  composing(env, async () => ({ headerMessageId: "m@x" }));
  let tries = 0;
  env.messenger.compose.beginReply = async () => {
    tries++;
    throw new Error("Invalid message ID: 4");
  };
  assert.deepEqual(await env.ask("send", { to: ["a@x"], subject: "Re: Hi", replyTo: 4 }), {
    id: 1,
    error: "Invalid message ID: 4",
  });
  assert.equal(tries, 1);

  const env2 = start();
  let sends = 0;
  composing(env2, async () => {
    sends++;
    throw new Error("An unexpected error occurred");
  });
  assert.deepEqual(await env2.ask("send", { to: ["a@x"], subject: "Hi" }), {
    id: 1,
    error: "An unexpected error occurred",
  });
  assert.equal(sends, 1);
  assert.equal(env2.timers.filter((t) => t.ms === 1000).length, 0);
});
