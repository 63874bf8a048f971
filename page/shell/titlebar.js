// The suite's integrated caption; its own change fills this in.
// Until then it is the smallest script that publishes its global, so that the scripts after
// it load in order.
(function () {
  "use strict";
  globalThis.OrlixTitlebar = Object.freeze({});
})();
