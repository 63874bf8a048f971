// The suite sign-in client alone in node: the proof key, the authorise address, the callback's
// checks, who-am-I and destinations, with the framework's commands answered by a script.
import { limited } from "../support/limits.mjs";
import assert from "node:assert/strict";
import vm from "node:vm";
import { webcrypto } from "node:crypto";
import { load } from "../support/vm.mjs";

const { test } = limited(60_000);

// RFC 7636, appendix B: the verifier's 32 octets, the verifier and its S256 challenge.
const RFC_OCTETS = [116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105,
  214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121];
const RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Account in a fresh context; `answers` maps a command to a value or a function of its
// arguments (throwing rejects the call, as the framework does with the program's text).
function client(answers, { randoms = [], navigator = { platform: "Linux x86_64" } } = {}) {
  const calls = [];
  const queued = [...randoms];
  const crypto = {
    subtle: webcrypto.subtle,
    getRandomValues: (a) => {
      const next = queued.shift();
      if (next) a.set(next);
      else webcrypto.getRandomValues(a);
      return a;
    },
  };
  const webshell = {
    invoke: (name, args) => {
      calls.push({ name, args });
      if (!(name in answers)) return Promise.reject("Command " + name + " not found");
      const a = answers[name];
      try {
        return Promise.resolve(typeof a === "function" ? a(args) : a);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  const ctx = vm.createContext({ webshell, crypto, navigator, btoa, TextEncoder, URL, Date });
  load(ctx, "shell/account.js");
  return { Account: vm.runInContext("Account", ctx), calls, names: () => calls.map((c) => c.name) };
}

const signInAnswers = (over = {}) => ({
  get_setting: null,
  set_setting: null,
  begin_sign_in: 40123,
  open_in_browser: null,
  await_sign_in: (a) => ({ code: "the-code", state: a.state, error: null }),
  cancel_sign_in: null,
  account_exchange: null,
  account_whoami: { status: 200, body: { username: "ada@example.org", name: "Ada" } },
  ...over,
});

const opened = (calls) => calls.find((c) => c.name === "open_in_browser").args.url;

test("the proof key of RFC 7636's example, and the authorise address with its keys in order, encoded", async () => {
  const { Account, calls } = client(signInAnswers(), { randoms: [RFC_OCTETS] });
  const who = await Account.signIn("mail", "Mail");
  assert.deepEqual({ ...who }, { username: "ada@example.org", name: "Ada" });
  const url = opened(calls);
  const state = new URL(url).searchParams.get("state");
  assert.match(state, /^[A-Za-z0-9_-]{22}$/);
  assert.equal(url, "https://account.orlixoffice.org/account/authorize/?redirect=http%3A%2F%2F127.0.0.1%3A40123%2Fcallback" +
    "&device=Mail%20on%20Linux&app=mail&challenge=" + RFC_CHALLENGE + "&state=" + state);
  assert.deepEqual({ ...calls.find((c) => c.name === "await_sign_in").args }, { state });
  assert.deepEqual({ ...calls.find((c) => c.name === "account_exchange").args }, { code: "the-code", verifier: RFC_VERIFIER });
  const remembered = calls.find((c) => c.name === "set_setting").args;
  assert.equal(remembered.key, "accountState");
  assert.deepEqual({ ...remembered.value, at: 0 }, { username: "ada@example.org", name: "Ada", at: 0 });
  assert.ok(remembered.value.at > 0);
});

test("the site, the device name and the app key", async () => {
  const cases = [
    // [accountSite, navigator, app key, address start, device]
    [null, { platform: "Linux x86_64" }, "mail", "https://account.orlixoffice.org/account/", "Mail on Linux"],
    ["  ", {}, "mail", "https://account.orlixoffice.org/account/", "Mail on a computer"],
    [42, { userAgentData: { platform: "Linux" }, platform: "X11 thing" }, "", "https://account.orlixoffice.org/account/", "Mail on Linux"],
    [" https://own.example/base/// ", { platform: "  FreeBSD amd64" }, undefined, "https://own.example/base/account/", "Mail on FreeBSD"],
  ];
  for (const [site, navigator, key, start, device] of cases) {
    const { Account, calls } = client(signInAnswers({ get_setting: (a) => (a.key === "accountSite" ? site : null) }), { navigator });
    await Account.signIn(key, "Mail");
    const url = new URL(opened(calls));
    assert.ok(url.href.startsWith(start + "authorize/?"), url.href);
    assert.equal(url.searchParams.get("device"), device);
    assert.equal(url.searchParams.get("app"), key ? key : "page");
  }
  const broken = client({ get_setting: () => { throw "not for this window"; } });
  assert.equal(await broken.Account.site(), "https://account.orlixoffice.org");
});

test("a callback that does not match is refused before any exchange", async () => {
  const cases = [
    [{ code: "c", state: null, error: null }, "That sign-in did not match the one this app started."],
    [{ code: "c", error: null }, "That sign-in did not match the one this app started."],
    [{ code: "c", state: "another", error: null }, "That sign-in did not match the one this app started."],
    [{ code: "c", state: "SAME", error: "access_denied" }, "access_denied"],
    [{ code: null, state: "SAME", error: null }, "The browser came back without a code."],
    [null, "That sign-in did not match the one this app started."],
  ];
  for (const [callback, sentence] of cases) {
    const { Account, names } = client(signInAnswers({
      await_sign_in: (a) => (callback && callback.state === "SAME" ? { ...callback, state: a.state } : callback),
    }));
    await assert.rejects(Account.signIn("mail", "Mail"), (e) => e.message === sentence, sentence);
    assert.ok(!names().includes("account_exchange"), sentence);
  }
});

test("failures on the way: the wait cancels its listener, the exchange gives its text", async () => {
  const cases = [
    // [over, sentence, the calls after begin_sign_in]
    [{ await_sign_in: () => { throw "timed out"; } }, "The sign-in was not completed.", ["open_in_browser", "await_sign_in", "cancel_sign_in"]],
    [{ await_sign_in: () => { throw "timed out"; }, cancel_sign_in: () => { throw "gone"; } }, "The sign-in was not completed.",
      ["open_in_browser", "await_sign_in", "cancel_sign_in"]],
    [{ open_in_browser: () => { throw "Only a secure web address can be opened"; } }, "Only a secure web address can be opened",
      ["open_in_browser", "cancel_sign_in"]],
    [{ account_exchange: () => { throw "Could not reach account.orlixoffice.org."; } }, "Could not reach account.orlixoffice.org.",
      ["open_in_browser", "await_sign_in", "account_exchange"]],
    [{ account_exchange: () => { throw ""; } }, "The site would not issue a token.", ["open_in_browser", "await_sign_in", "account_exchange"]],
    [{ account_exchange: () => { throw new Error("The site did not send a token."); } }, "The site did not send a token.",
      ["open_in_browser", "await_sign_in", "account_exchange"]],
  ];
  for (const [over, sentence, after] of cases) {
    const { Account, names } = client(signInAnswers(over));
    await assert.rejects(Account.signIn("mail", "Mail"), (e) => e.message === sentence, sentence);
    const all = names();
    assert.deepEqual(all.slice(all.indexOf("begin_sign_in") + 1), after, sentence);
  }
  const refused = client(signInAnswers({ begin_sign_in: () => { throw "Could not open a port for the sign-in"; } }));
  await assert.rejects(refused.Account.signIn("mail", "Mail"), (e) => e.message === "Could not open a port for the sign-in");
  assert.ok(!refused.names().includes("open_in_browser"));
});

test("who is signed in: no token, 401, another status, offline and a 2xx", async () => {
  const REMEMBERED = { username: "ada@example.org", name: "", at: 5 };
  const CACHE = { username: "old", name: "Old", at: 1 };
  const fails = () => { throw "Could not reach account.orlixoffice.org."; };
  const cases = [
    // [whoami, settings, refresh answer, ended, shown name]
    [{ status: 0, body: null }, { accountState: REMEMBERED }, null, false, null],
    [null, { accountState: REMEMBERED }, null, false, null],
    [{ status: 401, body: { detail: "revoked" } }, { accountState: REMEMBERED }, null, true, null],
    [{ status: 503, body: null }, { accountState: REMEMBERED, accountCache: CACHE }, REMEMBERED, false, "ada"],
    [{ status: 503, body: null }, { accountState: "junk", accountCache: CACHE }, CACHE, false, "Old"],
    [{ status: 500, body: null }, {}, null, false, null],
    [fails, { accountState: REMEMBERED }, REMEMBERED, false, "ada"],
    [{ status: 200, body: { username: "  grace@navy.example ", name: "" } }, {}, { username: "  grace@navy.example ", name: "" }, false, "grace"],
    [{ status: 204, body: null }, {}, {}, false, null],
  ];
  for (const [whoami, settings, answer, ended, name] of cases) {
    const { Account, names } = client({ account_whoami: whoami, get_setting: (a) => settings[a.key] ?? null, set_setting: null });
    const label = JSON.stringify(whoami);
    const got = await Account.refresh();
    assert.deepEqual(got === null ? null : { ...got }, answer, label);
    assert.equal(Account.sessionEnded !== null, ended, label);
    if (ended) assert.equal(Account.sessionEnded.reason, "The site no longer recognises this device.");
    assert.equal(await Account.whoAmI(), name, label);
    assert.equal(names().includes("set_setting"), whoami !== null && typeof whoami === "object" && whoami.status >= 200 && whoami.status < 300, label);
  }
  // A 2xx clears the ending; signing out clears it too, whatever the program said.
  let reply = { status: 401, body: null };
  const { Account } = client({ account_whoami: () => reply, set_setting: () => { throw "full disk"; }, account_sign_out: () => { throw "offline"; } });
  await Account.refresh();
  assert.ok(Account.sessionEnded);
  reply = { status: 200, body: { name: "Ada" } };
  assert.deepEqual({ ...(await Account.refresh()) }, { name: "Ada" }, "a failed remember still answers");
  assert.equal(Account.sessionEnded, null);
  reply = { status: 401, body: null };
  await Account.refresh();
  assert.equal(await Account.signOut(), null);
  assert.equal(Account.sessionEnded, null);
});

test("displayName", () => {
  const { Account } = client({});
  const cases = [
    [{ name: "  Ada Lovelace ", username: "ada@example.org" }, "Ada Lovelace"],
    [{ name: " ", username: " ada@example.org" }, "ada"],
    [{ username: "ada" }, "ada"],
    [{ username: "a@b@c" }, "a"],
    [{ username: "@example.org" }, ""],
    [{ name: 7, username: null }, ""],
    [null, ""],
    ["Ada", ""],
  ];
  for (const [account, shown] of cases) assert.equal(Account.displayName(account), shown, JSON.stringify(account));
});

test("destinations: the list on a 2xx, empty otherwise, 404 explained until a 2xx", async () => {
  let reply;
  const { Account } = client({ account_destinations: () => (typeof reply === "function" ? reply() : reply) });
  const cases = [
    [{ status: 0, body: null }, [], false],
    [{ status: 404, body: { detail: "no" } }, [], true],
    [{ status: 500, body: null }, [], true],
    [() => { throw "offline"; }, [], true],
    [{ status: 200, body: {} }, [], false],
    [{ status: 404, body: null }, [], true],
    [{ status: 200, body: { destinations: [{ id: 1 }] } }, [{ id: 1 }], false],
  ];
  for (const [answer, list, explained] of cases) {
    reply = answer;
    const got = await Account.destinations();
    assert.deepEqual(JSON.parse(JSON.stringify(got)), list, JSON.stringify(answer));
    assert.equal(Account.streamingUnavailable !== null, explained, JSON.stringify(answer));
  }
  assert.equal(Account.streamingUnavailable, null);
  reply = { status: 404, body: null };
  await Account.destinations();
  assert.equal(Account.streamingUnavailable.reason, "This site does not serve streaming.");
});
