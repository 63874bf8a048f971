// The theme: "dark" and "light" force it; "system" (or none) follows the desktop.
const darkScheme = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;

function applyTheme() {
  const chosen = state.settings && state.settings.theme;
  const dark = chosen === "dark" || (chosen !== "light" && darkScheme !== null && darkScheme.matches);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

function wireTheme() {
  if (darkScheme) darkScheme.addEventListener("change", () => applyTheme());
}
