// Friends between two real windows on the build's test relay: a request to
// a name nobody holds, a request that the other side sees and accepts,
// both friend lists, and a removal that empties both. Every step that
// crosses from one window to the other is a bounded wait on what the page
// shows.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Profile, Relay } from "./webdriver.mjs";
import { STEP_MS, click, createAccount, heading, shot, startWindow, type, until } from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const FRIENDS = 'section[aria-label="Friends"]';
const NO_FRIENDS = "No friends yet. Add someone by their username to start a conversation.";

// gone waits until no element matching `selector` reads `wanted`.
const gone = (driver, selector, wanted) =>
  until(driver, `return [...document.querySelectorAll(args[0])].some((h) => text(h) === args[1]) ? null : true;`, [selector, wanted]);

// shows waits until some element in the friends screen reads `wanted`.
const shows = (driver, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`, [
    FRIENDS,
    wanted,
  ]);

async function signUp(driver, account, username) {
  await createAccount(driver, account, username, "correct horse staple");
  // The main frame opens on the friends screen.
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
  await shows(driver, NO_FRIENDS);
}

describe("friends", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  let relay;
  const profiles = [];
  let a;
  let b;
  before(async () => {
    relay = await Relay.start(relayBinary, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
    for (let i = 0; i < 2; i += 1) {
      profiles.push(new Profile());
    }
    a = await startWindow(binary, profiles[0]);
    b = await startWindow(binary, profiles[1]);
  });
  after(async () => {
    await a?.stop();
    await b?.stop();
    for (const profile of profiles) {
      profile.close();
    }
    await relay?.stop();
  });

  it("signs both people up", { timeout: 2 * STEP_MS }, async () => {
    await signUp(b, "bob_friends", "bob");
    await signUp(a, "amy_friends", "amy");
  });

  it("says when nobody has the username, with the field emptied", { timeout: STEP_MS }, async () => {
    await type(a, "Username", "nobody_here");
    await click(a, "Send friend request", FRIENDS);
    const said = await until(a, `return under("Username");`);
    assert.equal(said, "No one has that username.");
    assert.equal(await until(a, `return field("Username").value;`), "");
  });

  it("sends a request that the other side sees and accepts", { timeout: 2 * STEP_MS }, async () => {
    await type(a, "Username", "bob");
    await click(a, "Send friend request", FRIENDS);
    await heading(a, "h3", "Waiting for them · 1");
    await shows(a, "Waiting for bob to accept. Nothing has been shared yet.");
    await shot(a, "friends-waiting");

    await heading(b, "h3", "Requests for you · 1");
    await shot(b, "friends-request");
    await click(b, "Accept amy", FRIENDS);
    await heading(b, "h3", "Friends · 1");
    await gone(b, "h3", "Requests for you · 1");
    await heading(a, "h3", "Friends · 1");
    await gone(a, "h3", "Waiting for them · 1");
    await shot(a, "friends-listed");
  });

  it("removes the friend through the confirm dialog on both sides", { timeout: 2 * STEP_MS }, async () => {
    await click(a, "Remove bob", FRIENDS);
    await heading(a, "h2", "Remove bob as a friend?");
    await shot(a, "friends-remove");
    await click(a, "Remove bob", '[role="dialog"]');
    await shows(a, NO_FRIENDS);
    await shows(b, NO_FRIENDS);
    await gone(b, "h3", "Friends · 1");
  });
});
