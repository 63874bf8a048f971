// Stand-in for the window framework's injected global until the framework's own script can
// be loaded here: invoke and listen over WebKit's script message handler "webshell", as the
// framework does. Answers arrive as JSON text; failures as a text.
(function () {
  "use strict";
  const handlers = new Map();
  const post = (message) => window.webkit.messageHandlers.webshell.postMessage(message);

  function invoke(name, args) {
    return post({ cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) })
      .then((text) => JSON.parse(text));
  }

  function listen(event, handler) {
    return invoke("plugin:event|listen", { event }).then(() => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    });
  }

  // The program calls this with the event's name and its payload as JSON text.
  Object.defineProperty(window, "__webshellEmit", {
    value: (event, payload) => {
      const value = payload === undefined ? null : JSON.parse(payload);
      for (const h of handlers.get(event) || []) h(value);
    },
  });

  Object.defineProperty(window, "__webshell", { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
