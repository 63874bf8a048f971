// Stand-in for the window framework's injected global, used only while the framework's own
// script is not in the tree (browser.mjs loads the real one when it is). Same surface: the
// global `webshell` with invoke and event.listen over WebKit's script message handler
// "webshell"; answers are JSON text, failures reject with the error text; the program
// delivers events through __webshellDeliver(event, payloadText).
(function () {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.webshell;
  if (!channel || window.webshell) return;
  const post = channel.postMessage.bind(channel);

  function invoke(name, args) {
    const text = JSON.stringify(args === undefined || args === null ? {} : args);
    return post({ token: "test", name: String(name), args: text }).then(
      (answer) => JSON.parse(answer),
      (e) => { throw (e && typeof e.message === "string") ? e.message : String(e); });
  }

  const listeners = new Map();
  let nextId = 1;
  Object.defineProperty(window, "__webshellDeliver", {
    value: (event, payloadText) => {
      const payload = JSON.parse(payloadText);
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    },
  });

  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    await invoke("plugin:event|listen", { event: String(event), id });
    return () => listeners.delete(id);
  }

  Object.defineProperty(window, "webshell", { value: Object.freeze({ invoke, event: Object.freeze({ listen }) }), enumerable: true });
})();
