// A new user in the real window against the build's test relay: creating
// an account, the recovery phrase shown once, locking and unlocking, and
// signing in on a second profile.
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

// The page-side helpers every script below starts with: the visible text
// of an element, finding a field by its label and a button by its name.
const helpers = `
  const text = (el) => (el.textContent || "").replace(/\\s+/g, " ").trim();
  const shown = (el) => el.getClientRects().length > 0;
  const field = (label) => {
    const l = [...document.querySelectorAll("label")].find((x) => text(x) === label && shown(x));
    return l ? document.getElementById(l.htmlFor) : null;
  };
  const button = (name, scope) =>
    [...(scope ? document.querySelectorAll(scope) : [document])]
      .flatMap((s) => [...s.querySelectorAll("button")])
      .find((b) => text(b) === name && shown(b)) || null;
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

const heading = (driver, name) =>
  until(driver, `return [...document.querySelectorAll("h1")].some((h) => text(h) === args[0]) ? true : null;`, [name]);

async function type(driver, label, value) {
  const el = await until(driver, "return field(args[0]);", [label]);
  await call(driver, "POST", `/element/${el[ELEMENT]}/clear`, {});
  await call(driver, "POST", `/element/${el[ELEMENT]}/value`, { text: value });
  // Keys reach the page on its own loop: wait until the field holds them.
  await until(driver, "const f = field(args[0]); return f && f.value === args[1] ? true : null;", [label, value]);
}

// click presses a button once the page has enabled it.
async function click(driver, name, scope) {
  const el = await until(driver, "const b = button(args[0], args[1]); return b && !b.disabled ? b : null;", [
    name,
    scope ?? null,
  ]);
  await call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});
}

const isDisabled = (driver, name, scope) =>
  driver.run(`${helpers} const done = arguments[2]; done(button(arguments[0], arguments[1]).disabled);`, [name, scope ?? null]);

// username reads the active identity's name off the user panel's profile
// button, which is named by the username and ", your profile".
const username = (driver) =>
  until(
    driver,
    `const b = [...document.querySelectorAll("button[aria-label]")].find((x) => x.getAttribute("aria-label").endsWith(", your profile") && shown(x));
    return b ? b.getAttribute("aria-label").slice(0, -", your profile".length) : null;`,
  );

async function shot(driver, name) {
  if (!shots) {
    return;
  }
  mkdirSync(shots, { recursive: true });
  // The picture is of the last painted frame: let the page paint what the
  // document now holds first.
  await driver.run("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const png = await call(driver, "GET", "/screenshot");
  writeFileSync(join(shots, `${name}.png`), Buffer.from(png, "base64"));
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

async function startWindow(profile) {
  const driver = await Driver.start(binary, profile);
  await call(driver, "POST", "/timeouts", { script: STEP_MS });
  return driver;
}

describe("a new user", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const accountName = "amy_w";
  const name = "amy";
  const password = "correct horse staple";
  let relay;
  let profileA;
  let profileB;
  let driver;
  before(async () => {
    relay = await Relay.start(relayBinary, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
    profileA = new Profile();
    driver = await startWindow(profileA);
  });
  after(async () => {
    await driver?.stop();
    profileA?.close();
    profileB?.close();
    await relay?.stop();
  });

  it("connects by itself and refuses two different passwords", { timeout: STEP_MS }, async () => {
    await heading(driver, "Create account");
    await shot(driver, "create-names");
    await type(driver, "Account name", accountName);
    await type(driver, "Username", name);
    await click(driver, "Continue", "main");
    await type(driver, "Password", "first try of it");
    await type(driver, "Type the password again", "second try of it");
    await shot(driver, "create-password");
    await click(driver, "Create account", "main");
    await until(
      driver,
      `return [...document.querySelectorAll("p")].some((p) => text(p) === "The two passwords do not match. Type the same one twice.") ? true : null;`,
    );
    await shot(driver, "create-mismatch");
  });

  it("creates the account and shows the twelve words once", { timeout: STEP_MS }, async () => {
    // Had the mismatch reached the host the account name would be taken
    // now, and this creation would fail.
    await type(driver, "Password", password);
    await type(driver, "Type the password again", password);
    await click(driver, "Create account", "main");
    await heading(driver, "Save your recovery phrase");
    const words = await until(
      driver,
      `const list = document.querySelector('ol[aria-label="Recovery phrase, 12 words in order"]');
       return list ? [...list.querySelectorAll("li")].map((li) => text(li.lastElementChild)) : null;`,
    );
    assert.equal(words.length, 12);
    for (const w of words) {
      assert.match(w, /^[a-z]+$/);
    }
    await shot(driver, "phrase");
    assert.equal(await isDisabled(driver, "Continue", "main"), true);
    const box = await until(driver, `return [...document.querySelectorAll("label")].find((l) => text(l) === "I've saved my recovery phrase")?.querySelector("input") ?? null;`);
    await call(driver, "POST", `/element/${box[ELEMENT]}/click`, {});
    assert.equal(await isDisabled(driver, "Continue", "main"), false);
    await click(driver, "Continue", "main");
    assert.equal(await username(driver), name);
    await shot(driver, "frame");
  });

  it("opens the command palette with Control+K and closes it with Escape", { timeout: STEP_MS }, async () => {
    await keys(driver, ["\uE009", "k"]);
    const options = await until(
      driver,
      `const d = document.querySelector('[role="dialog"][aria-label="Command palette"]');
       return d && shown(d) ? [...d.querySelectorAll('[role="option"]')].map(text) : null;`,
    );
    assert.ok(options.length > 0, "the palette offers actions");
    await shot(driver, "palette");
    await keys(driver, ["\uE00C"]);
    await until(driver, `return document.querySelector('[role="dialog"][aria-label="Command palette"]') ? null : true;`);
  });

  it("locks with Control+Shift+L and unlocks with the right password only", { timeout: STEP_MS }, async () => {
    await call(driver, "POST", "/actions", {
      actions: [
        {
          type: "key",
          id: "keyboard",
          actions: [
            { type: "keyDown", value: "\uE009" },
            { type: "keyDown", value: "\uE008" },
            { type: "keyDown", value: "l" },
            { type: "keyUp", value: "l" },
            { type: "keyUp", value: "\uE008" },
            { type: "keyUp", value: "\uE009" },
          ],
        },
      ],
    });
    await call(driver, "DELETE", "/actions");
    await heading(driver, "Unlock");
    await shot(driver, "unlock");
    await type(driver, "Password", "not the password");
    await click(driver, "Unlock Orvane", "main");
    const under = await until(
      driver,
      `const input = field("Password");
       const ids = (input.getAttribute("aria-describedby") || "").split(" ");
       const texts = ids.map((id) => document.getElementById(id)).filter(Boolean).map(text);
       return texts.find((t) => t.startsWith("That password")) ?? null;`,
    );
    assert.equal(under, "That password did not match. Check it and try again.");
    await shot(driver, "unlock-wrong");
    // The typed password stays for correction.
    const kept = await driver.run(`${helpers} const done = arguments[0]; done([field("Password").value.length, button("Unlock Orvane", "main").disabled]);`);
    assert.deepEqual(kept, ["not the password".length, false]);
    await type(driver, "Password", password);
    await click(driver, "Unlock Orvane", "main");
    assert.equal(await username(driver), name);
    const phraseAgain = await driver.run(
      `${helpers} const done = arguments[0]; done([...document.querySelectorAll("h1")].some((h) => text(h) === "Save your recovery phrase"));`,
    );
    assert.equal(phraseAgain, false);
  });

  it("signs in on a second profile with the same account", { timeout: STEP_MS }, async () => {
    await driver.stop();
    driver = null;
    profileB = new Profile();
    driver = await startWindow(profileB);
    await heading(driver, "Create account");
    await click(driver, "Sign in", "nav");
    await heading(driver, "Sign in");
    await type(driver, "Account name", accountName);
    await type(driver, "Password", password);
    await shot(driver, "sign-in");
    await click(driver, "Sign in", "main");
    assert.equal(await username(driver), name);
  });
});
