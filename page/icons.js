// The page's glyphs: 24 x 24 outlines drawn with the stroke in the text colour, so both
// themes colour them without a second set. Many outlines come from Lucide (ISC licence,
// some derived from Feather, MIT); the notices are in NOTICES.md. Only this fixed table is
// ever written into the page as markup.
(function () {
  "use strict";

  const GLYPHS = [
    ["search", '<circle cx="11" cy="11" r="8"/><path d="m21 21-4.34-4.34"/>'],
    ["plus", '<path d="M5 12h14"/><path d="M12 5v14"/>'],
    ["close", '<path d="M18 6 6 18"/><path d="m6 6 12 12"/>'],
    ["chevronRight", '<path d="m9 18 6-6-6-6"/>'],
    ["chevronLeft", '<path d="m15 18-6-6 6-6"/>'],
    ["chevronDown", '<path d="m6 9 6 6 6-6"/>'],
    ["mail", '<rect x="2" y="4" width="20" height="16" rx="2"/><path d="m22 7-8.991 5.727a2 2 0 0 1-2.009 0L2 7"/>'],
    ["today", '<path d="M3 14v4a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2v-4"/><path d="M3 14h4l2 3h6l2-3h4"/><path d="M12 13V4"/><path d="m8 8 4-4 4 4"/>'],
    ["clock", '<circle cx="12" cy="12" r="10"/><path d="M12 6v6l4 2"/>'],
    ["focus", '<path d="M2.7 10.3a2.41 2.41 0 0 0 0 3.41l7.59 7.59a2.41 2.41 0 0 0 3.41 0l7.59-7.59a2.41 2.41 0 0 0 0-3.41L13.7 2.71a2.41 2.41 0 0 0-3.41 0Z"/><path d="M2 12h20"/>'],
    ["sent", '<path d="M10.03 15.76a3 3 0 0 0-1.8-1.8l-5.71-2.08a1 1 0 0 1 .1-1.8l17-7a1 1 0 0 1 1.3 1.3l-7 17a1 1 0 0 1-1.86-.04z"/><path d="M20.7 3.3 9.34 14.66"/>'],
    ["draft", '<path d="M6 22a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h8a2.4 2.4 0 0 1 1.704.706l3.588 3.588A2.4 2.4 0 0 1 20 8v12a2 2 0 0 1-2 2z"/><path d="M14 2v5a1 1 0 0 0 1 1h5"/>'],
    ["archive", '<rect x="2" y="3" width="20" height="5" rx="1"/><path d="M4 8v11a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8"/><path d="M10 12h4"/>'],
    ["archiveDown", '<rect x="2" y="3" width="20" height="5" rx="1"/><path d="M4 8v11a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8"/><path d="m9 13 3 3 3-3"/>'],
    ["trash", '<path d="M3 6h18"/><path d="M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6"/><path d="M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2"/><path d="M10 11v6"/><path d="M14 11v6"/>'],
    ["junk", '<circle cx="12" cy="12" r="10"/><path d="M4.929 4.929 19.07 19.071"/>'],
    ["folder", '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/>'],
    ["tag", '<path d="M12.586 2.586A2 2 0 0 0 11.172 2H4a2 2 0 0 0-2 2v7.172a2 2 0 0 0 .586 1.414l8.704 8.704a2.426 2.426 0 0 0 3.42 0l6.58-6.58a2.426 2.426 0 0 0 0-3.42z"/><circle cx="7.5" cy="7.5" r="1.2"/>'],
    ["more", '<circle cx="5" cy="12" r="1.3" fill="currentColor"/><circle cx="12" cy="12" r="1.3" fill="currentColor"/><circle cx="19" cy="12" r="1.3" fill="currentColor"/>'],
    ["sort", '<path d="M4 5h16"/><path d="M7 10h10"/><path d="M10 15h4"/><path d="m9.5 18.5 2.5 2.5 2.5-2.5"/>'],
    ["star", '<path d="M11.525 2.295a.53.53 0 0 1 .95 0l2.31 4.679a2.12 2.12 0 0 0 1.595 1.16l5.166.756a.53.53 0 0 1 .294.904l-3.736 3.638a2.12 2.12 0 0 0-.611 1.878l.882 5.14a.53.53 0 0 1-.771.56l-4.618-2.428a2.12 2.12 0 0 0-1.973 0L6.396 21.01a.53.53 0 0 1-.77-.56l.881-5.139a2.12 2.12 0 0 0-.611-1.879L2.16 9.795a.53.53 0 0 1 .294-.906l5.165-.755a2.12 2.12 0 0 0 1.597-1.16z"/>'],
    ["reply", '<path d="m9 17-5-5 5-5"/><path d="M20 18v-2a4 4 0 0 0-4-4H4"/>'],
    ["replyAll", '<path d="m7 17-5-5 5-5"/><path d="m12 17-5-5 5-5"/><path d="M22 18v-2a4 4 0 0 0-4-4H7"/>'],
    ["forward", '<path d="m15 17 5-5-5-5"/><path d="M4 18v-2a4 4 0 0 1 4-4h12"/>'],
    ["sparkle", '<path d="M11.017 2.814a1 1 0 0 1 1.966 0l1.051 5.558a2 2 0 0 0 1.594 1.594l5.558 1.051a1 1 0 0 1 0 1.966l-5.558 1.051a2 2 0 0 0-1.594 1.594l-1.051 5.558a1 1 0 0 1-1.966 0l-1.051-5.558a2 2 0 0 0-1.594-1.594l-5.558-1.051a1 1 0 0 1 0-1.966l5.558-1.051a2 2 0 0 0 1.594-1.594z"/>'],
    ["paperclip", '<path d="m16 6-8.414 8.586a2 2 0 0 0 2.829 2.829l8.414-8.586a4 4 0 1 0-5.657-5.657l-8.379 8.551a6 6 0 1 0 8.485 8.485l8.379-8.551"/>'],
    ["smile", '<circle cx="12" cy="12" r="10"/><path d="M16.472 15a6 6 0 0 1-8.943 0"/><path d="M9 10V9"/><path d="M15 10V9"/>'],
    ["send", '<path d="M3.1 5.43a1 1 0 0 1 1.28-1.35l17 7a1 1 0 0 1 0 1.84l-17 7a1 1 0 0 1-1.28-1.35l2.5-5.28a3 3 0 0 0 0-2.58z"/><path d="M22 12H6"/>'],
    ["calendar", '<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M8 2v3"/><path d="M16 2v3"/><path d="M3 9h18"/><path d="m9 15 2 2 4-4"/>'],
    ["task", '<rect x="3" y="3" width="18" height="18" rx="4"/><path d="m8 12 3 3 5-6"/>'],
    ["settings", '<path d="M9.671 4.136a2.34 2.34 0 0 1 4.659 0 2.34 2.34 0 0 0 3.319 1.915 2.34 2.34 0 0 1 2.33 4.033 2.34 2.34 0 0 0 0 3.831 2.34 2.34 0 0 1-2.33 4.033 2.34 2.34 0 0 0-3.319 1.915 2.34 2.34 0 0 1-4.659 0 2.34 2.34 0 0 0-3.32-1.915 2.34 2.34 0 0 1-2.33-4.033 2.34 2.34 0 0 0 0-3.831A2.34 2.34 0 0 1 6.35 6.051a2.34 2.34 0 0 0 3.319-1.915"/><circle cx="12" cy="12" r="3"/>'],
    ["pencil", '<path d="M21.174 6.812a1 1 0 0 0-3.986-3.987L3.842 16.174a2 2 0 0 0-.5.83l-1.321 4.352a.5.5 0 0 0 .623.622l4.353-1.32a2 2 0 0 0 .83-.497z"/><path d="m15 5 4 4"/>'],
    ["sun", '<circle cx="12" cy="12" r="4" fill="currentColor"/><path d="M12 2v2"/><path d="M12 20v2"/><path d="m4.93 4.93 1.41 1.41"/><path d="m17.66 17.66 1.41 1.41"/><path d="M2 12h2"/><path d="M20 12h2"/><path d="m6.34 17.66-1.41 1.41"/><path d="m19.07 4.93-1.41 1.41"/>'],
    ["image", '<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="9" cy="9" r="2"/><path d="m21 15-3.086-3.086a2 2 0 0 0-2.828 0L6 21"/>'],
    ["file", '<path d="M6 22a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h8a2.4 2.4 0 0 1 1.704.706l3.588 3.588A2.4 2.4 0 0 1 20 8v12a2 2 0 0 1-2 2z"/><path d="M14 2v5a1 1 0 0 0 1 1h5"/>'],
    ["download", '<path d="M12 15V3"/><path d="m7 10 5 5 5-5"/><path d="M4 21h16"/>'],
    ["receipt", '<path d="M5 2h14v20l-2.33-1.5L14.33 22 12 20.5 9.67 22l-2.34-1.5L5 22z"/><path d="M9 8h6"/><path d="M9 12h6"/>'],
    ["newsletter", '<path d="M4 22h16a2 2 0 0 0 2-2V4a2 2 0 0 0-2-2H8a2 2 0 0 0-2 2v16a2 2 0 0 1-4 0v-9a2 2 0 0 1 2-2h2"/><rect x="10" y="6" width="8" height="4" rx="1"/><path d="M18 14h-8"/><path d="M15 18h-5"/>'],
    ["bag", '<path d="M3.4 5.467a2 2 0 0 0-.4 1.2V20a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2V6.667a2 2 0 0 0-.4-1.2l-2-2.667A2 2 0 0 0 17 2H7a2 2 0 0 0-1.6.8z"/><path d="M3.103 6.034h17.794"/><path d="M16 10a4 4 0 0 1-8 0"/>'],
    ["view", '<circle cx="12" cy="12" r="10"/><path d="M12 6v6l4.6 2.6"/>'],
    ["unread", '<path d="M21 12v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h10"/><path d="m3 8 9 6 4.5-3"/><circle cx="19.5" cy="5.5" r="2.5" fill="currentColor"/>'],
    ["source", '<path d="m16 18 6-6-6-6"/><path d="m8 6-6 6 6 6"/>'],
    ["sync", '<path d="M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8"/><path d="M21 3v5h-5"/><path d="M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16"/><path d="M8 16H3v5"/>'],
    ["person", '<circle cx="12" cy="7" r="4"/><path d="M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2"/>'],
    ["bold", '<path d="M6 12h9a4 4 0 0 1 0 8H7a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h7a4 4 0 0 1 0 8"/>'],
    ["italic", '<path d="M19 4h-9"/><path d="M14 20H5"/><path d="M15 4 9 20"/>'],
    ["underline", '<path d="M6 4v6a6 6 0 0 0 12 0V4"/><path d="M4 20h16"/>'],
    ["bullets", '<circle cx="4" cy="6" r="1.3" fill="currentColor"/><circle cx="4" cy="12" r="1.3" fill="currentColor"/><circle cx="4" cy="18" r="1.3" fill="currentColor"/><path d="M9 6h12"/><path d="M9 12h12"/><path d="M9 18h12"/>'],
    ["numbering", '<path d="M11 5h10"/><path d="M11 12h10"/><path d="M11 19h10"/><path d="M4 4h1v5"/><path d="M4 9h2"/><path d="M6.5 20H3.4c0-1 2.6-1.925 2.6-3.5a1.5 1.5 0 0 0-2.6-1.02"/>'],
    ["link", '<path d="m11 6 1.5-1.5a5 5 0 0 1 8.415 3.51A5 5 0 0 1 19.5 11.5L18 13"/><path d="m13 18-1.5 1.5a5 5 0 0 1-8.415-3.51A5 5 0 0 1 4.5 12.5L6 11"/><path d="m9 15 6-6"/>'],
    ["clearFormat", '<path d="M4 7V4h16v3"/><path d="M12 4v16"/><path d="M9 20h6"/><path d="m3 3 18 18"/>'],
  ];

  const TABLE = new Map(GLYPHS);
  const NAMES = Object.freeze(GLYPHS.map(([name]) => name));

  // Extra classes come from the page's own code; anything else is dropped so the
  // wrapper stays fixed markup.
  function classes(extra) {
    const words = typeof extra === "string" ? extra.split(/\s+/).filter((w) => /^[A-Za-z0-9_-]+$/.test(w)) : [];
    return ["icon"].concat(words).join(" ");
  }

  function svg(name, extra) {
    const inner = TABLE.has(name) ? TABLE.get(name) : TABLE.get("mail");
    return '<svg class="' + classes(extra) + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
      ' stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
      inner + "</svg>";
  }

  function node(name, extra) {
    const span = document.createElement("span");
    span.className = "icon-slot";
    span.innerHTML = svg(name, extra);
    return span;
  }

  function paint(root) {
    const scope = root || document;
    for (const el of scope.querySelectorAll("[data-icon]")) {
      if (el.childNodes.length > 0) continue;
      el.classList.add("icon-slot");
      el.innerHTML = svg(el.getAttribute("data-icon"));
    }
  }

  globalThis.MailIcons = Object.freeze({ svg, node, paint, names: NAMES });
})();
