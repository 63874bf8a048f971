// The suite's About facts: fills an About fold with what about_info reports and copies the
// same facts as plain lines for a problem report.
(function () {
  "use strict";

  const COPIED_MS = 2000;
  const DATE_FORMAT = { dateStyle: "medium", timeStyle: "short" };

  const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
  const errorText = (e) => (e !== null && typeof e === "object" && "message" in e ? text(e.message) : text(e));
  const userAgent = () => (globalThis.navigator ? text(globalThis.navigator.userAgent) : "");

  function commitText(r, words) {
    const gitState = text(r.gitState);
    if (gitState.startsWith("git failed")) return "unknown (" + gitState + ")";
    return text(r.commit) + (r.modified === true ? words : "");
  }

  function localDate(value) {
    const v = text(value);
    if (v === "") return "";
    const d = new Date(v);
    if (Number.isNaN(d.getTime())) return v;
    return new Intl.DateTimeFormat(undefined, DATE_FORMAT).format(d);
  }

  function engine(agent) {
    const m = /AppleWebKit\/[0-9.]+/.exec(agent);
    return m ? m[0].replace("/", " ") : "";
  }

  function platform(r) {
    const profile = text(r.profile);
    const kind = profile !== "" && profile !== "release" ? profile + " build" : "";
    return [text(r.target), kind].filter((part) => part !== "").join(", ");
  }

  function lines(record) {
    const r = record && typeof record === "object" ? record : {};
    const release = text(r.release);
    return [
      text(r.app) + " " + text(r.version),
      "OrlixOffice " + text(r.suiteVersion) + (release !== "" ? " (" + release + ")" : ", development build"),
      "Build " + text(r.build) + ", commit " + commitText(r, " with uncommitted changes"),
      "Built " + text(r.built) + " for " + text(r.target) + " (" + text(r.profile) + ")",
      "Framework " + text(r.framework),
      userAgent(),
    ];
  }

  function el(tag, className, content) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined) e.textContent = content;
    return e;
  }

  // Rows whose value is empty are left out.
  function facts(rows) {
    const list = el("dl", "about-facts");
    for (const [name, value] of rows) {
      if (value === "") continue;
      list.append(el("dt", null, name), el("dd", null, value));
    }
    return list;
  }

  function copyButton(r) {
    const button = el("button", "about-copy", "Copy details");
    button.type = "button";
    let timer = null;
    button.addEventListener("click", async () => {
      let done;
      try {
        await globalThis.navigator.clipboard.writeText(lines(r).join("\n"));
        done = "Copied";
      } catch (e) {
        done = "Could not reach the clipboard";
      }
      button.textContent = done;
      clearTimeout(timer);
      timer = setTimeout(() => {
        button.textContent = "Copy details";
      }, COPIED_MS);
    });
    return button;
  }

  function panel(record) {
    const r = record && typeof record === "object" ? record : {};
    const suite = text(r.suiteVersion);
    const head = el("p", "about-app", [text(r.app), text(r.version)].filter((p) => p !== "").join(" "));
    const main = facts([
      ["Suite", suite === "" ? "" : "OrlixOffice " + suite],
      ["Release", text(r.release) || "Development build"],
    ]);
    const fold = el("details", "about-build");
    fold.append(el("summary", null, "Build details"), facts([
      ["Build", text(r.build)],
      ["Commit", commitText(r, " (with uncommitted changes)")],
      ["Committed", localDate(r.commitDate)],
      ["Built", localDate(r.built)],
      ["Platform", platform(r)],
      ["Framework", text(r.framework)],
      ["Engine", engine(userAgent())],
    ]));
    return [head, main, fold, copyButton(r)];
  }

  // The newest fill of a host wins, so a fold opened twice shows the facts once.
  const turns = new WeakMap();

  async function fill(host) {
    if (!host) return;
    const turn = (turns.get(host) || 0) + 1;
    turns.set(host, turn);
    host.replaceChildren();
    let shown;
    try {
      shown = panel(await globalThis.webshell.invoke("about_info", {}));
    } catch (e) {
      shown = [el("p", "about-error", "The build details could not be read: " + errorText(e))];
    }
    if (turns.get(host) === turn) host.replaceChildren(...shown);
  }

  function bind() {
    for (const fold of document.querySelectorAll(".about-fold")) {
      const body = fold.querySelector("#about-body") || fold.querySelector(".about-body");
      fold.addEventListener("toggle", () => {
        if (fold.open) fill(body);
      });
    }
  }

  globalThis.OrlixAbout = Object.freeze({ fill, lines });

  if (typeof document !== "undefined" && typeof window !== "undefined") {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bind, { once: true });
    else bind();
  }
})();
