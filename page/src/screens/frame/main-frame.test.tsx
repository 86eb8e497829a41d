import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import type { FriendDto, GroupDto, RoomSummaryDto, ServerViewDto } from "../../client/types";
import type { View } from "../../stores/nav";
import { ID_A, ID_B, profile, sessionOf, unlocked } from "../../testing/page";
import { makeTestScreens, settleAll } from "../testing";
import { bannedText } from "./main-frame";

const FAY = "1".repeat(64);
const GUS = "2".repeat(64);
const ROOM_F = "f".repeat(32);
const GROUP = "6".repeat(32);
const SERVER = "5".repeat(32);
const TEXT = "7".repeat(32);
const VOICE = "8".repeat(32);

const friends: FriendDto[] = [
  { identity: FAY, username: "fay", state: "friends" },
  { identity: GUS, username: "gus", state: "incomingPending" },
];
const groups: GroupDto[] = [{ room: GROUP, name: "", members: [ID_A, FAY], active: true, removedBy: null, unreadable: false }];
const channel = (id: string, name: string, kind: "text" | "voice") => ({ id, name, kind, parent: null, private: false, permissions: 255, pinned: [] });
const serverView: ServerViewDto = {
  id: SERVER,
  name: "Guild",
  owner: ID_A,
  channels: [channel(TEXT, "general", "text"), channel(VOICE, "Lounge", "voice")],
  roles: [],
  members: [],
  banned: [],
  myPermissions: 255,
  active: true,
  removedBy: null,
};
const summary = (roomId: string, unread: number, wallMs: number): RoomSummaryDto => ({
  roomId,
  unread,
  last: { id: "3".repeat(32), sent: { wallMs, counter: 0, device: "e".repeat(32) }, author: FAY },
});

// A window whose width the test sets, heard through the query's change
// event as the web view tells it.
function windowWidth(initiallyWide: boolean) {
  let wide = initiallyWide;
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return wide;
    },
    media: "(min-width: 1280px)",
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      wide = next;
      act(() => listeners.forEach((l) => l()));
    },
  };
}

let t: ReturnType<typeof makeTestScreens>;
let width: ReturnType<typeof windowWidth>;

beforeEach(() => {
  width = windowWidth(true);
  t = makeTestScreens();
  t.host
    .answer("list_friends", { value: friends })
    .answer("dm_room", (args) => ({ value: args.friend === FAY ? ROOM_F : "4".repeat(32) }))
    .answer("groups", { value: groups })
    .answer("servers", { value: [{ server: SERVER, name: "Guild", active: true, ready: true }] })
    .answer("server_state", { value: serverView })
    .answer("room_summaries", { value: [summary(ROOM_F, 2, 20), summary(GROUP, 1, 10), summary(TEXT, 3, 5)] })
    .answer("trust_state", (args) => ({ value: args.peer === FAY ? "mutual" : "none" }))
    .answer("room_messages", { value: { messages: [], unreadable: 0 } });
});

afterEach(() => {
  cleanup();
  t.done();
  delete (window as { matchMedia?: unknown }).matchMedia;
});

const sidebar = () => document.querySelector(".frame-sidebar")!;
const pane = (name: string) => within(screen.getByRole("region", { name }));
// The split and inspector tools of a pane's header.
const toolsOf = (name: string) =>
  pane(name)
    .queryAllByRole("button")
    .filter((b) => ["Split pane", "Inspector"].includes(b.getAttribute("aria-label") ?? ""))
    .map((b) => `${b.getAttribute("aria-label")}${b.getAttribute("aria-pressed") === "true" ? " (pressed)" : ""}`);
const go = async (view: View) => {
  act(() => t.page.nav.getState().go(view));
  await settleAll();
};

describe("the main frame", () => {
  it("feeds the home sidebar, the rail and the user panel from the stores", async () => {
    await t.show();
    const home = within(screen.getByRole("navigation", { name: "Home" }));
    expect(within(home.getByRole("button", { name: "Friends, 1 friend request" })).getByRole("img").textContent).toBe("1");
    expect(home.getByRole("button", { name: "Trusted, 1 person" })).toBeTruthy();
    const rows = within(screen.getByRole("list", { name: "Direct messages" })).getAllByRole("button");
    // Newest first; a group without a name goes by its members' names.
    expect(rows.map((r) => r.getAttribute("aria-label"))).toEqual(["fay, Trusted friend, 2 unread", "amy, fay, 2 members, 1 unread"]);
    const rail = within(screen.getByRole("navigation", { name: "Servers" }));
    expect(rail.getByRole("button", { name: "Guild, 3 unread" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "amy, your profile" }).textContent).toContain("Main identity");

    fireEvent.click(rows[1]);
    expect(t.page.nav.getState().view).toEqual({ kind: "dm", roomId: GROUP });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("amy, fay");
    fireEvent.click(home.getByRole("button", { name: "Trusted, 1 person" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "trusted" });
    expect(rail.getByRole("button", { name: /^Home: friends and direct messages/ }).getAttribute("aria-current")).toBe("page");

    fireEvent.click(screen.getByRole("button", { name: "Start a conversation" }));
    expect(t.page.workspace.getState().palette).toEqual({ query: "@" });
    act(() => t.page.workspace.getState().closePalette());
    fireEvent.click(screen.getByRole("button", { name: "Find or start a conversation" }));
    expect(t.page.workspace.getState().palette).toEqual({ query: "" });
    expect(within(screen.getByRole("button", { name: "Find or start a conversation" })).getByText("Ctrl+K")).toBeTruthy();
  });

  it("shows the friends screen and an empty sidebar for a view of an unknown kind", async () => {
    await t.show();
    act(() => t.page.nav.setState({ view: { kind: "elsewhere" } as unknown as View }));
    expect(pane("Friends").getAllByRole("heading", { level: 1 })[0]!.textContent).toBe("Friends");
    expect(sidebar().childElementCount).toBe(0);
    expect(screen.getByRole("navigation", { name: "Servers" })).toBeTruthy();
  });

  it("fills the pane and the sidebar for every kind", async () => {
    await t.show();
    const cases: [View, string, string][] = [
      [{ kind: "home", page: "friends" }, "Friends", "Friends"],
      [{ kind: "home", page: "trusted" }, "Trusted", "Trusted"],
      [{ kind: "dm", roomId: ROOM_F }, "fay", "fay"],
      [{ kind: "server", serverId: SERVER, channelId: TEXT }, "general", "general"],
      // No channel chosen: the server's first text channel.
      [{ kind: "server", serverId: SERVER, channelId: "" }, "general", "general"],
      [{ kind: "serverAdmin", serverId: SERVER }, "Guild settings", "Server settings"],
      [{ kind: "joinRequest", requestId: "9".repeat(32) }, "Invited server", "Invited server"],
    ];
    for (const [view, region, heading] of cases) {
      await go(view);
      expect(pane(region).getAllByRole("heading", { level: 1 })[0]!.textContent).toBe(heading);
      expect(sidebar().childElementCount > 0).toBe(true);
    }
  });

  it("splits a voice room beside its text channel only on a wide window, and keeps the pair while narrow", async () => {
    await t.show();
    await go({ kind: "server", serverId: SERVER, channelId: VOICE });
    expect(toolsOf("Lounge, Guild")).toEqual(["Split pane"]);
    fireEvent.click(pane("Lounge, Guild").getByRole("button", { name: "Split pane" }));
    expect(t.page.workspace.getState().split).toEqual({
      stage: { kind: "server", serverId: SERVER, channelId: VOICE },
      text: { kind: "server", serverId: SERVER, channelId: TEXT },
    });
    expect(toolsOf("Lounge, Guild")).toEqual(["Split pane (pressed)"]);
    expect(toolsOf("general")).toEqual([]);

    // The text side follows navigation to a conversation, which then offers
    // neither split nor inspector.
    await go({ kind: "dm", roomId: ROOM_F });
    expect(toolsOf("Lounge, Guild")).toEqual(["Split pane (pressed)"]);
    expect(toolsOf("fay")).toEqual([]);

    width.set(false);
    expect(screen.queryByRole("region", { name: "Lounge, Guild" })).toBeNull();
    expect(toolsOf("fay")).toEqual(["Inspector"]);
    expect(t.page.workspace.getState().split).not.toBeNull();
    width.set(true);
    expect(toolsOf("Lounge, Guild")).toEqual(["Split pane (pressed)"]);
    expect(toolsOf("fay")).toEqual([]);

    fireEvent.click(pane("Lounge, Guild").getByRole("button", { name: "Split pane" }));
    expect(t.page.workspace.getState().split).toBeNull();
    expect(screen.queryByRole("region", { name: "Lounge, Guild" })).toBeNull();
    expect(toolsOf("fay")).toEqual(["Inspector"]);
  });

  it("offers a conversation the split while this device is in a call in a voice room, and shows the call", async () => {
    t.host.answer("current_call", { value: VOICE }).answer("call_participants", { value: [ID_A] });
    await t.show();
    await go({ kind: "dm", roomId: ROOM_F });
    expect(toolsOf("fay")).toEqual(["Split pane", "Inspector"]);
    width.set(false);
    expect(toolsOf("fay")).toEqual(["Inspector"]);
    const you = within(screen.getByRole("region", { name: "You" }));
    expect(you.getByRole("button", { name: "In a call: Lounge, Guild. Open the room" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Guild, you are in a call here, 3 unread" })).toBeTruthy();
    fireEvent.click(you.getByRole("button", { name: "Leave call" }));
    await settleAll();
    expect(t.count("leave_call")).toBe(1);
    expect(you.queryByRole("group", { name: "Current call" })).toBeNull();
  });

  it("mutes and deafens the next call from the user panel outside a call, and settings leave the frame", async () => {
    await t.show();
    const you = within(screen.getByRole("region", { name: "You" }));
    fireEvent.click(you.getByRole("button", { name: "Mute" }));
    fireEvent.click(you.getByRole("button", { name: "Deafen" }));
    // The name says the state; a pressed state as well would say it twice.
    expect(you.getByRole("button", { name: "Unmute" }).getAttribute("aria-pressed")).toBeNull();
    expect(you.getByRole("button", { name: "Undeafen" }).getAttribute("aria-pressed")).toBeNull();
    expect(you.getByRole("button", { name: "Unmute" }).classList.contains("ui-icon-button-on")).toBe(true);
    expect(t.page.prefs.getState()).toMatchObject({ joinMuted: true, joinDeafened: true });
    fireEvent.click(you.getByRole("button", { name: "Settings" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "settings", section: "account" });
    expect(screen.queryByRole("region", { name: "You" })).toBeNull();
    expect(screen.getByRole("navigation", { name: "Settings" })).toBeTruthy();
  });
});

describe("the announcement banner", () => {
  const notice = (id: string, level: "info" | "warning" = "warning") => ({
    id,
    level,
    text: "<b>Maintenance</b> tonight\nSee https://status.example for <a href='x'>news</a>",
    postedAtMs: 1,
  });

  it("shows the relay owner's text as plain text with its line breaks, and stays dismissed for that id", async () => {
    await t.show();
    expect(document.querySelector('[data-slot="banner"]')).toBeNull();
    act(() => t.page.relay.announcement.getState().set(notice("n1")));
    const banner = document.querySelector('[data-slot="banner"]')!;
    const region = within(banner as HTMLElement).getByRole("region", { name: "Announcement" });
    expect(region.querySelector("p")!.textContent).toBe(notice("n1").text);
    expect(region.querySelectorAll("b, a").length).toBe(0);
    expect(region.querySelector(".lucide-circle-exclamation-point, .lucide-circle-alert")).toBeTruthy();

    fireEvent.click(within(region).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("region", { name: "Announcement" })).toBeNull();
    expect(document.querySelector('[data-slot="banner"]')).toBeNull();
    expect(t.page.prefs.getState().dismissedAnnouncements).toEqual(["n1"]);
    act(() => t.page.relay.announcement.getState().set(notice("n1")));
    expect(screen.queryByRole("region", { name: "Announcement" })).toBeNull();

    act(() => t.page.relay.announcement.getState().set(notice("n2", "info")));
    const next = screen.getByRole("region", { name: "Announcement" });
    expect(next.querySelector(".lucide-megaphone")).toBeTruthy();
  });

  it("waits for the preferences before showing anything", async () => {
    await t.show();
    act(() => t.page.prefs.setState({ loaded: false }));
    act(() => t.page.relay.announcement.getState().set(notice("n1")));
    expect(screen.queryByRole("region", { name: "Announcement" })).toBeNull();
    act(() => t.page.prefs.setState({ loaded: true }));
    expect(screen.getByRole("region", { name: "Announcement" })).toBeTruthy();
  });
});

describe("the banned notice", () => {
  it("tells of each server this identity was banned from until dismissed", async () => {
    await t.show();
    act(() => t.page.lists.store.setState({ bannedFrom: [{ server: "a".repeat(64), name: "Book club" }] }));
    const region = screen.getByRole("region", { name: "Banned" });
    expect(region.querySelector("p")!.textContent).toBe(bannedText("Book club"));
    fireEvent.click(within(region).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("region", { name: "Banned" })).toBeNull();
    expect(document.querySelector('[data-slot="banner"]')).toBeNull();
  });
});

describe("an identity switch", () => {
  it("never draws the previous identity's people under the next one, nor asks the host about them", async () => {
    await t.show();
    expect(screen.getAllByText("fay").length).toBeGreaterThan(0);
    const before = t.host.calls.length;
    t.host
      .answer("switch_identity", { value: sessionOf(ID_B, { username: "bee" }) })
      .answer("engine_state", { value: unlocked(ID_B) })
      .answer("signed_profile", { value: profile(ID_B, "bee") })
      .hold("list_friends");
    // Every state the page's DOM passes through while bee is active.
    const seenUnderBee: string[] = [];
    const observer = new MutationObserver(() => {
      if (t.page.session.store.getState().me?.identity === ID_B) {
        seenUnderBee.push(document.body.textContent ?? "");
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    onTestFinished(() => observer.disconnect());
    // The switch's resync waits for bee's friends, held here.
    let switching!: Promise<unknown>;
    act(() => {
      switching = t.page.session.store.getState().switchIdentity(1);
    });
    await settleAll();
    observer.disconnect();
    expect(t.page.session.store.getState().me?.username).toBe("bee");
    expect(seenUnderBee.length).toBeGreaterThan(0);
    expect(seenUnderBee.filter((text) => text.includes("fay"))).toEqual([]);
    const aboutFay = t.host.calls.slice(before).filter((c) => JSON.stringify(c.args).includes(FAY));
    expect(aboutFay.map((c) => c.cmd)).toEqual([]);

    t.host.held("list_friends").forEach((c) => c.release({ value: [] }));
    await settleAll();
    await switching;
    expect(screen.queryAllByText("fay")).toEqual([]);
  });
});

describe("layers", () => {
  it("one Escape closes the palette opened over the identity switcher, the next closes the switcher", async () => {
    await t.show();
    fireEvent.click(screen.getByRole("button", { name: "Switch identity" }));
    await settleAll();
    expect(screen.getByRole("dialog", { name: "Switch identity" })).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document, { key: "k", code: "KeyK", ctrlKey: true });
    await settleAll();
    expect(screen.getByRole("dialog", { name: "Command palette" })).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document, { key: "Escape", code: "Escape" });
    await settleAll();
    expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Switch identity" })).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document, { key: "Escape", code: "Escape" });
    await settleAll();
    expect(screen.queryByRole("dialog", { name: "Switch identity" })).toBeNull();
  });
});

describe("a call waiting in a direct conversation", () => {
  it("marks the conversation's row until this device joins the call", async () => {
    t.host.answer("join_call", { value: null }).answer("call_participants", { value: [FAY, ID_A] });
    await t.show();
    const row = () => within(screen.getByRole("list", { name: "Direct messages" })).getAllByRole("button")[0]!;
    expect(row().getAttribute("aria-label")).toBe("fay, Trusted friend, 2 unread");
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "invited", room: ROOM_F, from: FAY } }));
    expect(row().getAttribute("aria-label")).toBe("fay, Trusted friend, call waiting, 2 unread");
    fireEvent.click(row());
    await settleAll();
    fireEvent.click(pane("fay").getByRole("button", { name: "Join the call" }));
    await settleAll();
    expect(row().getAttribute("aria-label")).toBe("fay, Trusted friend, 2 unread");
  });

  it("unmarks it once nobody is left in that call", async () => {
    await t.show();
    const row = () => within(screen.getByRole("list", { name: "Direct messages" })).getAllByRole("button")[0]!;
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "invited", room: ROOM_F, from: FAY } }));
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "left", room: ROOM_F, who: FAY } }));
    expect(row().getAttribute("aria-label")).toBe("fay, Trusted friend, call waiting, 2 unread");
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "emptied", room: ROOM_F } }));
    expect(row().getAttribute("aria-label")).toBe("fay, Trusted friend, 2 unread");
  });
});
