// The mail window's controller. The modules of main/ are bundled into the one main.js that the
// page loads (page.cmake), with this one as the entry: their names stay in the bundle's private
// scope, so only OrlixMail is published.
"use strict";

// Start-up: paint the glyphs, listen for changes, redraw every minute, load the state and
// lists, then ask once for new mail.

import { closeRequested, settleWork } from "./closing.js";
import { wireComposer } from "./composer.js";
import { wireDialogs } from "./dialogs.js";
import { wireList } from "./keys.js";
import { renderList } from "./list.js";
import { changed, reloadAll } from "./load.js";
import { wireRail } from "./rail.js";
import { showMessage, wireReader } from "./reader.js";
import { fail, toast, wireMenu } from "./shared.js";
import { renderRail, renderSidebar, wireSidebar } from "./sidebar.js";
import { state } from "./state.js";
import { wireTheme } from "./theme.js";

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
  setInterval(() => {
    renderRail();
    renderSidebar();
    renderList(true);
  }, 60000);
  reloadAll(true).then(() => {
    if (state.accounts.length === 0) showMessage(null);
    // This first check runs unasked, so its failure is no notice: an account that cannot sync
    // says so on its own row, from the state.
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
