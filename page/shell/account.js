// The suite account sign-in client; its own change fills this in.
// Until then it is the smallest script that publishes its global, so that the scripts after
// it load in order.
(function () {
  "use strict";
  globalThis.Account = Object.freeze({});
})();
