// Stand-in for the program under the window framework's own script: WebKit's script message
// handler "webshell" answering the page's commands from an in-memory mailbox, with the
// framework's own texts for names it lacks. Only the transport is faked; the page, the
// framework's script and the adapter run unchanged.
(function () {
  "use strict";
  const fixture = globalThis.__standinFixture;
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const box = {
    state: clone(fixture.state),
    summaries: clone(fixture.summaries),
    messages: clone(fixture.messages || {}),
    // What the save dialog answers: a path, or null as when the user cancels.
    savePath: "/home/ada/Downloads/",
    sent: [],
    saved: [],
    // What each open composer or quick reply last handed over, by slot, and the slots each send
    // and save named.
    kept: {},
    slots: [],
  };
  const calls = [];
  const paused = new Map(); // command -> list of waiting answers
  const pausing = new Set();
  // Paused commands whose answers are read at the call, as a read the engine ran before a
  // later change, and given only at resume.
  const readEarly = new Set();
  const open = new Map(); // command -> calls under way
  const peaks = new Map(); // command -> most calls under way at once
  const failures = new Map(); // command -> list of texts for the next calls
  const absent = new Set();
  const listeners = new Set();
  const delays = new Map(); // command -> ms its answers wait, on the real clock
  const realTimeout = window.setTimeout.bind(window);

  function list(scope) {
    const s = scope || {};
    return box.summaries.filter((m) =>
      (s.role == null || m.role === s.role) &&
      (s.folder == null || m.folder === s.folder) &&
      (s.accounts == null || s.accounts.includes(m.account)));
  }

  const COMMANDS = {
    mail_state: () => box.state,
    mail_list: (a) => list(a.scope),
    mail_message: (a) => {
      if (!(a.id in box.messages)) throw "That message is no longer here.";
      return box.messages[a.id];
    },
    mail_sync: () => null,
    // As the engine: the local copy changes at once, and only the fields given change.
    mail_set_flags: (a) => {
      const flags = a.flags || {};
      for (const record of [...box.summaries, ...Object.values(box.messages)]) {
        if (!a.ids.includes(record.id)) continue;
        for (const key of ["seen", "flagged", "answered", "labels"]) if (key in flags) record[key] = clone(flags[key]);
      }
      return null;
    },
    mail_open_link: () => null,
    mail_save_attachment: (a) => {
      const m = box.messages[a.messageId];
      const f = m && (m.files || []).find((x) => x.id === a.fileId);
      if (!f) throw "That attachment is no longer here.";
      return box.savePath === null ? null : box.savePath + (f.name || "attachment");
    },
    // As the engine: a given folder path wins over the role; the copy moves at once.
    mail_move: (a) => {
      const t = a.target || {};
      for (const id of a.ids) {
        const records = [...box.summaries, ...Object.values(box.messages)].filter((r) => r.id === id);
        if (!records.length) throw "That message is no longer here.";
        const group = box.state.folders.find((g) => g.account === records[0].account) || { folders: [] };
        const dest = t.folder != null
          ? group.folders.find((f) => f.path === t.folder)
          : group.folders.find((f) => f.role === t.role);
        if (!dest) throw "This account has no such folder.";
        for (const r of records) {
          r.role = dest.role;
          r.folder = dest.path;
        }
      }
      return null;
    },
    mail_snooze: (a) => {
      for (const r of [...box.summaries, ...Object.values(box.messages)]) {
        if (a.ids.includes(r.id)) r.snoozedUntil = a.until == null ? null : a.until;
      }
      return null;
    },
    mail_delete_view: (a) => {
      box.state.views = box.state.views.filter((v) => v.id !== a.id);
      return null;
    },
    mail_set_setting: (a) => {
      box.state.settings[a.key] = a.value;
      return null;
    },
    // The whole draft is kept, as the engine would write it.
    mail_send: (a) => {
      box.sent.push(clone(a.draft));
      box.slots.push(a.slot ?? null);
      if (a.slot) delete box.kept[a.slot];
      return null;
    },
    mail_save_draft: (a) => {
      box.saved.push(clone(a.draft));
      box.slots.push(a.slot ?? null);
      if (a.slot) delete box.kept[a.slot];
      return null;
    },
    mail_keep_draft: (a) => {
      if (a.draft === null) delete box.kept[a.slot];
      else box.kept[a.slot] = clone(a.draft);
      return null;
    },
    // People seen as senders and recipients, matched as the engine does: the address or a
    // word of the name begins with the prefix.
    mail_people: (a) => {
      const prefix = String(a.prefix || "").toLowerCase();
      const seen = new Map();
      for (const r of [...box.summaries, ...Object.values(box.messages)]) {
        for (const p of [r.from, ...(r.to || []), ...(r.cc || [])]) {
          if (!p || !p.address) continue;
          const key = p.address.toLowerCase();
          const words = [key, ...String(p.name || "").toLowerCase().split(/\s+/)];
          if (!seen.has(key) && words.some((w) => w.startsWith(prefix))) seen.set(key, { name: p.name || "", address: p.address });
        }
      }
      return [...seen.values()].slice(0, a.limit);
    },
    // Accounts, as the engine keeps them: a change is recorded and the state answers it.
    mail_add_account: (a) => {
      const c = a.config || {};
      const id = "acct" + (box.state.accounts.length + 1);
      const oauth = c.auth === "oauth";
      box.state.accounts.push({
        id, email: c.email, name: c.name, label: c.label, color: c.color, backend: c.backend,
        provider: oauth ? c.provider : null, aliases: [], needsPassword: false,
        ...(c.backend === "imap" && !oauth ? { imap: clone(c.imap), smtp: clone(c.smtp), user: c.user } : { user: "" }),
      });
      box.state.folders.push({ account: id, folders: [{ role: "inbox", name: "Inbox", path: "INBOX", total: 0, unread: 0 }] });
      return id;
    },
    mail_update_account: (a) => {
      const account = box.state.accounts.find((x) => x.id === a.id);
      if (!account) throw "There is no such account.";
      const { password, ...rest } = a.patch || {};
      Object.assign(account, clone(rest));
      return null;
    },
    mail_remove_account: (a) => {
      const before = box.state.accounts.length;
      box.state.accounts = box.state.accounts.filter((x) => x.id !== a.id);
      if (box.state.accounts.length === before) throw "There is no such account.";
      box.state.folders = box.state.folders.filter((g) => g.account !== a.id);
      return null;
    },
    mail_set_password: (a) => {
      const account = box.state.accounts.find((x) => x.id === a.id);
      if (!account) throw "There is no such account.";
      account.needsPassword = false;
      delete account.error;
      return null;
    },
    mail_dismiss_notice: (a) => {
      const account = box.state.accounts.find((x) => x.id === a.account);
      if (!account) throw "That account is not in OrlixMail.";
      const notice = (account.notices || []).find((n) => n.id === a.id);
      if (notice && !notice.dismissable) throw "That notice goes by itself once what it tells of is mended.";
      account.notices = (account.notices || []).filter((n) => n.id !== a.id);
      return null;
    },
    mail_sign_in_again: (a) => {
      const account = box.state.accounts.find((x) => x.id === a.id);
      if (!account) throw "That account is not in OrlixMail.";
      delete account.needsSignIn;
      delete account.error;
      return null;
    },
    mail_save_view: (a) => {
      box.state.views.push(clone(a.view));
      return null;
    },
    mail_respond_to_invite: (a) => {
      const status = { accept: "accepted", tentative: "tentative", decline: "declined" }[a.answer];
      if (!status) throw "That is not an answer to an invitation.";
      return box.inviteAnswer === undefined ? { status } : box.inviteAnswer;
    },
    // The program answers "not found" until the bridge lands; the tests get a sentence.
    mail_thunderbird_setup: () => "The Mail add-on is ready in Thunderbird.",
    "plugin:event|listen": (a) => {
      listeners.add(a.event);
      return null;
    },
    "plugin:event|unlisten": () => null,
  };

  // --- The suite account and its to-do service, kept apart in window.__standinSuite. ---
  // A small account site: begin and await a sign-in (the browser comes back with the state of
  // the address opened last, unless `callback` says otherwise), exchange keeps a token, and
  // who-am-I, the account state and tasks answer from it. Only the account keys of the suite
  // settings are answered here; other keys go to whatever answered them before.
  const suite = {
    settings: {},
    opened: [],
    exchanged: [],
    tasks: [],
    token: false,
    person: { username: "ada@example.org", name: "Ada Lovelace" },
    // Replaces the site's who-am-I answer {status, body} while set; the token stays.
    whoami: null,
    destinations: { status: 200, body: { destinations: [] } },
    // (query of the opened address) -> {code, state, error}
    callback: null,
    listening: false,
    port: 49152,
  };
  const ACCOUNT_KEYS = ["accountSite", "accountState", "accountCache", "accountName"];
  const otherSettings = { get: COMMANDS.get_setting, set: COMMANDS.set_setting };
  const lastQuery = () => {
    const url = suite.opened[suite.opened.length - 1];
    return url ? Object.fromEntries(new URL(url).searchParams) : {};
  };
  const siteWhoami = () => {
    if (!suite.token) return { status: 0, body: null };
    return suite.whoami ? clone(suite.whoami) : { status: 200, body: clone(suite.person) };
  };
  const shownName = (p) => {
    if (!p || typeof p !== "object") return null;
    const name = String(p.name || "").trim();
    if (name) return name;
    const user = String(p.username || "").trim();
    return user ? user.split("@")[0] : null;
  };
  Object.assign(COMMANDS, {
    get_setting: (a) => {
      if (ACCOUNT_KEYS.includes(a.key)) return a.key in suite.settings ? clone(suite.settings[a.key]) : null;
      if (otherSettings.get) return otherSettings.get(a);
      return null;
    },
    set_setting: (a) => {
      if (a.key === "accountSite") throw "That setting is not for this window.";
      if (ACCOUNT_KEYS.includes(a.key)) {
        suite.settings[a.key] = clone(a.value);
        return null;
      }
      if (otherSettings.set) return otherSettings.set(a);
      return null;
    },
    open_in_browser: (a) => {
      suite.opened.push(a.url);
      return null;
    },
    begin_sign_in: () => {
      suite.listening = true;
      return suite.port;
    },
    await_sign_in: (a) => {
      if (!suite.listening) throw "the sign-in was not started";
      suite.listening = false;
      if (suite.callback) return suite.callback(lastQuery(), a);
      return { code: "code-1", state: lastQuery().state ?? null, error: null };
    },
    cancel_sign_in: () => {
      suite.listening = false;
      return null;
    },
    account_exchange: (a) => {
      suite.exchanged.push(clone(a));
      suite.token = true;
      return null;
    },
    account_whoami: () => {
      const reply = siteWhoami();
      if (reply.status === 401) {
        suite.token = false;
        for (const key of ACCOUNT_KEYS.slice(1)) delete suite.settings[key];
      }
      return reply;
    },
    account_destinations: () => (suite.token ? clone(suite.destinations) : { status: 0, body: null }),
    account_sign_out: () => {
      suite.token = false;
      for (const key of ACCOUNT_KEYS.slice(1)) delete suite.settings[key];
      return null;
    },
    mail_account_state: () => {
      const reply = siteWhoami();
      if (reply.status === 0 || reply.status === 401) return { signedIn: false, name: null, offline: false };
      if (reply.status >= 200 && reply.status <= 299) return { signedIn: true, name: shownName(reply.body), offline: false };
      return { signedIn: suite.token, name: shownName(suite.settings.accountState), offline: true };
    },
    mail_add_task: (a) => {
      if (!suite.token) throw "Sign in with your OrlixOffice account to add tasks.";
      suite.tasks.push(clone(a));
      return { id: suite.tasks.length };
    },
  });
  window.__standinSuite = suite;
  // --- End of the suite account. ---
  // Self-update and About: the updater and process plug-ins as the framework answers them,
  // and the two commands of the update bar and the About panel.
  Object.assign(box, {
    // What the updater's check finds (version, currentVersion, notes), or null.
    update: null,
    // What the download reports before it answers, and the text it then fails with, if any.
    updateEvents: [
      { event: "Started", data: { contentLength: 3 } },
      { event: "Progress", data: { chunkLength: 1 } },
      { event: "Progress", data: { chunkLength: 2 } },
      { event: "Finished", data: {} },
    ],
    installError: null,
    inPlace: true,
    about: {
      app: "Mail", version: "0.6.1", suiteVersion: "0.6.1", release: "0.6.1-r14", build: "780",
      commit: "9e878c9203", commitDate: "2026-10-29T13:57:05-05:00", modified: false, gitState: "clean",
      built: "2026-10-29T20:45:16Z", target: "x86_64-unknown-linux-gnu", profile: "release", framework: "2.11.5",
    },
  });
  // As the framework: the last check's release is the one on offer, installed once.
  const offered = { rid: 0, open: false };
  Object.assign(COMMANDS, {
    "plugin:updater|check": () => {
      offered.open = !!box.update;
      if (!box.update) return null;
      offered.rid += 1;
      return { rid: offered.rid, ...clone(box.update) };
    },
    "plugin:updater|download_and_install": (a) => {
      if (!offered.open || a.rid !== offered.rid) throw "This update is no longer offered; check for updates again.";
      for (const e of box.updateEvents) window.__webshellDeliver("webshell://updater", JSON.stringify({ channel: a.channel, ...e }));
      if (box.installError !== null) throw box.installError;
      offered.open = false;
      return null;
    },
    "plugin:process|restart": () => null,
    can_update_in_place: () => box.inPlace,
    about_info: () => box.about,
  });

  function answer(cmd, args) {
    const queued = failures.get(cmd);
    if (queued && queued.length) throw queued.shift();
    if (absent.has(cmd) || !(cmd in COMMANDS)) throw "Command " + cmd + " not found";
    const value = COMMANDS[cmd](args);
    return JSON.stringify(value === undefined ? null : value);
  }

  // Per call: whether the page has had its answer and handled it. The mark is set one
  // MessageChannel hop after the answer settles; that hop is a task, so the page's own
  // promise chain on the answer has run by then, and the test clock does not fake it.
  const handled = [];
  const hop = new MessageChannel();
  hop.port1.onmessage = (e) => { handled[e.data] = true; };

  function postMessage(message) {
    const cmd = message.name;
    const args = JSON.parse(message.args);
    const at = calls.length;
    calls.push({ cmd, args });
    handled.push(false);
    const run = () => new Promise((resolve, reject) => {
      try {
        resolve(answer(cmd, args));
      } catch (e) {
        // WebKit rejects a script message with an Error carrying the program's text.
        reject(new Error(String(e)));
      }
    });
    const early = pausing.has(cmd) && readEarly.has(cmd) ? run() : null;
    if (early) early.catch(() => {});
    const now = early ? () => early : run;
    const later = delays.has(cmd)
      ? () => new Promise((resolve) => realTimeout(resolve, delays.get(cmd))).then(now)
      : now;
    open.set(cmd, (open.get(cmd) || 0) + 1);
    peaks.set(cmd, Math.max(peaks.get(cmd) || 0, open.get(cmd)));
    const answered = pausing.has(cmd)
      ? new Promise((resolve, reject) => {
        if (!paused.has(cmd)) paused.set(cmd, []);
        paused.get(cmd).push(() => later().then(resolve, reject));
      })
      : later();
    const mark = () => {
      open.set(cmd, open.get(cmd) - 1);
      hop.port2.postMessage(at);
    };
    answered.then(mark, mark);
    return answered;
  }

  Object.defineProperty(window, "webkit", {
    value: { messageHandlers: { webshell: { postMessage } } },
  });

  window.__standin = {
    box,
    calls,
    // Commands named here wait until resume answers them, one by one, in any order; with
    // readNow their answers are read at the call (the mailbox as it was then).
    pause(cmd, { readNow = false } = {}) {
      pausing.add(cmd);
      if (readNow) readEarly.add(cmd);
      else readEarly.delete(cmd);
    },
    unpause(cmd) { pausing.delete(cmd); },
    // The most calls of the command that were under way at once.
    peak(cmd) { return peaks.get(cmd) || 0; },
    waiting(cmd) { return (paused.get(cmd) || []).filter(Boolean).length; },
    resume(cmd, index) {
      const waiting = paused.get(cmd) || [];
      const go = waiting[index];
      waiting[index] = null;
      if (go) go();
    },
    // The command's answers come this many ms after it was sent (0 or null: at once).
    delay(cmd, ms) {
      if (ms) delays.set(cmd, ms);
      else delays.delete(cmd);
    },
    failNext(cmd, text) {
      if (!failures.has(cmd)) failures.set(cmd, []);
      failures.get(cmd).push(text);
    },
    lack(cmd) { absent.add(cmd); },
    emit(event, payload) {
      window.__webshellDeliver(event, JSON.stringify(payload === undefined ? null : payload));
    },
    listening(event) { return listeners.has(event); },
    names() { return calls.map((c) => c.cmd); },
    // Whether a call of the command was made and every call of it so far has had its answer
    // and the page has handled it (as far as its handling waits on no timer or frame): a later
    // event for tests that check that an answer changed nothing. Before the call is made it is
    // false, so a wait for an answer cannot pass before the question.
    answered(cmd) {
      if (typeof cmd !== "string") throw new Error("answered needs the command's name");
      const mine = calls.map((c, i) => (c.cmd === cmd ? i : -1)).filter((i) => i >= 0);
      return mine.length > 0 && mine.every((i) => handled[i]);
    },
  };

  // ---- The caption: its commands and the framework's window calls ----
  // The caption's commands answer "not found", as a program without the window chrome would,
  // until a test calls caption(); the window calls are always answered and recorded.
  const CAPTION = ["titlebar_default", "titlebar_appearance", "titlebar_install", "titlebar_max_hovered",
    "titlebar_set_max_button"];
  const win = { maximized: false, width: 1440, height: 940, hovered: false, stored: null, preferred: true,
    appearance: null };
  for (const name of CAPTION) absent.add(name);
  // Not a timer, so that a test on the fake clock still sees the window answer.
  const later = (fn) => Promise.resolve().then(() => {}).then(fn);
  const resized = () => window.__standin.emit("webshell://resize", { width: win.width, height: win.height });
  Object.assign(COMMANDS, {
    titlebar_default: () => win.preferred,
    titlebar_appearance: () => win.appearance,
    titlebar_install: () => null,
    titlebar_max_hovered: () => win.hovered,
    titlebar_set_max_button: () => null,
    "plugin:window|minimize": () => null,
    "plugin:window|toggle_maximize": () => {
      win.maximized = !win.maximized;
      later(resized);
      return null;
    },
    "plugin:window|close": () => null,
    // The page's word after it answered "wait" to the framework's close question.
    "plugin:window|finish_close": () => null,
    "plugin:window|cancel_close": () => null,
    "plugin:window|is_maximized": () => win.maximized,
    "plugin:window|start_dragging": () => null,
    "plugin:window|start_resize_dragging": () => null,
    "plugin:window|set_background_color": () => null,
    "plugin:window|set_title": () => null,
    "plugin:window|announce": () => null,
  });
  // The suite settings the caption reads; other keys go to whoever else answers them.
  const otherGet = COMMANDS.get_setting;
  const otherSet = COMMANDS.set_setting;
  COMMANDS.get_setting = (a) => (a.key === "titlebar" ? win.stored : otherGet ? otherGet(a) : null);
  COMMANDS.set_setting = (a) => {
    if (a.key === "titlebar") win.stored = a.value;
    else if (otherSet) return otherSet(a);
    return null;
  };
  Object.assign(window.__standin, {
    win,
    // Answers the caption's commands: the stored mode, titlebar_default's answer and the
    // appearance record (null, the default, answers no record at all).
    caption({ stored = null, preferred = true, appearance = null } = {}) {
      Object.assign(win, { stored, preferred, appearance });
      for (const name of CAPTION) absent.delete(name);
      if (appearance === null) absent.add("titlebar_appearance");
    },
    // The window changed size or state outside the page, or gained or lost the focus.
    resized,
    focus(active) { window.__standin.emit("webshell://focus", active); },
  });
  // ---- end of the caption ----
})();
