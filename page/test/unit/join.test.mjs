// The build's joins (join-main.cmake) give exactly the main.js and shell/titlebar.js the tests load.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PAGE_DIR, fragments, joinFolder, joinMain, joinOrder, mainFragments } from "../support/page-files.mjs";

const { test } = limited(60_000);

test("join-main.cmake writes the fragments in the join's order, once", () => {
  const dir = mkdtempSync(join(tmpdir(), "orlix-join-"));
  try {
    const out = join(dir, "main.js");
    execFileSync("cmake", [`-DOUT=${out}`, "-P", join(PAGE_DIR, "join-main.cmake")]);
    assert.equal(readFileSync(out, "utf8"), joinMain());
    const first = statSync(out).mtimeMs;
    execFileSync("cmake", [`-DOUT=${out}`, "-P", join(PAGE_DIR, "join-main.cmake")]);
    assert.equal(statSync(out).mtimeMs, first, "an unchanged main.js is not rewritten");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const names = mainFragments();
  assert.equal(names[0], "00-begin.js");
  assert.deepEqual(names.slice(-2), ["90-start.js", "99-end.js"]);
});

test("join-main.cmake writes shell/titlebar.js from titlebar/, its scope opened first and closed last", () => {
  const dir = mkdtempSync(join(tmpdir(), "orlix-join-"));
  try {
    const out = join(dir, "titlebar.js");
    execFileSync("cmake", [`-DOUT=${out}`, "-DFROM=titlebar", "-P", join(PAGE_DIR, "join-main.cmake")]);
    assert.equal(readFileSync(out, "utf8"), joinFolder("titlebar"));
    assert.notEqual(joinFolder("titlebar"), joinMain());
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const names = fragments("titlebar");
  assert.equal(names[0], "00-begin.js");
  assert.equal(names.at(-1), "99-end.js");
  // The rules come before the caption's state, which starts from the built-in appearance.
  assert.ok(names.indexOf("10-rules.js") < names.indexOf("caption.js"));
});

test("join-main.cmake refuses a folder the page does not have", () => {
  assert.throws(() => execFileSync("cmake", ["-DOUT=/dev/null", "-DFROM=nowhere", "-P", join(PAGE_DIR, "join-main.cmake")], { stdio: "pipe" }),
    /no folder nowhere in the page/);
});

test("the join's order: by a name's two-digit number, a name without one counting as 50, then by name", () => {
  const names = ["b.js", "90-start.js", "a-b.js", "07-x.js", "51-y.js", "00-begin.js", "49-z.js", "a.js"];
  const want = ["00-begin.js", "07-x.js", "49-z.js", "a-b.js", "a.js", "b.js", "51-y.js", "90-start.js"];
  assert.deepEqual(joinOrder(names), want);
  const dir = mkdtempSync(join(tmpdir(), "orlix-join-"));
  try {
    mkdirSync(join(dir, "main"));
    copyFileSync(join(PAGE_DIR, "join-main.cmake"), join(dir, "join-main.cmake"));
    for (const n of names) writeFileSync(join(dir, "main", n), n);
    const out = join(dir, "main.js");
    execFileSync("cmake", [`-DOUT=${out}`, "-P", join(dir, "join-main.cmake")]);
    assert.equal(readFileSync(out, "utf8"), want.map((n) => n + "\n").join(""));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
