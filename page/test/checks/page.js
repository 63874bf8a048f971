// The body of an async function, run inside the real page once it has loaded: in Chromium by
// the browser tests, and in the program's own WebKitGTK window by its window tests. It answers
// { failures: [...], facts: {...} }; no failure means the page opened whole.
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const until = async (test, what) => {
  for (let i = 0; i < 200; i++) {
    if (test()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  failures.push("timed out waiting for " + what);
  return false;
};

await until(() => window.OrlixMail && document.querySelector("[data-icon] svg"), "the controller to start");
// The first load has ended: messages listed, the note that there is no account, or a
// notice of what failed.
await until(() => document.querySelector("#message-list > .row") || !document.getElementById("no-accounts").hidden ||
  !document.getElementById("toast").hidden, "the first state and lists");

// Regions and overlays, in document order.
const grid = [...document.querySelector("body > .app").children].map((e) => e.tagName.toLowerCase() + "." + e.className);
check(JSON.stringify(grid) === JSON.stringify(["nav.sidebar", "header.topbar", "main.board", "aside.rail"]), "grid regions: " + grid);
// The integrated caption's resize edges join the body at run time; they are not the page's.
const overlays = [...document.body.children].slice(1)
  .filter((e) => e.tagName !== "SCRIPT" && !e.classList.contains("orx-resize-edge")).map((e) => e.id);
check(JSON.stringify(overlays) === JSON.stringify(["composer", "password-dialog", "task-dialog", "account-dialog", "edit-dialog",
  "settings-dialog", "view-dialog", "menu", "update-bar", "toast", "file-picker"]), "overlays: " + overlays);
check(document.title === "Mail", "title");
check(document.documentElement.lang === "en-GB", "language");

// Globals of the scripts, in load order.
for (const name of ["OrlixTitlebar", "OrlixAbout", "Account", "MailIcons", "MailArt", "MailQuery", "MailSummary", "MailSlots",
  "MailRender", "MailBackend", "OrlixMail"]) {
  check(window[name] && Object.isFrozen(window[name]), "global " + name);
}

// Every placeholder painted once; unknown glyphs fall back, unknown drawings stay empty.
const icons = [...document.querySelectorAll("[data-icon]")];
const unpainted = (els, sel) => els.filter((el) => el.querySelectorAll(sel).length !== 1).map((el) => el.outerHTML.slice(0, 120));
check(icons.length > 40 && unpainted(icons, "svg.icon").length === 0, "glyph placeholders " + JSON.stringify(unpainted(icons, "svg.icon")));
const arts = [...document.querySelectorAll("[data-art]")];
check(arts.length === 4 && arts.every((el) => el.querySelectorAll("svg").length === 1), "drawing placeholders");
MailIcons.paint();
MailArt.paint();
check(unpainted(icons, "svg").length === 0, "painting twice " + JSON.stringify(unpainted(icons, "svg")));

// [hidden] wins.
const qr = document.getElementById("quick-reply");
const qrWas = qr.hidden;
qr.hidden = true;
check(getComputedStyle(qr).display === "none", "[hidden] quick reply");
qr.hidden = qrWas;

// Themes: the palette follows data-theme, native controls included.
const root = document.documentElement;
const was = root.getAttribute("data-theme");
check(was === "light" || was === "dark", "data-theme set at start");
root.setAttribute("data-theme", "dark");
const dark = [getComputedStyle(document.body).backgroundColor, getComputedStyle(root).colorScheme];
root.setAttribute("data-theme", "light");
const light = [getComputedStyle(document.body).backgroundColor, getComputedStyle(root).colorScheme];
root.setAttribute("data-theme", was);
check(dark[0] === "rgb(14, 19, 32)" && dark[1] === "dark", "dark palette: " + dark);
check(light[0] === "rgb(237, 241, 248)" && light[1] === "light", "light palette: " + light);

// The handwriting font from the page's own file.
const faces = await document.fonts.load('24px "Caveat"', "Clear mind");
check(faces.length === 1 && faces[0].status === "loaded", "Caveat loads");

// The command adapter reaches the program.
let state = null;
try {
  state = await MailBackend.state();
} catch (e) {
  failures.push("mail_state failed: " + (e && e.message ? e.message : e));
}
check(state && Array.isArray(state.accounts) && Array.isArray(state.folders), "mail_state answers a state");

return {
  failures,
  facts: {
    accounts: state && Array.isArray(state.accounts) ? state.accounts.length : null,
    rows: document.querySelectorAll("#message-list > .row").length,
    width: window.innerWidth,
  },
};
