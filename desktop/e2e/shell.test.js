// The real program under a virtual display, driven through WebKitWebDriver.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { Driver, Profile, Relay } from "./webdriver.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");

// invoke calls the bridge and answers {ok, value} or {ok: false, error}
// as the page sees them.
const invokeScript = `
  const [cmd, payload, done] = arguments;
  window.__ORVANE_IPC__.invoke(cmd, payload).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error }));`;

describe("the shell", () => {
  let profile;
  let driver;
  let server;
  let serverUrl;
  before(async () => {
    // A loopback server that any origin may fetch from: only the page's
    // policy can stop the page reaching it.
    server = createServer((req, res) => {
      res.writeHead(200, { "access-control-allow-origin": "*", "content-type": "text/plain" });
      res.end("reached");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    serverUrl = `http://127.0.0.1:${server.address().port}/`;
    profile = new Profile();
    driver = await Driver.start(binary, profile);
  });
  after(async () => {
    await driver?.stop();
    profile?.close();
    await new Promise((r) => server.close(r));
  });

  it("shows the embedded page", async () => {
    assert.equal(await driver.url(), "orvane://localhost/index.html");
    assert.equal(await driver.title(), "Orvane");
  });

  it("answers calls through the bridge", async () => {
    const cases = [
      ["app_version", {}, { ok: true, value: "0.1.0" }],
      ["no_such", {}, { ok: false, error: "Command no_such not found" }],
      // Granted, but nothing here serves it.
      ["plugin:process|restart", {}, { ok: false, error: "Command restart not found" }],
      // The access list refuses what it does not grant.
      ["plugin:dialog|message", { message: "x" }, { ok: false, error: "Command plugin:dialog|message not allowed by ACL" }],
      ["plugin:window|close", {}, { ok: false, error: "Command plugin:window|close not allowed by ACL" }],
      // The opener's scope admits https only.
      ["plugin:opener|open_url", { url: "http://x" }, { ok: false, error: "Not allowed to open url http://x" }],
      [
        "plugin:opener|open_url",
        { url: "https://x", with: "firefox" },
        { ok: false, error: "Not allowed to open url https://x with firefox" },
      ],
      [
        "plugin:dialog|open",
        { options: { multiple: "yes" } },
        { ok: false, error: "invalid args `options` for command `open`: `multiple` must be a boolean" },
      ],
    ];
    for (const [cmd, payload, want] of cases) {
      assert.deepEqual(await driver.run(invokeScript, [cmd, payload]), want, cmd);
    }
  });

  // Which clicks the shell takes from the web view for the opener: a click
  // it takes has its default prevented. Every URL here is one the opener's
  // scope refuses, so nothing is opened.
  it("hands new-window link clicks to the opener", async () => {
    const cases = [
      ["http://x", "_blank", {}, "opener"],
      ["http://x", "", {}, "page"],
      ["http://x", "", { ctrlKey: true }, "opener"],
      ["http://x", "", { shiftKey: true }, "opener"],
      ["mailto:a@b", "_blank", {}, "opener"],
      ["tel:1", "_blank", {}, "opener"],
      ["file:///etc/passwd", "_blank", {}, "page"],
      ["http://x", "_blank", { metaKey: true }, "page"],
      ["http://x", "_blank", { altKey: true }, "page"],
      ["http://x", "_blank", { button: 1 }, "page"],
    ];
    const got = await driver.run(
      `
      const [cases, done] = arguments;
      done(cases.map(([href, target, init]) => {
        const a = document.createElement("a");
        a.href = href;
        if (target) a.target = target;
        document.body.appendChild(a);
        const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
        const kept = a.dispatchEvent(event);
        a.remove();
        return kept ? "page" : "opener";
      }));`,
      [cases],
    );
    assert.deepEqual(got, cases.map((c) => c[3]));
    assert.equal(await driver.url(), "orvane://localhost/index.html");
  });

  it("reaches the command bridge: a new profile has no engine", async () => {
    const got = await driver.run(invokeScript, ["engine_state", {}]);
    assert.equal(got.ok, false, JSON.stringify(got));
    assert.equal(got.error.code, 2001, JSON.stringify(got));
    assert.equal(got.error.kind, "not_configured", JSON.stringify(got));
  });

  it("answers no call made without the launch's key", async () => {
    const got = await driver.run(`
      const done = arguments[0];
      window.webkit.messageHandlers.orvane
        .postMessage({ key: "00000000000000000000000000000000", cmd: "app_version", payload: {} })
        .then((raw) => done({ answered: raw }), (error) => done({ rejected: String(error) }));`);
    assert.ok(!("answered" in got), JSON.stringify(got));
  });

  it("runs no injected inline script", async () => {
    const ran = await driver.run(`
      const done = arguments[0];
      const s = document.createElement("script");
      s.textContent = "window.__injected = true;";
      document.body.appendChild(s);
      done(window.__injected === true);`);
    assert.equal(ran, false);
  });

  it("cannot fetch from another origin", async () => {
    const got = await driver.run(
      `
      const [url, done] = arguments;
      fetch(url).then((r) => r.text()).then((t) => done("fetched " + t), () => done("refused"));`,
      [serverUrl],
    );
    assert.equal(got, "refused");
  });

  it("loads the page's fonts from its own files under the policy", async () => {
    // Each face is asked for with text of its Latin range, so exactly that
    // file is fetched through the page's scheme; a refused or undecodable
    // file would reject the load.
    const got = await driver.run(`
      const done = arguments[0];
      const faces = ['16px "Mona Sans"', 'italic 16px "Mona Sans"', '16px "Noto Sans Mono"'];
      Promise.all(faces.map((font) => document.fonts.load(font, "Orvane")))
        .then((lists) => done(lists.map((list) => list.map((f) => f.style + " " + f.status))), (e) => done(String(e)));`);
    assert.deepEqual(got, [["normal loaded"], ["italic loaded"], ["normal loaded"]]);
  });

  it("shows data: and blob: pictures", async () => {
    const got = await driver.run(`
      const done = arguments[0];
      const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
      const load = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve("loaded");
        img.onerror = () => resolve("refused");
        img.src = src;
      });
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const blobUrl = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
      Promise.all([load("data:image/png;base64," + png), load(blobUrl)]).then(done);`);
    assert.deepEqual(got, ["loaded", "loaded"]);
  });
});

// A development build is pinned to the test relay on its port; the window
// takes it as the one relay it accepts.
const relayBinary = process.env.ORVANE_RELAY_BINARY;
describe("the built-in relay", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  let relay;
  let profile;
  let driver;
  before(async () => {
    relay = await Relay.start(relayBinary, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
    profile = new Profile();
    driver = await Driver.start(binary, profile);
  });
  after(async () => {
    await driver?.stop();
    profile?.close();
    await relay?.stop();
  });

  it("runs on the pinned port with the build's key", () => {
    assert.equal(relay.id, process.env.ORVANE_BUILTIN_RELAY_ID);
  });

  it("is probed and saved, and no other relay is accepted", async () => {
    const probe = await driver.run(invokeScript, ["probe_relay", { url: relay.url }]);
    assert.equal(probe.ok, true, JSON.stringify(probe));
    assert.equal(probe.value.relayId, relay.id);

    const config = (id) => ({ relayUrl: relay.url, relayId: id, sfu: null, autoCheckUpdates: false });
    const other = await driver.run(invokeScript, ["save_config", { config: config("ab".repeat(32)) }]);
    assert.equal(other.ok, false, JSON.stringify(other));
    assert.equal(other.error.message, "Orvane connects only to Orvane's relay");

    const saved = await driver.run(invokeScript, ["save_config", { config: config(relay.id) }]);
    assert.deepEqual(saved, { ok: true, value: null });
    const state = await driver.run(invokeScript, ["engine_state", {}]);
    assert.equal(state.ok, true, JSON.stringify(state));
  });
});
