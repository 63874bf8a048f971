// The mail window's controller. The files of main/ are joined into the one main.js that the
// page loads (join-main.cmake gives the order); this first one opens the controller's private
// scope and the last one closes it, so only OrlixMail is published. Each file between opens
// with the names it uses from the others and the names it gives them.
(function () {
"use strict";
