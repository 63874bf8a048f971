// The self-update offer: one quiet look for a newer release some time after start, the bar at
// the foot of the window, and the download, install, save and restart on the user's word.
// The plug-in checks the download's signature; the page never does.
(function () {
  "use strict";

  const SERVER = "updates.orlixoffice.org";
  const DOWNLOADS = "https://orlixoffice.org/mail/download";
  const FIRST_LOOK_MS = 45000;
  const HOLD_MS = 60000;
  const SAVE_FAILED = "Could not save your work, so the update was not applied";

  const offer = {
    inPlace: true, // until can_update_in_place has answered
    found: null,
    total: 0,
    received: 0,
    // The framework installs a found release once and then drops it, so a retry after a
    // failed save or relaunch must not download again.
    installed: false,
    // While an installation runs (download, save, restart) the bar offers no Later: the
    // download cannot be taken back, and a hidden bar would restart the program unasked.
    installing: false,
    dismissed: false,
    holdTimer: null,
  };

  const $ = (id) => document.getElementById(id);
  const shell = () => globalThis.webshell || null;

  function toast(message) {
    const hooks = globalThis.OrlixMail;
    if (hooks && typeof hooks.toast === "function") hooks.toast(message);
  }

  function say(text) {
    const el = $("update-text");
    if (el) el.textContent = text;
  }

  function show(id, on) {
    const el = $(id);
    if (el) el.hidden = !on;
  }

  function dialogOpen() {
    if (document.querySelector("dialog[open]")) return true;
    return Array.from(document.querySelectorAll(".modal")).some((el) => !el.hidden && el.getClientRects().length > 0);
  }

  function makeOffer(found) {
    clearTimeout(offer.holdTimer);
    offer.holdTimer = null;
    if (offer.dismissed) return;
    if (dialogOpen()) {
      console.info("[updates]", "a dialog is open; holding the offer");
      offer.holdTimer = setTimeout(() => makeOffer(found), HOLD_MS);
      return;
    }
    offer.found = found;
    say("Mail " + found.version + " is available.");
    show("update-install", offer.inPlace);
    show("update-site", !offer.inPlace);
    show("update-bar", true);
  }

  async function checkForUpdates(options) {
    const interactive = !!(options && options.interactive);
    const updater = shell() && shell().updater;
    if (!updater || typeof updater.check !== "function") {
      if (interactive) toast("This build cannot update itself.");
      return;
    }
    let found;
    try {
      found = await updater.check();
    } catch (e) {
      console.warn("[updates]", "check failed:", e);
      if (interactive) toast("Could not reach " + SERVER + " to check for updates.");
      return;
    }
    if (!found) {
      if (interactive) toast("Mail is up to date.");
      return;
    }
    console.info("[updates]", "update available:", found.version);
    // Asking again is the user's word that the offer should come back.
    if (interactive) offer.dismissed = false;
    makeOffer(found);
  }

  function hideBar() {
    show("update-bar", false);
  }

  function later() {
    if (offer.installing) return;
    offer.dismissed = true;
    clearTimeout(offer.holdTimer);
    offer.holdTimer = null;
    hideBar();
  }

  async function openDownloads() {
    try {
      await shell().invoke("mail_open_link", { url: DOWNLOADS });
    } catch (e) {
      console.warn("[updates]", "could not open the download page:", e);
    }
    hideBar();
  }

  const amount = (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

  function progress(ev) {
    if (!ev) return;
    const data = ev.data || {};
    if (ev.event === "Started") {
      offer.total = amount(data.contentLength);
      offer.received = 0;
      say("Downloading...");
    } else if (ev.event === "Progress") {
      offer.received += amount(data.chunkLength);
      say(offer.total > 0 ? "Downloading... " + Math.round((offer.received / offer.total) * 100) + "%" : "Downloading...");
    } else if (ev.event === "Finished") {
      say("Installing...");
    }
  }

  async function saveWork() {
    const hooks = globalThis.OrlixMail;
    if (!hooks || typeof hooks.saveBeforeUpdate !== "function") return;
    try {
      await hooks.saveBeforeUpdate();
    } catch (e) {
      console.warn("[updates]", "save before restart failed:", e);
      throw new Error(SAVE_FAILED);
    }
  }

  async function install() {
    const button = $("update-install");
    if (!button || button.disabled || !offer.found) return;
    button.disabled = true;
    offer.installing = true;
    show("update-later", false);
    try {
      if (!offer.installed) {
        offer.total = 0;
        offer.received = 0;
        await offer.found.downloadAndInstall(progress);
        offer.installed = true;
      }
      await saveWork();
      say("Restarting into the new version...");
      const restarter = shell() && shell().process;
      if (!restarter || typeof restarter.relaunch !== "function") throw new Error("This build cannot restart itself.");
      await restarter.relaunch();
    } catch (e) {
      console.warn("[updates]", "install failed:", e);
      button.disabled = false;
      say("That update could not be installed.");
      toast("Could not install the update: " + String(e));
    } finally {
      offer.installing = false;
      show("update-later", true);
    }
  }

  function wire() {
    const on = (id, run) => {
      const el = $(id);
      if (el) el.addEventListener("click", run);
    };
    on("update-later", later);
    on("update-site", openDownloads);
    on("update-install", install);
  }

  async function firstLook() {
    try {
      offer.inPlace = (await shell().invoke("can_update_in_place", {})) === true;
    } catch (e) {
      offer.inPlace = false;
    }
    await checkForUpdates({ interactive: false });
  }

  globalThis.checkForUpdates = Object.freeze(checkForUpdates);

  if (typeof document !== "undefined" && typeof window !== "undefined") {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire, { once: true });
    else wire();
    setTimeout(firstLook, FIRST_LOOK_MS);
  }
})();
