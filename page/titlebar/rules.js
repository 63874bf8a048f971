// What the desktop's answer may set and how the caption reads it: the built-in appearance, the
// check of an answer, the window's corner radius and the buttons' places. No page state and no
// document, so node tests load this module alone.

export { BUILT_IN, BUTTONS, cleanAppearance, placeByLayout, windowRadius };

// Used until an answer arrives and whenever none can be had.
const BUILT_IN = Object.freeze({
  platform: "windows",
  style: "system",
  layout: ":minimize,maximize,close",
  icons: Object.freeze({}),
  cornerRadius: null,
});
const STYLES = ["adwaita", "breeze", "system"];
const PLATFORMS = ["linux", "windows"];
const ICON_NAMES = ["minimise", "maximise", "restore", "close"];
// The desktop's icons are written into a style property, so nothing but this shape passes.
const PNG_ADDRESS = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/;
const MAX_RADIUS = 16;

const BUTTONS = [
  { layout: "minimize", cls: "orx-caption-min", icon: "minimise", label: "Minimise" },
  { layout: "maximize", cls: "orx-caption-max", icon: "maximise", label: "Maximise" },
  { layout: "close", cls: "orx-caption-close", icon: "close", label: "Close" },
];

// Only members of the right type and shape are kept; the rest take the built-in values.
function cleanAppearance(record) {
  if (!record || typeof record !== "object" || Array.isArray(record)) return BUILT_IN;
  const icons = {};
  const given = record.icons && typeof record.icons === "object" && !Array.isArray(record.icons) ? record.icons : {};
  for (const name of ICON_NAMES) {
    const icon = Object.prototype.hasOwnProperty.call(given, name) ? given[name] : null;
    if (typeof icon === "string" && PNG_ADDRESS.test(icon)) icons[name] = icon;
  }
  const radius = record.cornerRadius;
  return Object.freeze({
    platform: PLATFORMS.includes(record.platform) ? record.platform : BUILT_IN.platform,
    style: STYLES.includes(record.style) ? record.style : BUILT_IN.style,
    layout: typeof record.layout === "string" ? record.layout : BUILT_IN.layout,
    icons: Object.freeze(icons),
    cornerRadius: typeof radius === "number" && Number.isFinite(radius) ? radius : null,
  });
}

function windowRadius(appearance) {
  if (appearance.cornerRadius === null) return appearance.style === "adwaita" ? 12 : 8;
  return Math.min(MAX_RADIUS, Math.max(0, appearance.cornerRadius));
}

// Splits "left:right" into two lists of button names, each named button once, where first named.
function placeByLayout(layout) {
  const sides = layout.split(":");
  const placed = new Set();
  const place = (list) => {
    const names = [];
    for (const raw of (list || "").split(",")) {
      const name = raw.trim();
      if (placed.has(name) || !BUTTONS.some((b) => b.layout === name)) continue;
      placed.add(name);
      names.push(name);
    }
    return names;
  };
  const left = place(sides[0]);
  return { left, right: place(sides[1]) };
}
