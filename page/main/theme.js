// The theme: "dark" forces dark; "system" (or no value) follows the desktop; anything else
// is light.

import { showMessage } from "./reader.js";
import { state } from "./state.js";
export { applyTheme, wireTheme };

const darkScheme = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;

function applyTheme() {
  const chosen = state.settings ? state.settings.theme : undefined;
  const follows = chosen === "system" || chosen === undefined || chosen === null;
  const dark = chosen === "dark" || (follows && darkScheme !== null && darkScheme.matches);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

// The open message's frame is drawn with the theme's colours, so it is drawn again.
function wireTheme() {
  if (!darkScheme) return;
  darkScheme.addEventListener("change", () => {
    applyTheme();
    if (state.message) showMessage(state.message);
  });
}
