// Server settings between two real windows on the build's test relay: the
// owner of a server, and a stranger who joined it with an invite. The
// owner makes a text channel and a voice room from the Channels tab; the
// member writes in the channel and is told that the relay has no call
// server when joining the room; the owner makes a role and gives it to the
// member, denies and restores the Member role's right to write in the
// channel and denies its right to join the room, each of which the
// member's device obeys; the member's menu offers server settings once its
// role may kick; and the owner kicks the member, whose rail then drops the
// server while its sidebar says who removed it. Every change is made in the page and waited for on the other
// side.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { ELEMENT, Run, STEP_MS, call, click, shot, steps, twoWindows, type, until, windowShots } from "./page.mjs";
import {
  DIALOG,
  LET_IN_MS,
  absent,
  askToJoin,
  clickElement,
  createServer,
  letIn,
  makeInvite,
  menuEntry,
  noTile,
  openServerMenu,
  pane,
  present,
  serverBits,
  shows,
  SIDEBAR,
  signUp,
} from "./servers.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const relayBinary = process.env.ORVANE_RELAY_BINARY;

const SERVER = "Night Owls";
const SETTINGS = pane(`${SERVER} settings`);
const PANEL = `${SETTINGS} #admin-panel`;
const TABS = `${SETTINGS} [role="tablist"][aria-label="Server settings"]`;
const CHANNELS = `nav[aria-label="${SERVER} channels"]`;
const STAGE = pane(`Stage, ${SERVER}`);
const ENTER = "\uE007";
const CONTROL = "\uE009";
const RELEASE = "\uE000";
const BACKSPACE = "\uE003";
const WRITE = 2;
const STREAM = 4;
const NOT_PERMITTED = "This server's roles do not allow you to do that. Someone with the right role can.";
const NO_CALL_SERVER = "Your relay has no call server, so calls cannot start.";
const NO_STREAM_RIGHT = "Your roles here do not let you join calls in this room.";
const NO_CHANGE_RIGHT = "Your roles here do not let you change this server.";
const KICK_BODY = (who) => `${who} is removed from this server and cannot read new messages. They can rejoin with an invite.`;

const timeline = (channel) => `[role="list"][aria-label="Messages in ${channel}"]`;

// openSettings opens server settings from the server menu.
async function openSettings(driver) {
  const menu = await openServerMenu(driver, SERVER);
  await click(driver, "Server settings", menu);
  await present(driver, SETTINGS);
}

// tab opens the settings tab `name`.
async function tab(driver, name) {
  await click(driver, name, TABS);
  await until(driver, `const t = document.getElementById("admin-tab-" + args[0]); return t && t.getAttribute("aria-selected") === "true" ? true : null;`, [name]);
}

// pick chooses the option reading `wanted` in the select labelled `label`
// within `scope`.
async function pick(driver, label, wanted, scope) {
  const option = await until(driver, `return [...(field(args[0], args[2])?.options ?? [])].find((o) => text(o) === args[1] && !o.disabled) ?? null;`, [
    label,
    wanted,
    scope,
  ]);
  await call(driver, "POST", `/element/${option[ELEMENT]}/click`, {});
  await until(driver, `const f = field(args[0], args[2]); return f && text(f.options[f.selectedIndex]) === args[1] ? true : null;`, [label, wanted, scope]);
}

// channelRow waits until the Channels tab lists `name` and answers what
// the row reads.
const channelRow = (driver, name) => until(driver, `const r = document.querySelector(args[0] + ' li[aria-label="' + args[1] + '"]'); return r ? text(r) : null;`, [PANEL, name]);

// createChannel makes a channel from the Channels tab.
async function createChannel(driver, name, kind) {
  await type(driver, "Channel name", name, PANEL);
  await pick(driver, "Kind", kind, PANEL);
  await click(driver, "Create channel", PANEL);
  await channelRow(driver, name);
}

// openChannel opens a channel or room from the sidebar.
async function openChannel(driver, name) {
  await click(driver, name, CHANNELS);
}

// say writes `words` into the channel's composer, in place of what it
// holds, and sends it with Enter.
async function say(driver, channel, words) {
  const composer = `textarea[aria-label="Message ${channel}"]`;
  const box = await until(driver, `return document.querySelector(args[0]);`, [composer]);
  // A message that failed is put back into the composer: select it all
  // and delete it with the keys, since the composer's text lives in the
  // page's draft, which a plain clear of the field does not reach.
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: `${CONTROL}a${RELEASE}${BACKSPACE}` });
  await until(driver, `const f = document.querySelector(args[0]); return f && f.value === "" ? true : null;`, [composer]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: words });
  await until(driver, `const f = document.querySelector(args[0]); return f && f.value === args[1] ? true : null;`, [composer, words]);
  await call(driver, "POST", `/element/${box[ELEMENT]}/value`, { text: ENTER });
}

// reads waits until the channel's timeline holds a message reading
// `words`.
const reads = (driver, channel, words) =>
  until(
    driver,
    `const l = document.querySelector(args[0]);
     return l && [...l.querySelectorAll("[data-message-id] .message-text")].some((p) => text(p) === args[1]) ? true : null;`,
    [timeline(channel), words],
  );

// saveOverride opens the overrides of `channel`, sets each of `choices`
// (a permission label to Inherit, Allow or Deny) for `role` and saves.
async function saveOverride(driver, channel, role, choices, picture) {
  await click(driver, `Edit overrides for ${channel}`, PANEL);
  await until(driver, `const h = document.querySelector(args[0] + " h2"); return h && text(h) === args[1] ? true : null;`, [DIALOG, `Overrides for ${channel}`]);
  await pick(driver, "Role", role, DIALOG);
  for (const [label, choice] of Object.entries(choices)) {
    await pick(driver, label, choice, DIALOG);
  }
  if (picture) {
    await shot(driver, picture, DIALOG);
  }
  await click(driver, `Save override for ${role}`, DIALOG);
  await absent(driver, DIALOG);
}

// joinButton waits until the room's join button is shown with the given
// state and answers the line under it, "" when there is none.
const joinButton = (driver, disabled) =>
  until(
    driver,
    `const b = button("Join Stage", args[0]);
     if (!b || b.disabled !== args[1]) return null;
     const next = b.nextElementSibling;
     return next && next.tagName === "P" ? text(next) : "";`,
    [STAGE, disabled],
  );

describe("server settings", { skip: relayBinary ? false : "this build names a relay of its own" }, () => {
  const run = new Run();
  const it = steps();
  let a;
  let b;
  let token = null;
  let member = null;
  before(async () => {
    [a, b] = await twoWindows(run);
  });
  after(() => run.end());

  it("signs both people up", { timeout: 2 * STEP_MS }, async () => {
    await signUp(b, "bea_settings", "bea");
    await signUp(a, "ada_settings", "ada");
  });

  it("the owner creates the server and an invite", { timeout: 2 * STEP_MS }, async () => {
    await createServer(a, SERVER);
    token = await makeInvite(a, SERVER);
  });

  it("the other side asks to join and is let in", { timeout: LET_IN_MS + 2 * STEP_MS }, async () => {
    await askToJoin(b, token);
    await letIn(b, SERVER);
  });

  it("the owner creates a text channel and a voice room", { timeout: 2 * STEP_MS }, async () => {
    await openSettings(a);
    await shows(a, PANEL, "No channels yet. Create the first one above.");
    await createChannel(a, "general", "Text");
    assert.equal(await until(a, `return field("Channel name", args[0])?.value ?? null;`, [PANEL]), "");
    await createChannel(a, "Stage", "Voice");
    assert.match(await channelRow(a, "Stage"), /Voice/);
    assert.match(await channelRow(a, "general"), /Text/);
    // The kind stays for the next channel.
    assert.equal(await until(a, `const f = field("Kind", args[0]); return f ? text(f.options[f.selectedIndex]) : null;`, [PANEL]), "Voice");
    await shot(a, "settings-channels", SETTINGS);
    await windowShots(a, "server-settings-channels");
  });

  it("the member writes in the channel and the owner reads it", { timeout: 2 * STEP_MS }, async () => {
    await openChannel(b, "general");
    await say(b, "general", "evening, owls");
    await reads(b, "general", "evening, owls");
    await click(a, "Close server settings", SETTINGS);
    await openChannel(a, "general");
    await reads(a, "general", "evening, owls");
  });

  it("joining the voice room says the relay has no call server", { timeout: STEP_MS }, async () => {
    await openChannel(b, "Stage");
    assert.equal(await joinButton(b, false), "");
    await shows(b, STAGE, "Who is here shows once you join.");
    await shot(b, "settings-stage-idle", STAGE);
    await click(b, "Join Stage", STAGE);
    await shows(b, STAGE, NO_CALL_SERVER);
    await shot(b, "settings-stage-no-call-server");
    await click(b, "Dismiss", STAGE);
    await until(b, `const s = document.querySelector(args[0]); return s && !s.querySelector('[role="alert"]') ? true : null;`, [STAGE]);
  });

  it("the owner makes a role and gives it to the member", { timeout: 2 * STEP_MS }, async () => {
    await openSettings(a);
    await tab(a, "Roles");
    await type(a, "Role name", "Helpers", PANEL);
    await click(a, "Create role", PANEL);
    await present(a, `${PANEL} section[aria-label="Helpers"]`);
    assert.equal(await until(a, `return field("Role name", args[0])?.value ?? null;`, [PANEL]), "");
    await shot(a, "settings-roles", SETTINGS);
    // The hint under the name leaves the button level with the field.
    await until(
      a,
      `const f = field("Role name", args[0])?.getBoundingClientRect(); const b = button("Create role", args[0])?.getBoundingClientRect();
       return f && b && Math.abs(f.top - b.top) <= 1 && Math.abs(f.bottom - b.bottom) <= 1 ? true : null;`,
      [PANEL],
    );
    await windowShots(a, "server-settings-roles");

    await tab(a, "Members");
    // The member's row names it by its username once the owner's page has
    // its profile from the relay, and by the start of its key until then: a
    // name read before that would be gone when its buttons are pressed.
    member = "bea";
    await until(
      a,
      `const rows = [...document.querySelectorAll(args[0] + " li[aria-label]")];
       return rows.length === 2 && rows.some((r) => r.getAttribute("aria-label") === args[1]) ? true : null;`,
      [PANEL, member],
    );
    await click(a, `Roles for ${member}`, PANEL);
    const popover = `[role="dialog"][aria-label="Roles for ${member}"]`;
    const box = await until(a, `const p = document.querySelector(args[0]); const l = p ? [...p.querySelectorAll("label")].find((x) => text(x) === "Helpers") : null; return l ? l.querySelector("input") : null;`, [
      popover,
    ]);
    await clickElement(a, box);
    // The row's roles line, not the popover inside the row, names the role.
    await until(
      a,
      `const r = document.querySelector(args[0] + ' li[aria-label="' + args[1] + '"]');
       const line = r ? r.querySelector("span.flex-col > span:last-child") : null;
       return line && text(line) === "Helpers" ? true : null;`,
      [PANEL, member],
    );
    await shot(a, "settings-members", SETTINGS);
    await click(a, `Roles for ${member}`, PANEL);
    await absent(a, popover);

    await tab(a, "Invites");
    await until(a, `return document.querySelector(args[0] + " li[aria-label]") ? true : null;`, [PANEL]);
    await shows(a, PANEL, "Create invite");
    await shot(a, "settings-invites", SETTINGS);
    await tab(a, "Emoji");
    await shows(a, PANEL, "No custom emoji yet.");
    await shot(a, "settings-emoji", SETTINGS);
  });

  it("a denied right to write stops the member's next message, and Inherit gives it back", { timeout: 4 * STEP_MS }, async () => {
    await tab(a, "Channels");
    await saveOverride(a, "general", "Member", { Write: "Deny" }, "settings-overrides");
    await serverBits(b, SERVER, "general", (bits) => (bits & WRITE) === 0);
    await openChannel(b, "general");
    await say(b, "general", "may I still write?");
    await shows(b, pane("general"), NOT_PERMITTED);
    await shot(b, "settings-write-denied");

    await saveOverride(a, "general", "Member", {});
    await serverBits(b, SERVER, "general", (bits) => (bits & WRITE) !== 0);
    await say(b, "general", "back again");
    await reads(b, "general", "back again");
    await click(a, "Close server settings", SETTINGS);
    await openChannel(a, "general");
    await reads(a, "general", "back again");
  });

  it("a denied right to stream disables joining the room, with its reason", { timeout: 2 * STEP_MS }, async () => {
    await openSettings(a);
    await saveOverride(a, "Stage", "Member", { Stream: "Deny" });
    await openChannel(b, "Stage");
    assert.equal(await joinButton(b, true), NO_STREAM_RIGHT);
    await shot(b, "settings-stage-denied", STAGE);
    assert.equal((await serverBits(b, SERVER, "Stage", () => true)) & STREAM, 0);
  });

  it("the member's menu offers server settings once its role may kick", { timeout: 2 * STEP_MS }, async () => {
    const menu = await openServerMenu(b, SERVER);
    assert.deepEqual(await menuEntry(b, menu, "Server settings"), { enabled: false, reason: NO_CHANGE_RIGHT });
    await tab(a, "Roles");
    const kick = await until(a, `return document.querySelector(args[0] + ' input[aria-label="Helpers: Kick"]');`, [PANEL]);
    await clickElement(a, kick);
    await until(a, `const i = document.querySelector(args[0] + ' input[aria-label="Helpers: Kick"]'); return i && i.checked ? true : null;`, [PANEL]);
    await until(b, `const m = document.querySelector(args[0]); const e = m ? [...m.querySelectorAll("button")].find((x) => name(x) === "Server settings") : null; return e && !e.disabled ? true : null;`, [
      menu,
    ]);
    await click(b, "Server settings", menu);
    await present(b, SETTINGS);
    await tab(b, "Members");
    await shows(b, PANEL, "Your roles here do not let you change people's roles.");
    await shot(b, "settings-members-helper", SETTINGS);
  });

  it("the owner kicks the member and the server leaves the member's rail", { timeout: 2 * STEP_MS }, async () => {
    await tab(a, "Members");
    await click(a, `Kick ${member}`, PANEL);
    await until(a, `const h = document.querySelector(args[0] + " h2"); return h && text(h) === args[1] ? true : null;`, [DIALOG, `Kick ${member}?`]);
    await shows(a, DIALOG, KICK_BODY(member));
    await shot(a, "settings-kick-confirm", DIALOG);
    await click(a, `Kick ${member}`, DIALOG);
    await absent(a, DIALOG);
    // The owner's list keeps only the owner.
    await until(
      a,
      `const rows = [...document.querySelectorAll(args[0] + " li[aria-label]")];
       return rows.length === 1 && text(rows[0]).includes("(you)") ? true : null;`,
      [PANEL],
    );
    await shot(a, "settings-members-kicked", SETTINGS);
    await noTile(b, SERVER);
    // The member's open settings of that server give way to a note of who
    // removed the member from which server, and so does its sidebar.
    await shows(b, "section.frame-pane", `ada removed you from ${SERVER}.`);
    await shows(b, SIDEBAR, `ada removed you from ${SERVER}.`);
    await shows(b, SIDEBAR, "Someone there can let you in again with an invite.");
    await shot(b, "settings-kicked-rail");
  });
});
