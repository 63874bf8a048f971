// The suite account: its panel in Settings, signing in from the page, and Add to tasks. The
// page learns only whether somebody is signed in, under which name, and whether the answer is
// a remembered one; the token stays with the program.

import { onSubmit, openDialog, showError } from "./dialogs.js";
import { fail, toast } from "./shared.js";
import { $ } from "./state.js";
export { fillAccountSettings, loadAccount, openTask, wireAccount };

const SIGNED_OUT = Object.freeze({ signedIn: false, name: null, offline: false });
const TASK_TITLE_UNITS = 255;
const TASK_PRIORITIES = Object.freeze([1, 2, 3]);

const suite = { account: SIGNED_OUT, asked: 0, taskMessage: null, adding: false, signingIn: null };

// The first 255 UTF-16 units, one fewer when the cut would keep half a surrogate pair: a
// lone half makes the program refuse the whole call.
function cutTitle(text) {
  if (text.length <= TASK_TITLE_UNITS) return text;
  const last = text.charCodeAt(TASK_TITLE_UNITS - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? TASK_TITLE_UNITS - 1 : TASK_TITLE_UNITS;
  return text.slice(0, end);
}

function taskTitle(subject) {
  const text = typeof subject === "string" && subject.trim() !== "" ? subject : "(no subject)";
  return cutTitle(text);
}

function accountStateOf(answer) {
  if (answer === null || typeof answer !== "object") return SIGNED_OUT;
  const name = typeof answer.name === "string" && answer.name !== "" ? answer.name : null;
  return Object.freeze({ signedIn: answer.signedIn === true, name, offline: answer.offline === true });
}

async function loadAccount() {
  const asked = ++suite.asked;
  let now;
  try {
    now = accountStateOf(await MailBackend.accountState());
  } catch (e) {
    now = SIGNED_OUT;
  }
  // The newest question wins: an answer overtaken by a later one (a sign-out in between) is stale.
  if (asked === suite.asked) suite.account = now;
  return suite.account;
}

function accountText(a) {
  if (!a.signedIn) return "Sign in to send messages to your tasks in OrlixList.";
  return "Signed in" + (a.name ? " as " + a.name : "") + ". Messages you add to tasks go to your list in OrlixList." +
    (a.offline ? " The site could not be reached, so this is the last answer." : "");
}

function fillAccountSettings() {
  $("settings-account-text").textContent = accountText(suite.account);
  const button = $("settings-account-button");
  // A sign-in under way keeps its waiting text.
  if (button.dataset.busy !== "true") button.textContent = suite.account.signedIn ? "Sign out" : "Sign in";
}

async function accountSignIn(button) {
  const label = button.textContent;
  const attempt = { button, cancelled: false };
  suite.signingIn = attempt;
  button.disabled = true;
  button.dataset.busy = "true";
  button.textContent = "Waiting for your browser…";
  try {
    await MailBackend.signIn();
    const now = await loadAccount();
    if (!attempt.cancelled) toast(now.signedIn ? "Signed in to OrlixOffice" + (now.name ? " as " + now.name : "") + "." : "The sign-in did not finish.");
  } catch (e) {
    if (!attempt.cancelled) fail(e);
  } finally {
    if (suite.signingIn === attempt) suite.signingIn = null;
    delete button.dataset.busy;
    button.disabled = false;
    button.textContent = label;
  }
}

async function accountButton() {
  const button = $("settings-account-button");
  if (suite.account.signedIn) {
    button.disabled = true;
    try {
      await MailBackend.signOut();
    } catch (e) {
      fail(e);
    }
    await loadAccount();
    button.disabled = false;
  } else {
    await accountSignIn(button);
  }
  fillAccountSettings();
}

function personLine(p) {
  if (!p || typeof p !== "object") return "";
  const name = typeof p.name === "string" ? p.name : "";
  const address = typeof p.address === "string" ? p.address : "";
  if (name !== "" && address !== "") return name + " <" + address + ">";
  return address !== "" ? address : name;
}

// Enough of the message to find it again.
function taskNotes(m) {
  const lines = [];
  const from = personLine(m.from);
  if (from !== "") lines.push("From: " + from);
  if (typeof m.subject === "string" && m.subject !== "") lines.push("Subject: " + m.subject);
  if (typeof m.date === "number" && Number.isFinite(m.date)) lines.push("Date: " + new Date(m.date).toLocaleString());
  if (typeof m.messageId === "string" && m.messageId !== "") lines.push("Message-ID: " + m.messageId);
  return lines.join("\n");
}

function taskHint() {
  const on = suite.account.signedIn;
  $("task-hint").hidden = on;
  $("task-signin").hidden = on;
  $("task-save").disabled = !on || suite.adding;
}

function openTask(m) {
  suite.taskMessage = m;
  $("task-title").value = taskTitle(m.subject);
  $("task-notes").value = taskNotes(m);
  $("task-priority").value = "2";
  $("task-due").value = "";
  showError("task-error", null);
  taskHint();
  openDialog("task-dialog");
  $("task-title").focus();
  loadAccount().then(taskHint);
}

function chosenPriority() {
  const n = Number($("task-priority").value);
  return TASK_PRIORITIES.includes(n) ? n : 2;
}

async function submitTask() {
  if (!suite.taskMessage || suite.adding) return;
  const title = cutTitle($("task-title").value.trim());
  if (title === "") {
    showError("task-error", "Give the task a title.");
    $("task-title").focus();
    return;
  }
  const save = $("task-save");
  const label = save.textContent;
  suite.adding = true;
  save.disabled = true;
  save.textContent = "Adding…";
  showError("task-error", null);
  try {
    await MailBackend.addTask({
      title,
      notes: $("task-notes").value,
      priority: chosenPriority(),
      dueDate: $("task-due").value || null,
    });
    $("task-dialog").close();
    suite.taskMessage = null;
    toast("Added to your tasks.");
  } catch (e) {
    showError("task-error", e);
    await loadAccount();
  } finally {
    suite.adding = false;
    save.textContent = label;
    taskHint();
  }
}

// Closing the dialog a sign-in was started from ends it: the program stops waiting for the
// browser, and a later return there is told the sign-in stopped.
function cancelAccountSignIn(dialog) {
  const attempt = suite.signingIn;
  if (!attempt || !dialog.contains(attempt.button)) return;
  attempt.cancelled = true;
  suite.signingIn = null;
  // The attempt is already marked cancelled, so whatever the sign-in answers is dropped; a
  // cancel that fails leaves only a browser page that leads nowhere.
  MailBackend.cancelSignIn().catch(() => {});
}

function wireAccount() {
  for (const id of ["settings-dialog", "task-dialog"]) $(id).addEventListener("close", () => cancelAccountSignIn($(id)));
  $("settings-account-button").addEventListener("click", () => accountButton());
  $("task-signin").addEventListener("click", () => accountSignIn($("task-signin")).then(taskHint));
  onSubmit("task-form", submitTask);
}
