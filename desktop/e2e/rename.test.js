// A friend's new username in the other window: two real windows on the
// build's test relay become friends and write to each other; one takes a
// new username in its settings; the other window's conversation list, the
// conversation's header and the author of every message, the earlier ones
// included, then name the new username within a sync pass, and still do
// after that window is locked and unlocked. Every step that crosses from
// one window to the other is a bounded wait on what the page shows.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { ELEMENT, Run, STEP_MS, call, click, createAccount, heading, keys, openSettings, steps, twoWindows, type, until, windowShot } from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const PASSWORD = "correct horse staple";
const AMY = "amy_rename";
const NEW_NAME = "lookowner";
const BOB = "bob_rename";
const FRIENDS = 'section[aria-label="Friends"]';
const DMS = 'ul[aria-label="Direct messages"]';
const ENTER = "\uE007";
const CONTROL = "\uE009";
const SHIFT = "\uE008";

const clickElement = (driver, el) => call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});
const pane = (title) => `section.frame-pane[aria-label="${title}"]`;
const timeline = (title) => `[role="list"][aria-label="Messages in ${title}"]`;

// row waits until the direct-message list has a row for `who` (its name,
// perhaps followed by what else the row says).
const row = (driver, who) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     return l ? [...l.querySelectorAll("button")].find((b) => name(b) === args[1] || name(b).startsWith(args[1] + ", ")) ?? null : null;`,
    [DMS, who],
  );

// say sends `text` into the open conversation with `title`.
async function say(driver, title, text) {
  const box = await until(driver, `return document.querySelector(args[0]);`, [`textarea[aria-label="Message ${title}"]`]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text });
  await until(driver, `const f = document.querySelector(args[0]); return f && f.value === args[1] ? true : null;`, [`textarea[aria-label="Message ${title}"]`, text]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
}

// authors waits until the conversation with `title` holds exactly
// `count` confirmed messages and answers their authors, oldest first.
const authors = (driver, title, count) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     const rows = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')] : [];
     return rows.length === args[1] ? rows.map((r) => text(r.querySelector(".message-author"))) : null;`,
    [timeline(title), count],
  );

// lockAndUnlock locks the window with its shortcut and unlocks it again.
async function lockAndUnlock(driver) {
  await keys(driver, [CONTROL, SHIFT, "l"]);
  await heading(driver, "h1", "Unlock");
  await type(driver, "Password", PASSWORD);
  await click(driver, "Unlock Orvane", "main");
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [DMS]);
}

describe("a friend's rename", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const run = new Run();
  const it = steps();
  let a;
  let b;
  before(async () => {
    [a, b] = await twoWindows(run);
  });
  after(() => run.end());

  it("1. both people sign up and become friends", { timeout: 3 * STEP_MS }, async () => {
    for (const [driver, username] of [
      [a, AMY],
      [b, BOB],
    ]) {
      await createAccount(driver, username, username, PASSWORD);
      await until(driver, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
    }
    await type(a, "Username", BOB);
    await click(a, "Send friend request", FRIENDS);
    await heading(b, "h3", "Requests for you · 1");
    await click(b, `Accept ${AMY}`, FRIENDS);
    await heading(b, "h3", "Friends · 1");
    await heading(a, "h3", "Friends · 1");
  });

  it("2. each writes once, under the first username", { timeout: 2 * STEP_MS }, async () => {
    await clickElement(a, await row(a, BOB));
    await say(a, BOB, "before the rename");
    await clickElement(b, await row(b, AMY));
    assert.deepEqual(await authors(b, AMY, 1), [AMY]);
    await say(b, AMY, "seen");
    assert.deepEqual(await authors(b, AMY, 2), [AMY, BOB]);
  });

  it("3. the new username reaches the friend's list, header and messages", { timeout: 3 * STEP_MS }, async () => {
    await openSettings(a);
    await click(a, "Sign-in and recovery", 'nav[aria-label="Settings"]');
    await type(a, "Username", NEW_NAME);
    await click(a, "Change username", "main");
    await until(a, `const b = button("Change username"); return b && b.disabled ? true : null;`);

    await row(b, NEW_NAME);
    await until(b, `return document.querySelector(args[0]) ? true : null;`, [pane(NEW_NAME)]);
    assert.deepEqual(await authors(b, NEW_NAME, 2), [NEW_NAME, BOB]);
    assert.equal(await until(b, `return document.body.textContent.includes(args[0]) ? null : true;`, [AMY]), true);
    await windowShot(b, "rename-friend-window");
  });

  it("4. a lock and unlock of the friend's window keeps the new username", { timeout: 2 * STEP_MS }, async () => {
    await lockAndUnlock(b);
    await clickElement(b, await row(b, NEW_NAME));
    assert.deepEqual(await authors(b, NEW_NAME, 2), [NEW_NAME, BOB]);
  });
});
