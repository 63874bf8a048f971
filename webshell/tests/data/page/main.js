'use strict';
window.testPageLoaded = true;
