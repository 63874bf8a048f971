// The build's join of main/ (join-main.cmake) gives exactly the main.js the tests load.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PAGE_DIR, joinMain, mainFragments } from "../support/page-files.mjs";

const { test } = limited(60_000);

test("join-main.cmake writes the fragments in name order, once", () => {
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
  assert.equal(names[names.length - 1], "99-end.js");
});
