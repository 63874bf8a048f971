'use strict';
// Runs inside a sub-frame: tries the call channel directly and reports what it got.
(async () => {
  let outcome;
  try {
    const h = window.webkit.messageHandlers.webshell;
    await h.postMessage({ token: '', name: 'echo', args: '{}' });
    outcome = 'answered';
  } catch (e) {
    outcome = (e && e.message) || String(e);
  }
  parent.postMessage({ from: 'child', outcome }, '*');
})();
