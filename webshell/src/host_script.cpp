/*
 * Builds the JavaScript that gives a page its `webshell` object. host_script joins a fixed head,
 * the plugins' scripts and a fixed tail into one function: the head defines invoke, the listeners
 * and api, the plugins add members to api, and the tail freezes it and puts it on window. The
 * head's own calls to the program all go through invoke, which sends the token with the command's
 * name and arguments.
 */
#include "host_script.hpp"

#include "orlix_base/json.hpp"

namespace webshell::detail {

namespace {

// The page's global object `webshell`. Arguments travel as JSON text and answers come back as
// JSON text that is parsed here, so objects keep their key order; a failed call rejects with
// the error text itself.
constexpr std::string_view kHead = R"js((function () {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.webshell;
  if (!channel || window.webshell) return;
  const post = channel.postMessage.bind(channel);
  const token = @TOKEN@;
  const label = @LABEL@;

  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ token, name: String(name), args: text }).then(
      (answer) => JSON.parse(answer),
      (e) => { throw (e && typeof e.message === 'string') ? e.message : String(e); });
  }

  const listeners = new Map();
  let nextId = 1;
  function deliver(event, payloadText) {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__webshellDeliver', { value: deliver });

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve(null);
    return invoke('plugin:event|unlisten', { event, id });
  }
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a function';
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => unlisten(String(event), id);
  }

  // Asked by the program before the window closes, the program ends or restarts: the page's
  // function answers at once 'close' or 'wait'; after 'wait' it calls finishClose() once its
  // work is done, or cancelClose(reason) to keep the window.
  let closeRequested = null;
  Object.defineProperty(window, '__webshellCloseRequested', {
    value: () => (closeRequested ? closeRequested() : 'close'),
  });

  const win = (command, args) => invoke('plugin:window|' + command, args || {});
  const api = {
    invoke,
    event: {
      listen,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload: payload ?? null }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target, event, payload: payload ?? null }),
    },
    window: {
      label,
      minimize: () => win('minimize'),
      toggleMaximize: () => win('toggle_maximize'),
      close: () => win('close'),
      isMaximized: () => win('is_maximized'),
      startDragging: () => win('start_dragging'),
      startResizeDragging: (direction) => win('start_resize_dragging', { value: direction }),
      setBackgroundColor: (color) => win('set_background_color', { value: color }),
      setTitle: (title) => win('set_title', { value: title }),
      announce: (text) => win('announce', { text: String(text ?? '') }),
      onResized: (handler) => listen('webshell://resize', handler),
      onFocusChanged: (handler) => listen('webshell://focus', handler),
      onCloseRequested: (handler) => {
        closeRequested = typeof handler === 'function' ? handler : null;
      },
      finishClose: () => win('finish_close'),
      cancelClose: (reason) => win('cancel_close', { reason: String(reason ?? '') }),
      // While something could be lost: the reason the desktop shows at logout; null once not.
      holdLogout: (reason) => win('hold_logout', { reason: reason ? String(reason) : null }),
    },
  };
)js";

// The freeze goes into nested objects first, so a cycle in what a plugin adds to api would recurse
// without end. The property is defined neither writable nor configurable, so the page can't
// replace or delete window.webshell.
constexpr std::string_view kTail = R"js(
  const freeze = (o) => {
    for (const v of Object.values(o)) if (v && typeof v === 'object') freeze(v);
    return Object.freeze(o);
  };
  Object.defineProperty(window, 'webshell', { value: freeze(api), enumerable: true });
})();
)js";

// A JSON string is also a valid JavaScript string literal, so a quote in the text can't end it
// early: a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out;
  orlix_base::json::append_quoted(out, s);
  return out;
}

// Changes the first occurrence only, and leaves s as it is when there is none.
void replace(std::string& s, std::string_view what, const std::string& with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

// When the head returns early, because the channel is missing or window.webshell exists already,
// the plugins' scripts don't run either, as all of it is one function.
std::string host_script(std::string_view token, std::string_view label,
                        const std::vector<Plugin>& plugins) {
  // In the head, listen stores the handler before it asks the program, so an event that arrives
  // ahead of the answer still finds it; a refusal takes it out again.
  std::string s(kHead);
  // Filled in before the plugins are added, so the same marker in a plugin's text stays as
  // written.
  replace(s, "@TOKEN@", quoted(token));
  replace(s, "@LABEL@", quoted(label));
  // The braces give each script a scope of its own, so const and let names of two plugins don't
  // clash, while invoke, listen and api stay in reach. A script that throws keeps the tail from
  // running, and the page then gets no window.webshell.
  for (const auto& p : plugins) {
    s += "  {\n";
    s += p.script;
    s += "\n  }\n";
  }
  // Closes the function that kHead opens, so it must come last.
  s += kTail;
  return s;
}

}  // namespace webshell::detail
