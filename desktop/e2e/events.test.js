// The page's event channel in the real window: a callback the page
// registers hears the host's records, delivered as data.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Driver, Profile } from "./webdriver.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");

describe("page events", () => {
  let profile;
  let driver;
  before(async () => {
    profile = new Profile();
    driver = await Driver.start(binary, profile);
  });
  after(async () => {
    await driver?.stop();
    profile?.close();
  });

  it("reach the callback the page subscribed, and a replaced channel hears its end", async () => {
    // Saving a relay builds an engine without contacting it (none runs
    // here), and the engine change reaches the page as resync. A build
    // pinned to a relay accepts that one only.
    const relay = {
      url: process.env.ORVANE_BUILTIN_RELAY_URL ?? "http://127.0.0.1:1",
      id: process.env.ORVANE_BUILTIN_RELAY_ID ?? "a".repeat(64),
    };
    const got = await driver.run(`
      const done = arguments[1];
      const ipc = window.__ORVANE_IPC__;
      const first = [];
      const second = [];
      const a = ipc.registerCallback((r) => first.push(r));
      const channel = (id) => ({ __orvaneChannel: id });
      const b = ipc.registerCallback((r) => {
        second.push(r);
        if (r.message !== undefined) return done({ first, second });
        // The page's own event stream opened after this channel and
        // replaced it. The page opens it once, so a fresh channel now
        // stays the latest, and dropping the engine is the next change.
        const c = ipc.registerCallback((later) => done({ first, second: [later], replaced: true }));
        ipc.invoke("subscribe_events", { channel: channel(c) })
          .then(() => ipc.invoke("panic_wipe", { password: "ignored" }))
          .catch((error) => done({ error }));
      });
      const config = { relayUrl: arguments[0].url, relayId: arguments[0].id, sfu: null, autoCheckUpdates: true };
      // A channel crosses as the page's Channel object serialises.
      ipc.invoke("subscribe_events", { channel: channel(a) })
        .then(() => ipc.invoke("subscribe_events", { channel: channel(b) }))
        .then(() => ipc.invoke("save_config", { config }))
        .catch((error) => done({ error }));`, [relay]);
    assert.deepEqual(got.second, [{ index: 0, message: { type: "resync" } }], JSON.stringify(got));
    // The replaced channel may have heard its end by now, but no event.
    assert.ok(got.first.every((r) => r.message === undefined), JSON.stringify(got.first));
  });
});
