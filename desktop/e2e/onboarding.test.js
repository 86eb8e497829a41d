// A new user in the real window against the build's test relay: creating
// an account, the recovery phrase shown once, locking and unlocking, and
// signing in on a second profile.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { ELEMENT, Run, STEP_MS, call, click, heading, helpers, keys, steps, type, until, windowShot as shot } from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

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

describe("a new user", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const accountName = "amy_w";
  const name = "amy";
  const password = "correct horse staple";
  const run = new Run();
  const it = steps();
  let driver;
  before(async () => {
    await run.startRelay();
    driver = await run.window();
  });
  after(() => run.end());

  it("connects by itself and refuses two different passwords", { timeout: STEP_MS }, async () => {
    await heading(driver, "h1", "Create account");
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
    await heading(driver, "h1", "Save your recovery phrase");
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
    await keys(driver, ["\uE009", "\uE008", "l"]);
    await heading(driver, "h1", "Unlock");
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
    await run.close(driver);
    driver = null;
    driver = await run.window();
    await heading(driver, "h1", "Create account");
    await click(driver, "Sign in", "nav");
    await heading(driver, "h1", "Sign in");
    await type(driver, "Account name", accountName);
    await type(driver, "Password", password);
    await shot(driver, "sign-in");
    await click(driver, "Sign in", "main");
    assert.equal(await username(driver), name);
  });
});
