// The mail window's controller. The files of main/ are joined in name order into the one
// main.js that the page loads; this first one opens the controller's private scope and the
// last one closes it, so only OrlixMail is published.
(function () {
"use strict";
