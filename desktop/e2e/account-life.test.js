// An account's life in the real window against the build's test relay,
// whose owner is profile A's username: the recovery phrase survives a
// window closed on it and shows again after the next unlock; a profile that
// only signed in with the password says its friends and servers are on
// their way until its first sync pass has gone through, then tells its
// devices apart from the one
// that made the account, which lists it after its next sync pass; an
// account the owner suspends leaves the signed-in screens within one sync
// pass and says why. (A device revoked while its window is open is in
// devices.test.js, which has a linked window open.)
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { ELEMENT, Run, STEP_MS, call, click, createAccount, heading, helpers, openSettings, profileButton, shot, steps, type, until, windowShots } from "./page.mjs";
import { RelayProxy, freePort } from "./relay-proxy.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const SUSPENDED = "This account is suspended.";

const textShown = (driver, wanted, scope = "body") =>
  until(driver, `const s = document.querySelector(args[1]); return s && text(s).includes(args[0]) ? true : null;`, [wanted, scope]);

// phraseWords reads the twelve words off the phrase step.
const phraseWords = (driver) =>
  until(
    driver,
    `const list = document.querySelector('ol[aria-label="Recovery phrase, 12 words in order"]');
     return list ? [...list.querySelectorAll("li")].map((li) => text(li.lastElementChild)) : null;`,
  );

// rows are the names of the devices list's rows.
const rows = (driver, count) =>
  until(
    driver,
    `const s = [...document.querySelectorAll("section")].find((x) => text(x.querySelector("h2") ?? x) === "Devices");
     const names = s ? [...s.querySelectorAll("li")].map((li) => text(li.querySelector("span"))) : [];
     return names.length === args[0] ? names : null;`,
    [count],
  );

async function section(driver, label) {
  await click(driver, label, 'nav[aria-label="Settings"]');
  await until(driver, `const b = document.querySelector('nav[aria-label="Settings"] [aria-current="page"]'); return b && text(b) === args[0] ? true : null;`, [label]);
}

async function unlock(driver, password) {
  await heading(driver, "h1", "Unlock");
  await type(driver, "Password", password);
  await click(driver, "Unlock Orvane", "main");
}

async function signIn(driver, accountName, password) {
  await heading(driver, "h1", "Create account");
  await click(driver, "Sign in", "nav");
  await heading(driver, "h1", "Sign in");
  await type(driver, "Account name", accountName);
  await type(driver, "Password", password);
  await click(driver, "Sign in", "main");
}

describe("an account's life", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const password = "correct horse staple";
  const run = new Run();
  const it = steps();
  const profileA = run.profile();
  const profileB = run.profile();
  let a;
  let b;
  let c;
  // The programs reach the relay through the proxy, which holds the
  // mailbox reads while a step wants a sync pass to stay under way.
  let proxy;
  before(async () => {
    const behind = await freePort();
    await run.startRelay({ ORVANE_OWNER: "ada" }, behind);
    proxy = await RelayProxy.start(Number(process.env.ORVANE_DEV_RELAY_PORT), behind);
    a = await run.window(profileA);
  });
  after(async () => {
    try {
      await run.end();
    } finally {
      await proxy?.stop();
    }
  });

  it("shows the phrase again after the window closed on it and restarted", { timeout: STEP_MS * 3 }, async () => {
    await heading(a, "h1", "Create account");
    await type(a, "Account name", "ada_life");
    await type(a, "Username", "ada");
    await click(a, "Continue", "main");
    await type(a, "Password", password);
    await type(a, "Type the password again", password);
    await click(a, "Create account", "main");
    await heading(a, "h1", "Save your recovery phrase");
    const words = await phraseWords(a);
    assert.equal(words.length, 12);

    await run.close(a);
    a = await run.window(profileA);
    await unlock(a, password);
    await heading(a, "h1", "Save your recovery phrase");
    assert.deepEqual(await phraseWords(a), words);
    await shot(a, "phrase-after-restart");
    const box = await until(a, `return [...document.querySelectorAll("label")].find((l) => text(l) === "I've saved my recovery phrase")?.querySelector("input") ?? null;`);
    await call(a, "POST", `/element/${box[ELEMENT]}/click`, {});
    await click(a, "Continue", "main");
    await profileButton(a, "ada");

    // Confirmed, the phrase is gone for good.
    await run.close(a);
    a = await run.window(profileA);
    await unlock(a, password);
    await profileButton(a, "ada");
  });

  it("tells the devices apart on both profiles", { timeout: STEP_MS * 2 }, async () => {
    b = await run.window(profileB);
    // Until its first sync pass has gone through, the new device says its
    // friends and servers are on their way, not that there are none.
    proxy.holdReads();
    await signIn(b, "ada_life", password);
    await profileButton(b, "ada");
    await until(b, `return [...document.querySelectorAll('[role="status"]')].some((p) => text(p).startsWith("Getting your friends and servers")) ? true : null;`);
    await until(b, `return document.querySelector('nav[aria-label="Servers"] [aria-label="Getting your servers from your relay"]') ? true : null;`);
    assert.ok(await b.run(`${helpers} const done = arguments[0]; done(![...document.querySelectorAll("p")].some((p) => text(p).startsWith("No friends yet.")));`));
    await windowShots(b, "signed-in-fetching");
    proxy.letReadsGo();
    await until(b, `return [...document.querySelectorAll("p")].some((p) => text(p).startsWith("No friends yet.")) ? true : null;`);
    await until(b, `return document.querySelector('nav[aria-label="Servers"] [aria-label="Getting your servers from your relay"]') ? null : true;`);
    await windowShots(b, "signed-in-after-first-pass");
    await openSettings(b);
    await section(b, "Devices and security");
    assert.deepEqual(await rows(b, 2), ["Original device", "This device"]);
    await shot(b, "devices-signed-in", "main");

    // The window that created the account, open all along, lists the new
    // device after its next sync pass.
    await openSettings(a);
    await section(a, "Devices and security");
    const [mine, other] = await rows(a, 2);
    assert.equal(mine, "This device");
    assert.match(other, /^Device [0-9a-f]{8}$/);
    await shot(a, "devices-creating-window", "main");
  });

  it("a suspended account leaves the signed-in screens within one sync pass", { timeout: STEP_MS * 3 }, async () => {
    c = await run.window();
    await createAccount(c, "bob_life", "bob", password);
    await profileButton(c, "bob");

    // A is still in its settings from the step before.
    await until(a, `return button("Admin", 'nav[aria-label="Settings"]') ? true : null;`);
    await click(a, "Admin", 'nav[aria-label="Settings"]');
    await type(a, "Username", "bob");
    await click(a, "Suspend", "main");
    await click(a, "Suspend bob", '[role="dialog"]');
    await textShown(a, "bob is suspended.");

    await heading(c, "h1", "Unlock");
    await textShown(c, SUSPENDED, "main");
    await shot(c, "suspended");
  });
});
