// Settings in the real window against the build's test relay: the account
// section opened from the user panel, the relay's key, a new username, a
// changed password that the next unlock needs, a burner identity made and
// switched to, and Escape out of settings.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import {
  Run,
  ELEMENT,
  STEP_MS,
  call,
  click,
  createAccount,
  heading,
  helpers,
  keys,
  openSettings,
  profileButton,
  shot,
  steps,
  type,
  until,
  windowShots,
} from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;
const relayId = process.env.ORVANE_BUILTIN_RELAY_ID;
const ESCAPE = "\uE00C";

// currentSection is the navigation's current settings section.
const currentSection = (driver) =>
  until(driver, `const b = document.querySelector('nav[aria-label="Settings"] [aria-current="page"]'); return b ? text(b) : null;`);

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
  const run = new Run();
  const it = steps();
  let driver;
  before(async () => {
    await run.startRelay();
    driver = await run.window();
  });
  after(() => run.end());

  it("signs up and opens the account section from the user panel", { timeout: STEP_MS }, async () => {
    await createAccount(driver, "amy_settings", "amy", oldPassword);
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
    // A refused name's error line leaves the button level with the field.
    await type(driver, "Username", "a!");
    await click(driver, "Change username", "main");
    await until(driver, `return [...document.querySelectorAll("p")].some((p) => text(p) === "A username is 3 to 24 letters, numbers, dots or underscores.") ? true : null;`);
    const level = await driver.run(
      `${helpers} const done = arguments[0]; const f = field("Username").getBoundingClientRect(); const b = button("Change username").getBoundingClientRect();
       done(Math.abs(f.top - b.top) <= 1 && Math.abs(f.bottom - b.bottom) <= 1);`,
    );
    assert.ok(level, "the button stays level with the field under an error line");
    await windowShots(driver, "settings-username-refused");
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
    // The list can show the new identity a moment before the dialog closes;
    // Escape pressed while it is open would close only the dialog.
    await until(driver, `return document.querySelector('[role="dialog"]') ? null : true;`);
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
