// The relay owner's section in the real window against the build's test
// relay, which takes profile A's username as its owner: A signs up under
// another name and takes the owner's name, after which the Admin section
// shows at once; A reads the owner key and posts an announcement, B (who signed up later) sees and dismisses
// it and has no owner section, A suspends B, whose sign-in elsewhere is then
// refused, and A lifts the suspension again.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import {
  ELEMENT,
  Run,
  STEP_MS,
  call,
  click,
  createAccount,
  heading,
  helpers,
  openSettings,
  shot,
  steps,
  type,
  until,
  windowShots,
} from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

// sees waits until `wanted` is shown in the element `scope` selects.
const sees = (driver, wanted, scope = "body") =>
  until(driver, `const s = document.querySelector(args[1]); return s && text(s).includes(args[0]) ? true : null;`, [wanted, scope]);

// inFrame waits for the main frame's user panel to name `who`.
const inFrame = (driver, who) =>
  until(
    driver,
    `return [...document.querySelectorAll(panel + " button")].some((x) => x.getAttribute("aria-label") === args[0] + ", your profile") ? true : null;`,
    [who],
  );

async function signUp(driver, accountName, username, password) {
  await createAccount(driver, accountName, username, password);
  await inFrame(driver, username);
}

// navGroups are the group names the settings navigation lists.
const navGroups = (driver) =>
  driver.run(`${helpers} const done = arguments[0]; done([...document.querySelectorAll('nav[aria-label="Settings"] h2')].map(text));`);

describe("relay administration", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const password = "correct horse staple";
  const announcement = "Relay maintenance tonight";
  const run = new Run();
  const it = steps();
  let owner;
  let other;
  before(async () => {
    await run.startRelay({ ORVANE_OWNER: "ada" });
    owner = await run.window();
  });
  after(() => run.end());

  it("signs up, and the Admin section shows as soon as the owner's name is taken", { timeout: STEP_MS }, async () => {
    await signUp(owner, "ada_owner", "ada_soon", password);
    await openSettings(owner);
    // The relay's refusal of the owner check comes back while the relay
    // section reads the relay's key; after that the groups are settled.
    await click(owner, "Relay", 'nav[aria-label="Settings"]');
    await until(owner, `return [...document.querySelectorAll("dt")].some((d) => text(d) === "Key fingerprint") ? true : null;`);
    assert.ok(!(await navGroups(owner)).includes("Owner"));
    await click(owner, "Sign-in and recovery", 'nav[aria-label="Settings"]');
    await type(owner, "Username", "ada");
    await click(owner, "Change username", "main");
    // The session refresh after the change disables the button again.
    await until(owner, `const b = button("Change username"); return b && b.disabled ? true : null;`);
    await until(owner, `return button("Admin", 'nav[aria-label="Settings"]') ? true : null;`);
    await windowShots(owner, "settings-admin-after-rename");
    await click(owner, "Back", 'nav[aria-label="Settings"]');
    await inFrame(owner, "ada");
  });

  it("shows the owner's section with the owner key to the owner", { timeout: STEP_MS }, async () => {
    await openSettings(owner);
    await until(owner, `return button("Admin", 'nav[aria-label="Settings"]') ? true : null;`);
    assert.ok((await navGroups(owner)).includes("Owner"));
    await click(owner, "Admin", 'nav[aria-label="Settings"]');
    const key = await until(owner, `const k = document.querySelector('[data-testid="owner-key"]'); return k ? text(k) : null;`);
    assert.match(key, /^[0-9a-f]{64}$/);
    await sees(owner, `Pin your owner key: set ORVANE_OWNER=${key} on the relay.`);
    await until(owner, `return button("Copy owner key") ? true : null;`);
    await sees(owner, "Accounts", '[aria-label="Relay counts"]');
  });

  it("posts a warning announcement", { timeout: STEP_MS }, async () => {
    await type(owner, "Text", announcement);
    const option = await until(owner, `return [...(field("Shown as")?.options ?? [])].find((o) => o.value === "warning") ?? null;`);
    await call(owner, "POST", `/element/${option[ELEMENT]}/click`, {});
    await until(owner, `return field("Shown as")?.value === "warning" ? true : null;`);
    await click(owner, "Post announcement");
    await sees(owner, "Showing now, as a warning");
    await sees(owner, announcement, '[data-testid="announcement-now"]');
    await owner.run(`const done = arguments[0]; document.querySelector(".settings-scroll").scrollTop = 0; done(true);`);
    await shot(owner, "settings-admin", ".settings-scroll");
  });

  it("signs up a later account", { timeout: STEP_MS }, async () => {
    other = await run.window();
    await signUp(other, "bob_member", "bob", password);
  });

  it("shows the announcement to the later account, which has no owner section", { timeout: STEP_MS }, async () => {
    await sees(other, announcement, 'section[aria-label="Announcement"]');
    // The banner's text sits level with its button.
    await until(
      other,
      `const s = document.querySelector('section[aria-label="Announcement"]'); const p = s?.querySelector("p")?.getBoundingClientRect();
       const b = s && button("Dismiss", 'section[aria-label="Announcement"]')?.getBoundingClientRect();
       return p && b && Math.abs((p.top + p.bottom) / 2 - (b.top + b.bottom) / 2) <= 1 ? true : null;`,
    );
    await windowShots(other, "announcement-banner");
    await click(other, "Dismiss", 'section[aria-label="Announcement"]');
    await until(other, `return document.querySelector('section[aria-label="Announcement"]') ? null : true;`);
    await openSettings(other);
    // The relay's refusal of the owner check comes back while the relay
    // section reads the relay's key; after that the groups are settled.
    await click(other, "Relay", 'nav[aria-label="Settings"]');
    await until(other, `return [...document.querySelectorAll("dt")].some((d) => text(d) === "Key fingerprint") ? true : null;`);
    assert.ok(!(await navGroups(other)).includes("Owner"));
    await run.close(other);
    other = null;
  });

  it("suspends the later account, whose sign-in elsewhere is refused, and lifts it again", { timeout: STEP_MS * 2 }, async () => {
    await type(owner, "Username", "bob");
    await click(owner, "Suspend", "main");
    await click(owner, "Suspend bob", '[role="dialog"]');
    await sees(owner, "bob is suspended.");
    await until(owner, `const l = document.querySelector('ul[aria-label="Suspended accounts"]'); return l && text(l).includes("bob") ? true : null;`);

    other = await run.window();
    await heading(other, "h1", "Create account");
    await click(other, "Sign in", "nav");
    await heading(other, "h1", "Sign in");
    await type(other, "Account name", "bob_member");
    await type(other, "Password", password);
    await click(other, "Sign in", "main");
    await sees(other, "This account is suspended.", "main");

    await click(owner, "Lift the suspension of bob");
    await sees(owner, "bob can sign in again.");
    await click(other, "Sign in", "main");
    await inFrame(other, "bob");
  });
});
