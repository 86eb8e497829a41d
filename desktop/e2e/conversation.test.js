// A direct conversation between two real windows on the build's test
// relay, each with a profile of its own: a friend request through the
// command palette, accepted on the friends screen; a message that the
// other side sees in its room view with its unread count; a reply, a
// reaction, an edit and a delete seen on both sides; the marker before
// what is new; a message whose answer the network loses, shown as being
// sent until a later pass settles it, and messages the relay refuses,
// sent again or removed, each reaching the friend once or never (a proxy
// between the programs and the relay loses or spoils those posts); one
// that may have reached the friend, deleted for everyone, and removed
// from this device once that deletion is refused; a long
// backlog read from the newest end; the consent
// dialog that stands before any Trusted Friend request; the direct link
// both sides then open, and its revoke from the conversation; a switch
// to a new identity that never draws the friend under it; and the Enter
// that commits an input method's candidate, which sends nothing. Every step that
// crosses from one window to the other is a bounded wait on what the page
// shows; host state is read through the page's bridge.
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
  keys,
  openSettings,
  profileButton,
  shot,
  steps,
  type,
  until,
  windowShot,
  windowShots,
} from "./page.mjs";
import { RelayProxy, freePort } from "./relay-proxy.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const PASSWORD = "correct horse staple";
const ANN = "ann_e2e";
const BEN = "ben_e2e";
const BURNER = "ann_burner";
const FRIENDS = 'section[aria-label="Friends"]';
const DMS = 'ul[aria-label="Direct messages"]';
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
// How near the top of a conversation's list earlier messages are asked for.
const LOAD_EARLIER_PX = 240;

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

// SAID is a page-side helper: what a message row says, without its
// "(edited)" mark.
const SAID = `const said = (r) => {
  const p = r.querySelector(".message-text");
  if (!p) return "";
  const own = [...p.childNodes].filter((n) => !(n.classList && n.classList.contains("message-edited")));
  return own.map((n) => n.textContent).join("").replace(/\\s+/g, " ").trim();
};`;

// timeline is the selector of the conversation's message list.
const timeline = (title) => `[role="list"][aria-label="Messages in ${title}"]`;

// says waits until a message in the conversation with `title` reads
// `wanted` and answers the element the row is.
const says = (driver, title, wanted) =>
  until(
    driver,
    `${SAID}
     const l = document.querySelector(args[0]);
     return l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((r) => said(r) === args[1]) ?? null : null;`,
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

// The open dialog: the screen under a dialog may hold a field of the same
// name as one in it.
const DIALOG = '[role="dialog"]';

// goHome leaves the conversation for the friends screen.
async function goHome(driver) {
  await click(driver, "Friends", 'nav[aria-label="Home"]');
  await until(driver, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
}

// reaction waits until the message reading `wanted` carries a reaction
// named `label`.
const reaction = (driver, title, wanted, label) =>
  until(
    driver,
    `${SAID}
     const l = document.querySelector(args[0]);
     const r = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((x) => said(x) === args[1]) : null;
     return r && [...r.querySelectorAll("button")].some((b) => name(b) === args[2]) ? true : null;`,
    [timeline(title), wanted, label],
  );

// edited waits until the message reading `wanted` is marked edited.
const edited = (driver, title, wanted) =>
  until(
    driver,
    `${SAID}
     const l = document.querySelector(args[0]);
     const r = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((x) => said(x) === args[1]) : null;
     return r && r.querySelector(".message-edited") ? true : null;`,
    [timeline(title), wanted],
  );

// notShown waits until no message in the conversation reads `wanted`.
const notShown = (driver, title, wanted) =>
  until(
    driver,
    `${SAID}
     const l = document.querySelector(args[0]);
     return l && ![...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].some((r) => said(r) === args[1]) ? true : null;`,
    [timeline(title), wanted],
  );

// openDetails opens the connection details from the route chip, pressed
// once it is laid out and nothing covers its centre: WebDriver refuses a
// press before that as "element not interactable".
async function openDetails(driver, title) {
  const chip = await until(
    driver,
    `const b = document.querySelector(args[0] + ' button[aria-label^="Connection:"]');
     if (!b) return null;
     const r = b.getBoundingClientRect();
     if (r.width === 0 || r.height === 0) return null;
     const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return at && (at === b || b.contains(at)) ? b : null;`,
    [pane(title)],
  );
  await clickElement(driver, chip);
  await until(driver, `return document.querySelector('[role="dialog"][aria-label="Connection details"]') ? true : null;`);
}

// consent waits for the consent dialog headed `heading` and answers the
// state of its box and share button.
const consent = (driver, heading) =>
  until(
    driver,
    `const d = [...document.querySelectorAll('[role="dialog"]')].find((x) => text(x.querySelector("h2") ?? x) === args[0]);
     if (!d) return null;
     const share = [...d.querySelectorAll("button")].find((b) => text(b).startsWith("Share my IP with "));
     return { ticked: d.querySelector('input[type="checkbox"]').checked, shareDisabled: share.disabled, share: text(share) };`,
    [heading],
  );

// tickAndShare ticks the consent box and shares.
async function tickAndShare(driver, peer) {
  const box = await until(driver, `return document.querySelector('[role="dialog"] input[type="checkbox"]');`);
  await clickElement(driver, box);
  await click(driver, `Share my IP with ${peer}`, '[role="dialog"]');
  await until(driver, `return document.querySelector('[role="dialog"][aria-modal="true"]') ? null : true;`);
}

// trustedChip waits until the conversation's header shows the Trusted
// friend chip.
const trustedChip = (driver, title) =>
  until(driver, `const h = document.querySelector(args[0] + " header"); return h && [...h.querySelectorAll("span")].some((x) => text(x) === "Trusted friend") ? true : null;`, [
    pane(title),
  ]);

// chip waits until the route chip of the conversation with `title` reads
// `state`.
const chip = (driver, title, state) =>
  until(driver, `return document.querySelector(args[0] + ' button[aria-label="Connection: ' + args[1] + '. Open details"]') ? true : null;`, [
    pane(title),
    state,
  ]);

// routeLine waits until the conversation's timeline holds a line about
// its route that starts with `start`, and answers its text.
const routeLine = (driver, title, start) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     const line = l ? [...l.querySelectorAll(".timeline-system")].find((p) => text(p).startsWith(args[1])) : null;
     return line ? text(line) : null;`,
    [timeline(title), start],
  );

// restingTop runs `first` in the page (with `l` the message list), then
// answers, once the rows have stayed put over three looks a frame or more
// apart, the row count and the message at the top of the view: the one
// `mark` names (once more rows than its count are in), or else the first
// one drawn in view. Each look is a script of its own that answers after
// the next frame, so a slow machine makes the wait longer in looks, never
// one script longer than the driver allows; the looks stop at STEP_MS.
async function restingTop(driver, title, first, mark) {
  await driver.run(
    `const done = arguments[arguments.length - 1];
     const l = document.querySelector(arguments[0]);
     ${first}
     done(true);`,
    [timeline(title)],
  );
  const deadline = Date.now() + STEP_MS;
  let last = null;
  let still = 0;
  for (;;) {
    const now = await driver.run(
      `const done = arguments[arguments.length - 1];
       const [selector, mark] = arguments;
       const look = () => {
         const l = document.querySelector(selector);
         if (!l) return null;
         const box = l.parentElement.getBoundingClientRect();
         const setsize = Number(l.querySelector('[role="listitem"]').getAttribute("aria-setsize"));
         if (mark !== null && setsize <= mark.setsize) return null;
         const rows = [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')];
         const top = mark !== null
           ? rows.find((r) => r.getAttribute("data-message-id") === mark.id)
           : rows.find((r) => { const at = r.getBoundingClientRect(); return at.bottom > box.top && at.top < box.bottom; });
         return top ? { id: top.getAttribute("data-message-id"), at: top.getBoundingClientRect().top, setsize, by: window.__e2eBy } : null;
       };
       requestAnimationFrame(() => { try { done(look()); } catch (e) { done(null); } });`,
      [timeline(title), mark],
    );
    still = now !== null && last !== null && JSON.stringify(now) === JSON.stringify(last) ? still + 1 : 0;
    last = now;
    if (still >= 2) {
      return now;
    }
    if (Date.now() >= deadline) {
      throw new Error(`the rows of ${title} did not come to rest within ${STEP_MS} ms; last looked: ${JSON.stringify(now)}`);
    }
  }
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
  const run = new Run();
  const it = steps();
  let a;
  let b;
  // The programs reach the relay through the proxy, which passes
  // everything through until a step asks it to lose or refuse posts.
  let proxy;
  before(async () => {
    const behind = await freePort();
    await run.startRelay({}, behind);
    proxy = await RelayProxy.start(Number(process.env.ORVANE_DEV_RELAY_PORT), behind);
    a = await run.window();
    b = await run.window();
  });
  after(async () => {
    try {
      await run.end();
    } finally {
      await proxy?.stop();
    }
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
    await type(a, "Username", "nobody_e2e", DIALOG);
    await click(a, "Send friend request", '[role="dialog"]');
    const said = await until(a, `return under(args[0], args[1]);`, ["Username", DIALOG]);
    assert.equal(said, "No one has that username.");
    await type(a, "Username", BEN, DIALOG);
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

  it("6. a reply, a reaction, an edit and a delete show on both sides", { timeout: 3 * STEP_MS }, async () => {
    await clickElement(b, await row(b, ANN));
    await onMessage(b, await says(b, ANN, "hello ben"), `Reply to ${ANN}`);
    await shows(b, pane(ANN), "Replying to");
    await say(b, ANN, "hi ann");
    const quoted = `Jump to the message from ${ANN}`;
    await until(b, `return [...args[0].querySelectorAll("button")].some((x) => name(x) === args[1]) ? true : null;`, [await says(b, ANN, "hi ann"), quoted]);
    await until(a, `return [...args[0].querySelectorAll("button")].some((x) => name(x) === args[1]) ? true : null;`, [await says(a, BEN, "hi ann"), quoted]);

    await onMessage(a, await says(a, BEN, "hello ben"), "Add a reaction");
    await shows(a, '[role="dialog"][aria-label="Choose a reaction"]', "Emoji");
    // The picker opens above the composer, at its start edge, and the
    // message it is for moves up out from under it.
    const clear = async () =>
      until(
        a,
        `const d = document.querySelector('[role="dialog"][aria-label="Choose a reaction"]')?.getBoundingClientRect();
         const c = document.querySelector(args[0] + " textarea")?.closest(".relative")?.getBoundingClientRect();
         const r = args[1].getBoundingClientRect();
         return d && c && d.bottom <= c.top && Math.abs(d.left - c.left) <= 1 && r.top >= 0 && r.bottom <= d.top ? true : null;`,
        [pane(BEN), await says(a, BEN, "hello ben")],
      );
    await clear();
    await windowShots(a, "conversation-reaction-picker");
    await clear();
    await click(a, "thumbs up");
    await reaction(a, BEN, "hello ben", "thumbs up: 1 reaction, including yours");
    await reaction(b, ANN, "hello ben", "thumbs up: 1 reaction");
    await shot(a, "conversation-reacted");

    // The GIF picker says what to type, then shows what the relay found,
    // a preview the window cannot draw by its title.
    await click(a, "Choose a GIF", pane(BEN));
    await shows(a, '[role="dialog"][aria-label="Choose a GIF"]', "Type a word to search for GIFs.");
    await windowShots(a, "conversation-gif-picker");
    const search = await until(a, `return document.querySelector('input[aria-label="Search GIFs"]');`);
    await call(a, "POST", `/element/${search[ELEMENT]}/value`, { text: "cat" });
    await until(
      a,
      `const d = document.querySelector('[role="dialog"][aria-label="Choose a GIF"]');
       if (!d || text(d).includes("Waiting for your relay")) return null;
       const found = d.querySelector('button[aria-label^="GIF "]') || text(d).includes("No GIFs found");
       return found && [...d.querySelectorAll("img")].every((i) => i.complete) ? true : null;`,
    );
    await windowShots(a, "conversation-gif-results");
    await keys(a, [ESCAPE]);
    await until(a, `return document.querySelector('[role="dialog"][aria-label="Choose a GIF"]') ? null : true;`);

    await onMessage(b, await says(b, ANN, "hi ann"), "More actions");
    await click(b, "Edit message", `${pane(ANN)} [data-message-id]`);
    await heading(b, "h2", "Edit message");
    await type(b, "Message text", "hi ann, again", DIALOG);
    await click(b, "Save edit", '[role="dialog"]');
    await edited(b, ANN, "hi ann, again");
    await edited(a, BEN, "hi ann, again");
    await shot(b, "conversation-edited");

    await onMessage(a, await says(a, BEN, "hello ben"), "More actions");
    await click(a, "Delete message", `${pane(BEN)} [data-message-id]`);
    await heading(a, "h2", "Delete this message?");
    await click(a, "Delete message", '[role="dialog"]');
    await notShown(a, BEN, "hello ben");
    await notShown(b, ANN, "hello ben");
  });

  it("7. what arrives while the other side is away is counted, and marked new when it opens", { timeout: 2 * STEP_MS }, async () => {
    await goHome(b);
    for (const text of ["one", "two", "three"]) {
      await say(a, BEN, text);
      await says(a, BEN, text);
    }
    await clickElement(b, await row(b, `${ANN}, 3 unread`));
    const before = await until(
      b,
      `${SAID}
     const l = document.querySelector(args[0]);
       const items = l ? [...l.querySelectorAll('[role="listitem"]')] : [];
       const mark = items.find((i) => (i.querySelector('[role="separator"]')?.getAttribute("aria-label") ?? "").startsWith("New since "));
       if (!mark) return null;
       const next = items.find((i) => Number(i.getAttribute("aria-posinset")) === Number(mark.getAttribute("aria-posinset")) + 1);
       return next ? said(next) : null;`,
      [timeline(ANN)],
    );
    assert.equal(before, "one");
    await rowLabel(b, ANN, ANN);
  });

  it("8. a message whose answer is lost shows as being sent until the relay has it, and one the relay refuses can be sent again or removed", { timeout: 4 * STEP_MS }, async () => {
    // The row of the message reading `wanted`, found afresh at each look.
    const rowOf = `${SAID}
      const l = document.querySelector(args[0]);
      const r = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((x) => said(x) === args[1]) : null;`;
    const delivery = (wanted, want) =>
      until(
        a,
        `${rowOf}
         if (!r) return null;
         const failed = r.querySelector('[role="group"][aria-label^="Not sent"]');
         const now = failed ? "not sent" : [...r.querySelectorAll("p")].some((p) => text(p) === "Sending…") ? "sending" : "sent";
         return now === args[2] ? true : null;`,
        [timeline(BEN), wanted, want],
      );
    const press = async (wanted, button) =>
      clickElement(
        a,
        await until(
          a,
          `${rowOf}
           const g = r ? r.querySelector('[role="group"][aria-label^="Not sent"]') : null;
           // Each button names the message it acts on: "Send again: “…”".
           return g ? [...g.querySelectorAll("button")].find((x) => name(x).startsWith(args[2] + ":")) ?? null : null;`,
          [timeline(BEN), wanted, button],
        ),
      );
    const copies = (driver, title, wanted) =>
      until(
        driver,
        `${SAID}
         const l = document.querySelector(args[0]);
         return l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].filter((r) => said(r) === args[1]).length : null;`,
        [timeline(title), wanted],
      );

    // The relay keeps the post, and its answer is lost on the way back.
    proxy.misbehave("lose");
    await say(a, BEN, "its answer was lost");
    await delivery("its answer was lost", "sending");
    await shot(a, "conversation-sending", pane(BEN));
    proxy.misbehave("pass");
    // A later pass sends it again, and the relay's answer settles it.
    await delivery("its answer was lost", "sent");

    // The relay refuses the post: it offers Send again and Remove.
    proxy.misbehave("refuse");
    await say(a, BEN, "refused at first");
    await delivery("refused at first", "not sent");
    await shot(a, "conversation-not-sent", pane(BEN));
    proxy.misbehave("pass");
    await press("refused at first", "Send again");
    await delivery("refused at first", "sent");

    proxy.misbehave("refuse");
    await say(a, BEN, "never sent");
    await delivery("never sent", "not sent");
    proxy.misbehave("pass");
    await press("never sent", "Remove");
    // Removing asks first, as other actions that cannot be undone do.
    await heading(a, "h2", "Remove this message?");
    await click(a, "Remove message", '[role="dialog"]');
    await notShown(a, BEN, "never sent");

    // A message after them all arrives behind them, in the same read of
    // the friend's mailbox or a later one: by then each of them has
    // reached the friend once, and the removed one never.
    await say(a, BEN, "after them all");
    await delivery("after them all", "sent");
    await says(b, ANN, "after them all");
    assert.deepEqual(
      [
        await copies(b, ANN, "its answer was lost"),
        await copies(b, ANN, "refused at first"),
        await copies(b, ANN, "never sent"),
        await copies(a, BEN, "its answer was lost"),
        await copies(a, BEN, "refused at first"),
      ],
      [1, 1, 0, 1, 1],
    );
    assert.ok(proxy.met.lose >= 1 && proxy.met.refuse >= 2, JSON.stringify(proxy.met));
    await rowLabel(b, ANN, ANN);
  });

  it("8a. a message that may have reached the friend is deleted for everyone, and once that is refused it can be removed from this device", { timeout: 4 * STEP_MS }, async () => {
    // The failed-message group of the row reading `wanted`, found afresh.
    const groupOf = `${SAID}
      const l = document.querySelector(args[0]);
      const r = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((x) => said(x) === args[1]) : null;
      const g = r ? r.querySelector('[role="group"][aria-label^="Not confirmed"]') : null;`;
    const buttons = (wanted, count) =>
      until(
        a,
        `${groupOf}
         const names = g ? [...g.querySelectorAll("button")].map((x) => name(x).split(":")[0]) : [];
         return names.length === args[2] ? names : null;`,
        [timeline(BEN), wanted, count],
      );
    const press = async (wanted, button) =>
      clickElement(
        a,
        await until(
          a,
          `${groupOf}
           return g ? [...g.querySelectorAll("button")].find((x) => name(x).startsWith(args[2] + ":")) ?? null : null;`,
          [timeline(BEN), wanted, button],
        ),
      );

    // The relay keeps the post and its answer is lost; the passes' next try
    // is refused. Ben may have it: it is not confirmed, and is deleted for
    // everyone rather than removed.
    const lost = proxy.met.lose;
    proxy.misbehave("lose");
    await say(a, BEN, "it may have reached him");
    for (const deadline = Date.now() + STEP_MS; proxy.met.lose === lost; ) {
      assert.ok(Date.now() < deadline, "the post's answer was never lost");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    proxy.misbehave("refuse");
    assert.deepEqual(await buttons("it may have reached him", 2), ["Send again", "Delete for everyone"]);
    await says(b, ANN, "it may have reached him");

    // While Ben's relay refuses, the deletion for everyone is refused too:
    // the message stays as it was, and may now be removed from this device.
    await press("it may have reached him", "Delete for everyone");
    await heading(a, "h2", "Delete this message?");
    await click(a, "Delete message", '[role="dialog"]');
    assert.deepEqual(await buttons("it may have reached him", 3), ["Send again", "Delete for everyone", "Remove from this device"]);
    await shot(a, "conversation-not-deleted-for-everyone", pane(BEN));
    await windowShots(a, "conversation-not-deleted-for-everyone");
    await press("it may have reached him", "Remove from this device");
    await heading(a, "h2", "Remove this message from this device?");
    await click(a, "Remove from this device", '[role="dialog"]');
    await notShown(a, BEN, "it may have reached him");
    proxy.misbehave("pass");
    await says(b, ANN, "it may have reached him");
  });

  it("9. a long backlog opens at its newest end, and earlier messages load above without moving the view", { timeout: 4 * STEP_MS }, async () => {
    await goHome(b);
    const friends = await host(a, "list_friends");
    const ben = friends.find((f) => f.username === BEN);
    assert.ok(ben, "the friend is listed");
    const room = await host(a, "dm_room", { friend: ben.identity });
    // One after another in the page, a few to a script, so that no script
    // outlasts the driver's limit on a slow machine.
    for (let from = 1; from <= 120; from += 10) {
      const sent = await a.run(
        `const done = arguments[arguments.length - 1];
         (async () => {
           for (let i = arguments[1]; i < arguments[1] + 10; i += 1) {
             await window.__ORVANE_IPC__.invoke("send_message", { room: arguments[0], text: "backlog " + i, replyTo: null });
           }
         })().then(() => done({ ok: true }), (error) => done({ ok: false, error }));`,
        [room, from],
      );
      assert.deepEqual(sent, { ok: true });
    }
    const unread = await row(b, `${ANN}, 120 unread`);
    assert.equal(await until(b, `return text(args[0]);`, [unread]).then((t) => t.endsWith("99+")), true);
    await clickElement(b, unread);
    const last = await says(b, ANN, "backlog 120");
    const view = await until(
      b,
      `${SAID}
     const l = document.querySelector(args[0]);
       const scroller = l.parentElement.getBoundingClientRect();
       const r = args[1].getBoundingClientRect();
       return { items: l.querySelectorAll('[role="listitem"]').length, inView: r.top >= scroller.top - 1 && r.bottom <= scroller.bottom + 1 };`,
      [timeline(ANN), last],
    );
    assert.ok(view.items <= 60, `${view.items} list items drawn`);
    assert.equal(view.inView, true);
    await rowLabel(b, ANN, ANN);

    // Scrolled up to just short of where earlier messages are asked for,
    // the message at the top of the view is noted once the rows have come
    // to rest. Scrolling on to that point moves it down by as much; once
    // the earlier messages are in and the rows have come to rest again, it
    // is still there.
    const before = await restingTop(b, ANN, `window.__e2eBy = 0; l.parentElement.scrollTop = ${LOAD_EARLIER_PX + 300};`, null);
    const scrolled = `const from = l.parentElement.scrollTop; l.parentElement.scrollTop = ${LOAD_EARLIER_PX}; window.__e2eBy = from - l.parentElement.scrollTop;`;
    const after = await restingTop(b, ANN, scrolled, before);
    assert.ok(after.setsize > before.setsize, "earlier messages came in");
    assert.ok(after.by > 0, "the view scrolled up");
    const moved = Math.abs(after.at - (before.at + after.by));
    assert.ok(moved <= 2, `the top message moved ${moved} px`);
  });

  it("10. asking to connect directly opens the consent dialog first, and nothing is asked before the share", { timeout: 2 * STEP_MS }, async () => {
    await openDetails(a, BEN);
    await click(a, "Request Trusted Friend", '[role="dialog"][aria-label="Connection details"]');
    const first = await consent(a, `Connect directly with ${BEN}?`);
    assert.deepEqual(first, { ticked: false, shareDisabled: true, share: `Share my IP with ${BEN}` });
    await shot(a, "conversation-consent", '[role="dialog"][aria-modal="true"]');
    await keys(a, [ESCAPE]);
    await until(a, `return document.querySelector('[role="dialog"][aria-modal="true"]') ? null : true;`);
    const ben = (await host(a, "list_friends")).find((f) => f.username === BEN);
    assert.equal(await host(a, "trust_state", { peer: ben.identity }), "none");

    await openDetails(a, BEN);
    await click(a, "Request Trusted Friend", '[role="dialog"][aria-label="Connection details"]');
    await consent(a, `Connect directly with ${BEN}?`);
    await tickAndShare(a, BEN);
    await openDetails(a, BEN);
    await shows(a, '[role="dialog"][aria-label="Connection details"]', `Waiting for ${BEN} to accept. Nothing has been shared yet.`);
    await shot(a, "conversation-waiting");
    await keys(a, [ESCAPE]);
  });

  it("11. the other side answers only through its own consent dialog, and both become Trusted friends", { timeout: 3 * STEP_MS }, async () => {
    const ann = (await host(b, "list_friends")).find((f) => f.username === ANN);
    // The request crosses the relay: the Trusted page lists it once it is
    // in.
    await goHome(b);
    await click(b, "Trusted", 'nav[aria-label="Home"]');
    await heading(b, "h3", "Waiting for you · 1");
    await clickElement(b, await row(b, ANN));
    await openDetails(b, ANN);
    await click(b, "Request Trusted Friend", '[role="dialog"][aria-label="Connection details"]');
    const asked = await consent(b, `${ANN} wants to connect directly`);
    assert.deepEqual(asked, { ticked: false, shareDisabled: true, share: `Share my IP with ${ANN}` });
    await shot(b, "conversation-answer", '[role="dialog"][aria-modal="true"]');
    // Focus starts on "Stay relayed": Enter there keeps the address.
    await until(b, `return document.activeElement && text(document.activeElement) === "Stay relayed" ? true : null;`);
    await keys(b, [ENTER]);
    await until(b, `return document.querySelector('[role="dialog"][aria-modal="true"]') ? null : true;`);
    assert.equal(await host(b, "trust_state", { peer: ann.identity }), "incomingPending");
    const pending = await host(b, "pending_trust_requests");
    assert.deepEqual(
      pending.map((w) => ({ peer: w.peer, exposesIp: w.exposesIp })),
      [{ peer: ann.identity, exposesIp: true }],
    );

    await openDetails(b, ANN);
    await click(b, "Request Trusted Friend", '[role="dialog"][aria-label="Connection details"]');
    await consent(b, `${ANN} wants to connect directly`);
    await tickAndShare(b, ANN);
    await trustedChip(b, ANN);
    await trustedChip(a, BEN);
    // Each open conversation with a Trusted friend opens the direct link
    // by itself.
    await chip(b, ANN, "Direct link, messages relayed");
    await chip(a, BEN, "Direct link, messages relayed");
    // The route line says what the link exposes and that messages still
    // go through the relay.
    assert.match(await routeLine(b, ANN, "Direct link open since "), /^Direct link open since \d.*: IP shared, messages still relayed$/);
    assert.match(await routeLine(a, BEN, "Direct link open since "), /^Direct link open since \d.*: IP shared, messages still relayed$/);
    await shot(b, "conversation-trusted");
    await shot(a, "conversation-direct");
  });

  it("12. revoking in the conversation stops the Trusted Friend on both sides", { timeout: 2 * STEP_MS }, async () => {
    await openDetails(a, BEN);
    await click(a, "Revoke Trusted Friend", '[role="dialog"][aria-label="Connection details"]');
    await heading(a, "h2", `Stop connecting directly with ${BEN}?`);
    await shot(a, "conversation-revoke", '[role="dialog"][aria-modal="true"]');
    await click(a, "Stop sharing my IP", '[role="dialog"]');
    assert.match(await routeLine(a, BEN, "Connection went back to relayed at "), /^Connection went back to relayed at \d/);
    await chip(a, BEN, "Relayed");
    await until(b, `const h = document.querySelector(args[0] + " header"); return h && ![...h.querySelectorAll("span")].some((x) => text(x) === "Trusted friend") ? true : null;`, [
      pane(ANN),
    ]);
    await until(a, `const h = document.querySelector(args[0] + " header"); return h && ![...h.querySelectorAll("span")].some((x) => text(x) === "Trusted friend") ? true : null;`, [
      pane(BEN),
    ]);
    const ben = (await host(a, "list_friends")).find((f) => f.username === BEN);
    assert.notEqual(await host(a, "trust_state", { peer: ben.identity }), "mutual");
    await shot(a, "conversation-relayed");
  });

  it("13. a switch to a new identity never draws the friend of the one before", { timeout: 2 * STEP_MS }, async () => {
    await openSettings(a);
    await click(a, "Identities", 'nav[aria-label="Settings"]');
    await click(a, "Add an identity", "main");
    await heading(a, "h2", "New identity");
    await type(a, "Username", BURNER);
    await click(a, "Create identity", '[role="dialog"]');
    await until(a, `return [...document.querySelectorAll("li")].some((li) => text(li).includes(args[0])) ? true : null;`, [BURNER]);
    await until(a, `return document.querySelector('[role="dialog"]') ? null : true;`);
    await keys(a, [ESCAPE]);
    await until(a, `return document.querySelector('nav[aria-label="Settings"]') ? null : true;`);
    await row(a, BEN);

    // From here on, every change to the page is checked: once the user
    // panel's profile is the new identity's, nothing on the page may name
    // the friend.
    await a.run(
      `const done = arguments[arguments.length - 1];
       const [burner, friend] = [arguments[0], arguments[1]];
       window.__mixed = [];
       const check = () => {
         const you = document.querySelector('section[aria-label="You"] button[aria-label="' + burner + ', your profile"]');
         if (you && (document.body.textContent || "").includes(friend)) {
           window.__mixed.push(document.body.textContent.slice(0, 400));
         }
       };
       window.__mixedObserver = new MutationObserver(check);
       window.__mixedObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
       done(true);`,
      [BURNER, BEN],
    );
    await click(a, "Switch identity", 'section[aria-label="You"]');
    await click(a, `Switch to ${BURNER}`, '[role="dialog"]');
    await shot(a, "conversation-switching");
    await profileButton(a, BURNER);
    await shot(a, "conversation-switched");
    await until(a, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
    const mixed = await a.run(
      `const done = arguments[arguments.length - 1];
       window.__mixedObserver.disconnect();
       done(window.__mixed);`,
    );
    assert.deepEqual(mixed, []);
    assert.equal(await until(a, `return (document.body.textContent || "").includes(args[0]) ? null : true;`, [BEN]), true);
  });
  it("14. the Enter that commits an input method's candidate is left to it, and the next Enter sends", { timeout: 2 * STEP_MS }, async () => {
    await clickElement(b, await row(b, await rowLabel(b, ANN)));
    const area = `textarea[aria-label="Message ${ANN}"]`;
    const box = await until(b, `return document.querySelector(args[0]);`, [area]);
    await clickElement(b, box);
    const word = "\u3053\u3093\u306b\u3061\u306f";
    // The sequence WebKit fires for a candidate committed with Enter:
    // composition updates, compositionend, and only then the keydown of
    // that Enter, no longer composing but with the key code 229. The
    // answer comes two frames later, once the page has drawn whatever that
    // Enter did.
    const composed = await b.run(
      `const done = arguments[arguments.length - 1];
       const [selector, word, messages] = [arguments[0], arguments[1], arguments[2]];
       const area = document.querySelector(selector);
       const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
       area.focus();
       area.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
       for (let n = 1; n <= word.length; n++) {
         const part = word.slice(0, n);
         area.dispatchEvent(new CompositionEvent("compositionupdate", { bubbles: true, data: part }));
         setValue.call(area, part);
         area.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertCompositionText", data: part, isComposing: true }));
       }
       area.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: word }));
       const enter = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "Enter", code: "Enter", keyCode: 229, which: 229, isComposing: false });
       const shape = { keyCode: enter.keyCode, isComposing: enter.isComposing };
       const notCancelled = area.dispatchEvent(enter);
       area.dispatchEvent(new KeyboardEvent("keyup", { bubbles: true, key: "Enter", code: "Enter", keyCode: 13 }));
       requestAnimationFrame(() => requestAnimationFrame(() => {
         const list = document.querySelector(messages);
         const sent = list ? [...list.querySelectorAll("[data-message-id] .message-text")].filter((p) => p.textContent.trim() === word).length : -1;
         done({ shape, notCancelled, value: document.querySelector(selector).value, sent });
       }));`,
      [area, word, timeline(ANN)],
    );
    assert.deepEqual(composed, { shape: { keyCode: 229, isComposing: false }, notCancelled: true, value: word, sent: 0 });

    await call(b, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
    await says(b, ANN, word);
    await until(b, `return document.querySelector(args[0]).value === "" ? true : null;`, [area]);
    const copies = await until(
      b,
      `${SAID}
       const l = document.querySelector(args[0]);
       return l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].filter((r) => said(r) === args[1]).length : null;`,
      [timeline(ANN), word],
    );
    assert.equal(copies, 1);
  });
});
