// The search language and smart folders; their own change fills this in.
// Until then it is the smallest script that publishes its global, so that the scripts after
// it load in order.
(function () {
  "use strict";
  globalThis.MailQuery = Object.freeze({});
})();
