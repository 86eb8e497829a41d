import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError } from "../../client/errors";
import { ID_A, IDENTITIES, makeTestPage, unlocked, type TestPage } from "../../testing/page";
import { settleAll } from "../testing";
import { LIMIT_NOTE } from "../settings/identities";
import { THREE } from "../settings/testing";
import { callPlace } from "./call-place";
import { UserPanelHost } from "./user-panel";

let t: TestPage;
afterEach(() => {
  cleanup();
  t.done();
});

async function showPanel(script: (t: TestPage) => void = () => {}) {
  t = makeTestPage();
  script(t);
  await act(async () => {
    await t.registry.resync();
  });
  render(<UserPanelHost page={t.page} />);
  await settleAll();
}

const panel = () => screen.getByRole("region", { name: "You" });
const press = async (name: string) => {
  fireEvent.click(within(panel()).getByRole("button", { name }));
  await settleAll();
};
const switcher = () => screen.queryByRole("dialog", { name: "Switch identity" });
const menu = () => screen.queryByRole("menu", { name: "Your profile" });

describe("identity switcher", () => {
  it.each([
    ["two identities", IDENTITIES, false, "2 of 3", true],
    ["three identities", THREE, false, "3 of 3", false],
    ["a linked device", IDENTITIES, true, "2 of 3", false],
  ])("with %s reads its count and offers New identity accordingly", async (_why, identities, linked, count, offered) => {
    await showPanel((s) => s.host.answer("list_identities", { value: identities }).answer("engine_state", { value: unlocked(ID_A, { linkedDevice: linked }) }));
    await press("Switch identity");
    const box = switcher()!;
    expect(box.textContent).toContain(count);
    expect(within(box).getByText("identities").className).toBe("sr-only");
    expect(within(box).queryByRole("button", { name: "New identity" }) !== null).toBe(offered);
    expect(within(box).queryByText("Available on your original device only.") !== null).toBe(linked);
    // Where New identity is missing for the limit, the switcher says why.
    expect(within(box).queryByText(LIMIT_NOTE) !== null).toBe(!offered && !linked);
  });

  it("shows the current identity as in use, the others as buttons with shortcut labels", async () => {
    await showPanel();
    await press("Switch identity");
    const box = switcher()!;
    const current = box.querySelector('[aria-current="true"]')!;
    expect(current.textContent).toContain("amy");
    expect(current.textContent).toContain("In use");
    const other = within(box).getByRole("button", { name: "Switch to bee" });
    expect(other.getAttribute("aria-describedby")).not.toBeNull();
    expect(document.getElementById(other.getAttribute("aria-describedby")!)?.textContent).toBe(
      "You won't get messages for bee until you switch to it.",
    );
    expect(other.textContent).toContain("Ctrl+2");
    expect(document.activeElement).toBe(other);
  });

  it("while a call connects every switch waits, and in a call it says the call ends", async () => {
    await showPanel((s) => s.host.answer("list_identities", { value: THREE }));
    act(() => t.page.calls.setState({ joining: "r".repeat(32) }));
    await press("Switch identity");
    const box = switcher()!;
    expect(within(box).getByText("Switching waits for your call to connect.")).toBeTruthy();
    const buttons = within(box).getAllByRole("button", { name: /^Switch to / }) as HTMLButtonElement[];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
    expect((within(panel()).getByRole("button", { name: "Mute" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => t.page.calls.setState({ joining: null, active: { room: "r".repeat(32), startedAtMs: 0 } }));
    expect(within(box).getByText("Switching ends your call.")).toBeTruthy();
  });

  it("a failed switch stays open with its error; a good one closes", async () => {
    await showPanel((s) => s.host.answer("switch_identity", { error: makeError("relay_unreachable", null) }));
    await press("Switch identity");
    fireEvent.click(within(switcher()!).getByRole("button", { name: "Switch to bee" }));
    await settleAll();
    expect(within(switcher()!).getByRole("alert").textContent).toBe(
      "Not connected to your relay. Messages will not send or arrive until it is back.",
    );
    t.host.answer("switch_identity", { value: { identity: ID_A, device: "d".repeat(32), username: "bee", online: true, passwordAccount: true, notice: null } });
    fireEvent.click(within(switcher()!).getByRole("button", { name: "Switch to bee" }));
    await settleAll();
    expect(switcher()).toBeNull();
    expect(t.argsOf("switch_identity")).toEqual([{ index: 1 }, { index: 1 }]);
  });

  it("New identity closes the switcher and opens the dialog", async () => {
    await showPanel();
    await press("Switch identity");
    fireEvent.click(within(switcher()!).getByRole("button", { name: "New identity" }));
    await settleAll();
    expect(switcher()).toBeNull();
    expect(screen.getByRole("dialog", { name: "New identity" })).toBeTruthy();
  });

  it("opening one popover closes the other; Escape closes it and gives focus back", async () => {
    await showPanel();
    const opener = within(panel()).getByRole("button", { name: "Switch identity" });
    opener.focus();
    fireEvent.click(opener);
    await settleAll();
    expect(opener.getAttribute("aria-pressed")).toBe("true");
    await press("amy, your profile");
    expect(switcher()).toBeNull();
    expect(menu()).not.toBeNull();
    await press("amy, your profile");
    expect(menu()).toBeNull();
    opener.focus();
    fireEvent.click(opener);
    await settleAll();
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    act(() => {
      document.dispatchEvent(escape);
    });
    expect(escape.defaultPrevented).toBe(true);
    expect(switcher()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("a press outside the panel closes it", async () => {
    await showPanel();
    await press("Switch identity");
    fireEvent.pointerDown(document.body);
    await settleAll();
    expect(switcher()).toBeNull();
  });
});

describe("profile menu", () => {
  const items = () => within(menu()!).getAllByRole("menuitem");
  const key = (name: string) => fireEvent.keyDown(document.activeElement!, { key: name });

  it("moves with the keys, wrapping, the disabled item included", async () => {
    await showPanel((s) => s.host.answer("engine_state", { value: unlocked(ID_A, { linkedDevice: true }) }));
    await press("amy, your profile");
    const [edit, link, lock] = items();
    expect(link.getAttribute("aria-disabled")).toBe("true");
    expect(document.getElementById(link.getAttribute("aria-describedby")!)?.textContent).toBe("Available on your original device only.");
    expect(document.activeElement).toBe(edit);
    const seen: string[] = [];
    for (const k of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "End", "Home", "ArrowUp"]) {
      key(k);
      seen.push(document.activeElement!.textContent!);
    }
    expect(seen).toEqual([link, lock, edit, lock, lock, edit, lock].map((e) => e.textContent));
    fireEvent.click(link);
    await settleAll();
    expect(menu()).not.toBeNull();
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
  });

  it.each([
    ["Edit your profile", { kind: "settings", section: "account" }],
    ["Link a device", { kind: "settings", section: "devices" }],
  ])("%s closes the menu and goes to its settings", async (name, view) => {
    await showPanel();
    await press("amy, your profile");
    fireEvent.click(within(menu()!).getByRole("menuitem", { name }));
    await settleAll();
    expect(menu()).toBeNull();
    expect(t.page.nav.getState().view).toEqual(view);
  });

  it("Lock the vault shows its key and locks", async () => {
    await showPanel();
    await press("amy, your profile");
    const lock = within(menu()!).getByRole("menuitem", { name: /Lock the vault/ });
    expect(lock.textContent).toBe("Lock the vaultCtrl+Shift+L");
    fireEvent.click(lock);
    await settleAll();
    expect(t.count("lock_session")).toBe(1);
  });
});

describe("mute and deafen", () => {
  const ROOM = "r".repeat(32);
  const voice = () => ({
    mute: within(panel()).getByRole("button", { name: /^(Mute|Unmute)$/ }).getAttribute("aria-label"),
    deafen: within(panel()).getByRole("button", { name: /^(Deafen|Undeafen)$/ }).getAttribute("aria-label"),
  });

  it.each([
    ["deafening while unmuted mutes too", false, false, "Deafen", { mute: "Unmute", deafen: "Undeafen" }],
    ["deafening while muted keeps mute", true, false, "Deafen", { mute: "Unmute", deafen: "Undeafen" }],
    ["undeafening never unmutes", true, true, "Undeafen", { mute: "Unmute", deafen: "Deafen" }],
    ["muting alone", false, false, "Mute", { mute: "Unmute", deafen: "Deafen" }],
    ["unmuting while deafened", true, true, "Unmute", { mute: "Mute", deafen: "Undeafen" }],
  ])("%s", async (_why, muted, deafened, control, want) => {
    // Outside a call the join preferences change.
    await showPanel();
    act(() => {
      t.page.prefs.getState().setJoinMuted(muted);
      t.page.prefs.getState().setJoinDeafened(deafened);
    });
    await press(control);
    expect(voice()).toEqual(want);
    expect({ muted: t.page.prefs.getState().joinMuted, deafened: t.page.prefs.getState().joinDeafened }).toEqual({
      muted: want.mute === "Unmute",
      deafened: want.deafen === "Undeafen",
    });
    cleanup();
    t.done();
    // In a call the call's voice state changes.
    await showPanel();
    act(() => t.page.calls.setState({ active: { room: ROOM, startedAtMs: 0 }, muted, deafened }));
    await press(control);
    expect(voice()).toEqual(want);
    const last = t.argsOf("set_voice_state").at(-1);
    expect(last).toMatchObject({ room: ROOM, muted: want.mute === "Unmute", deafened: want.deafen === "Undeafen" });
  });
});

describe("call place", () => {
  it("an unknown room reads Call in Orvane and opens Friends", async () => {
    await showPanel();
    act(() => t.page.calls.setState({ active: { room: "9".repeat(32), startedAtMs: Date.now() } }));
    const open = within(panel()).getByRole("button", { name: "In a call: Call, Orvane. Open the room" });
    t.page.nav.getState().go({ kind: "settings", section: "relay" });
    fireEvent.click(open);
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
    fireEvent.click(within(panel()).getByRole("button", { name: "Leave call" }));
    await settleAll();
    expect(t.count("leave_call")).toBe(1);
  });

  const channel = (id: string, name: string) => ({ id, name, kind: "voice" as const, parent: null, private: false, permissions: 0, pinned: [] });
  const view = (name: string) =>
    ({ id: "s1", name, owner: ID_A, channels: [channel("c1", "Lounge")], roles: [], members: [], banned: [], myPermissions: 0, active: true }) as never;
  const lists = {
    servers: [
      { info: { server: "s1", name: "Info name", active: true, ready: true }, view: view("Night owls") },
      { info: { server: "s2", name: "Only info", active: true, ready: true }, view: { ...(view("") as object), id: "s2", channels: [channel("c2", "Stage")] } as never },
    ],
    dms: [{ room: "d1", peer: "p", username: "fay" }],
    groups: [{ room: "g1", name: "Book club", members: [], active: true, removedBy: null, unreadable: false }],
  };
  it.each([
    ["c1", { room: "Lounge", server: "Night owls", view: { kind: "server", serverId: "s1", channelId: "c1" } }],
    ["c2", { room: "Stage", server: "Only info", view: { kind: "server", serverId: "s2", channelId: "c2" } }],
    ["d1", { room: "fay", server: "Direct message", view: { kind: "dm", roomId: "d1" } }],
    ["g1", { room: "Book club", server: "Group", view: { kind: "dm", roomId: "g1" } }],
    ["zz", { room: "Call", server: "Orvane", view: { kind: "home", page: "friends" } }],
  ])("room %s", (room, want) => {
    t = makeTestPage();
    expect(callPlace(room, lists)).toEqual(want);
  });
});
