// The newest message stays on screen while the composer under the timeline
// grows and shrinks: two real windows in one direct conversation on the
// build's test relay, with enough messages that the timeline scrolls. A
// draft of four lines sent with Enter, a picture attached through the
// system's own file dialog and sent, and a reply sent from the reply line:
// each time the message just sent is on screen once it is sent, and so is
// the friend's answer after it. A view scrolled away from the end offers
// the way back to the newest message. Every wait is bounded and waits for
// what the page shows.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { deflateSync, crc32 } from "node:zlib";
import { ELEMENT, Run, STEP_MS, call, chooseFile, click, createAccount, heading, keys, steps, type, until, windowShot } from "./page.mjs";


const relayBinary = process.env.ORVANE_RELAY_BINARY;
const PASSWORD = "correct horse staple";
const ANN = "ann_grow";
const BEN = "ben_grow";
const FRIENDS = 'section[aria-label="Friends"]';
const DMS = 'ul[aria-label="Direct messages"]';
const DIALOG = '[role="dialog"]';
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ENTER = "\uE007";
const NEWEST = "Jump to the newest";
// How close to the end a view counts as at the end.
const END_PX = 8;

const pane = (title) => `section.frame-pane[aria-label="${title}"]`;
const timeline = (title) => `[role="list"][aria-label="Messages in ${title}"]`;
const composer = (title) => `textarea[aria-label="Message ${title}"]`;
const clickElement = (driver, el) => call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});

// host calls a host command through the page's bridge.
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

// row waits for the direct-message list's row for `who`.
const row = (driver, who) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     return l ? [...l.querySelectorAll("button")].find((x) => name(x) === args[1] || name(x).startsWith(args[1] + ", ")) ?? null : null;`,
    [DMS, who],
  );

// NEWEST_IN_VIEW is a page-side helper: where the conversation's newest
// message row stands against its scroll area, once it reads `wanted` (its
// text, or the name of a file it carries). It answers null while the
// newest row says something else.
const NEWEST_IN_VIEW = `const newestInView = (list, wanted) => {
  const area = list.parentElement;
  const rows = [...list.querySelectorAll("[data-message-id]")];
  const last = rows.reduce((a, r) => (a === null || Number(r.closest('[role="listitem"]').getAttribute("aria-posinset")) > Number(a.closest('[role="listitem"]').getAttribute("aria-posinset")) ? r : a), null);
  if (last === null || !text(last).includes(wanted)) return null;
  const box = area.getBoundingClientRect();
  const at = last.getBoundingClientRect();
  return { above: Math.round(box.top - at.top), below: Math.round(at.bottom - box.bottom), gap: Math.round(area.scrollHeight - area.clientHeight - area.scrollTop), says: text(last).slice(-40) };
};`;

// newestOnScreen waits until the newest message of the conversation with
// `title` reads `wanted` and stands wholly inside the timeline's area, and
// holds so over two frames; it answers how it stood. The second look is
// taken at a frame that follows a whole frame in which neither a row, a
// size nor the scroll of the timeline changed: what it measures is what
// was drawn, as a user sees it, and never a row changed (by a send's
// answer, say) after the last frame and not yet answered by the
// timeline's own size observers.
async function newestOnScreen(driver, title, wanted) {
  return until(
    driver,
    `${NEWEST_IN_VIEW}
     const l = document.querySelector(args[0]);
     const now = l ? newestInView(l, args[1]) : null;
     if (now === null || now.above > 1 || now.below > 1 || now.gap > args[2]) return null;
     return now;`,
    [timeline(title), wanted, END_PX],
  ).catch(async (e) => {
    const seen = await driver.run(`${helpersOf()} const done = arguments[arguments.length - 1]; const l = document.querySelector(arguments[0]); done(l ? newestInView(l, "") : null);`, [timeline(title)]);
    const log = await driver.run(`const done = arguments[arguments.length - 1]; done(window.__e2eLog ?? null);`);
    throw new Error(`${e.message}; the newest message stood at ${JSON.stringify(seen)}; ${JSON.stringify(log)}`);
  }).then(async (first) => {
    const later = await driver.run(
      `${helpersOf()}
       const done = arguments[arguments.length - 1];
       const l = document.querySelector(arguments[0]);
       if (!l) {
         done(null);
         return;
       }
       const area = l.parentElement;
       let changed = true;
       const mark = () => { changed = true; };
       const rows = new MutationObserver(mark);
       rows.observe(area, { subtree: true, childList: true, characterData: true, attributes: true });
       const sizes = new ResizeObserver(mark);
       sizes.observe(area);
       sizes.observe(l);
       area.addEventListener("scroll", mark);
       let frames = 0;
       const look = () => {
         if (changed && frames++ < 120) {
           changed = false;
           requestAnimationFrame(look);
           return;
         }
         rows.disconnect();
         sizes.disconnect();
         area.removeEventListener("scroll", mark);
         done({ reads: newestInView(l, arguments[1]) !== null, at: newestInView(l, "") });
       };
       requestAnimationFrame(look);`,
      [timeline(title), wanted],
    );
    const held = later !== null && later.reads && later.at.above <= 1 && later.at.below <= 1 && later.at.gap <= END_PX;
    assert.ok(held, `the newest message of ${title}, ${wanted}, stays on screen: ${JSON.stringify(later)}`);
    return first;
  });
}

const helpersOf = () => `const text = (el) => (el.textContent || "").replace(/\\s+/g, " ").trim(); ${NEWEST_IN_VIEW}`;

// composerHeight answers the composer's height in the conversation.
const composerHeight = (driver, title) =>
  until(driver, `const c = document.querySelector(args[0] + " .conversation-composer"); return c ? Math.round(c.getBoundingClientRect().height) : null;`, [pane(title)]);

// setText puts `text` into the conversation's composer as typed keys;
// a line break is Shift+Enter.
async function setText(driver, title, lines) {
  const box = await until(driver, `return document.querySelector(args[0]);`, [composer(title)]);
  await clickElement(driver, box);
  for (const [i, line] of lines.entries()) {
    if (i > 0) {
      await keys(driver, [SHIFT, ENTER]);
    }
    await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: line });
  }
  await until(driver, `const f = document.querySelector(args[0]); return f && f.value === args[1] ? true : null;`, [composer(title), lines.join("\n")]);
  return box;
}

// say sends `text` from the composer with Enter.
async function say(driver, title, text) {
  const box = await setText(driver, title, [text]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
}

// picture writes a small PNG picture (a gradient) to `path`.
function picture(path, width = 160, height = 120) {
  const chunk = (kind, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(kind, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(kind, "ascii"), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      rows[at] = (x * 255) / width;
      rows[at + 1] = (y * 255) / height;
      rows[at + 2] = 160;
    }
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  writeFileSync(path, png);
}

// scrollToTop moves the conversation's view to its top, as the user would
// by dragging its scroll bar.
const scrollToTop = (driver, title) =>
  driver.run(`const done = arguments[arguments.length - 1]; document.querySelector(arguments[0]).parentElement.scrollTop = 0; done(true);`, [timeline(title)]);

// setSize makes the window `width` by `height` and waits for the page to
// be laid out at that size.
async function setSize(driver, width, height) {
  await call(driver, "POST", "/window/rect", { width, height });
  await until(driver, `return Math.abs(window.outerWidth - args[0]) <= 2 || Math.abs(window.innerWidth - args[0]) <= 2 ? true : null;`, [width]);
}

describe("the newest message on screen while the composer grows", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const it = steps();
  const e2e = new Run();
  let a;
  let b;
  let photo;
  before(async () => {
    [a, b] = await (async () => {
      await e2e.startRelay();
      const first = await e2e.window();
      return [first, await e2e.window()];
    })();
    photo = join(e2e.profiles[0].root, "photo.png");
    picture(photo);
  });
  after(() => e2e.end());

  it("1. two people become friends and fill their conversation past one screen", { timeout: 4 * STEP_MS }, async () => {
    await setSize(a, 1600, 1000);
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
    await heading(a, "h3", "Friends · 1");

    const ben = (await host(a, "list_friends")).find((f) => f.username === BEN);
    assert.ok(ben, "the friend is listed");
    const room = await host(a, "dm_room", { friend: ben.identity });
    const sent = await a.run(
      `const done = arguments[arguments.length - 1];
       (async () => {
         for (let i = 1; i <= 30; i += 1) {
           await window.__ORVANE_IPC__.invoke("send_message", { room: arguments[0], text: "earlier " + i, replyTo: null });
         }
       })().then(() => done({ ok: true }), (error) => done({ ok: false, error }));`,
      [room],
    );
    assert.deepEqual(sent, { ok: true });
    await clickElement(a, await row(a, BEN));
    await clickElement(b, await row(b, ANN));
    await newestOnScreen(a, BEN, "earlier 30");
    await until(b, `const l = document.querySelector(args[0]); return l && [...l.querySelectorAll("[data-message-id]")].some((r) => text(r).includes(args[1])) ? true : null;`, [timeline(ANN), "earlier 30"]);
  });

  it("2. a draft of four lines keeps the newest message on screen, and so do its send with Enter and the answer", { timeout: 3 * STEP_MS }, async () => {
    await a.run(
      `const done = arguments[arguments.length - 1];
       const area = document.querySelector(arguments[0]).parentElement;
       window.__e2eLog = [];
       const note = (what) => window.__e2eLog.push([what, area.clientHeight, area.scrollHeight, Math.round(area.scrollTop)].join(" "));
       new ResizeObserver(() => note("resize")).observe(area);
       area.addEventListener("scroll", () => note("scroll"));
       done(true);`,
      [timeline(BEN)],
    );
    const flat = await composerHeight(a, BEN);
    const lines = ["first line of four", "second line", "third line", "fourth line"];
    const box = await setText(a, BEN, lines);
    await until(a, `const c = document.querySelector(args[0] + " .conversation-composer"); return c && c.getBoundingClientRect().height > args[1] + 40 ? true : null;`, [pane(BEN), flat]);
    await newestOnScreen(a, BEN, "earlier 30");
    await windowShot(a, "grow-four-line-draft-1600");
    await call(a, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
    await newestOnScreen(a, BEN, "fourth line");
    await say(b, ANN, "answer to the four lines");
    await newestOnScreen(a, BEN, "answer to the four lines");
    await windowShot(a, "grow-four-line-sent-1600");
  });

  it("3. a picture's chip keeps the newest message on screen, and so do its send and the answer", { timeout: 3 * STEP_MS }, async () => {
    await click(a, "Attach a file", pane(BEN));
    await chooseFile("Attach a file", photo);
    await until(a, `return document.querySelector(args[0] + ' .conversation-chip[aria-label="photo.png"]') ? true : null;`, [pane(BEN)]);
    await newestOnScreen(a, BEN, "answer to the four lines");
    await windowShot(a, "grow-picture-chip-1600");
    const send = await until(a, `const b = button("Send", args[0]); return b && !b.disabled ? b : null;`, [pane(BEN)]);
    await clickElement(a, send);
    await newestOnScreen(a, BEN, "photo.png");
    await say(b, ANN, "answer to the picture");
    await newestOnScreen(a, BEN, "answer to the picture");
  });

  it("4. the reply line keeps the newest message on screen, and so do the reply and the answer", { timeout: 3 * STEP_MS }, async () => {
    const message = await until(
      a,
      `const l = document.querySelector(args[0]);
       return l ? [...l.querySelectorAll("[data-message-id]")].find((r) => text(r).includes(args[1])) ?? null : null;`,
      [timeline(BEN), "answer to the picture"],
    );
    const article = await until(a, `return args[0].querySelector("article");`, [message]);
    await clickElement(a, article);
    const reply = await until(
      a,
      `const g = args[0].querySelector('[role="group"][aria-label^="Actions for"]');
       return g ? [...g.querySelectorAll("button")].find((x) => name(x) === args[1]) ?? null : null;`,
      [message, `Reply to ${BEN}`],
    );
    await clickElement(a, reply);
    await until(a, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("span")].some((e) => text(e) === "Replying to") ? true : null;`, [pane(BEN)]);
    await newestOnScreen(a, BEN, "answer to the picture");
    await windowShot(a, "grow-reply-line-1600");
    await say(a, BEN, "a reply from the reply line");
    await newestOnScreen(a, BEN, "a reply from the reply line");
    await say(b, ANN, "answer to the reply");
    await newestOnScreen(a, BEN, "answer to the reply");
  });

  it("5. a view scrolled up offers the way back to the newest message, and it takes the view there", { timeout: 2 * STEP_MS }, async () => {
    await scrollToTop(a, BEN);
    const back = await until(a, `return button(args[0], args[1]);`, [NEWEST, pane(BEN)]);
    await say(b, ANN, "while scrolled up");
    await windowShot(a, "grow-way-back-1600");
    await clickElement(a, back);
    await newestOnScreen(a, BEN, "while scrolled up");
    await until(a, `return button(args[0], args[1]) ? null : true;`, [NEWEST, pane(BEN)]);
  });

  it("6. at 1024 by 700 a draft of four lines and its send keep the newest message on screen", { timeout: 3 * STEP_MS }, async () => {
    await setSize(a, 1024, 700);
    await newestOnScreen(a, BEN, "while scrolled up");
    const box = await setText(a, BEN, ["small window one", "two", "three", "four"]);
    await newestOnScreen(a, BEN, "while scrolled up");
    await windowShot(a, "grow-four-line-draft-1024");
    await call(a, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
    await newestOnScreen(a, BEN, "four");
    await scrollToTop(a, BEN);
    await until(a, `return button(args[0], args[1]) ? true : null;`, [NEWEST, pane(BEN)]);
    await windowShot(a, "grow-way-back-1024");
  });
});
