// Nothing written or under way is lost when the window closes, the program ends or restarts:
// the program asks closeRequested first, which answers at once "close" when there is nothing to
// keep, else "wait"; the page then lets the sends, quick replies, invitation answers and draft
// saves under way answer, saves what is written as the composer's own Close does, and gives
// its word. A failure keeps the window open with its sentence, so the next Close asks again.

import { closeComposer, quickReplyWritten, saveQuickReply, unsavedDraft } from "./composer.js";
export { closeRequested, settleWork, underway };

const KEPT = "Your work could not be saved, so the window stays open.";

// Each entry settles true when its work succeeded, false when it failed; it leaves the set once
// settled.
const underwayNow = new Set();

// Tracks work whose answer the window's Close must wait for; the promise resolves to false
// (never rejects) when the work failed. Answers the promise itself.
function underway(work) {
  const outcome = Promise.resolve(work).then((v) => v !== false, () => false);
  underwayNow.add(outcome);
  outcome.then(() => underwayNow.delete(outcome));
  return work;
}

function hasWork() {
  return underwayNow.size > 0 || unsavedDraft() !== null || quickReplyWritten();
}

// Lets what is under way answer and saves what is written; true when nothing is left to keep.
async function settle() {
  for (;;) {
    while (underwayNow.size > 0) {
      const outcomes = await Promise.all([...underwayNow]);
      if (outcomes.includes(false)) return false;
    }
    if (!(await closeComposer())) return false;
    if (!(await saveQuickReply())) return false;
    // Work started meanwhile (a send pressed while the save ran) is waited for in turn.
    if (!hasWork()) return true;
  }
}

let settling = null;

// The one settling at a time; the update's restart waits for it too.
function settleWork() {
  if (!settling) settling = settle().finally(() => { settling = null; });
  return settling;
}

let answering = false;

function closeRequested() {
  if (answering) return "wait";
  if (!hasWork()) return "close";
  answering = true;
  settleWork()
    .then((done) => (done ? MailBackend.finishClose() : MailBackend.cancelClose(KEPT)))
    .catch(() => {})
    .finally(() => { answering = false; });
  return "wait";
}
