// Devices and updates in the real window against the build's test relay:
// one profile signs up and links a second with a pairing code; the linked
// device sees what only the original may do and wipes itself; the original
// revokes it; and the updates section of a build without an update server
// (the tests' build names none) says so, before and after a restart.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import {
  Run,
  STEP_MS,
  click,
  createAccount,
  heading,
  openSettings,
  profileButton,
  shot,
  steps,
  type,
  until,
} from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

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

async function signUp(driver, account, username, password) {
  await createAccount(driver, account, username, password);
  await profileButton(driver, username);
}

async function section(driver, label) {
  await click(driver, label, 'nav[aria-label="Settings"]');
  await until(driver, `const b = document.querySelector('nav[aria-label="Settings"] [aria-current="page"]'); return b && text(b) === args[0] ? true : null;`, [label]);
}

describe("devices and updates", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const password = "correct horse staple";
  const run = new Run();
  const it = steps();
  let profileA;
  let profileB;
  let a;
  let b;
  before(async () => {
    await run.startRelay();
    profileA = run.profile();
    profileB = run.profile();
    a = await run.window(profileA);
  });
  after(() => run.end());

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
    await shot(a, "devices-link-dialog", '[role="dialog"]');

    b = await run.window(profileB);
    await heading(b, "h1", "Create account");
    await click(b, "Link this device", 'nav[aria-label="Ways in"]');
    await type(b, "Pairing code", code);
    await type(b, "Choose a password for this device", password);
    await click(b, "Link this device", "form");

    await textShown(a, "Linked. The new device now appears in your device list. It has amy.");
    await until(a, `return document.querySelector('[role="dialog"]') ? null : true;`);
    const [mine, other] = await rows(a, 2);
    assert.equal(mine, "This device");
    assert.match(other, /^Device [0-9a-f]{8}$/);
    await shot(a, "devices-section", "main");
  });

  it("on the linked device only the original may link or revoke, and a wipe returns to the first screen", { timeout: STEP_MS * 2 }, async () => {
    await profileButton(b, "amy");
    await openSettings(b);
    await section(b, "Devices and security");
    await textShown(b, "Available on your original device only.");
    assert.deepEqual(await rows(b, 2), ["Original device", "This device"]);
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

  it("a build without an update server says so and offers neither a check nor the switch", { timeout: STEP_MS }, async () => {
    await section(a, "Updates");
    await textShown(a, "This build of Orvane has no update server, so it cannot check for updates.");
    assert.equal(await until(a, `const x = button("Check now"); return x ? x.disabled : null;`), true);
    const toggle = () =>
      until(a, `const s = [...document.querySelectorAll('[role="switch"]')].find((x) => text(x) === "Check for updates automatically"); return s ? [s.getAttribute("aria-checked"), s.disabled] : null;`);
    assert.deepEqual(await toggle(), ["false", true]);
    await shot(a, "updates-section", "main");
  });

  it("says the same after a restart", { timeout: STEP_MS * 2 }, async () => {
    await run.close(a);
    a = await run.window(profileA);
    await heading(a, "h1", "Unlock");
    await type(a, "Password", password);
    await click(a, "Unlock Orvane", "main");
    await profileButton(a, "amy");
    await openSettings(a);
    await section(a, "Updates");
    await textShown(a, "This build of Orvane has no update server, so it cannot check for updates.");
  });
});
