// Settings in the real window against the build's test relay: the account
// section opened from the user panel, the relay's key, a new username, a
// changed password that the next unlock needs, a burner identity made and
// switched to, and Escape out of settings.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Driver, Profile, Relay } from "./webdriver.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;
const relayId = process.env.ORVANE_BUILTIN_RELAY_ID;
// ORVANE_E2E_SHOTS names a folder to keep a picture of each screen in.
const shots = process.env.ORVANE_E2E_SHOTS;

// Each step waits for what the user would see, up to this bound.
const STEP_MS = 90_000;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const ESCAPE = "\uE00C";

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
  const panel = 'section[aria-label="You"]';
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

// keys presses the given keys together, then lets them go in reverse.
async function keys(driver, pressed) {
  const actions = [
    ...pressed.map((value) => ({ type: "keyDown", value })),
    ...[...pressed].reverse().map((value) => ({ type: "keyUp", value })),
  ];
  await call(driver, "POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await call(driver, "DELETE", "/actions");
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

// currentSection is the navigation's current settings section.
const currentSection = (driver) =>
  until(driver, `const b = document.querySelector('nav[aria-label="Settings"] [aria-current="page"]'); return b ? text(b) : null;`);

// profileButton is the user panel's profile button: its name and kind.
const profileButton = (driver, wanted) =>
  until(
    driver,
    `const b = [...document.querySelectorAll(panel + " button")].find((x) => (x.getAttribute("aria-label") || "").endsWith(", your profile"));
     return b && b.getAttribute("aria-label") === args[0] + ", your profile" ? text(b) : null;`,
    [wanted],
  );

async function openSettings(driver) {
  await click(driver, "Settings", 'section[aria-label="You"]');
  await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? true : null;`);
}

async function lockAndUnlock(driver, who, password) {
  await click(driver, `${who}, your profile`, 'section[aria-label="You"]');
  // The item holds its key cap too: find it by the text it starts with.
  const lock = await until(
    driver,
    `return [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((m) => text(m).startsWith("Lock the vault")) ?? null;`,
  );
  await call(driver, "POST", `/element/${lock[ELEMENT]}/click`, {});
  await heading(driver, "h1", "Unlock");
  await type(driver, "Password", password);
  await click(driver, "Unlock Orvane", "main");
}

describe("settings", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const oldPassword = "correct horse staple";
  const newPassword = "battery horse staple";
  let relay;
  let profile;
  let driver;
  before(async () => {
    relay = await Relay.start(relayBinary, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
    profile = new Profile();
    driver = await Driver.start(binary, profile);
    await call(driver, "POST", "/timeouts", { script: STEP_MS });
  });
  after(async () => {
    await driver?.stop();
    profile?.close();
    await relay?.stop();
  });

  it("signs up and opens the account section from the user panel", { timeout: STEP_MS }, async () => {
    await heading(driver, "h1", "Create account");
    await type(driver, "Account name", "amy_settings");
    await type(driver, "Username", "amy");
    await click(driver, "Continue", "main");
    await type(driver, "Password", oldPassword);
    await type(driver, "Type the password again", oldPassword);
    await click(driver, "Create account", "main");
    await heading(driver, "h1", "Save your recovery phrase");
    const box = await until(
      driver,
      `return [...document.querySelectorAll("label")].find((l) => text(l) === "I've saved my recovery phrase")?.querySelector("input") ?? null;`,
    );
    await call(driver, "POST", `/element/${box[ELEMENT]}/click`, {});
    await click(driver, "Continue", "main");
    await profileButton(driver, "amy");
    await openSettings(driver);
    assert.equal(await currentSection(driver), "Sign-in and recovery");
    await heading(driver, "h2", "Your username");
    await shot(driver, "settings-account");
  });

  it("shows the pinned relay's key fingerprint", { timeout: STEP_MS }, async () => {
    await click(driver, "Relay", 'nav[aria-label="Settings"]');
    const fingerprint = await until(
      driver,
      `const dt = [...document.querySelectorAll("dt")].find((d) => text(d) === "Key fingerprint");
       return dt ? text(dt.nextElementSibling) : null;`,
    );
    assert.ok(relayId, "ORVANE_BUILTIN_RELAY_ID names the pinned relay");
    assert.equal(fingerprint, relayId.slice(0, 16).match(/.{4}/g).join(" "));
    await shot(driver, "settings-relay");
    for (const [section, title] of [
      ["Voice and video", "Voice and video"],
      ["Appearance", "Appearance"],
      ["Keyboard", "Keyboard"],
      ["Identities", "Identities"],
    ]) {
      await click(driver, section, 'nav[aria-label="Settings"]');
      await heading(driver, "h2", title);
      await shot(driver, `settings-${section.toLowerCase().replace(/ /g, "-")}`);
    }
  });

  it("changes the username and the password", { timeout: STEP_MS }, async () => {
    await click(driver, "Sign-in and recovery", 'nav[aria-label="Settings"]');
    await type(driver, "Username", "amy.w");
    await click(driver, "Change username", "main");
    // The session refresh after the change disables the button again.
    await until(driver, `const b = button("Change username"); return b && b.disabled ? true : null;`);

    await type(driver, "Current password", "not the password");
    await type(driver, "New password", newPassword);
    await type(driver, "Confirm new password", newPassword);
    await click(driver, "Change password", "main");
    const wrong = await until(driver, `return under("Current password");`);
    assert.equal(wrong, "That password did not match. Check it and try again.");
    await shot(driver, "settings-password-wrong");

    await type(driver, "Current password", oldPassword);
    await type(driver, "New password", newPassword);
    await type(driver, "Confirm new password", newPassword);
    await click(driver, "Change password", "main");
    const status = await until(
      driver,
      `const s = [...document.querySelectorAll('[role="status"]')].find((x) => text(x) === "Password changed."); return s ? text(s) : null;`,
    );
    assert.equal(status, "Password changed.");

    await keys(driver, [ESCAPE]);
    await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? null : true;`);
    assert.equal(await profileButton(driver, "amy.w"), "Aamy.wMain identity");
  });

  it("locks, refuses the old password and unlocks with the new one", { timeout: STEP_MS }, async () => {
    await lockAndUnlock(driver, "amy.w", oldPassword);
    const refused = await until(
      driver,
      `const ids = (field("Password").getAttribute("aria-describedby") || "").split(" ");
       return ids.map((id) => document.getElementById(id)).filter(Boolean).map(text).find((t) => t.startsWith("That password")) ?? null;`,
    );
    assert.equal(refused, "That password did not match. Check it and try again.");
    await type(driver, "Password", newPassword);
    await click(driver, "Unlock Orvane", "main");
    await profileButton(driver, "amy.w");
  });

  it("makes a burner and switches to it", { timeout: STEP_MS }, async () => {
    await openSettings(driver);
    await click(driver, "Identities", 'nav[aria-label="Settings"]');
    await click(driver, "Add an identity", "main");
    await heading(driver, "h2", "New identity");
    await type(driver, "Username", "night.owl");
    await shot(driver, "settings-new-identity");
    await click(driver, "Create identity", '[role="dialog"]');
    await until(
      driver,
      `return [...document.querySelectorAll("li")].some((li) => text(li).startsWith("Nnight.owlBurner")) ? true : null;`,
    );
    await keys(driver, [ESCAPE]);
    await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? null : true;`);

    await click(driver, "Switch identity", 'section[aria-label="You"]');
    const count = await until(
      driver,
      `const d = document.querySelector('[role="dialog"][aria-labelledby]');
       const h = d && d.querySelector("h2");
       return h && text(h) === "Switch identity" ? text(h.nextElementSibling) : null;`,
    );
    assert.equal(count, "2 of 3 identities");
    await shot(driver, "switcher");
    await click(driver, "Switch to night.owl", '[role="dialog"]');
    assert.equal(await profileButton(driver, "night.owl"), "Nnight.owlBurner");
    await shot(driver, "burner");
  });

  it("opens the profile menu and leaves settings with Escape", { timeout: STEP_MS }, async () => {
    await click(driver, "night.owl, your profile", 'section[aria-label="You"]');
    await until(driver, `return document.querySelector('[role="menu"][aria-label="Your profile"]') ? true : null;`);
    await shot(driver, "profile-menu");
    await keys(driver, [ESCAPE]);
    await until(driver, `return document.querySelector('[role="menu"]') ? null : true;`);
    await openSettings(driver);
    await keys(driver, [ESCAPE]);
    await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? null : true;`);
  });
});
