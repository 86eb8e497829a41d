import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useLayoutEffect, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChannelDto, ServerViewDto } from "../../client/types";
import type { Conversation } from "../../stores/lists";
import { ID_A, makeTestPage, settle, type TestPage } from "../../testing/page";
import { settleAll } from "../../screens/testing";
import { PaneRegistry } from "../workspace";
import { PaletteHost } from "./host";

const ch = (id: string, kind: ChannelDto["kind"] = "text"): ChannelDto => ({ id, name: id, kind, parent: null, private: false, permissions: 255 }) as ChannelDto;
const lobbyServer = {
  info: { server: "s1", name: "owls", active: true, ready: true },
  view: { id: "s1", name: "owls", owner: ID_A, channels: [ch("lobby", "voice"), ch("general")], roles: [], members: [], banned: [], myPermissions: 255, active: true, removedBy: null } as ServerViewDto,
};

let t: TestPage;
let wide = true;
// What a test put into the body itself, taken out after it.
let appended: Element[] = [];
const append = <E extends Element>(element: E): E => {
  appended.push(element);
  document.body.append(element);
  return element;
};
beforeEach(async () => {
  wide = true;
  t = makeTestPage({ wide: () => wide });
  await t.registry.resync();
  await settle();
  const conversations: Conversation[] = [
    { kind: "dm", room: "r1", peer: "p1".padEnd(64, "0"), username: "alice" },
    { kind: "dm", room: "r2", peer: "p2".padEnd(64, "0"), username: "bob" },
  ];
  t.page.lists.store.setState({ conversations, servers: [lobbyServer] });
});
afterEach(() => {
  cleanup();
  appended.forEach((element) => element.remove());
  appended = [];
  t.done();
});

async function open(query = "") {
  render(<PaletteHost page={t.page} />);
  act(() => t.page.workspace.getState().openPalette(query));
  await settleAll();
  return screen.getByRole("combobox", { name: "Jump to a conversation, person or action" });
}

const selectedLabel = () => document.getElementById(screen.getByRole("combobox").getAttribute("aria-activedescendant") ?? "")?.textContent ?? null;

// PaletteOpen draws its children while the workspace holds the palette open.
function PaletteOpen({ page, children }: { page: TestPage["page"]; children: ReactNode }) {
  return page.workspace((s) => s.palette) !== null ? children : null;
}

describe("the palette dialog", () => {
  it("says when nothing matches and Enter then does nothing", async () => {
    const field = await open("zzz");
    expect(screen.getByRole("dialog", { name: "Command palette" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Nothing matches zzz.");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(t.page.workspace.getState().palette).not.toBeNull();
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
  });

  it("moves over enabled entries only, clamped at both ends, and ignores clicks on disabled ones", async () => {
    const field = await open(">");
    t.page.session.store.setState({ linkedDevice: true });
    await settleAll();
    const labels: (string | null)[] = [selectedLabel()];
    for (let i = 0; i < 6; i += 1) {
      fireEvent.keyDown(field, { key: "ArrowDown" });
      labels.push(selectedLabel());
    }
    fireEvent.keyDown(field, { key: "Tab" });
    expect(document.activeElement).toBe(field);
    // "Link a device" is off on a linked device and never selected.
    expect(labels.map((l) => l?.replace(/Ctrl.*$/, ""))).toEqual([
      "Switch identity",
      "Send a friend request",
      "Request Trusted FriendChoose a friend",
      "Lock vault",
      "Settings",
      "Settings",
      "Settings",
    ]);
    fireEvent.click(screen.getByRole("option", { name: /Link a device/ }));
    expect(t.page.nav.getState().view.kind).toBe("home");
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(selectedLabel()?.startsWith("Lock vault")).toBe(true);
  });

  it.each([
    ["Escape", (field: HTMLElement) => fireEvent.keyDown(field, { key: "Escape" }), true],
    ["a press on the scrim", () => fireEvent.mouseDown(document.querySelector(".ui-palette-scrim")!), true],
    ["a press inside the box", () => fireEvent.mouseDown(screen.getByRole("listbox")), false],
  ])("%s closes it: %s", async (_why, act_, closes) => {
    const opener = append(document.createElement("button"));
    opener.focus();
    const field = await open("al");
    expect(document.activeElement).toBe(field);
    act_(field);
    await settleAll();
    expect(t.page.workspace.getState().palette === null).toBe(closes);
    expect(document.activeElement).toBe(closes ? opener : field);
  });

  it("has the focus in its field before its first paint, where a key pressed as it shows must land", async () => {
    // Layout effects run before the browser paints, passive ones possibly
    // after; one drawn after the palette sees what the first frame shows.
    let focusedAtPaint: Element | null = null;
    function AfterPalette() {
      useLayoutEffect(() => {
        focusedAtPaint = document.activeElement;
      }, []);
      return null;
    }
    const opener = append(document.createElement("button"));
    opener.focus();
    render(
      <>
        <PaletteHost page={t.page} />
        {/* drawn once the palette is, in the same commit */}
        <PaletteOpen page={t.page}>
          <AfterPalette />
        </PaletteOpen>
      </>,
    );
    act(() => t.page.workspace.getState().openPalette("al"));
    expect(focusedAtPaint).toBe(screen.getByRole("combobox", { name: "Jump to a conversation, person or action" }));
  });

  it("Ctrl+Enter on a direct message during a call in a voice channel opens the split", async () => {
    t.page.calls.setState({ active: { room: "lobby", startedAtMs: 0 } });
    const field = await open("@bob");
    fireEvent.keyDown(field, { key: "Enter", ctrlKey: true });
    expect(t.page.workspace.getState().split).toEqual({ stage: { kind: "server", serverId: "s1", channelId: "lobby" }, text: { kind: "dm", roomId: "r2" } });
    expect(t.page.nav.getState().view).toEqual({ kind: "dm", roomId: "r2" });
    expect(t.page.workspace.getState().palette).toBeNull();
  });

  it("the identity step while joining a call offers nothing", async () => {
    t.page.calls.setState({ joining: "lobby" });
    await open(">switch");
    fireEvent.click(screen.getByRole("option", { name: /Switch identity/ }));
    await settleAll();
    const options = screen.getAllByRole("option");
    expect(options.every((o) => o.getAttribute("aria-disabled") === "true")).toBe(true);
    expect(options[0].textContent).toContain("In use");
    expect(options[1].textContent).toContain("Switching waits for your call to connect.");
    expect(screen.getByRole("combobox").getAttribute("aria-activedescendant")).toBeNull();
  });
});

describe("asking for a Trusted friend", () => {
  it("opens the friend's conversation and asks there once its pane registers", async () => {
    const friend = "p1".padEnd(64, "0");
    t.page.lists.store.setState({ friends: [{ identity: friend, username: "alice", state: "friends" }], dms: [{ room: "r1", peer: friend, username: "alice" }] });
    const registry = new PaneRegistry();
    render(<PaletteHost page={t.page} registry={registry} />);
    act(() => t.page.workspace.getState().openPalette(">trusted"));
    await settleAll();
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Enter" });
    await settleAll();
    expect(screen.getByRole("group", { name: "Request Trusted Friend" })).toBeTruthy();
    fireEvent.click(screen.getByRole("option", { name: /alice/ }));
    expect(t.page.nav.getState().view).toEqual({ kind: "dm", roomId: "r1" });
    expect(t.page.workspace.getState().palette).toBeNull();
    let asked = 0;
    const element = append(document.createElement("section"));
    registry.add(element, "r1", { requestTrust: () => (asked += 1) });
    expect(asked).toBe(1);
  });
});

describe("the friend request dialog", () => {
  async function ask(username: string) {
    await open(">friend");
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Enter" });
    await settleAll();
    const dialog = screen.getByRole("dialog", { name: "Send a friend request" });
    const send = screen.getByRole("button", { name: "Send friend request" });
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Username"), { target: { value: `  ${username} ` } });
    fireEvent.click(send);
    await settleAll();
    return dialog;
  }

  it("an unknown username keeps the dialog open with the reason", async () => {
    t.host.answer("send_friend_request", { error: { code: 1002, kind: "relay_not_found", message: "nope", field: null } });
    await ask("nobody");
    expect(t.argsOf("send_friend_request")).toEqual([{ username: "nobody" }]);
    expect(screen.getByRole("dialog", { name: "Send a friend request" })).toBeTruthy();
    expect(screen.getByText("No one has that username.")).toBeTruthy();
  });

  it("a sent request goes to the friends page", async () => {
    t.host.answer("send_friend_request", { value: { identity: "c".repeat(64), username: "cy", state: "outgoing" } });
    t.page.nav.getState().go({ kind: "dm", roomId: "r1" });
    await ask("cy");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
  });
});
