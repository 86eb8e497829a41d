// Friends between two real windows on the build's test relay: a request to
// a name nobody holds, a request that the other side sees and accepts,
// both friend lists, a request to connect directly that the other side
// reviews on its Trusted screen, answers only after the consent warning,
// the asking side's open conversation going direct by itself, saying why
// while the other device does not answer and going direct again, a revoke,
// a removal that empties both friend lists and is told to the other side,
// and a declined request told to the one who sent it. Every step that
// crosses from one window to the other is a bounded wait on what the page
// shows.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { ELEMENT, Run, STEP_MS, call, click, createAccount, heading, keys, shot, steps, twoWindows, type, until, windowShot } from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const FRIENDS = 'section[aria-label="Friends"]';
const TRUSTED = 'section[aria-label="Trusted"]';
const HOME = 'nav[aria-label="Home"]';
const DMS = 'ul[aria-label="Direct messages"]';
const DETAILS = '[role="dialog"][aria-label="Connection details"]';
const MODAL = '[role="dialog"][aria-modal="true"]';
const NO_FRIENDS = "No friends yet. Add someone by their username to start a conversation.";
const NO_TRUSTED = "No Trusted friends yet. To ask someone, open the connection details in your conversation with them.";
const ROUTES = ["Direct link now, messages relayed", "Fell back to relay", "Not connected right now"];
const BOB_PANE = 'section.frame-pane[aria-label="bob"]';
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ESCAPE = "\uE00C";

// gone waits until no element matching `selector` reads `wanted`.
const gone = (driver, selector, wanted) =>
  until(driver, `return [...document.querySelectorAll(args[0])].some((h) => text(h) === args[1]) ? null : true;`, [selector, wanted]);

// shows waits until some element in the friends screen reads `wanted`.
const shows = (driver, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`, [
    FRIENDS,
    wanted,
  ]);

// within waits until some element under `scope` reads `wanted`.
const within = (driver, scope, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`, [
    scope,
    wanted,
  ]);

const clickElement = (driver, el) => call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});

// goTo opens the home page named `page` ("Friends" or "Trusted"), whatever
// count its button carries.
async function goTo(driver, page) {
  const b = await until(
    driver,
    `const n = document.querySelector(args[0]);
     return n ? [...n.querySelectorAll("button")].find((x) => name(x) === args[1] || name(x).startsWith(args[1] + ", ")) ?? null : null;`,
    [HOME, page],
  );
  await clickElement(driver, b);
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [page === "Trusted" ? TRUSTED : FRIENDS]);
}

// consent waits for the consent dialog headed `wanted` and answers the
// state of its box and share button.
const consent = (driver, wanted) =>
  until(
    driver,
    `const d = document.querySelector(args[0]);
     if (!d || text(d.querySelector("h2")) !== args[1]) return null;
     const share = [...d.querySelectorAll("button")].find((b) => text(b).startsWith("Share my IP with "));
     return { ticked: d.querySelector('input[type="checkbox"]').checked, shareDisabled: share.disabled };`,
    [MODAL, wanted],
  );

// tickAndShare ticks the consent box by its label and shares.
async function tickAndShare(driver, peer) {
  const box = await until(
    driver,
    `const d = document.querySelector(args[0]);
     const l = d ? [...d.querySelectorAll("label")].find((x) => text(x) === args[1]) : null;
     return l ? l.querySelector('input[type="checkbox"]') : null;`,
    [MODAL, `I understand ${peer}'s devices will see my IP address`],
  );
  await clickElement(driver, box);
  await click(driver, `Share my IP with ${peer}`, MODAL);
  await until(driver, `return document.querySelector(args[0]) ? null : true;`, [MODAL]);
}

// trustedRow waits until the Trusted screen lists `who` under "Trusted · 1"
// and answers the route label the row shows.
const trustedRow = (driver, who) =>
  until(
    driver,
    `const s = document.querySelector(args[0]);
     const section = s ? [...s.querySelectorAll("section")].find((x) => text(x.querySelector("h3") ?? x) === "Trusted · 1") : null;
     const row = section ? [...section.querySelectorAll('[role="listitem"]')].find((r) => [...r.querySelectorAll("button")].some((b) => name(b) === "Message " + args[1])) : null;
     const said = row ? [...row.querySelectorAll("span")].map(text) : [];
     return args[2].find((t) => said.includes(t)) ?? null;`,
    [TRUSTED, who, ROUTES],
  );

// trustedRowIs waits until `who`'s row on the Trusted screen shows the
// route label `wanted`.
const trustedRowIs = (driver, who, wanted) =>
  until(
    driver,
    `const s = document.querySelector(args[0]);
     const row = s ? [...s.querySelectorAll('[role="listitem"]')].find((r) => [...r.querySelectorAll("button")].some((b) => name(b) === "Message " + args[1])) : null;
     return row && [...row.querySelectorAll("span")].some((x) => text(x) === args[2]) ? true : null;`,
    [TRUSTED, who, wanted],
  );

async function signUp(driver, account, username) {
  await createAccount(driver, account, username, "correct horse staple");
  // The main frame opens on the friends screen.
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
  await shows(driver, NO_FRIENDS);
}

describe("friends", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const run = new Run();
  const it = steps();
  let a;
  let b;
  before(async () => {
    [a, b] = await twoWindows(run);
  });
  after(() => run.end());

  it("signs both people up", { timeout: 2 * STEP_MS }, async () => {
    await signUp(b, "bob_friends", "bob");
    await signUp(a, "amy_friends", "amy");
  });

  it("says when nobody has the username, keeping what was typed", { timeout: STEP_MS }, async () => {
    await type(a, "Username", "nobody_here");
    await click(a, "Send friend request", FRIENDS);
    const said = await until(a, `return under("Username");`);
    assert.equal(said, "No one has that username.");
    assert.equal(await until(a, `return field("Username").value;`), "nobody_here");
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

  it("asks to connect directly from the conversation's connection details", { timeout: 2 * STEP_MS }, async () => {
    const dm = await until(a, `const l = document.querySelector(args[0]); return l ? [...l.querySelectorAll("button")].find((b) => name(b) === "bob") ?? null : null;`, [
      DMS,
    ]);
    await clickElement(a, dm);
    await until(a, `return document.querySelector('section.frame-pane[aria-label="bob"] button[aria-label^="Connection:"]');`);
    await keys(a, [CONTROL, SHIFT, "t"]);
    await click(a, "Request Trusted Friend", DETAILS);
    assert.deepEqual(await consent(a, "Connect directly with bob?"), { ticked: false, shareDisabled: true });
    await tickAndShare(a, "bob");
    await keys(a, [CONTROL, SHIFT, "t"]);
    await within(a, DETAILS, "Waiting for bob to accept. Nothing has been shared yet.");
  });

  it("the other side reviews the request, leaves it waiting once, then accepts after the warning", { timeout: 3 * STEP_MS }, async () => {
    await goTo(b, "Trusted");
    await heading(b, "h3", "Waiting for you · 1");
    await within(b, TRUSTED, "Asked to connect directly.");
    await shot(b, "trusted-waiting");
    await click(b, "Review amy\u2019s request", TRUSTED);
    assert.deepEqual(await consent(b, "amy wants to connect directly"), { ticked: false, shareDisabled: true });
    await shot(b, "trusted-review", MODAL);
    await keys(b, [ESCAPE]);
    await until(b, `return document.querySelector(args[0]) ? null : true;`, [MODAL]);
    await heading(b, "h3", "Waiting for you · 1");
    await within(a, DETAILS, "Waiting for bob to accept. Nothing has been shared yet.");

    await click(b, "Review amy\u2019s request", TRUSTED);
    await consent(b, "amy wants to connect directly");
    await tickAndShare(b, "amy");
    await gone(b, "h3", "Waiting for you · 1");
    assert.ok(ROUTES.includes(await trustedRow(b, "amy")));
    await shot(b, "trusted-listed");
  });

  it("the asking side's open conversation goes direct by itself and says what travels where", { timeout: 2 * STEP_MS }, async () => {
    // amy's conversation stayed open the whole time: her device learns of
    // the agreement before bob's has read her answer, so its first try is
    // turned away and only a later one can make the link.
    await keys(a, [ESCAPE]);
    await until(a, `return document.querySelector(args[0] + ' button[aria-label="Connection: Direct link, messages relayed. Open details"]') ? true : null;`, [
      BOB_PANE,
    ]);
    const line = await until(
      a,
      `const l = document.querySelector(args[0]);
       const p = l ? [...l.querySelectorAll(".timeline-system")].find((x) => text(x).startsWith("Direct link open since ")) : null;
       return p ? text(p) : null;`,
      ['[role="list"][aria-label="Messages in bob"]'],
    );
    assert.match(line, /^Direct link open since \d.*: IP shared, messages still relayed$/);
    assert.equal(await until(a, `return document.querySelector(args[0] + ' [role="status"][aria-label="Direct connection"]') ? null : true;`, [BOB_PANE]), true);
    await windowShot(a, "trusted-direct-conversation");
    await keys(a, [CONTROL, SHIFT, "t"]);
    await within(a, DETAILS, "Messages still pass through your relay.");
    await shot(a, "trusted-direct-details", DETAILS);
    await keys(a, [ESCAPE]);
  });

  it("says why while the friend's device does not answer, and goes direct again once it does", { timeout: 8 * STEP_MS }, async () => {
    // bob locks: his device stops its endpoint, and amy's link ends.
    await keys(b, [CONTROL, SHIFT, "l"]);
    await heading(b, "h1", "Unlock");
    const note = `const n = document.querySelector(args[0] + ' [role="status"][aria-label="Direct connection"]'); return n ? text(n) : null;`;
    // The wait before each new try grows, so these waits allow for several.
    const why = await until(a, note, [BOB_PANE], 3 * STEP_MS);
    assert.match(why, /^No direct connection to bob yet/);
    assert.ok(why.includes("bob's devices can still see your IP address."), why);
    await until(a, `return document.querySelector(args[0] + ' button[aria-label="Connection: Relayed. Open details"]') ? true : null;`, [BOB_PANE]);
    await windowShot(a, "trusted-link-failed");

    await type(b, "Password", "correct horse staple");
    await click(b, "Unlock Orvane", "main");
    await until(
      a,
      `return document.querySelector(args[0] + ' button[aria-label="Connection: Direct link, messages relayed. Open details"]') ? true : null;`,
      [BOB_PANE],
      3 * STEP_MS,
    );
    assert.equal(await until(a, `${note.replace("return n ? text(n) : null;", "return n ? null : true;")}`, [BOB_PANE]), true);

    // bob's side took the link: his Trusted screen says the same.
    await goTo(b, "Trusted");
    assert.equal(await trustedRowIs(b, "amy", ROUTES[0]), true);
    await windowShot(b, "trusted-direct-listed");
    await goTo(a, "Trusted");
    assert.equal(await trustedRowIs(a, "bob", ROUTES[0]), true);
  });

  it("a revoke on one side empties both Trusted lists", { timeout: 2 * STEP_MS }, async () => {
    await click(b, "More for amy, including Revoke", TRUSTED);
    await click(b, "Revoke Trusted friend", '[role="menu"]');
    await heading(b, "h2", "Stop connecting directly with amy?");
    await click(b, "Stop sharing my IP", MODAL);
    await within(b, TRUSTED, NO_TRUSTED);
    await within(a, TRUSTED, NO_TRUSTED);
    await gone(a, "h3", "Trusted · 1");
  });

  it("removes the friend through the confirm dialog on both sides", { timeout: 2 * STEP_MS }, async () => {
    await goTo(a, "Friends");
    await goTo(b, "Friends");
    await click(a, "Remove bob", FRIENDS);
    await heading(a, "h2", "Remove bob as a friend?");
    await shot(a, "friends-remove");
    await click(a, "Remove bob", '[role="dialog"]');
    await shows(a, NO_FRIENDS);
    await shows(b, NO_FRIENDS);
    await gone(b, "h3", "Friends · 1");
    // The side that did not remove is told, once, until dismissed.
    await shows(b, "You and amy are no longer friends. Your conversation with them has left your list.");
    await windowShot(b, "friends-ended");
    await click(b, "Dismiss the note about amy", FRIENDS);
    await gone(b, "span", "You and amy are no longer friends. Your conversation with them has left your list.");
  });

  it("a declined request is told to the one who sent it", { timeout: 2 * STEP_MS }, async () => {
    await type(a, "Username", "bob");
    await click(a, "Send friend request", FRIENDS);
    await heading(a, "h3", "Waiting for them · 1");
    await heading(b, "h3", "Requests for you · 1");
    await click(b, "Decline amy", FRIENDS);
    await gone(b, "h3", "Requests for you · 1");
    await shows(a, "bob declined your friend request.");
    await gone(a, "h3", "Waiting for them · 1");
    await windowShot(a, "friends-declined");
  });
});
