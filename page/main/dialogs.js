// The account, password, settings and view dialogs. The engine checks and keeps everything:
// a dialog gathers its fields, makes one call, shows the engine's sentence when it fails and
// reloads the whole state when it succeeds.

import { COLOURS } from "./helpers.js";
import { reloadAll } from "./load.js";
import { showMessage } from "./reader.js";
import { accountAvatar, fail, isBusy, markBusy, node, say, toast } from "./shared.js";
import { go, listItem } from "./sidebar.js";
import { $, state } from "./state.js";
import { fillAccountSettings, loadAccount, wireAccount } from "./suite-account.js";
import { applyTheme } from "./theme.js";
export {
  askPassword, errorText, onSubmit, openAccountDialog, openDialog, openSettings, showError,
  signInAgain, wireDialogs,
};

const SIGN_IN = Object.freeze({ microsoft: "Microsoft", google: "Google" });

// Tried in order against the lower-case domain; the first match wins. Ports are SMTP's.
const PROVIDERS = Object.freeze([
  {
    test: (d) => d === "gmail.com" || d === "googlemail.com",
    imap: "imap.gmail.com", smtp: "smtp.gmail.com", port: 465, signIn: "google",
    note: "Sign in with Google, or use an app password made at https://myaccount.google.com/apppasswords once 2-Step Verification is on.",
  },
  {
    test: (d) => /^(outlook|hotmail|live|msn)\.(com|[a-z]{2}|co\.uk)$/.test(d),
    imap: "outlook.office365.com", smtp: "smtp-mail.outlook.com", port: 587, signIn: "microsoft",
    note: "Outlook.com no longer accepts passwords from mail apps, so it signs in with Microsoft.",
  },
  {
    test: (d) => d === "icloud.com" || d === "me.com" || d === "mac.com",
    imap: "imap.mail.me.com", smtp: "smtp.mail.me.com", port: 587, signIn: "imap",
    note: "iCloud needs an app-specific password, made at https://account.apple.com.",
  },
  {
    test: (d) => d === "fastmail.com" || d === "fastmail.fm" || d === "messagingengine.com",
    imap: "imap.fastmail.com", smtp: "smtp.fastmail.com", port: 465, signIn: "imap",
    note: "Fastmail needs an app password, made under Settings, Privacy & Security.",
  },
  {
    test: (d) => d === "yahoo.com" || d === "ymail.com",
    imap: "imap.mail.yahoo.com", smtp: "smtp.mail.yahoo.com", port: 465, signIn: "imap",
    note: "Yahoo needs an app password, made under Account security.",
  },
  {
    test: (d) => /(^|\.)(edu|be)$/.test(d) || /(^|\.)ac\.[a-z]{2}$/.test(d),
    imap: null, smtp: null, port: null, signIn: "imap",
    note: "University accounts usually sign in with Microsoft or Google. If the university has not approved Mail, connect through Thunderbird, which it may have approved.",
  },
].map((row) => Object.freeze(row)));

const LABELS = Object.freeze(["Personal", "Work", "Research"]);
const USUAL_PORTS = Object.freeze({ imap: { tls: 993, starttls: 143 }, smtp: { tls: 465, starttls: 587 } });
// Sentences about reaching the server, mended in the Servers fold.
const SERVER_TROUBLE = /could not reach|server name|stopped answering|\bport \d/i;

// signingIn: the mail account's browser sign-in under way, { dialog, cancelled, who }.
// back: the dialog opened from Settings and the control it came from, { dialog, account, action }.
const dialogs = { colour: null, editColour: null, editing: null, asking: null, signingIn: null, back: null };

function errorText(e) {
  const text = e !== null && typeof e === "object" && "message" in e ? e.message : e;
  return text == null || String(text) === "" ? "Something went wrong." : String(text);
}

function showError(id, e) {
  const line = $(id);
  line.textContent = e === null ? "" : errorText(e);
  line.hidden = e === null;
  if (e === null) return;
  say(line.textContent);
  // A long form can hold the line below its scrolled part.
  line.scrollIntoView({ block: "nearest" });
}

function openDialog(id) {
  const d = $(id);
  if (!d.open) d.showModal();
}

function chosen(name, root) {
  const input = (root || document).querySelector('input[name="' + name + '"]:checked');
  return input ? input.value : null;
}

function choose(name, value) {
  for (const input of document.querySelectorAll('input[name="' + name + '"]')) input.checked = input.value === value;
}

// The swatches are one radio group: one Tab stop (the chosen colour), and the arrows move and
// choose, wrapping.
function swatches(box, colours, picked, onPick) {
  for (const old of box.querySelectorAll(".swatch")) old.remove();
  const all = [];
  const pick = (b) => {
    for (const other of all) {
      other.setAttribute("aria-checked", other === b ? "true" : "false");
      other.tabIndex = other === b ? 0 : -1;
    }
    onPick(b.dataset.colour);
  };
  for (const colour of colours) {
    const b = node("button", "swatch");
    b.type = "button";
    b.dataset.colour = colour;
    b.style.setProperty("--dot", colour);
    b.setAttribute("role", "radio");
    b.setAttribute("aria-label", "Colour " + colour);
    b.setAttribute("aria-checked", colour === picked ? "true" : "false");
    b.tabIndex = colour === picked ? 0 : -1;
    b.addEventListener("click", () => pick(b));
    b.addEventListener("keydown", (ev) => {
      const by = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[ev.key];
      if (!by) return;
      ev.preventDefault();
      const next = all[(all.indexOf(b) + by + all.length) % all.length];
      pick(next);
      // A key's move shows its ring, also after a click (WebKitGTK would keep it hidden).
      next.focus({ focusVisible: true });
    });
    all.push(b);
    box.append(b);
  }
  if (all.length > 0 && !all.some((b) => b.tabIndex === 0)) all[0].tabIndex = 0;
}

function domainOf(address) {
  const text = String(address).trim();
  const at = text.indexOf("@");
  return at < 0 ? "" : text.slice(at + 1).toLowerCase();
}

function presetFor(domain) {
  return domain === "" ? null : PROVIDERS.find((row) => row.test(domain)) || null;
}

function labelHint() {
  return LABELS[state.accounts.length] || "Other";
}

function portValue(id, fallback) {
  const n = Number($(id).value);
  return $(id).value.trim() === "" || n === 0 || !Number.isFinite(n) ? fallback : n;
}

function showSignIn() {
  const how = chosen("backend", $("account-form")) || "imap";
  const provider = SIGN_IN[how];
  $("imap-fields").hidden = how !== "imap";
  $("thunderbird-note").hidden = how !== "thunderbird";
  const oauth = $("oauth-note");
  oauth.hidden = !provider;
  oauth.textContent = provider
    ? "Mail opens your browser to sign in with " + provider + ". Your password stays with " + provider +
      "; Mail keeps only the permission to read and send this account's mail."
    : "";
  $("account-save").textContent = how === "thunderbird" ? "Connect through Thunderbird" : provider ? "Sign in with " + provider : "Add account";
}

// Typing the address fills the servers from it, over whatever was typed there.
function addressTyped() {
  const address = $("acct-email").value.trim();
  const domain = domainOf(address);
  const preset = presetFor(domain);
  $("acct-user").value = address;
  const servers = preset && preset.imap;
  $("acct-imap-host").value = domain === "" ? "" : servers ? preset.imap : "imap." + domain;
  $("acct-smtp-host").value = domain === "" ? "" : servers ? preset.smtp : "smtp." + domain;
  $("acct-smtp-port").value = String(servers ? preset.port : 465);
  const note = $("provider-note");
  note.textContent = preset ? preset.note : "";
  note.hidden = !preset;
  choose("backend", preset ? preset.signIn : "imap");
  showSignIn();
}

// A port still at the other style's usual number follows the encryption picked.
function securityPicked(kind) {
  const security = $("acct-" + kind + "-security").value;
  const port = $("acct-" + kind + "-port");
  const usual = USUAL_PORTS[kind];
  if (security === "tls" && Number(port.value) === usual.starttls) port.value = String(usual.tls);
  else if (security === "starttls" && Number(port.value) === usual.tls) port.value = String(usual.starttls);
}

function openAccountDialog() {
  $("account-form").reset();
  $("acct-imap-port").value = "993";
  $("acct-smtp-port").value = "465";
  $("acct-imap-security").value = "";
  $("acct-smtp-security").value = "";
  choose("backend", "imap");
  showError("account-error", null);
  markBusy($("account-save"), false);
  $("server-details").open = false;
  $("provider-note").hidden = true;
  $("thunderbird-setup-note").textContent = "";
  const used = new Set(state.accounts.map((a) => a.color));
  dialogs.colour = COLOURS.find((c) => !used.has(c)) || COLOURS[0];
  swatches($("acct-colours"), COLOURS, dialogs.colour, (c) => { dialogs.colour = c; });
  $("acct-label").placeholder = labelHint();
  showSignIn();
  openDialog("account-dialog");
  $("acct-email").focus();
}

function accountConfig() {
  const how = chosen("backend", $("account-form")) || "imap";
  const email = $("acct-email").value.trim();
  const provider = SIGN_IN[how] ? how : null;
  return {
    email,
    name: $("acct-name").value.trim(),
    label: $("acct-label").value.trim() || $("acct-label").placeholder,
    color: dialogs.colour,
    backend: how === "thunderbird" ? "thunderbird" : "imap",
    auth: provider ? "oauth" : "",
    provider,
    imap: { host: $("acct-imap-host").value.trim(), port: portValue("acct-imap-port", 993), security: $("acct-imap-security").value },
    smtp: { host: $("acct-smtp-host").value.trim(), port: portValue("acct-smtp-port", 465), security: $("acct-smtp-security").value },
    user: $("acct-user").value.trim() || email,
    password: $("acct-password").value,
  };
}

// A browser sign-in ends when the place it was started from closes; what it answers then is
// not shown.
function cancelSignIn(dialogId) {
  const attempt = dialogs.signingIn;
  if (!attempt || (dialogId !== undefined && attempt.dialog !== dialogId)) return;
  attempt.cancelled = true;
  dialogs.signingIn = null;
  // The attempt is already marked cancelled, so whatever the sign-in answers is dropped; a
  // cancel that fails leaves only a browser page that leads nowhere.
  MailBackend.cancelSignIn().catch(() => {});
}

async function addAccount() {
  const config = accountConfig();
  const how = chosen("backend", $("account-form")) || "imap";
  const save = $("account-save");
  if (isBusy(save)) return;
  const text = save.textContent;
  const attempt = SIGN_IN[how] ? { dialog: "account-dialog", cancelled: false, who: config.email } : null;
  if (attempt) dialogs.signingIn = attempt;
  showError("account-error", null);
  markBusy(save, true);
  save.textContent = how === "thunderbird" ? "Looking for Thunderbird…" : attempt ? "Finish signing in in your browser…" : "Signing in…";
  try {
    await MailBackend.addAccount(config);
  } catch (e) {
    if (attempt && attempt.cancelled) return;
    showError("account-error", e);
    if (how === "imap" && SERVER_TROUBLE.test(errorText(e))) $("server-details").open = true;
    return;
  } finally {
    if (dialogs.signingIn === attempt) dialogs.signingIn = null;
    if (!attempt || !attempt.cancelled) {
      markBusy(save, false);
      save.textContent = text;
    }
  }
  if (attempt && attempt.cancelled) return;
  $("account-dialog").close();
  await reloadAll();
  if ($("settings-dialog").open) settingsAccounts();
  toast("Added " + config.email + ". The first copy of the mailbox can take a few minutes.");
}

async function thunderbirdSetup(button, noteId) {
  const note = $(noteId);
  note.textContent = "Installing…";
  button.disabled = true;
  try {
    const said = await MailBackend.thunderbirdSetup();
    note.textContent = said == null ? "" : String(said);
  } catch (e) {
    note.textContent = errorText(e);
  } finally {
    button.disabled = false;
  }
}

const serverFields = (prefix, kind) => ["host", "port", "security"].map((f) => $(prefix + "-" + kind + "-" + f));

function openEditAccount(account) {
  dialogs.editing = account;
  $("edit-for").textContent = account.email || "";
  $("edit-label").value = account.label || "";
  $("edit-name").value = account.name || "";
  $("edit-password").value = "";
  dialogs.editColour = account.color || null;
  const colours = account.color && !COLOURS.includes(account.color) ? [...COLOURS, account.color] : COLOURS;
  swatches($("edit-colours"), colours, account.color, (c) => { dialogs.editColour = c; });
  for (const kind of ["imap", "smtp"]) {
    const server = account[kind] || {};
    const [host, port, security] = serverFields("edit", kind);
    host.value = server.host || "";
    port.value = server.port == null ? "" : String(server.port);
    security.value = server.security || "";
  }
  $("edit-user").value = account.user || "";
  $("edit-server-details").open = false;
  const servers = account.backend === "imap" && !account.provider;
  $("edit-servers").hidden = !servers;
  const note = $("edit-note");
  note.hidden = servers;
  note.textContent = servers ? ""
    : account.backend === "thunderbird" ? "Thunderbird keeps this account's servers and sign-in. Change them in Thunderbird."
      : "This account signs in with " + (SIGN_IN[account.provider] || account.provider) + ", so there is no password or server to change here.";
  showError("edit-error", null);
  openDialog("edit-dialog");
  $("edit-label").focus();
}

// Only what the person changed.
function accountPatch(account) {
  const patch = {};
  const label = $("edit-label").value.trim();
  if (label !== "" && label !== (account.label || "")) patch.label = label;
  const name = $("edit-name").value.trim();
  if (name !== (account.name || "")) patch.name = name;
  if (dialogs.editColour && dialogs.editColour !== account.color) patch.color = dialogs.editColour;
  if ($("edit-servers").hidden) return patch;
  for (const kind of ["imap", "smtp"]) {
    const was = account[kind] || {};
    const [host, port, security] = serverFields("edit", kind);
    const server = { host: host.value.trim(), security: security.value };
    const n = Number(port.value);
    if (port.value.trim() !== "" && n !== 0) server.port = n;
    const changed = server.host !== (was.host || "") || (server.port ?? null) !== (was.port ?? null) || server.security !== (was.security || "");
    if (server.host !== "" && changed) patch[kind] = server;
  }
  const user = $("edit-user").value.trim();
  if (user !== "" && user !== (account.user || "")) patch.user = user;
  if ($("edit-password").value !== "") patch.password = $("edit-password").value;
  return patch;
}

async function saveAccount() {
  const account = dialogs.editing;
  if (!account) return;
  const patch = accountPatch(account);
  if (Object.keys(patch).length === 0) {
    $("edit-dialog").close();
    return;
  }
  const save = $("edit-save");
  if (isBusy(save)) return;
  const text = save.textContent;
  markBusy(save, true);
  save.textContent = patch.imap || patch.smtp || patch.password !== undefined ? "Trying the server…" : "Saving…";
  showError("edit-error", null);
  try {
    await MailBackend.updateAccount(account.id, patch);
  } catch (e) {
    showError("edit-error", e);
    if (!$("edit-servers").hidden && SERVER_TROUBLE.test(errorText(e))) $("edit-server-details").open = true;
    return;
  } finally {
    markBusy(save, false);
    save.textContent = text;
  }
  $("edit-dialog").close();
  await reloadAll();
  if ($("settings-dialog").open) settingsAccounts();
  toast("Saved " + (patch.label || account.label || "") + ".");
}

function askPassword(account) {
  dialogs.asking = account;
  $("password-for").textContent = (account.email || "") + (account.error ? ": " + account.error : "");
  $("password-new").value = "";
  showError("password-error", null);
  openDialog("password-dialog");
  $("password-new").focus();
}

async function savePassword() {
  const account = dialogs.asking;
  if (!account) return;
  const save = $("password-save");
  if (isBusy(save)) return;
  const text = save.textContent;
  markBusy(save, true);
  save.textContent = "Signing in…";
  showError("password-error", null);
  try {
    await MailBackend.setPassword(account.id, $("password-new").value);
  } catch (e) {
    showError("password-error", e);
    return;
  } finally {
    markBusy(save, false);
    save.textContent = text;
  }
  dialogs.asking = null;
  $("password-dialog").close();
  $("password-new").value = "";
  await reloadAll();
  if ($("settings-dialog").open) settingsAccounts();
  toast("Signed in to " + (account.email || "") + ".");
}

function signInText(account) {
  if (account.backend === "thunderbird") return "through Thunderbird";
  const provider = SIGN_IN[account.provider] || account.provider;
  if (account.provider && account.needsSignIn) return "not signed in with " + provider;
  if (account.provider) return "signed in with " + provider;
  return "IMAP with a password";
}

// The browser sign-in again for an account its provider signed out; its mail stays.
async function signInAgain(account, button) {
  const waiting = dialogs.signingIn;
  if (waiting) {
    // One browser sign-in at a time: the user chooses to end the waiting one. Once it has
    // ended by itself, its own notice replaces this one and nothing else starts.
    toast("A sign-in for " + waiting.who + " is waiting in your browser.", {
      label: "Cancel",
      run: () => {
        if (dialogs.signingIn !== waiting) return;
        cancelSignIn();
        signInAgain(account, button);
      },
    });
    return;
  }
  const attempt = { dialog: button ? "settings-dialog" : null, cancelled: false, who: account.email || account.label || "" };
  dialogs.signingIn = attempt;
  const label = button ? button.textContent : "";
  if (button) {
    button.disabled = true;
    button.textContent = "Finish signing in in your browser…";
  }
  toast("Finish signing in to " + (account.email || "") + " in your browser.", { label: "Cancel", run: () => cancelSignIn() });
  try {
    await MailBackend.signInAgain(account.id);
  } catch (e) {
    if (!attempt.cancelled) fail(e);
    return;
  } finally {
    if (dialogs.signingIn === attempt) dialogs.signingIn = null;
    if (button) {
      button.disabled = false;
      button.textContent = label;
    }
  }
  await reloadAll();
  if ($("settings-dialog").open) settingsAccounts();
  toast("Signed in to " + (account.email || "") + ".");
}

function settingsButton(label, action, run) {
  const b = node("button", "bordered", label);
  b.type = "button";
  b.dataset.action = action;
  b.addEventListener("click", run);
  return b;
}

async function removeAccount(account) {
  try {
    await MailBackend.removeAccount(account.id);
  } catch (e) {
    fail(e);
    return;
  }
  await reloadAll();
  if ($("settings-dialog").open) settingsAccounts();
  toast("Removed " + account.email + ". The mail on the server is untouched.");
}

// Settings shows one dialog at a time: a dialog opened from it closes it, and Settings comes
// back, drawn anew, once that dialog closes, however it closes.
function fromSettings(dialog, account, action, open) {
  dialogs.back = { dialog, account: account ? account.id : null, action };
  $("settings-dialog").close();
  open();
}

function backToSettings(dialog) {
  const back = dialogs.back;
  if (!back || back.dialog !== dialog) return;
  dialogs.back = null;
  openSettings();
  focusSettingsControl(back.account, back.action);
}

// The control of that account's row (or of the list, for no account), or the row's Edit when
// it is no longer there.
function focusSettingsControl(account, action) {
  const list = $("settings-accounts");
  const row = account === null ? list : [...list.children].find((li) => li.dataset.account === account);
  const target = row && (row.querySelector(`[data-action="${action}"]`) || row.querySelector('[data-action="edit"]'));
  if (target) target.focus();
}

function settingsAccounts() {
  const list = $("settings-accounts");
  const had = list.contains(document.activeElement) && document.activeElement.dataset.action
    ? { account: document.activeElement.closest("li").dataset.account || null, action: document.activeElement.dataset.action }
    : null;
  list.replaceChildren();
  for (const account of state.accounts) {
    const row = node("li", "settings-account");
    row.dataset.account = account.id;
    const words = node("div", "settings-account-words");
    words.append(node("strong", null, account.label || ""), node("small", null, (account.email || "") + " · " + signInText(account)));
    if (account.error) words.append(node("small", "settings-account-error", account.error));
    row.append(accountAvatar(account, "sm"), words);
    const buttons = node("div", "settings-account-buttons");
    if (account.needsSignIn) {
      const again = settingsButton("Sign in again", "sign-in", () => signInAgain(account, again));
      buttons.append(again);
    }
    if (account.needsPassword) {
      buttons.append(settingsButton("Enter the password", "password",
        () => fromSettings("password-dialog", account, "password", () => askPassword(account))));
    }
    buttons.append(settingsButton("Edit", "edit",
      () => fromSettings("edit-dialog", account, "edit", () => openEditAccount(account))));
    // The first press only asks; the mark goes when the list is drawn again.
    const remove = settingsButton("Remove", "remove", () => {
      if (remove.dataset.asked !== "true") {
        remove.dataset.asked = "true";
        remove.textContent = "Remove from Mail?";
        return;
      }
      removeAccount(account);
    });
    buttons.append(remove);
    row.append(buttons);
    list.append(row);
  }
  const add = node("button", "link-button");
  add.type = "button";
  add.dataset.action = "add";
  add.append(MailIcons.node("plus"), node("span", null, "Add an account"));
  add.addEventListener("click", () => fromSettings("account-dialog", null, "add", openAccountDialog));
  list.append(listItem(add));
  if (had) focusSettingsControl(had.account, had.action);

  const secrets = $("settings-secrets");
  secrets.hidden = !state.secretStore;
  secrets.textContent = !state.secretStore ? ""
    : state.secretStore === "keyring" ? "Passwords and sign-ins are kept in this computer's keyring."
      : "Passwords and sign-ins are kept in a file only your user account can read.";
}

function openSettings() {
  fillAccountSettings();
  loadAccount().then(() => fillAccountSettings());
  settingsAccounts();
  choose("theme", (state.settings && state.settings.theme) || "system");
  $("setting-remote").checked = !!(state.settings && state.settings.remoteAlways === true);
  // The panel shows its own sentence when the facts cannot be read.
  OrlixAbout.fill($("about-body"));
  openDialog("settings-dialog");
}

function redrawMessage() {
  if (state.message) showMessage(state.message);
}

async function setTheme(value) {
  state.settings = { ...state.settings, theme: value };
  applyTheme();
  redrawMessage();
  try {
    await MailBackend.setSetting("theme", value);
  } catch (e) {
    fail(e);
  }
}

async function setRemote(on) {
  state.settings = { ...state.settings, remoteAlways: on };
  redrawMessage();
  try {
    await MailBackend.setSetting("remoteAlways", on);
  } catch (e) {
    fail(e);
  }
}

function openViewDialog() {
  $("view-form").reset();
  const search = $("search").value.trim();
  if (search !== "") $("view-query").value = search;
  openDialog("view-dialog");
  $("view-name").focus();
}

async function saveView() {
  const name = $("view-name").value.trim();
  const query = $("view-query").value.trim();
  if (name === "" || query === "") return;
  const view = { id: "v-" + Date.now().toString(36), name, icon: "view", query };
  try {
    await MailBackend.saveView(view);
  } catch (e) {
    fail(e);
    return;
  }
  $("view-dialog").close();
  await reloadAll();
  go({ kind: "view", id: view.id });
}

// A dialog form closes only when its call succeeded.
function onSubmit(id, run) {
  $(id).addEventListener("submit", (ev) => {
    ev.preventDefault();
    run();
  });
}

function wireDialogs() {
  for (const b of document.querySelectorAll("dialog [data-close]")) {
    b.addEventListener("click", () => b.closest("dialog").close());
  }
  $("account-dialog").addEventListener("close", () => cancelSignIn("account-dialog"));
  $("settings-dialog").addEventListener("close", () => cancelSignIn("settings-dialog"));
  for (const id of ["edit-dialog", "password-dialog", "account-dialog"]) $(id).addEventListener("close", () => backToSettings(id));
  $("add-account").addEventListener("click", () => openAccountDialog());
  $("account-stack").addEventListener("click", () => openSettings());
  $("create-view").addEventListener("click", () => openViewDialog());
  $("acct-email").addEventListener("input", addressTyped);
  for (const input of document.querySelectorAll('#account-form input[name="backend"]')) input.addEventListener("change", showSignIn);
  $("acct-imap-security").addEventListener("change", () => securityPicked("imap"));
  $("acct-smtp-security").addEventListener("change", () => securityPicked("smtp"));
  $("thunderbird-setup").addEventListener("click", () => thunderbirdSetup($("thunderbird-setup"), "thunderbird-setup-note"));
  $("settings-thunderbird").addEventListener("click", () => thunderbirdSetup($("settings-thunderbird"), "settings-thunderbird-note"));
  for (const input of document.querySelectorAll('#settings-dialog input[name="theme"]')) {
    input.addEventListener("change", () => { if (input.checked) setTheme(input.value); });
  }
  $("setting-remote").addEventListener("change", () => setRemote($("setting-remote").checked));
  onSubmit("account-form", addAccount);
  onSubmit("edit-form", saveAccount);
  onSubmit("password-form", savePassword);
  onSubmit("view-form", saveView);
  wireAccount();
}
