// Devices and updates in the real window against the build's test relay:
// one profile signs up and links a second with a pairing code; the linked
// device sees what only the original may do and wipes itself; the original
// revokes it. The wiped profile then links again as a new device, and a
// friend on a profile of its own writes to the account: both of the
// account's windows show the message, and a reply typed on the linked one
// shows on the original and the friend's. The original revokes that linked
// device while its window is open, and the window leaves the signed-in
// screens saying why, also at once after a restart, before any password.
// The updates section of a build without an update server (the tests'
// build names none) says so, before and after a restart. Last the revoked
// window wipes its copy, links again as a new device and reads what the
// account writes afterwards.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import {
  Run,
  STEP_MS,
  click,
  createAccount,
  ELEMENT,
  call,
  heading,
  keys,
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

const REVOKED = "This device is signed out and can never be added back. To use it again it must link as a new device.";
const FRIENDS = 'section[aria-label="Friends"]';
const DMS = 'ul[aria-label="Direct messages"]';
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

// link shows a pairing code on `original` (in its Devices section) and
// types it into `fresh`, on the first screen, up to the original saying
// the new device is in; `picture` names the picture kept of the dialog.
async function link(original, fresh, password, picture) {
  await click(original, "Link a device");
  const code = await until(
    original,
    `const o = document.querySelector('output[aria-label="Pairing code"]');
     return o ? text(o.querySelector('[aria-hidden="true"]')) : null;`,
  );
  assert.match(code, /^[A-Z0-9]{1,4}(-[A-Z0-9]{1,4})*$/);
  await shot(original, picture, '[role="dialog"]');
  // A fresh window opens on Create account; one that wiped its copy to link
  // again stays on the Link form it chose.
  const first = await until(
    fresh,
    `const h = document.querySelector("h1"); const t = h ? text(h) : "";
     return t === "Create account" || t === "Link this device" ? t : null;`,
  );
  if (first === "Create account") await click(fresh, "Link this device", 'nav[aria-label="Ways in"]');
  await type(fresh, "Pairing code", code);
  await type(fresh, "Choose a password for this device", password);
  await click(fresh, "Link this device", "form");
  await textShown(original, "Linked. The new device now appears in your device list. It has amy.");
  await until(original, `return document.querySelector('[role="dialog"]') ? null : true;`);
}

// dm waits until the direct-message list has a row for `who` (its name,
// or its name and what else the row says) and answers the row.
const dm = (driver, who) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     return l ? [...l.querySelectorAll("button")].find((x) => name(x) === args[1] || name(x).startsWith(args[1] + ", ")) ?? null : null;`,
    [DMS, who],
  );

// open opens the direct conversation with `who`.
async function open(driver, who) {
  await call(driver, "POST", `/element/${(await dm(driver, who))[ELEMENT]}/click`, {});
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [`textarea[aria-label="Message ${who}"]`]);
}

// says waits until the conversation with `who` holds a message reading
// `wanted` and answers the name it is shown from.
const says = (driver, who, wanted) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     const r = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((x) => text(x.querySelector(".message-text") ?? x) === args[1]) : null;
     return r ? text(r.querySelector(".message-author")) : null;`,
    [`[role="list"][aria-label="Messages in ${who}"]`, wanted],
  );

// say writes `words` into the composer of the conversation with `who` and
// sends them with Enter.
async function say(driver, who, words) {
  const composer = `textarea[aria-label="Message ${who}"]`;
  const box = await until(driver, `return document.querySelector(args[0]);`, [composer]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: words });
  await until(driver, `const f = document.querySelector(args[0]); return f && f.value === args[1] ? true : null;`, [composer, words]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
}

// engineState is what the host says of this window's account: "locked",
// "unlocked", "noVault".
async function engineState(driver) {
  const got = await driver.run(
    `const done = arguments[arguments.length - 1];
     window.__ORVANE_IPC__.invoke("engine_state", {}).then((v) => done(v.type), (e) => done({ failed: e }));`,
  );
  assert.equal(typeof got, "string", JSON.stringify(got));
  return got;
}

// leaveSettings goes back from settings to the main frame.
async function leaveSettings(driver) {
  await keys(driver, [ESCAPE]);
  await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? null : true;`);
}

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
  // The friend's window.
  let c;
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
    b = await run.window(profileB);
    await link(a, b, password, "devices-link-dialog");
    const [mine, other] = await rows(a, 2);
    assert.equal(mine, "This device");
    assert.match(other, /^Device [0-9a-f]{8}$/);
    await shot(a, "devices-section", "main");
  });

  it("on the linked device only the original may link or revoke, and a wipe returns to the first screen", { timeout: STEP_MS * 2 }, async () => {
    await profileButton(b, "amy");
    await openSettings(b);
    await section(b, "Devices and security");
    await textShown(
      b,
      "Linking and revoking devices work on the device that created the account or one that signed in to it, not on a device linked with a pairing code.",
    );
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

  it("the wiped profile links again, and a friend's direct message shows on both of the account's windows", { timeout: STEP_MS * 4 }, async () => {
    // The wiped window is back on the first screen: it joins as a new device.
    await link(a, b, password, "devices-link-again-dialog");
    const [, other] = await rows(a, 2);
    assert.match(other, /^Device [0-9a-f]{8}$/);
    await profileButton(b, "amy");
    await leaveSettings(a);

    c = await run.window();
    await signUp(c, "fay_devices", "fay", password);
    await type(c, "Username", "amy", FRIENDS);
    await click(c, "Send friend request", FRIENDS);
    await heading(c, "h3", "Waiting for them · 1");
    await heading(a, "h3", "Requests for you · 1");
    await click(a, "Accept fay", FRIENDS);
    await heading(a, "h3", "Friends · 1");
    await heading(c, "h3", "Friends · 1");
    // The friend is the account's: the linked device lists it too.
    await heading(b, "h3", "Friends · 1");

    await open(c, "amy");
    await say(c, "amy", "hello amy");
    assert.equal(await says(c, "amy", "hello amy"), "fay");
    for (const driver of [a, b]) {
      await open(driver, "fay");
      assert.equal(await says(driver, "fay", "hello amy"), "fay");
    }
  });

  it("a reply typed on the linked device shows on the original and on the friend's", { timeout: STEP_MS * 2 }, async () => {
    // Each window shows it as the account's own words.
    await say(b, "fay", "hi fay, from my laptop");
    for (const [driver, room] of [
      [b, "fay"],
      [a, "fay"],
      [c, "amy"],
    ]) {
      assert.equal(await says(driver, room, "hi fay, from my laptop"), "amy");
    }
    await shot(a, "devices-reply-on-original", "main");
    // What the original types reaches the linked device as well.
    await say(a, "fay", "and from my desk");
    for (const [driver, room] of [
      [a, "fay"],
      [b, "fay"],
      [c, "amy"],
    ]) {
      assert.equal(await says(driver, room, "and from my desk"), "amy");
    }
    await run.close(c);
  });

  it("a linked window revoked while open leaves the signed-in screens within one sync pass, and stays out after a restart", { timeout: STEP_MS * 4 }, async () => {
    await openSettings(a);
    await section(a, "Devices and security");
    const [, other] = await rows(a, 2);
    await click(a, `Revoke ${other}`);
    await click(a, `Revoke ${other}`, '[role="dialog"]');
    assert.equal((await rows(a, 1)).length, 1);

    await heading(b, "h1", "Unlock");
    await textShown(b, REVOKED);
    // Nothing stays unlocked behind the screen.
    assert.equal(await engineState(b), "locked");
    await shot(b, "devices-revoked");
    await run.close(b);
    b = await run.window(profileB);
    await heading(b, "h1", "Unlock");
    // The restarted window says it before anything is typed, with the way
    // out beside it.
    await textShown(b, REVOKED);
    assert.equal(await until(b, `return button("Link as a new device") ? true : null;`), true);
    await shot(b, "devices-revoked-restarted");
    // No password opens a revoked copy, so the screen asks for none.
    assert.equal(
      await until(b, `return document.querySelector('main input[type="password"]') || button("Unlock Orvane") ? "asked" : "not asked";`),
      "not asked",
    );
    assert.equal(await engineState(b), "locked");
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

  it("the revoked window wipes its copy, links again as a new device and reads the account's later messages", { timeout: STEP_MS * 4 }, async () => {
    await click(b, "Link as a new device", "main");
    await heading(b, "h1", "Link this device");
    await textShown(b, "Wipe that copy first");
    await shot(b, "devices-revoked-wipe-first");
    await click(b, "Wipe this device's copy", "main");
    await click(b, "Wipe this device's copy", '[role="dialog"]');
    // The wipe leads on to the Link form the user chose.
    assert.equal(await until(b, `return document.querySelector("main textarea, main input") ? true : null;`), true);
    await section(a, "Devices and security");
    await link(a, b, password, "devices-relink-dialog");
    const [, other] = await rows(a, 2);
    assert.match(other, /^Device [0-9a-f]{8}$/);
    await profileButton(b, "amy");
    await shot(b, "devices-relinked");
    await leaveSettings(a);
    await open(a, "fay");
    await say(a, "fay", "after the revocation");
    await open(b, "fay");
    assert.equal(await says(b, "fay", "after the revocation"), "amy");
    assert.equal(await engineState(b), "unlocked");
    await shot(b, "devices-relinked-reads", "main");
    await run.close(b);
  });
});
