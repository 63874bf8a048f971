// The message frame, sanitiser and composer content; their own change fills this in.
// Until then it is the smallest script that publishes its global, so that the scripts after
// it load in order.
(function () {
  "use strict";
  globalThis.MailRender = Object.freeze({});
})();
