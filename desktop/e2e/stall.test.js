// Sending into a relay that stalls and one that restarts, between two real
// windows in one direct conversation. The relay is stopped (SIGSTOP) while
// one side sends and types, for longer than WebKit keeps an idle script
// context, then let go on; three rounds of that, then the relay is killed
// and started again on its own data folder in the middle of a burst of
// sends. Both programs stay alive throughout, the composer takes typing
// while the relay is stopped, every message reaches the friend once and in
// the order sent, nothing stays "Sending…" once the relay answers again,
// and the "Not connected" alert goes once it does. A file attached while
// the relay is stopped ends attached once it answers, or failed with why
// and Try now, which attaches it then, and the message carrying it arrives.
// Last, a call still owed to a page when that page is loaded again never
// reaches the new page.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { ELEMENT, Run, STEP_MS, call, chooseFile, click, createAccount, heading, keys, shot, steps, windowShots, type, until } from "./page.mjs";
import { programOf, running, stopped } from "./processes.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const PASSWORD = "correct horse staple";
const ANN = "ann_stall";
const BEN = "ben_stall";
const FRIENDS = 'section[aria-label="Friends"]';
const DMS = 'ul[aria-label="Direct messages"]';
const DIALOG = '[role="dialog"]';
const CONTROL = "\uE009";
const ENTER = "\uE007";
// How long a stalled relay is left stopped once the sends are in, and how
// long the programs are watched once it settled: longer than WebKit keeps a
// script context it has not used (10 s). The fault's length, not a measure
// of anything.
const STALL_MS = 12_500;
const ROUNDS = 3;

// SAID is a page-side helper: what a message row says.
const SAID = `const said = (r) => {
  const p = r.querySelector(".message-text");
  if (!p) return "";
  const own = [...p.childNodes].filter((n) => !(n.classList && n.classList.contains("message-edited")));
  return own.map((n) => n.textContent).join("").replace(/\\s+/g, " ").trim();
};`;
const timeline = (title) => `[role="list"][aria-label="Messages in ${title}"]`;
const pane = (title) => `section.frame-pane[aria-label="${title}"]`;
const composer = (title) => `textarea[aria-label="Message ${title}"]`;
const clickElement = (driver, el) => call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});

// row waits until the direct-message list has a row named `label`.
const row = (driver, label) =>
  until(driver, `const l = document.querySelector(args[0]); return l ? [...l.querySelectorAll("button")].find((b) => name(b) === args[1]) ?? null : null;`, [
    DMS,
    label,
  ]);

// composerBox waits for the conversation's composer.
const composerBox = (driver, title) => until(driver, `return document.querySelector(args[0]);`, [composer(title)]);

// holds waits until the composer holds exactly `text`.
const holds = (driver, title, text) =>
  until(driver, `const f = document.querySelector(args[0]); return f && f.value === args[1] ? true : null;`, [composer(title), text]);

// say types `text` into the composer, waits until it shows there, and
// sends it with Enter.
async function say(driver, title, text) {
  const box = await composerBox(driver, title);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text });
  await holds(driver, title, text);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
}

// deliveryOf waits until the message reading `wanted` shows with the state
// `want` ("sending" or "sent"), for up to `limit` ms.
const deliveryOf = (driver, title, wanted, want, limit = STEP_MS) =>
  until(
    driver,
    `${SAID}
     const l = document.querySelector(args[0]);
     const r = l ? [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].find((x) => said(x) === args[1]) : null;
     if (!r) return null;
     const now = r.querySelector('[role="group"][aria-label^="Not sent"]') ? "not sent"
       : [...r.querySelectorAll("p")].some((p) => text(p) === "Sending…") ? "sending" : "sent";
     return now === args[2] ? true : null;`,
    [timeline(title), wanted, want],
    limit,
  );

// arrived waits until every text of `sent` is in the conversation, then
// answers what the conversation holds of the test's messages, in order.
const arrived = (driver, title, sent) =>
  until(
    driver,
    `${SAID}
     const l = document.querySelector(args[0]);
     if (!l) return null;
     const all = [...l.querySelectorAll('[data-message-id]:not([data-message-id^="sending:"])')].map(said).filter((t) => /^(stall|burst) /.test(t));
     return args[1].every((t) => all.includes(t)) ? all : null;`,
    [timeline(title), sent],
  );

// settled waits until nothing in the conversation shows "Sending…" and no
// alert says the relay cannot be reached.
const settled = (driver, title) =>
  until(
    driver,
    `const p = document.querySelector(args[0]);
     if (!p) return null;
     const sending = [...p.querySelectorAll("p")].some((x) => text(x) === "Sending…");
     const offline = [...document.querySelectorAll('[role="alert"]')].some((x) => text(x).startsWith("Not connected to your relay"));
     return sending || offline ? null : true;`,
    [pane(title)],
  );

describe("sending while the relay stalls or restarts", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const run = new Run();
  const step = steps();
  let a;
  let b;
  let programs = [];
  let frozen = false;
  // Every message the first side sent, in the order sent.
  const sent = [];
  const relayPid = () => run.relay.proc.pid;

  // alive checks that both programs still run.
  const alive = (why) => {
    for (const pid of programs) assert.ok(running(pid), `${why}: the program ${pid} still runs`);
  };

  // outlast keeps asking both windows for their title (a round trip
  // through each program's main loop that runs no script, so WebKit's
  // script context stays idle and is dropped as it would be for a user
  // who waits) until `ends` has settled, checking after each round trip
  // that both programs still run.
  async function outlast(ends, why) {
    let over = false;
    ends.finally(() => {
      over = true;
    });
    while (!over) {
      for (const d of [a, b]) await d.title();
      alive(why);
    }
    await ends;
  }

  // idleFor answers a promise that settles once `ms` have passed.
  const idleFor = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // stall stops the relay and waits until every thread of it has stopped.
  async function stall() {
    process.kill(relayPid(), "SIGSTOP");
    frozen = true;
    while (!stopped(relayPid())) await new Promise((r) => setImmediate(r));
  }

  // resume lets the stopped relay go on.
  function resume() {
    process.kill(relayPid(), "SIGCONT");
    frozen = false;
  }

  before(async () => {
    await run.startRelay();
    a = await run.window();
    b = await run.window();
  });
  after(async () => {
    // A relay that is gone already must not keep the windows from being
    // closed: they would hold the runner's output open until the time-out.
    if (frozen) {
      try {
        process.kill(relayPid(), "SIGCONT");
      } catch {}
    }
    await run.end();
  });

  step("1. two people become friends and open their conversation", { timeout: 3 * STEP_MS }, async () => {
    for (const [driver, username] of [
      [a, ANN],
      [b, BEN],
    ]) {
      await createAccount(driver, username, username, PASSWORD);
      await until(driver, `return document.querySelector(args[0]) ? true : null;`, [FRIENDS]);
    }
    await keys(a, [CONTROL, "k"]);
    const box = await until(a, `return document.querySelector('[role="dialog"][aria-label="Command palette"] [role="combobox"]');`);
    await call(a, "POST", `/element/${box[ELEMENT]}/value`, { text: ">" });
    const option = await until(a, `return [...document.querySelectorAll('[role="option"]')].find((o) => text(o) === "Send a friend request") ?? null;`);
    await clickElement(a, option);
    await heading(a, "h2", "Send a friend request");
    await type(a, "Username", BEN, DIALOG);
    await click(a, "Send friend request", DIALOG);
    await until(a, `return document.querySelector('[role="dialog"]') ? null : true;`);
    await heading(b, "h3", "Requests for you · 1");
    await click(b, `Accept ${ANN}`, FRIENDS);
    await heading(b, "h3", "Friends · 1");
    await heading(a, "h3", "Friends · 1");
    await clickElement(a, await row(a, BEN));
    await composerBox(a, BEN);
    await clickElement(b, await row(b, ANN));
    await composerBox(b, ANN);
    programs = [programOf(a, binary), programOf(b, binary)];
  });

  step(`2. ${ROUNDS} stalls under sends: both programs live through each, typing shows during it, and every message arrives once, in order`, { timeout: ROUNDS * 2 * STEP_MS }, async () => {
    const notKept = [];
    for (let round = 1; round <= ROUNDS; round++) {
      await stall();
      const texts = [`stall ${round}.1`, `stall ${round}.2`, `stall ${round}.3`];
      for (const text of texts) {
        // Each text shows in the composer as it is typed, the later ones
        // after sends, while the relay is stopped.
        await say(a, BEN, text);
        assert.ok(stopped(relayPid()), `round ${round}: "${text}" was typed while the relay was stopped`);
        sent.push(text);
      }
      // The relay stays stopped for longer than WebKit keeps an idle
      // script context, with the sends still unanswered.
      await outlast(idleFor(STALL_MS), `round ${round}, stalled`);
      // Each message is kept and shown as being sent while the relay still
      // cannot answer (this needs the send path that keeps a post before it
      // asks the relay); the page has had all the stall to show it, so one
      // look each. Told at the end of the step, so that the rounds still
      // prove the rest.
      for (const text of texts) {
        await deliveryOf(a, BEN, text, "sending", 0).catch(() => notKept.push(text));
      }
      if (round === 1) await shot(a, "stall-sending");
      resume();
      const got = await arrived(b, ANN, sent);
      assert.deepEqual(got, sent, `round ${round}: every message arrives once, in the order sent`);
      await settled(a, BEN);
      for (const text of sent) await deliveryOf(a, BEN, text, "sent");
      alive(`round ${round}, resumed`);
    }
    assert.deepEqual(notKept, [], "every message shows as being sent while the relay is stopped");
  });

  step("3. the relay killed and started again under a burst of sends: every message arrives once, in order", { timeout: 3 * STEP_MS }, async () => {
    let restarted = null;
    for (let i = 1; i <= 8; i++) {
      const text = `burst ${i}`;
      await say(a, BEN, text);
      sent.push(text);
      if (i === 3) restarted = run.relay.restart();
    }
    await restarted;
    const got = await arrived(b, ANN, sent);
    assert.deepEqual(got, sent, "every message arrives once, in the order sent");
    await settled(a, BEN);
    for (const text of sent) await deliveryOf(a, BEN, text, "sent");
    alive("after the restart");
    // The idle context WebKit dropped last is dropped again after its
    // idle time: both programs live through that as well.
    await outlast(idleFor(STALL_MS), "after the relay settled");
  });
  step("4. a file attached while the relay stalls ends attached, or failed with why and a way to try again, and the offline alert goes once the relay answers", { timeout: 3 * STEP_MS }, async () => {
    const folder = mkdtempSync(join(tmpdir(), "orvane-stall-"));
    const file = join(folder, "stall-note.txt");
    writeFileSync(file, "a note attached while the relay stalls\n");
    const chip = `[role="group"][aria-label="stall-note.txt"]`;
    await stall();
    const attachButton = await until(a, `return document.querySelector(args[0] + ' button[aria-label="Attach a file"]');`, [pane(BEN)]);
    await clickElement(a, attachButton);
    // The system's open dialog: the path typed into its location field.
    await chooseFile("Attach a file", file);
    await until(a, `return document.querySelector(args[0]) ? true : null;`, [chip]);
    assert.ok(stopped(relayPid()), "the file was attached while the relay was stopped");
    await outlast(idleFor(STALL_MS), "an upload under way while stalled");
    await windowShots(a, "stall-upload");
    resume();
    // Either the upload ends once the relay answers, or it failed and says
    // why with Try now.
    const ended = () =>
      until(
        a,
        `const c = document.querySelector(args[0]);
         const sendable = [...document.querySelectorAll(args[1] + " button")].some((b) => text(b) === "Send" && !b.disabled);
         if (c && !c.querySelector('[role="progressbar"]') && sendable) return "attached";
         const alert = [...document.querySelectorAll('[role="alert"]')].find((x) => [...x.querySelectorAll("button")].some((b) => text(b) === "Try now"));
         return !c && alert ? "failed" : null;`,
        [chip, pane(BEN)],
        2 * STEP_MS,
      );
    let outcome = await ended();
    if (outcome === "failed") {
      await shot(a, "stall-upload-failed");
      const retry = await until(a, `return [...document.querySelectorAll('[role="alert"] button')].find((b) => text(b) === "Try now") ?? null;`);
      await clickElement(a, retry);
      outcome = await ended();
    }
    assert.equal(outcome, "attached", "the file is attached once the relay answers");
    const text = "stall file";
    await say(a, BEN, text);
    sent.push(text);
    const got = await arrived(b, ANN, sent);
    assert.deepEqual(got, sent, "the message with the file arrives once, in order");
    await settled(a, BEN);
    await deliveryOf(a, BEN, text, "sent");
    await windowShots(a, "stall-upload-sent");
    alive("after the upload");
  });

  step("5. the answer to a call of a page that was loaded again since never reaches the new page", { timeout: 2 * STEP_MS }, async () => {
    // The call's answer goes to a callback number of the page that made
    // it; numbers start again in a new page. The old page's call is made
    // far up its numbers, so that the new page's own callbacks are still
    // below that number when the test takes it.
    await stall();
    const owed = await a.run(`
      const done = arguments[0];
      const ipc = window.__ORVANE_IPC__;
      let last = 0;
      for (let i = 0; i < 500; i++) last = ipc.registerCallback(() => {});
      window.__oldPage = true;
      ipc.invoke("find_user", { username: "nobody_stall" }).catch(() => {});
      done(last + 1);`);
    await call(a, "POST", "/refresh", {});
    await until(a, `return window.__oldPage === undefined && window.__ORVANE_IPC__ ? true : null;`);
    const taken = await a.run(
      `const [want, done] = arguments;
       const ipc = window.__ORVANE_IPC__;
       window.__heard = [];
       for (;;) {
         const id = ipc.registerCallback((r) => window.__heard.push(r));
         if (id >= want) return done(id);
         ipc.unregisterCallback(id);
       }`,
      [owed],
    );
    assert.equal(taken, owed, "the new page's callback holds the number the old call's answer names");
    resume();
    // The old call's answer is due once the relay answers; a call the new
    // page makes now is answered after the relay has answered the old one.
    const later = await a.run(
      `const done = arguments[0];
       window.__ORVANE_IPC__.invoke("find_user", { username: "nobody_stall" }).then(
         (v) => done({ answered: true }), (e) => done({ answered: true }));`,
    );
    assert.deepEqual(later, { answered: true });
    assert.deepEqual(await a.run("arguments[0](window.__heard);"), [], "nothing of the old page's call reached the new page");
    alive("after the page was loaded again");
  });
});
