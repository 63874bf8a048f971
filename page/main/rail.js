// The rail's quick actions and the reader's two cards: the invitation, answered from here,
// and the key points. Everything is worked out in the page from what it already holds.

import { actedOn, snoozeMenu } from "./actions.js";
import { underwaySend } from "./closing.js";
import { compose, replyDraft } from "./composer.js";
import { openSettings } from "./dialogs.js";
import { dateFormat, dayStart, timeFmt } from "./helpers.js";
import { markRow, renderStep, select } from "./list.js";
import { loadMessage } from "./reader.js";
import { accountOf, isBusy, markBusy, myAddresses, node, openMenu, say, toast } from "./shared.js";
import { entryEnd } from "./sidebar.js";
import { $, state } from "./state.js";
import { openTask } from "./suite-account.js";
export { hideSummary, openFromRail, showInvite, wireRail };

const inviteDayFmt = dateFormat({ weekday: "long", day: "numeric", month: "long" });
const slotLongFmt = dateFormat(
  { weekday: "long", day: "numeric", month: "long", hour: "numeric", minute: "2-digit" });
const slotShortFmt = dateFormat(
  { weekday: "short", day: "numeric", month: "short", hour: "numeric", minute: "2-digit" });

const STATUS_WORDS = Object.freeze({ accepted: "Accepted", tentative: "Maybe", declined: "Declined" });
const ANSWER_STATUS = Object.freeze({ accept: "accepted", tentative: "tentative", decline: "declined" });

function openFromRail(id) {
  if (state.shown.some((m) => m.id === id)) {
    select(id, true);
    return;
  }
  state.selected = id;
  markRow(id);
  renderStep();
  loadMessage(id);
}

function shownInvite(m) {
  const list = m && Array.isArray(m.invites) ? m.invites : [];
  return list.find((i) => i && i.method !== "REPLY") || null;
}

function inviteWhen(inv) {
  const start = Number(inv.start);
  const end = Number(inv.end);
  const hasEnd = inv.end != null && end > start;
  let text;
  if (inv.allDay) {
    const lastDay = hasEnd ? end - 1 : start;
    text = dayStart(lastDay) > dayStart(start)
      ? inviteDayFmt.format(start) + " to " + inviteDayFmt.format(lastDay)
      : inviteDayFmt.format(start) + ", all day";
  } else if (hasEnd && dayStart(end) > dayStart(start)) {
    text = inviteDayFmt.format(start) + ", " + timeFmt.format(start) + " to " + inviteDayFmt.format(end) + ", " + timeFmt.format(end);
  } else {
    text = inviteDayFmt.format(start) + ", " + timeFmt.format(start) + (hasEnd ? " to " + timeFmt.format(end) : "");
  }
  return inv.repeats ? text + ", " + inv.repeats : text;
}

function inviteWho(inv) {
  const parts = [];
  const organizer = inv.organizer || {};
  const by = organizer.name || organizer.address;
  if (by) parts.push("From " + by);
  const names = (Array.isArray(inv.attendees) ? inv.attendees : [])
    .map((a) => (a && (a.name || a.address)) || "")
    .filter((n) => n !== "");
  if (names.length > 0 && names.length <= 4) parts.push("with " + names.join(", "));
  else if (names.length > 4) parts.push("with " + names.slice(0, 3).join(", ") + " and " + (names.length - 3) + " more");
  return parts.join(", ");
}

function inviteClash(inv, m) {
  if (inv.allDay) return null;
  const start = Number(inv.start);
  const end = entryEnd(inv);
  return (Array.isArray(state.agenda) ? state.agenda : []).find((e) => e &&
    e.message !== m.id &&
    !(e.title === inv.title && Number(e.start) === start) &&
    !e.allDay &&
    Number(e.start) < end && entryEnd(e) > start) || null;
}

function myAttendee(inv) {
  const own = new Set(myAddresses().map((a) => String(a).toLowerCase()));
  return (Array.isArray(inv.attendees) ? inv.attendees : [])
    .find((a) => a && a.address && own.has(String(a.address).toLowerCase())) || null;
}

function showAnswered(status) {
  const line = $("invite-state");
  const word = STATUS_WORDS[status];
  line.textContent = "You: " + (word ? word.toLowerCase() : String(status));
  line.hidden = false;
}

function markAnswer(status) {
  for (const b of $("invite-actions").querySelectorAll("[data-answer]")) {
    b.setAttribute("aria-pressed", ANSWER_STATUS[b.dataset.answer] === status ? "true" : "false");
  }
}

function showInvite(m) {
  const card = $("invite-card");
  const inv = shownInvite(m);
  if (!inv) {
    card.hidden = true;
    return;
  }
  const cancelled = inv.cancelled === true || inv.method === "CANCEL";
  card.classList.toggle("cancelled", cancelled);
  $("invite-kind").textContent = cancelled ? "Cancelled" : "Invitation";
  const title = $("invite-title");
  title.textContent = inv.title || "(no title)";
  title.classList.toggle("struck", cancelled);
  $("invite-when").textContent = inviteWhen(inv);
  const where = $("invite-where");
  where.textContent = inv.location || "";
  where.hidden = !inv.location;
  const who = $("invite-who");
  who.textContent = inviteWho(inv);
  who.hidden = who.textContent === "";

  const clashLine = $("invite-clash");
  const clash = cancelled ? null : inviteClash(inv, m);
  clashLine.textContent = clash ? "This overlaps " + (clash.title || "(no title)") + " at " + timeFmt.format(Number(clash.start)) + "." : "";
  clashLine.hidden = !clash;

  const account = accountOf(m.account);
  const organizerAddress = inv.organizer && inv.organizer.address;
  const request = !cancelled && inv.method === "REQUEST";
  const mine = myAttendee(inv);
  const status = mine ? mine.status : null;
  const actions = $("invite-actions");
  actions.hidden = !(request && account && account.backend === "imap" && organizerAddress);
  for (const b of actions.querySelectorAll("[data-answer]")) markBusy(b, false);
  markAnswer(status);

  const stateLine = $("invite-state");
  if (!cancelled && STATUS_WORDS[status]) showAnswered(status);
  else stateLine.hidden = true;

  const note = $("invite-note");
  let noteText = "";
  if (request && account && account.backend === "thunderbird") noteText = "Answer this invitation in Thunderbird.";
  else if (request && account && account.backend === "imap" && !organizerAddress) {
    noteText = "This invitation does not say who sent it, so there is no one to answer.";
  }
  note.textContent = noteText;
  note.hidden = noteText === "";
  card.hidden = false;
}

async function answerInvite(answer) {
  const m = state.message;
  if (!m) return;
  const buttons = $("invite-actions").querySelectorAll("[data-answer]");
  if ([...buttons].some(isBusy)) return;
  for (const b of buttons) markBusy(b, true);
  const note = $("invite-note");
  note.hidden = true;
  const inv = shownInvite(m) || {};
  // The window's Close waits for the answer to be sent.
  await underwaySend((async () => {
    try {
      const answered = await MailBackend.respondToInvite(m.id, answer);
      const status = answered && answered.status ? answered.status : ANSWER_STATUS[answer];
      showAnswered(status);
      markAnswer(status);
      const organizer = inv.organizer || {};
      toast("Sent your answer to " + (organizer.name || organizer.address || "the organiser") + ".");
      return true;
    } catch (e) {
      const text = e !== null && typeof e === "object" && "message" in e ? e.message : e;
      note.textContent = text == null || String(text) === "" ? "Something went wrong." : String(text);
      note.hidden = false;
      say(note.textContent);
      return false;
    } finally {
      for (const b of buttons) markBusy(b, false);
    }
  })());
}

function hideSummary() {
  $("summary-card").hidden = true;
}

// Mail's HTML is read in a document of its own, which runs and fetches nothing.
function messageText(m) {
  if (typeof m.text === "string" && m.text !== "") return m.text;
  if (typeof m.html === "string" && m.html !== "") {
    const doc = new DOMParser().parseFromString(m.html, "text/html");
    for (const el of doc.querySelectorAll("script, style, head")) el.remove();
    return doc.body ? doc.body.textContent || "" : "";
  }
  return "";
}

function summarizeOpen() {
  const m = state.message;
  if (!m) {
    toast("Choose a message to summarize first.");
    return;
  }
  const { short, points } = MailSummary.summarize(messageText(m));
  const list = $("summary-list");
  list.replaceChildren();
  if (short) {
    list.append(node("li", null, "This message is short enough to read as it is."));
    $("summary-note").textContent = "";
  } else {
    for (const p of points) list.append(node("li", null, p));
    $("summary-note").textContent = "Sentences picked from the message, in the order they were written. Nothing leaves this computer.";
  }
  const card = $("summary-card");
  card.hidden = false;
  card.scrollIntoView({ block: "start" });
}

function proposeTime(m, start, minutes) {
  const length = minutes === 30 ? "half an hour" : "an hour";
  const body = "How about " + slotLongFmt.format(start) + "? That is " + length + " and it is free on my calendar.";
  compose(replyDraft("reply", m, body));
}

function findTimeMenu(anchor) {
  const m = state.message;
  if (!m) {
    toast("Choose a message to answer first.");
    return;
  }
  const agenda = Array.isArray(state.agenda) ? state.agenda : [];
  const busy = agenda.map((e) => ({ start: Number(e.start), end: Number(e.end), allDay: !!e.allDay }));
  const items = [];
  for (const minutes of [30, 60]) {
    items.push({ note: minutes === 30 ? "30 minutes" : "1 hour" });
    const free = MailSlots.find(busy, Date.now(), { minutes });
    if (free.length === 0) items.push({ note: "Nothing free in the next five working days." });
    for (const f of free) {
      items.push({ label: slotShortFmt.format(f.start), icon: "calendar", run: () => proposeTime(m, f.start, minutes) });
    }
  }
  items.push("-");
  items.push({
    note: agenda.length > 0
      ? "Free as far as Mail can tell: it reads the invitations in your mail."
      : "No calendar events are known yet, so every working hour looks free.",
  });
  openMenu(anchor, items);
}

function quickAction(name, anchor) {
  switch (name) {
    case "summarize":
      summarizeOpen();
      break;
    case "findTime":
      findTimeMenu(anchor);
      break;
    case "addTask": {
      // The open message, or the chosen row whose body could not be opened, by its summary.
      const m = actedOn();
      if (!m) toast("Choose a message to add to your tasks first.");
      else openTask(m);
      break;
    }
    case "snooze":
      snoozeMenu(anchor);
      break;
    default:
      break;
  }
}

function wireRail() {
  for (const b of document.querySelectorAll(".rail [data-quick]")) {
    b.addEventListener("click", () => quickAction(b.dataset.quick, b));
  }
  for (const b of $("invite-actions").querySelectorAll("[data-answer]")) {
    b.addEventListener("click", () => answerInvite(b.dataset.answer));
  }
  $("summary-close").addEventListener("click", hideSummary);
  $("open-settings").addEventListener("click", () => openSettings());
}
