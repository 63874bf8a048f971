// Key points of a message; their own change fills this in.
// Until then it is the smallest script that publishes its global, so that the scripts after
// it load in order.
(function () {
  "use strict";
  globalThis.MailSummary = Object.freeze({});
})();
