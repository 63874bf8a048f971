// The command adapter: the mail window reaches the program only through this object.
// It is the one place that calls the window framework's injected global for mail
// commands and the change event.
(function () {
  "use strict";

  const UNAVAILABLE = "This is not available in this version of Mail yet.";
  const CHANGED = "mail://changed";

  // The framework's injected global: invoke(name, args) answers a promise of the JSON
  // answer or rejects with an error text; event.listen(event, handler) subscribes, and the
  // handler gets the event as { event, id, payload }.
  function framework() {
    const shell = globalThis.webshell;
    if (!shell || typeof shell.invoke !== "function") {
      throw new Error("Mail has to run in its own window to reach your mail.");
    }
    return shell;
  }

  function textOf(e) {
    if (e !== null && typeof e === "object" && "message" in e) return String(e.message);
    return e === undefined || e === null ? "" : String(e);
  }

  // Only the framework's own answers for a command it does not have or may not run mean
  // "not in this version"; an engine sentence that merely says "not found" is the
  // engine's to show.
  function refusedByFramework(name, text) {
    return text === "Command " + name + " not found" || text.endsWith(" not allowed by ACL");
  }

  async function call(name, args) {
    try {
      return await framework().invoke(name, args || {});
    } catch (e) {
      if (name.startsWith("mail_") && refusedByFramework(name, textOf(e))) {
        const err = new Error(UNAVAILABLE);
        err.unavailable = true;
        throw err;
      }
      throw e;
    }
  }

  function suiteAccount(method, args) {
    const account = globalThis.Account;
    if (!account || typeof account[method] !== "function") {
      const err = new Error(UNAVAILABLE);
      err.unavailable = true;
      return Promise.reject(err);
    }
    try {
      return Promise.resolve(account[method](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function onChange(callback) {
    const handler = (event) => {
      const payload = event !== null && typeof event === "object" ? event.payload : undefined;
      callback(payload !== null && typeof payload === "object" ? payload : {});
    };
    return Promise.resolve().then(() => framework().event.listen(CHANGED, handler));
  }

  // The window's closing (its Close, the program's end or restart): the program asks `handler`,
  // which answers "close" or "wait"; after "wait" the page says finishClose() once its work is
  // kept, or cancelClose(reason) to keep the window open.
  function onCloseRequested(handler) {
    const shell = globalThis.webshell;
    if (shell && shell.window && typeof shell.window.onCloseRequested === "function") shell.window.onCloseRequested(handler);
  }

  globalThis.MailBackend = Object.freeze({
    desktop: true,
    state: () => call("mail_state"),
    list: (scope) => call("mail_list", { scope }),
    message: (id) => call("mail_message", { id }),
    setFlags: (ids, flags) => call("mail_set_flags", { ids, flags }),
    move: (ids, target) => call("mail_move", { ids, target }),
    snooze: (ids, until) => call("mail_snooze", { ids, until: until ?? null }),
    // `slot` names the open composer or quick reply the draft came from ("composer", "quick"):
    // its kept copy goes once the message is sent or saved.
    send: (draft, slot) => call("mail_send", slot ? { draft, slot } : { draft }),
    saveDraft: (draft, slot) => call("mail_save_draft", slot ? { draft, slot } : { draft }),
    // What an open composer or quick reply holds, kept by the program until it is saved, sent
    // or discarded; null removes it.
    keepDraft: (slot, draft) => call("mail_keep_draft", { slot, draft: draft ?? null }),
    saveView: (view) => call("mail_save_view", { view }),
    deleteView: (id) => call("mail_delete_view", { id }),
    addAccount: (config) => call("mail_add_account", { config }),
    signInAgain: (id) => call("mail_sign_in_again", { id }),
    // Ends the browser sign-ins that wait, the mail account's and the suite's alike.
    cancelSignIn: () => call("cancel_sign_in"),
    removeAccount: (id) => call("mail_remove_account", { id }),
    people: (prefix, limit) => call("mail_people", { prefix, limit }),
    updateAccount: (id, patch) => call("mail_update_account", { id, patch }),
    respondToInvite: (id, answer) => call("mail_respond_to_invite", { id, answer }),
    setPassword: (id, password) => call("mail_set_password", { id, password }),
    dismissNotice: (account, id) => call("mail_dismiss_notice", { account, id }),
    setSetting: (key, value) => call("mail_set_setting", { key, value }),
    saveAttachment: (messageId, fileId) => call("mail_save_attachment", { messageId, fileId }),
    openLink: (url) => call("mail_open_link", { url }),
    sync: () => call("mail_sync"),
    syncFolder: (account, folder) => call("mail_sync", { account, folder }),
    thunderbirdSetup: () => call("mail_thunderbird_setup"),
    accountState: () => call("mail_account_state"),
    addTask: (task) => call("mail_add_task", {
      title: task.title,
      notes: task.notes,
      priority: task.priority,
      dueDate: task.dueDate ? task.dueDate : null,
    }),
    signIn: () => suiteAccount("signIn", ["mail", "Mail"]),
    signOut: () => suiteAccount("signOut", []),
    onChange,
    onCloseRequested,
    finishClose: () => framework().window.finishClose(),
    cancelClose: (reason) => framework().window.cancelClose(reason),
    announce: (text) => framework().window.announce(text),
    holdLogout: (reason) => Promise.resolve().then(() => framework().window.holdLogout(reason)),
  });
})();
