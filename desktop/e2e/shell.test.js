// The real program under a virtual display, driven through WebKitWebDriver.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { Driver, Profile } from "./webdriver.mjs";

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
      ["plugin:opener|open_url", {}, { ok: false, error: "Command plugin:opener|open_url not found" }],
      // A build without an update endpoint checks nothing and says so.
      ["plugin:updater|check", { timeout: 30000 }, { ok: false, error: "this build has no update endpoint" }],
      ["plugin:resources|close", { rid: 1 }, { ok: false, error: "resource id 1 is invalid" }],
    ];
    for (const [cmd, payload, want] of cases) {
      assert.deepEqual(await driver.run(invokeScript, [cmd, payload]), want, cmd);
    }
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
