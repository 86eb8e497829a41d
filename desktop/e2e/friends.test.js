// Friends between two real windows on the build's test relay: a request to
// a name nobody holds, a request that the other side sees and accepts,
// both friend lists, and a removal that empties both. Every step that
// crosses from one window to the other is a bounded wait on what the page
// shows.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Driver, Profile, Relay } from "./webdriver.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;
// ORVANE_E2E_SHOTS names a folder to keep a picture of each screen in.
const shots = process.env.ORVANE_E2E_SHOTS;

// Each step waits for what the user would see, up to this bound.
const STEP_MS = 90_000;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const FRIENDS = 'section[aria-label="Friends"]';
const NO_FRIENDS = "No friends yet. Add someone by their username to start a conversation.";

async function call(driver, method, path, body) {
  const res = await fetch(`${driver.base}/session/${driver.session}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) {
    throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  }
  return json.value;
}

// The page-side helpers every script starts with: the visible text of an
// element, a field by its label, a button by its text or accessible name,
// and the error line under a field.
const helpers = `
  const text = (el) => (el.textContent || "").replace(/\\s+/g, " ").trim();
  const shown = (el) => el.getClientRects().length > 0;
  const field = (label) => {
    const l = [...document.querySelectorAll("label")].find((x) => text(x) === label && shown(x));
    return l ? document.getElementById(l.htmlFor) : null;
  };
  const name = (el) => el.getAttribute("aria-label") ?? text(el);
  const button = (wanted, scope) =>
    [...(scope ? document.querySelectorAll(scope) : [document])]
      .flatMap((s) => [...s.querySelectorAll("button")])
      .find((b) => name(b) === wanted && shown(b)) || null;
  const under = (label) => {
    const input = field(label);
    const ids = (input?.getAttribute("aria-describedby") || "").split(" ").filter((id) => id.endsWith("-error"));
    return ids.length > 0 ? text(document.getElementById(ids[0])) : null;
  };
`;

// until waits in the page for a condition written as a script body that
// returns a value (not null) once it holds, re-checked on every change of
// the document.
function until(driver, body, args = []) {
  return driver.run(
    `${helpers}
    const done = arguments[arguments.length - 1];
    const args = [...arguments].slice(0, -1);
    const check = () => { try { return (function () { ${body} })(...args); } catch (e) { return null; } };
    const first = check();
    if (first !== null && first !== undefined) { done(first); return; }
    const observer = new MutationObserver(() => {
      const v = check();
      if (v !== null && v !== undefined) { observer.disconnect(); done(v); }
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });`,
    args,
  );
}

const heading = (driver, tag, title) =>
  until(driver, `return [...document.querySelectorAll(args[0])].some((h) => text(h) === args[1]) ? true : null;`, [tag, title]);

// gone waits until no element matching `selector` reads `wanted`.
const gone = (driver, selector, wanted) =>
  until(driver, `return [...document.querySelectorAll(args[0])].some((h) => text(h) === args[1]) ? null : true;`, [selector, wanted]);

// shows waits until some element in the friends screen reads `wanted`.
const shows = (driver, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`, [
    FRIENDS,
    wanted,
  ]);

async function type(driver, label, value) {
  const el = await until(driver, "return field(args[0]);", [label]);
  await call(driver, "POST", `/element/${el[ELEMENT]}/clear`, {});
  if (value !== "") {
    await call(driver, "POST", `/element/${el[ELEMENT]}/value`, { text: value });
  }
  // Keys reach the page on its own loop: wait until the field holds them.
  await until(driver, "const f = field(args[0]); return f && f.value === args[1] ? true : null;", [label, value]);
}

// click presses a button once the page has enabled it.
async function click(driver, wanted, scope) {
  const el = await until(driver, "const b = button(args[0], args[1]); return b && !b.disabled ? b : null;", [wanted, scope ?? null]);
  await call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});
}

// shot keeps a picture of the page's root element.
async function shot(driver, file) {
  if (!shots) {
    return;
  }
  mkdirSync(shots, { recursive: true });
  await driver.run("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const root = await call(driver, "POST", "/element", { using: "css selector", value: "#root" });
  const png = await call(driver, "GET", `/element/${root[ELEMENT]}/screenshot`);
  writeFileSync(join(shots, `${file}.png`), Buffer.from(png, "base64"));
}

async function signUp(driver, account, username) {
  await heading(driver, "h1", "Create account");
  await type(driver, "Account name", account);
  await type(driver, "Username", username);
  await click(driver, "Continue", "main");
  await type(driver, "Password", "correct horse staple");
  await type(driver, "Type the password again", "correct horse staple");
  await click(driver, "Create account", "main");
  await heading(driver, "h1", "Save your recovery phrase");
  const box = await until(
    driver,
    `return [...document.querySelectorAll("label")].find((l) => text(l) === "I've saved my recovery phrase")?.querySelector("input") ?? null;`,
  );
  await call(driver, "POST", `/element/${box[ELEMENT]}/click`, {});
  await click(driver, "Continue", "main");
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
    a = await Driver.start(binary, profiles[0]);
    b = await Driver.start(binary, profiles[1]);
    for (const driver of [a, b]) {
      await call(driver, "POST", "/timeouts", { script: STEP_MS });
    }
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
