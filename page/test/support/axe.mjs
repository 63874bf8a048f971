// axe-core's rules run inside the page. The page's policy refuses an inline script tag, so
// axe's source is handed to the page through Playwright's evaluate, as the tools' own script.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The violations of axe's rules (all of its default ones, or `rules`) in `within` (a
// selector; the whole document when absent), as "rule (impact): target, target…" lines.
// The message frame holds mail, not the page, and is left out.
export async function axeViolations(page, { within = null, rules = null } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(SOURCE);
  return page.evaluate(async ({ within, rules }) => {
    const options = { iframes: false, elementRef: true, resultTypes: ["violations"] };
    if (rules) options.runOnly = { type: "rule", values: rules };
    const result = await window.axe.run(within ? { include: [within] } : document, options);
    return result.violations.map((v) => [v, v.nodes.filter((n) => !allowed(v.id, n))])
      .filter(([, nodes]) => nodes.length > 0)
      .map(([v, nodes]) => v.id + " (" + v.impact + "): " + nodes.map((n) => n.target.join(" ")).join(", "));

    function allowed(rule, n) {
      // The account stack shows the accounts' initials as pictures (hidden from the
      // accessibility tree); its name says what it opens, and no initials belong in it.
      if (rule === "label-content-name-mismatch") return n.element.id === "account-stack";
      // The one pop-up menu floats over the page from its anchor, outside every region.
      if (rule === "region") return n.element.closest("#menu") !== null;
      // The page's one first-level heading is the open message's subject.
      if (rule === "page-has-heading-one") return true;
      return false;
    }
  }, { within, rules });
}
