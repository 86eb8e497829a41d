// A server between two real windows on the build's test relay, whose two
// people are not friends: one creates a server from the rail, finds it
// empty and makes an invite from its menu; the other asks to join with
// that invite, waits on the waiting page beside its pending tile, and is
// moved to the server by itself once the owner's device has let it in;
// then the owner bans it, and its window says why the server left its list
// and, where the server was open, who removed it.
// Every step that crosses from one window to the other is a bounded wait
// on what the page shows.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { Run, STEP_MS, click, shot, steps, twoWindows, type, until } from "./page.mjs";
import {
  ASK_FOR_CHANNELS,
  DIALOG,
  LET_IN_MS,
  PENDING_TILE,
  RAIL,
  SIDEBAR,
  absent,
  askToJoin,
  letIn,
  makeInvite,
  menuEntry,
  noTile,
  openServerMenu,
  pane,
  present,
  shows,
  signUp,
  tile,
} from "./servers.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const SERVER = "Night Owls";
const SETTINGS = pane(`${SERVER} settings`);
const PANEL = `${SETTINGS} #admin-panel`;
const TABS = `${SETTINGS} [role="tablist"][aria-label="Server settings"]`;
const BANNER = '[data-slot="banner"]';
const BANNED = `You were banned from ${SERVER}, so it has left your server list.`;
const BANNED_JOIN =
  "You were banned from this server, so nobody there can let you in with an invite. Only a ban lifted by someone who may ban can change that.";

describe("servers", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const run = new Run();
  const it = steps();
  let a;
  let b;
  let token = null;
  before(async () => {
    [a, b] = await twoWindows(run);
  });
  after(() => run.end());

  it("signs both people up", { timeout: 2 * STEP_MS }, async () => {
    await signUp(b, "bea_servers", "bea");
    await signUp(a, "ada_servers", "ada");
  });

  it("creates a server from the rail, which opens on its empty page", { timeout: STEP_MS }, async () => {
    await click(a, "Create a server", RAIL);
    await type(a, "Server name", SERVER, DIALOG);
    await shot(a, "servers-create", DIALOG);
    await click(a, "Create server", DIALOG);
    await absent(a, DIALOG);
    await tile(a, SERVER);
    await shows(a, pane(SERVER), `${SERVER} has no channels yet.`);
    await click(a, "Open server settings", pane(SERVER));
    await present(a, pane(`${SERVER} settings`));
    await click(a, "Close server settings", pane(`${SERVER} settings`));
    await shows(a, pane(SERVER), `${SERVER} has no channels yet.`);
    await shot(a, "servers-empty-owner");
  });

  it("makes an invite from the server menu", { timeout: STEP_MS }, async () => {
    const menu = await openServerMenu(a, SERVER);
    assert.deepEqual(await menuEntry(a, menu, "Invite people"), { enabled: true, reason: null });
    assert.deepEqual(await menuEntry(a, menu, "Server settings"), { enabled: true, reason: null });
    await shot(a, "servers-menu");
    await click(a, SERVER, ".frame-sidebar");
    await absent(a, menu);
    token = await makeInvite(a, SERVER, (file) => shot(a, `servers-${file}`, DIALOG));
    assert.match(token, /^\S{16,}$/);
  });

  it("the other side asks to join with it and waits to be let in", { timeout: STEP_MS }, async () => {
    await askToJoin(b, token, (file) => shot(b, `servers-${file}`, DIALOG));
    await shows(b, pane("Invited server"), "Waiting to be let in");
    await tile(b, PENDING_TILE);
    await shot(b, "servers-waiting");
  });

  it("once let in, the other side's page moves to the server by itself", { timeout: LET_IN_MS + STEP_MS }, async () => {
    await letIn(b, SERVER);
    await shows(b, pane(SERVER), `${SERVER} has no channels yet.`);
    await shows(b, pane(SERVER), ASK_FOR_CHANNELS);
    await until(b, `return button("Open server settings", args[0]) ? null : true;`, [pane(SERVER)]);
    await shot(b, "servers-let-in");
    // The newcomer holds only the Member role: no invites, no settings.
    const menu = await openServerMenu(b, SERVER);
    assert.deepEqual(await menuEntry(b, menu, "Invite people"), { enabled: false, reason: "Your roles here do not let you invite people." });
    assert.deepEqual(await menuEntry(b, menu, "Server settings"), { enabled: false, reason: "Your roles here do not let you change this server." });
    await shot(b, "servers-menu-member");
  });

  it("the owner bans the newcomer, whose window says why the server left its list", { timeout: 2 * STEP_MS }, async () => {
    const menu = await openServerMenu(a, SERVER);
    await click(a, "Server settings", menu);
    await present(a, SETTINGS);
    await click(a, "Members", TABS);
    await until(a, `const t = document.getElementById("admin-tab-Members"); return t && t.getAttribute("aria-selected") === "true" ? true : null;`);
    // The newcomer's row names it by its username once the owner's page has
    // its profile from the relay, and by the start of its key until then: a
    // name read before that would be gone when its buttons are pressed.
    const member = "bea";
    await until(
      a,
      `const rows = [...document.querySelectorAll(args[0] + " li[aria-label]")];
       return rows.length === 2 && rows.some((r) => r.getAttribute("aria-label") === args[1]) ? true : null;`,
      [PANEL, member],
    );
    await shot(a, "servers-members", SETTINGS);
    await click(a, `Ban ${member}`, PANEL);
    await until(a, `const h = document.querySelector(args[0] + " h2"); return h && text(h) === args[1] ? true : null;`, [DIALOG, `Ban ${member}?`]);
    await click(a, `Ban ${member}`, DIALOG);
    await absent(a, DIALOG);
    await noTile(b, SERVER);
    await shows(b, BANNER, BANNED);
    // The server that was open says who removed the newcomer, and what the
    // ban means for coming back.
    await shows(b, SIDEBAR, `ada removed you from ${SERVER}.`);
    await shows(b, SIDEBAR, BANNED_JOIN);
    await shot(b, "servers-banned");
    await click(b, "Dismiss", BANNER);
    await absent(b, BANNER);
  });
});
