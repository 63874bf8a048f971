// The page's four drawings. Their shapes carry classes that the style sheet colours from
// the theme, so the dark theme repaints them without a second set. Only this fixed table
// is ever written into the page as markup.
(function () {
  "use strict";

  const OPEN = ' aria-hidden="true" focusable="false" xmlns="http://www.w3.org/2000/svg">';

  // A fir tree standing on (0, 0), about 26 units tall.
  const FIR = "M0-26 -7-14h4l-7 10h6l-7 10h22l-7-10h6l-7-10h4z";
  const fir = (x, y, s) => '<path transform="translate(' + x + " " + y + ") scale(" + s + ')" d="' + FIR + '"/>';

  const DRAWINGS = new Map([
    ["mark",
      '<svg class="art art-mark" viewBox="0 0 64 64"' + OPEN +
      '<defs>' +
      '<clipPath id="mark-clip"><circle cx="32" cy="32" r="27"/></clipPath>' +
      '<linearGradient id="mark-sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" class="stop-sky-a"/><stop offset="1" class="stop-sky-b"/></linearGradient>' +
      '<linearGradient id="mark-hill" x1="0" y1="0" x2="1" y2="1"><stop offset="0" class="stop-hill-a"/><stop offset="1" class="stop-hill-b"/></linearGradient>' +
      '</defs>' +
      '<g clip-path="url(#mark-clip)">' +
      '<rect width="64" height="64" fill="url(#mark-sky)"/>' +
      '<path d="M0 64V47C9 45 15 38 22 32c5-4.5 9-4.5 13.5 0C42 38 50 45 64 46v18Z" fill="url(#mark-hill)"/>' +
      '<path class="mark-ridge" d="M0 47C9 45 15 38 22 32c5-4.5 9-4.5 13.5 0C42 38 50 45 64 46" fill="none" stroke-width="3.4" stroke-linecap="round" stroke-linejoin="round"/>' +
      '</g></svg>'],
    ["hills",
      '<svg class="art art-hills" viewBox="0 0 240 150" preserveAspectRatio="xMaxYMax slice"' + OPEN +
      '<path class="art-far" d="M0 150V92c28-10 52-30 84-30 30 0 52 20 82 20 28 0 50-16 74-24v92Z"/>' +
      '<ellipse class="art-glow" cx="150" cy="86" rx="46" ry="12"/>' +
      '<path class="art-near" d="M0 150v-32c34-8 66-22 104-22 40 0 74 18 136 14v40Z"/>' +
      '<g class="art-tree">' + fir(176, 124, 1) + fir(196, 128, 0.8) + fir(212, 126, 0.65) + '</g>' +
      '</svg>'],
    ["peaks",
      '<svg class="art art-peaks" viewBox="0 0 190 300" preserveAspectRatio="xMidYMax slice"' + OPEN +
      '<circle class="art-sun" cx="128" cy="150" r="22"/>' +
      '<path class="art-far" d="M0 300V196l34-34 26 20 40-48 34 36 22-16 34 30v116Z"/>' +
      '<ellipse class="art-glow" cx="96" cy="172" rx="30" ry="8"/>' +
      '<ellipse class="art-glow" cx="40" cy="188" rx="20" ry="6"/>' +
      '<path class="art-mid" d="M0 300v-78c26-10 44-26 70-26 24 0 40 18 62 18 22 0 38-10 58-16v102Z"/>' +
      '<g class="art-tree-far">' + fir(38, 232, 0.7) + fir(52, 236, 0.6) + fir(150, 228, 0.65) + '</g>' +
      '<g class="art-tree">' + fir(26, 270, 1.3) + fir(160, 272, 1.1) + '</g>' +
      '<path class="art-snow" d="M0 300v-26c40-10 80-12 110-8 30 4 56 2 80-6v40Z"/>' +
      '</svg>'],
    ["envelope",
      '<svg class="art art-envelope" viewBox="0 0 120 90"' + OPEN +
      '<rect class="art-card" x="10" y="22" width="92" height="60" rx="10"/>' +
      '<path class="art-flap" d="M20 34 56 58 92 34" fill="none" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/>' +
      '<circle class="art-sun" cx="102" cy="18" r="10"/>' +
      '</svg>'],
  ]);

  function paint(root) {
    const scope = root || document;
    for (const el of scope.querySelectorAll("[data-art]")) {
      if (el.childNodes.length > 0) continue;
      const drawing = DRAWINGS.get(el.getAttribute("data-art"));
      if (drawing) el.innerHTML = drawing;
    }
  }

  globalThis.MailArt = Object.freeze({ paint });
})();
