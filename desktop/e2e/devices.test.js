// Devices and updates in the real window against the build's test relay:
// one profile signs up and links a second with a pairing code; the linked
// device sees what only the original may do and wipes itself; the original
// revokes it; a check for updates fails (the tests' build names no update
// server); and the automatic-check switch outlives a restart.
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
  const panel = '[aria-label="You"]';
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

// profileButton is the user panel's profile button: its name and kind.
const profileButton = (driver, wanted) =>
  until(
    driver,
    `const b = [...document.querySelectorAll(panel + " button")].find((x) => (x.getAttribute("aria-label") || "").endsWith(", your profile"));
     return b && b.getAttribute("aria-label") === args[0] + ", your profile" ? text(b) : null;`,
    [wanted],
  );

async function openSettings(driver) {
  await click(driver, "Settings", '[aria-label="You"]');
  await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? true : null;`);
}


// rows are the device names of the devices list.
const rows = (driver, count) =>
  until(
    driver,
    `const s = [...document.querySelectorAll("section")].find((x) => text(x.querySelector("h2") ?? x) === "Devices");
     const names = s ? [...s.querySelectorAll("li")].map((li) => text(li.querySelector("span"))) : [];
     return names.length === args[0] ? names : null;`,
    [count],
  );

const textShown = (driver, wanted) => until(driver, `return text(document.body).includes(args[0]) ? true : null;`, [wanted]);

// elementShot keeps a picture of the element a selector finds.
async function elementShot(driver, selector, file) {
  if (!shots) {
    return;
  }
  mkdirSync(shots, { recursive: true });
  await driver.run("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const el = await call(driver, "POST", "/element", { using: "css selector", value: selector });
  const png = await call(driver, "GET", `/element/${el[ELEMENT]}/screenshot`);
  writeFileSync(join(shots, `${file}.png`), Buffer.from(png, "base64"));
}

async function signUp(driver, account, username, password) {
  await heading(driver, "h1", "Create account");
  await type(driver, "Account name", account);
  await type(driver, "Username", username);
  await click(driver, "Continue", "main");
  await type(driver, "Password", password);
  await type(driver, "Type the password again", password);
  await click(driver, "Create account", "main");
  await heading(driver, "h1", "Save your recovery phrase");
  const box = await until(
    driver,
    `return [...document.querySelectorAll("label")].find((l) => text(l) === "I've saved my recovery phrase")?.querySelector("input") ?? null;`,
  );
  await call(driver, "POST", `/element/${box[ELEMENT]}/click`, {});
  await click(driver, "Continue", "main");
  await profileButton(driver, username);
}

async function section(driver, label) {
  await click(driver, label, 'nav[aria-label="Settings"]');
  await until(driver, `const b = document.querySelector('nav[aria-label="Settings"] [aria-current="page"]'); return b && text(b) === args[0] ? true : null;`, [label]);
}

describe("devices and updates", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const password = "correct horse staple";
  let relay;
  let profileA;
  let profileB;
  let a;
  let b;
  before(async () => {
    relay = await Relay.start(relayBinary, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
    profileA = new Profile();
    profileB = new Profile();
    a = await Driver.start(binary, profileA);
    await call(a, "POST", "/timeouts", { script: STEP_MS });
  });
  after(async () => {
    await a?.stop();
    await b?.stop();
    profileA?.close();
    profileB?.close();
    await relay?.stop();
  });

  it("links a second device with the code the first one shows", { timeout: STEP_MS * 3 }, async () => {
    await signUp(a, "amy_devices", "amy", password);
    await openSettings(a);
    await section(a, "Devices and security");
    assert.equal((await rows(a, 1)).length, 1);
    await click(a, "Link a device");
    const code = await until(
      a,
      `const o = document.querySelector('output[aria-label="Pairing code"]');
       return o ? text(o.querySelector('[aria-hidden="true"]')) : null;`,
    );
    assert.match(code, /^[A-Z0-9]{1,4}(-[A-Z0-9]{1,4})*$/);
    await elementShot(a, '[role="dialog"]', "devices-link-dialog");

    b = await Driver.start(binary, profileB);
    await call(b, "POST", "/timeouts", { script: STEP_MS });
    await heading(b, "h1", "Create account");
    await click(b, "Link this device", 'nav[aria-label="Ways in"]');
    await type(b, "Pairing code", code);
    await type(b, "Choose a password for this device", password);
    await click(b, "Link this device", "form");

    await textShown(a, "Linked. The new device now appears in your device list. It has amy.");
    await until(a, `return document.querySelector('[role="dialog"]') ? null : true;`);
    assert.equal((await rows(a, 2)).length, 2);
    await elementShot(a, "main", "devices-section");
  });

  it("on the linked device only the original may link or revoke, and a wipe returns to the first screen", { timeout: STEP_MS * 2 }, async () => {
    await profileButton(b, "amy");
    await openSettings(b);
    await section(b, "Devices and security");
    await textShown(b, "Available on your original device only.");
    assert.equal(await until(b, `const x = button("Link a device"); return x ? x.disabled : null;`), true);
    await type(b, "Type WIPE to confirm", "WIPE");
    await click(b, "Wipe this device", 'section[aria-labelledby="wipe-h"]');
    await click(b, "Wipe this device", '[role="dialog"]');
    await heading(b, "h1", "Create account");
  });

  it("the original revokes the linked device", { timeout: STEP_MS }, async () => {
    const [, other] = await rows(a, 2);
    await click(a, `Revoke ${other}`);
    await click(a, `Revoke ${other}`, '[role="dialog"]');
    assert.equal((await rows(a, 1)).length, 1);
  });

  it("a check for updates without an update server says so", { timeout: STEP_MS }, async () => {
    await section(a, "Updates");
    await click(a, "Check now");
    await textShown(a, "Could not check for updates. Orvane is still on 0.1.0. Check your connection, then choose Check now.");
    await elementShot(a, "main", "updates-section");
  });

  it("the automatic-check switch turned off stays off after a restart", { timeout: STEP_MS * 2 }, async () => {
    const state = () =>
      until(a, `const s = [...document.querySelectorAll('[role="switch"]')].find((x) => text(x) === "Check for updates automatically"); return s ? s.getAttribute("aria-checked") : null;`);
    assert.equal(await state(), "true");
    await click(a, "Check for updates automatically");
    await until(a, `const s = document.querySelector('[role="switch"]'); return s && s.getAttribute("aria-checked") === "false" ? true : null;`);
    await a.stop();
    a = await Driver.start(binary, profileA);
    await call(a, "POST", "/timeouts", { script: STEP_MS });
    await heading(a, "h1", "Unlock");
    await type(a, "Password", password);
    await click(a, "Unlock Orvane", "main");
    await profileButton(a, "amy");
    await openSettings(a);
    await section(a, "Updates");
    assert.equal(await state(), "false");
  });
});
