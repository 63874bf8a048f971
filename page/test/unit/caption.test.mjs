// The caption's rules, loaded alone from their file: how the desktop's answer is read, the
// window's corner radius and where the desktop's layout places the buttons.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { context, loadFragment } from "../support/vm.mjs";

const { test } = limited(60_000);

const { ctx } = context();
loadFragment(ctx, "rules.js", "titlebar");
const fn = (name) => vm.runInContext(name, ctx);
const cleanAppearance = fn("cleanAppearance");
const windowRadius = fn("windowRadius");
const placeByLayout = fn("placeByLayout");
const BUILT_IN = fn("BUILT_IN");
// The context's arrays and records have its own prototypes.
const plain = (value) => JSON.parse(JSON.stringify(value));

// A 1 x 1 PNG.
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
const LINUX = { platform: "linux", style: "adwaita", layout: ":minimize,maximize,close", icons: {}, cornerRadius: 12 };

test("the desktop's layout places each named button once, where first named", () => {
  const rows = [
    [":minimize,maximize,close", [], ["minimize", "maximize", "close"]],
    ["close,maximize,minimize:", ["close", "maximize", "minimize"], []],
    ["close,minimize:", ["close", "minimize"], []],
    ["close:minimize,close", ["close"], ["minimize"]],
    ["appmenu:", [], []],
    // Unknown names and spaces are skipped; a third side is ignored.
    ["icon, minimize ,spacer:close:maximize", ["minimize"], ["close"]],
    // No colon: all on the left side.
    ["minimize,close,minimize", ["minimize", "close"], []],
    ["", [], []],
    [":", [], []],
  ];
  for (const [layout, left, right] of rows) assert.deepEqual(plain(placeByLayout(layout)), { left, right }, JSON.stringify(layout));
});

test("the corner radius: the desktop's clamped to 0..16, else 12 for adwaita and 8 for the others", () => {
  const rows = [
    [{ style: "adwaita", cornerRadius: 20 }, 16],
    [{ style: "adwaita", cornerRadius: 16 }, 16],
    [{ style: "adwaita", cornerRadius: -3 }, 0],
    [{ style: "adwaita", cornerRadius: 0 }, 0],
    [{ style: "breeze", cornerRadius: 8 }, 8],
    [{ style: "breeze", cornerRadius: 6.5 }, 6.5],
    [{ style: "adwaita", cornerRadius: undefined }, 12],
    [{ style: "breeze", cornerRadius: undefined }, 8],
    [{ style: "system", cornerRadius: undefined }, 8],
    [{ style: "adwaita", cornerRadius: "x" }, 12],
    [{ style: "adwaita", cornerRadius: "10" }, 12],
    [{ style: "breeze", cornerRadius: null }, 8],
    [{ style: "adwaita", cornerRadius: Infinity }, 12],
    [{ style: "breeze", cornerRadius: NaN }, 8],
  ];
  for (const [record, want] of rows) {
    const appearance = { ...LINUX, ...record };
    if (record.cornerRadius === undefined) delete appearance.cornerRadius;
    assert.equal(windowRadius(cleanAppearance(appearance)), want, String(record.cornerRadius) + " " + record.style);
  }
});

test("an answer that is not a record is the built-in appearance", () => {
  for (const answer of ["linux", [1, 2, 3], 5, true, null, undefined, 0, ""]) {
    assert.equal(cleanAppearance(answer), BUILT_IN, String(answer));
  }
  assert.deepEqual(plain(BUILT_IN), { platform: "windows", style: "system", layout: ":minimize,maximize,close", icons: {}, cornerRadius: null });
  assert.ok(Object.isFrozen(BUILT_IN) && Object.isFrozen(BUILT_IN.icons));
});

test("only members of the right type and shape are kept, the rest take the built-in values", () => {
  const rows = [
    [{}, {}],
    [{ platform: "linux", style: "breeze", layout: "close:" }, { platform: "linux", style: "breeze", layout: "close:" }],
    [{ platform: "mac", style: "<b>breeze</b>", layout: 42 }, {}],
    [{ platform: ["linux"], style: "Adwaita", layout: null }, {}],
    [{ cornerRadius: 9 }, { cornerRadius: 9 }],
    [{ cornerRadius: "9" }, {}],
  ];
  for (const [record, changed] of rows) {
    const got = cleanAppearance(record);
    assert.deepEqual(plain(got), { ...plain(BUILT_IN), ...changed }, JSON.stringify(record));
    assert.ok(Object.isFrozen(got) && Object.isFrozen(got.icons));
  }
});

test("only base64 PNG addresses of the four icons are kept", () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const rows = [
    [{ minimise: PNG, maximise: PNG, restore: PNG, close: PNG }, { minimise: PNG, maximise: PNG, restore: PNG, close: PNG }],
    [{ minimise: PNG, maximise: "data:image/png;base64," + hostile, close: "data:image/svg+xml;base64,PHN2Zz4=", restore: 7 },
      { minimise: PNG }],
    [{ close: "data:image/png;base64," }, {}],
    [{ close: " " + PNG }, {}],
    [{ close: PNG + "\n" }, {}],
    [{ close: "DATA:image/png;base64,AAAA" }, {}],
    [{ close: "https://example.org/close.png" }, {}],
    [{ extra: PNG, close: PNG }, { close: PNG }],
    // Only the record's own members count.
    [Object.create({ close: PNG }), {}],
    [[PNG, PNG], {}],
    ["minimise", {}],
    [null, {}],
  ];
  for (const [icons, want] of rows) {
    assert.deepEqual(plain(cleanAppearance({ ...LINUX, icons }).icons), want, JSON.stringify(icons));
  }
});
