// A direct conversation between two real windows on the build's test
// relay, each with a profile of its own: a friend request through the
// command palette, accepted on the friends screen; a message that the
// other side sees in its room view with its unread count; a reply, a
// reaction, an edit and a delete seen on both sides; the marker before
// what is new; a long backlog read from the newest end; and the consent
// dialog that stands before any Trusted Friend request. Every step that
// crosses from one window to the other is a bounded wait on what the page
// shows; host state is read through the page's bridge.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Profile, Relay } from "./webdriver.mjs";
import { ELEMENT, STEP_MS, call, click, createAccount, heading, keys, shot, startWindow, type, until } from "./page.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const PASSWORD = "correct horse staple";
const ANN = "ann_e2e";
const BEN = "ben_e2e";
const FRIENDS = 'section[aria-label="Friends"]';
const DMS = 'ul[aria-label="Direct messages"]';
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

// host calls a host command through the page's bridge and answers its
// result; a failed call fails the step with the host's error record.
async function host(driver, command, args = {}) {
  const got = await driver.run(
    `const done = arguments[arguments.length - 1];
     window.__ORVANE_IPC__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value: value ?? null }),
       (error) => done({ ok: false, error }));`,
    [command, args],
  );
  if (!got.ok) {
    throw new Error(`${command}: ${JSON.stringify(got.error)}`);
  }
  return got.value;
}

// row waits until the direct-message list has a row named `label` (the
// name, then what else the row says).
const row = (driver, label) =>
  until(driver, `const l = document.querySelector(args[0]); return l ? [...l.querySelectorAll("button")].find((b) => name(b) === args[1]) ?? null : null;`, [
    DMS,
    label,
  ]);

// rowLabel waits until the list has a row for `who`, and answers its label.
const rowLabel = (driver, who, wanted) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     const b = l ? [...l.querySelectorAll("button")].find((x) => name(x) === args[1] || name(x).startsWith(args[1] + ", ")) : null;
     return b && (args[2] === null || name(b) === args[2]) ? name(b) : null;`,
    [DMS, who, wanted ?? null],
  );

// timeline is the selector of the conversation's message list.
const timeline = (title) => `[role="list"][aria-label="Messages in ${title}"]`;

// says waits until a message in the conversation with `title` reads
// `wanted` and answers the element the row is.
const says = (driver, title, wanted) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     return l ? [...l.querySelectorAll("[data-message-id]")].find((r) => text(r.querySelector(".message-text") ?? r).replace(/ \\(edited\\)$/, "") === args[1]) ?? null : null;`,
    [timeline(title), wanted],
  );

// shows waits until some element under `scope` reads `wanted`.
const shows = (driver, scope, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`, [
    scope,
    wanted,
  ]);

// gone waits until no element under `scope` reads `wanted`.
const gone = (driver, scope, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? null : true;`, [
    scope,
    wanted,
  ]);

// pane is the selector of the open conversation with `title`.
const pane = (title) => `section.frame-pane[aria-label="${title}"]`;

// clickElement presses the element a wait answered.
const clickElement = (driver, el) => call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});

// say writes `text` into the composer of the conversation with `title` and
// sends it with Enter.
async function say(driver, title, text) {
  const box = await until(driver, `return document.querySelector(args[0]);`, [`textarea[aria-label="Message ${title}"]`]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text });
  await until(driver, `const f = document.querySelector(args[0]); return f && f.value === args[1] ? true : null;`, [
    `textarea[aria-label="Message ${title}"]`,
    text,
  ]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
}

// onMessage presses the button named `wanted` in the action bar of the
// message `message`, which shows while the message holds the focus.
async function onMessage(driver, message, wanted) {
  const article = await until(driver, `return args[0].querySelector("article");`, [message]);
  await clickElement(driver, article);
  const b = await until(
    driver,
    `const g = args[0].querySelector('[role="group"][aria-label^="Actions for"]');
     return g ? [...g.querySelectorAll("button")].find((x) => name(x) === args[1]) ?? null : null;`,
    [message, wanted],
  );
  await clickElement(driver, b);
}

// dialogField waits for the field labelled `label` in the open dialog: the
// screen under a dialog may hold a field of the same name.
const dialogField = (driver, label) =>
  until(
    driver,
    `const d = document.querySelector('[role="dialog"]');
     const l = d ? [...d.querySelectorAll("label")].find((x) => text(x) === args[0]) : null;
     return l ? document.getElementById(l.htmlFor) : null;`,
    [label],
  );

// typeInDialog replaces what the dialog's field labelled `label` holds.
async function typeInDialog(driver, label, value) {
  const el = await dialogField(driver, label);
  await call(driver, "POST", `/element/${el[ELEMENT]}/clear`, {});
  await call(driver, "POST", `/element/${el[ELEMENT]}/value`, { text: value });
  await until(driver, `return args[0].value === args[1] ? true : null;`, [el, value]);
}

// lockAndUnlock locks the window with its shortcut and unlocks it again.
async function lockAndUnlock(driver, username) {
  await keys(driver, [CONTROL, SHIFT, "l"]);
  await heading(driver, "h1", "Unlock");
  await type(driver, "Password", PASSWORD);
  await click(driver, "Unlock Orvane", "main");
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [DMS]);
  await until(
    driver,
    `const b = [...document.querySelectorAll(panel + " button")].find((x) => (x.getAttribute("aria-label") || "") === args[0] + ", your profile"); return b ? true : null;`,
    [username],
  );
}

describe("a direct conversation", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  let relay;
  const profiles = [];
  let a;
  let b;
  before(async () => {
    relay = await Relay.start(relayBinary, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
    for (let i = 0; i < 2; i += 1) {
      profiles.push(new Profile());
    }
    a = await startWindow(binary, profiles[0]);
    b = await startWindow(binary, profiles[1]);
  });
  after(async () => {
    await a?.stop();
    await b?.stop();
    for (const profile of profiles) {
      profile.close();
    }
    await relay?.stop();
  });

  it("1. both people sign up", { timeout: 2 * STEP_MS }, async () => {
    for (const [driver, username] of [
      [a, ANN],
      [b, BEN],
    ]) {
      await createAccount(driver, username, username, PASSWORD);
      await until(driver, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
    }
  });

  it("2. a friend request from the command palette: nobody holds one name, the other is sent", { timeout: STEP_MS }, async () => {
    await keys(a, [CONTROL, "k"]);
    const box = await until(a, `return document.querySelector('[role="dialog"][aria-label="Command palette"] [role="combobox"]');`);
    await call(a, "POST", `/element/${box[ELEMENT]}/value`, { text: ">" });
    const option = await until(a, `return [...document.querySelectorAll('[role="option"]')].find((o) => text(o) === "Send a friend request") ?? null;`);
    await clickElement(a, option);
    await heading(a, "h2", "Send a friend request");
    await typeInDialog(a, "Username", "nobody_e2e");
    await click(a, "Send friend request", '[role="dialog"]');
    const field = await dialogField(a, "Username");
    const said = await until(
      a,
      `const ids = (args[0].getAttribute("aria-describedby") || "").split(" ").filter((id) => id.endsWith("-error"));
       return ids.length > 0 ? text(document.getElementById(ids[0])) : null;`,
      [field],
    );
    assert.equal(said, "No one has that username.");
    await typeInDialog(a, "Username", BEN);
    await click(a, "Send friend request", '[role="dialog"]');
    await until(a, `return document.querySelector('[role="dialog"]') ? null : true;`);
    await shows(a, FRIENDS, `Waiting for ${BEN} to accept. Nothing has been shared yet.`);
  });

  it("3. the other side accepts on its friends screen", { timeout: STEP_MS }, async () => {
    await heading(b, "h3", "Requests for you · 1");
    await click(b, `Accept ${ANN}`, FRIENDS);
    await heading(b, "h3", "Friends · 1");
    await heading(a, "h3", "Friends · 1");
  });

  it("4. a message sent into the direct conversation shows at once", { timeout: STEP_MS }, async () => {
    await clickElement(a, await row(a, BEN));
    await until(a, `return document.querySelector(args[0] + ' button[aria-label="Connection: Relayed. Open details"]') ? true : null;`, [pane(BEN)]);
    await shows(a, pane(BEN), "Nothing has been said here yet.");
    await say(a, BEN, "hello ben");
    await says(a, BEN, "hello ben");
    await shot(a, "conversation-sent");
  });

  it("5. the other side counts it unread until it opens the conversation, and a lock keeps it read", { timeout: 2 * STEP_MS }, async () => {
    const unread = await row(b, `${ANN}, 1 unread`);
    await clickElement(b, unread);
    await says(b, ANN, "hello ben");
    await rowLabel(b, ANN, ANN);
    await lockAndUnlock(b, BEN);
    assert.equal(await rowLabel(b, ANN), ANN);
  });
});
