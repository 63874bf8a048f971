// The suite account's sign-in client, shared by the suite's windows. The person signs in in
// the system browser; the program trades the code for the token and keeps it, so the token
// never reaches this page. Every call goes through the window framework's commands.
(function () {
  "use strict";

  const SITE = "https://account.orlixoffice.org";
  const ENDED = "The site no longer recognises this device.";
  const NO_STREAMING = "This site does not serve streaming.";

  // Why the sign-in ended and why destinations are not offered, for the page's life.
  let ended = null;
  let unstreamed = null;

  function invoke(name, args) {
    const shell = globalThis.webshell;
    if (!shell || typeof shell.invoke !== "function") {
      return Promise.reject("Mail has to run in its own window to sign in.");
    }
    return shell.invoke(name, args || {});
  }

  function textOf(e) {
    if (typeof e === "string") return e;
    if (e !== null && typeof e === "object" && typeof e.message === "string") return e.message;
    return "";
  }

  function failure(text) {
    return new Error(text);
  }

  function isObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  function explanation(reason) {
    return Object.freeze({ reason, at: Date.now() });
  }

  function base64url(bytes) {
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function randomText(length) {
    return base64url(crypto.getRandomValues(new Uint8Array(length)));
  }

  async function challengeOf(verifier) {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
    return base64url(new Uint8Array(digest));
  }

  function platformName() {
    const nav = globalThis.navigator;
    const reported = nav && nav.userAgentData && nav.userAgentData.platform;
    if (typeof reported === "string" && reported.trim() !== "") return reported.trim();
    const text = nav && typeof nav.platform === "string" ? nav.platform.trim() : "";
    return text !== "" ? text.split(/\s+/)[0] : "a computer";
  }

  function authorizeAddress(base, fields) {
    const query = fields.map(([key, value]) => key + "=" + encodeURIComponent(value)).join("&");
    return base + "/account/authorize/?" + query;
  }

  async function site() {
    try {
      const value = await invoke("get_setting", { key: "accountSite" });
      if (typeof value === "string" && value.trim() !== "") {
        const cleaned = value.trim().replace(/\/+$/, "");
        if (cleaned !== "") return cleaned;
      }
    } catch (e) {
      // The built-in address serves when the setting cannot be read.
    }
    return SITE;
  }

  async function remembered() {
    try {
      for (const key of ["accountState", "accountCache"]) {
        const value = await invoke("get_setting", { key });
        if (isObject(value)) return value;
      }
    } catch (e) {
      return null;
    }
    return null;
  }

  async function refresh() {
    let reply;
    try {
      reply = await invoke("account_whoami");
    } catch (e) {
      // Offline: the token stays, and the last answer stands in.
      return remembered();
    }
    if (!isObject(reply) || !reply.status) return null;
    if (reply.status === 401) {
      ended = explanation(ENDED);
      return null;
    }
    if (reply.status < 200 || reply.status > 299) return remembered();
    ended = null;
    const body = isObject(reply.body) ? reply.body : {};
    const text = (v) => (typeof v === "string" ? v : "");
    try {
      await invoke("set_setting", {
        key: "accountState",
        value: { username: text(body.username), name: text(body.name), at: Date.now() },
      });
    } catch (e) {
      // Only the offline answer is lost; the site's answer still holds.
    }
    return body;
  }

  function displayName(account) {
    if (!isObject(account)) return "";
    const name = typeof account.name === "string" ? account.name.trim() : "";
    if (name !== "") return name;
    const user = typeof account.username === "string" ? account.username.trim() : "";
    const at = user.indexOf("@");
    return at < 0 ? user : user.slice(0, at);
  }

  async function whoAmI() {
    const name = displayName(await refresh());
    return name === "" ? null : name;
  }

  async function cancel() {
    try {
      await invoke("cancel_sign_in");
    } catch (e) {
      // Nothing more can be done about a listener the program could not close.
    }
  }

  // Opens the browser on the authorise page and waits for it to come back; the listener is
  // closed whenever this ends before the browser did.
  async function browserRoundTrip(base, appKey, appName) {
    const port = await invoke("begin_sign_in");
    let url;
    let proof;
    try {
      const verifier = randomText(32);
      proof = { verifier, state: randomText(16), challenge: await challengeOf(verifier) };
      url = authorizeAddress(base, [
        ["redirect", "http://127.0.0.1:" + port + "/callback"],
        ["device", appName + " on " + platformName()],
        ["app", appKey],
        ["challenge", proof.challenge],
        ["state", proof.state],
      ]);
      await invoke("open_in_browser", { url });
    } catch (e) {
      await cancel();
      throw e;
    }
    let callback;
    try {
      callback = await invoke("await_sign_in", { state: proof.state });
    } catch (e) {
      await cancel();
      throw failure("The sign-in was not completed.");
    }
    return { proof, callback: isObject(callback) ? callback : {} };
  }

  async function signIn(appKey, appName) {
    const key = typeof appKey === "string" && appKey !== "" ? appKey : "page";
    const name = typeof appName === "string" && appName !== "" ? appName : "OrlixOffice";
    const base = await site();
    let round;
    try {
      round = await browserRoundTrip(base, key, name);
    } catch (e) {
      throw e instanceof Error ? e : failure(textOf(e) || "The sign-in was not completed.");
    }
    const { proof, callback } = round;
    if (callback.error != null && callback.error !== "") throw failure(String(callback.error));
    if (typeof callback.state !== "string" || callback.state !== proof.state) {
      throw failure("That sign-in did not match the one this app started.");
    }
    if (typeof callback.code !== "string" || callback.code === "") {
      throw failure("The browser came back without a code.");
    }
    try {
      await invoke("account_exchange", { code: callback.code, verifier: proof.verifier });
    } catch (e) {
      throw failure(textOf(e) || "The site would not issue a token.");
    }
    return refresh();
  }

  async function signOut() {
    try {
      await invoke("account_sign_out");
    } catch (e) {
      // The program forgets the token whatever the site said.
    }
    ended = null;
    return null;
  }

  async function destinations() {
    let reply;
    try {
      reply = await invoke("account_destinations");
    } catch (e) {
      return [];
    }
    if (!isObject(reply)) return [];
    if (reply.status === 404) {
      unstreamed = explanation(NO_STREAMING);
      return [];
    }
    if (reply.status < 200 || reply.status > 299) return [];
    unstreamed = null;
    const list = isObject(reply.body) ? reply.body.destinations : null;
    return Array.isArray(list) ? list : [];
  }

  globalThis.Account = Object.freeze({
    site,
    signIn,
    signOut,
    refresh,
    whoAmI,
    displayName,
    destinations,
    get sessionEnded() {
      return ended;
    },
    get streamingUnavailable() {
      return unstreamed;
    },
  });
})();
