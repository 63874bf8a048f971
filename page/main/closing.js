// Nothing written or under way is lost when the window closes, the program ends or restarts:
// the program asks closeRequested first, which answers at once "close" when there is nothing to
// keep, else "wait"; the page then hands what is written to the program, lets the sends, quick
// replies, invitation answers and draft saves under way answer, saves what is written as the
// composer's own Close does, and gives its word. A failed send or invitation answer keeps the
// window open with its sentence, so the next Close asks again; a failed save of a draft does
// not, since the program keeps what was handed over and saves it to Drafts at its next start.

import {
  closeComposer, handOver, handOverDue, quickReplyWritten, saveQuickReply, unsavedDraft,
} from "./composer.js";
import { standingNotice, toast } from "./shared.js";
export { closeRequested, settleWork, underway, underwaySend, watchWork };

const KEPT = "Your work could not be saved, so the window stays open.";
// What a Close that waits says meanwhile: for a message or an answer on its way, else for what
// is being saved.
const WAIT_SENDING = "Sending… The window closes when it has been sent.";
const WAIT_SAVING = "Saving… The window closes when it is done.";

// Each key settles true when its work succeeded or its failure leaves nothing to lose, false
// when it failed; it leaves the map once settled. Its value says whether the work sends.
const underwayNow = new Map();

// Tracks work whose answer the window's Close must wait for; the promise resolves to false
// (never rejects) when the work failed, unless `handedOver` says the program keeps what it
// holds anyway (a draft's save). Answers the promise itself.
function underway(work, handedOver = false, sends = false) {
  const outcome = Promise.resolve(work).then((v) => v !== false || handedOver, () => handedOver);
  underwayNow.set(outcome, sends);
  reportWork();
  if (answering) standingNotice(waitingSentence());
  outcome.then(() => {
    underwayNow.delete(outcome);
    reportWork();
  });
  return work;
}

// A message or an invitation answer on its way.
function underwaySend(work) {
  return underway(work, false, true);
}

function waitingSentence() {
  return [...underwayNow.values()].includes(true) ? WAIT_SENDING : WAIT_SAVING;
}

function hasWork() {
  return underwayNow.size > 0 || unsavedDraft() !== null || quickReplyWritten() || handOverDue();
}

// Lets what is under way answer and saves what is written: "saved" when nothing is left to
// keep, "kept" when a draft could not be saved but the program keeps it, "failed" otherwise.
async function settle() {
  if (!(await handOver())) return "failed";
  for (;;) {
    while (underwayNow.size > 0) {
      const outcomes = await Promise.all([...underwayNow.keys()]);
      if (outcomes.includes(false)) return "failed";
    }
    // A save that failed leaves the words with the program, handed over once more as they are.
    if (!(await closeComposer()) || !(await saveQuickReply())) return (await handOver()) ? "kept" : "failed";
    // Work started meanwhile (a send pressed while the save ran) is waited for in turn.
    if (!hasWork()) return "saved";
  }
}

// The desktop's logout is held while something could be lost: the program is told at once when
// work starts or ends, and within a second of text being written or saved.
const HOLD = "Saving your drafts";
let holding = false;

function reportWork() {
  const now = hasWork();
  if (now === holding) return;
  holding = now;
  MailBackend.holdLogout(now ? HOLD : null).catch(() => {});
}

function watchWork() {
  setInterval(reportWork, 1000);
}

let settling = null;

// The one settling at a time; the update's restart waits for it too, and goes on only once all
// is saved.
function settleWork() {
  if (!settling) settling = settle().finally(() => { settling = null; });
  return settling;
}

let answering = false;

// While it waits the Close's sentence stands in the notice (told once, and again only when what
// it waits for turns from saving to sending or back); a failure takes it away for its own.
function closeRequested() {
  if (answering) return "wait";
  if (!hasWork()) return "close";
  answering = true;
  standingNotice(waitingSentence());
  settleWork()
    .then((done) => {
      // Once the word is given the window goes (or, for a restart refused later, stays with
      // nothing more to wait for).
      if (done !== "failed") return MailBackend.finishClose().finally(() => standingNotice(null));
      answering = false;
      standingNotice(null);
      toast(KEPT);
      return MailBackend.cancelClose(KEPT);
    })
    .catch(() => standingNotice(null))
    .finally(() => { answering = false; });
  return "wait";
}
