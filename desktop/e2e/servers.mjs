// The steps the server tests share: signing up, creating a server from the
// rail, making an invite from the server menu, asking to join with it from
// another window and waiting there until that window is let in. Each step
// waits, within its bound, for what the user would see.
import { ELEMENT, STEP_MS, call, click, createAccount, type, until } from "./page.mjs";

export const PASSWORD = "correct horse staple";
export const RAIL = 'nav[aria-label="Servers"]';
export const DIALOG = '[role="dialog"][aria-modal="true"]';
export const SIDEBAR = ".frame-sidebar";
export const ASK_FOR_CHANNELS = "Someone whose role manages channels can add one.";
export const WAITING = "Waiting for the person who invited you";
export const PENDING_TILE = "Invited server, waiting to be let in";

// pane is the selector of the main pane whose region is named `label`.
export const pane = (label) => `section.frame-pane[aria-label="${label}"]`;

// shows waits until some element under `scope` reads `wanted`.
export const shows = (driver, scope, wanted) =>
  until(driver, `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`, [
    scope,
    wanted,
  ]);

// present waits until an element `selector` picks is in the page.
export const present = (driver, selector) => until(driver, `return document.querySelector(args[0]) ? true : null;`, [selector]);

// absent waits until no element `selector` picks is in the page.
export const absent = (driver, selector) => until(driver, `return document.querySelector(args[0]) ? null : true;`, [selector]);

// tile waits until the rail has a tile named `label`.
export const tile = (driver, label) =>
  until(driver, `const r = document.querySelector(args[0]); return r ? [...r.querySelectorAll("button")].find((b) => name(b) === args[1]) ?? null : null;`, [
    RAIL,
    label,
  ]);

// noTile waits until the rail has no tile named `label`.
export const noTile = (driver, label) =>
  until(driver, `const r = document.querySelector(args[0]); return r && ![...r.querySelectorAll("button")].some((b) => name(b) === args[1]) ? true : null;`, [
    RAIL,
    label,
  ]);

export const clickElement = (driver, el) => call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});

// signUp makes an account and waits for the main frame.
export async function signUp(driver, account, username) {
  await createAccount(driver, account, username, PASSWORD);
  await present(driver, 'section[aria-label="Friends"]');
}

// createServer creates the server `name` from the rail's dialog and waits
// until the page has moved to it, which reads that it has no channels.
export async function createServer(driver, name) {
  await click(driver, "Create a server", RAIL);
  await type(driver, "Server name", name, DIALOG);
  await click(driver, "Create server", DIALOG);
  await absent(driver, DIALOG);
  await shows(driver, pane(name), `${name} has no channels yet.`);
}

// openServerMenu opens the menu under the server's name in the sidebar
// and answers its selector.
export async function openServerMenu(driver, server) {
  const menu = `[role="dialog"][aria-label="${server} menu"]`;
  await click(driver, server, SIDEBAR);
  await present(driver, menu);
  return menu;
}

// menuEntry answers whether the server menu's entry `label` is enabled and
// the reason shown under it when it is not.
export const menuEntry = (driver, menu, label) =>
  until(
    driver,
    `const m = document.querySelector(args[0]);
     const b = m ? [...m.querySelectorAll("button")].find((x) => name(x) === args[1]) : null;
     if (!b) return null;
     const reason = [...b.parentElement.children].find((c) => c.tagName === "SPAN");
     return { enabled: !b.disabled, reason: b.disabled && reason ? text(reason) : null };`,
    [menu, label],
  );

// makeInvite makes an invite to `server` through its menu with the
// dialog's defaults and answers the token the dialog shows; `keep` is
// called with the dialog open before and after, for pictures.
export async function makeInvite(driver, server, keep = async () => {}) {
  const menu = await openServerMenu(driver, server);
  await click(driver, "Invite people", menu);
  await until(driver, `const h = document.querySelector(args[0] + " h2"); return h && text(h) === args[1] ? true : null;`, [DIALOG, `Invite people to ${server}`]);
  await keep("invite-terms");
  await click(driver, "Create invite", DIALOG);
  const token = await until(driver, `const f = field("Invite", args[0]); return f && f.value !== "" ? f.value : null;`, [DIALOG]);
  await keep("invite-made");
  await click(driver, "Done", DIALOG);
  await absent(driver, DIALOG);
  return token;
}

// askToJoin pastes `token` into the join dialog and asks; the page moves
// to the waiting page and the rail shows the pending tile.
export async function askToJoin(driver, token, keep = async () => {}) {
  await click(driver, "Join with an invite", RAIL);
  await type(driver, "Invite", token, DIALOG);
  await keep("join-dialog");
  await click(driver, "Ask to join", DIALOG);
  await absent(driver, DIALOG);
  await until(driver, `const h = document.querySelector(args[0] + " h2"); return h && text(h) === args[1] ? true : null;`, [pane("Invited server"), WAITING]);
  await tile(driver, PENDING_TILE);
}

// Letting a newcomer in takes the inviter's mailbox pass, the newcomer's
// pass that takes the Welcome and the catch-up on the server's log: each a
// round through the test relay, slow under a sanitizer on a loaded machine.
export const LET_IN_MS = 240_000;

// letIn waits, on the newcomer's window, until its page has moved to
// `server` by itself and reads that someone else adds the channels.
export async function letIn(driver, server) {
  await until(
    driver,
    `const s = document.querySelector(args[0]); return s && [...s.querySelectorAll("*")].some((e) => text(e) === args[1]) ? true : null;`,
    [pane(server), ASK_FOR_CHANNELS],
    LET_IN_MS,
  );
  await tile(driver, server);
  await noTile(driver, PENDING_TILE);
}

// host calls a host command through the page's bridge and answers its
// result; a failed call fails the step with the host's error record.
export async function host(driver, command, args = {}) {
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

// serverBits waits until the host of `driver` lets its identity do what
// `holds(bits)` accepts in the channel `channel` of the server named
// `server`, and answers those bits: a change another device made shows in
// the page only once this device has taken it, and some changes (a right
// to write) show nowhere until they are used. Between looks it waits for
// the page to change, at most a second.
export async function serverBits(driver, server, channel, holds, limit = STEP_MS) {
  const deadline = Date.now() + limit;
  let last = null;
  for (;;) {
    const info = (await host(driver, "servers")).find((s) => s.name === server && s.active);
    if (info) {
      const view = await host(driver, "server_state", { server: info.server });
      const c = view.channels.find((x) => x.name === channel);
      last = c ? c.permissions : null;
      if (c && holds(c.permissions)) {
        return c.permissions;
      }
    }
    if (Date.now() >= deadline) {
      throw new Error(`waited ${limit} ms for the host's bits in ${channel} of ${server} to change; last read: ${last}`);
    }
    await driver.run(
      `const done = arguments[arguments.length - 1];
       const observer = new MutationObserver(() => { observer.disconnect(); clearTimeout(timer); done(true); });
       const timer = setTimeout(() => { observer.disconnect(); done(true); }, 1000);
       observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });`,
    );
  }
}
