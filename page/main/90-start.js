// Uses: changed, closeRequested, fail, reloadAll, renderList, renderRail, renderSidebar,
//   settleWork, showMessage, state, toast, watchWork, wireComposer, wireDialogs, wireList, wireMenu,
//   wireRail, wireReader, wireSidebar, wireTheme
// Gives: nothing
//
// Start-up: paint the glyphs, listen for changes, redraw every minute, load the state and
// lists, then ask once for new mail.

// Before the update's restart: what the window's Close would keep, kept the same way.
async function saveBeforeUpdate() {
  if (!(await settleWork())) throw new Error("Your work could not be saved.");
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
  MailBackend.onCloseRequested(closeRequested);
  watchWork();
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
