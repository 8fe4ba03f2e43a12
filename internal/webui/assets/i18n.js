"use strict";
// The scripts' English texts; Serbian is the texts themselves.
window.kelboT = function (s) { return s; };
