// Uses: $, changed, draftKey, fail, readDraft, reloadAll, renderList, renderRail, renderSidebar,
//   showMessage, state, toast, wireComposer, wireDialogs, wireList, wireMenu, wireRail, wireReader,
//   wireSidebar, wireTheme, written
// Gives: nothing
//
// Start-up: paint the glyphs, listen for changes, redraw every minute, load the state and
// lists, then ask once for new mail.

async function saveBeforeUpdate() {
  if ($("composer").hidden) return;
  const draft = readDraft();
  if (!written(draft)) return;
  if (draft.draftOf && draftKey(draft) === state.openedAs) return;
  await MailBackend.saveDraft(draft);
}

function start() {
  MailIcons.paint();
  MailArt.paint();
  wireMenu();
  wireTheme();
  wireList();
  wireSidebar();
  wireReader();
  wireComposer();
  wireRail();
  wireDialogs();
  MailBackend.onChange((payload) => changed(payload)).catch(fail);
  setInterval(() => {
    renderRail();
    renderSidebar();
    renderList(true);
  }, 60000);
  reloadAll(true).then(() => {
    if (state.accounts.length === 0) showMessage(null);
    return MailBackend.sync().catch(() => {});
  });
  globalThis.OrlixMail = Object.freeze({
    toast: (message) => toast(message),
    saveBeforeUpdate: () => saveBeforeUpdate(),
  });
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
}
