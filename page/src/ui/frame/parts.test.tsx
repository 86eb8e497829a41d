import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { callDuration, CurrentCallBar } from "./app-frame";
import { Inspector, RoomHeader, type InspectorTab, type RoleGroup } from "./header";
import { ChannelList, HomeSidebar, type DmRowData } from "./lists";
import { CallPanel, FETCHING_SERVERS_LABEL, ServerRail, UserPanel, type CallParticipant, type RailServer } from "./panels";
import { tileLabel } from "./tiles";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const none = () => {};

describe("the home sidebar", () => {
  const sidebar = (props: { friendRequests?: number; trustedCount?: number; dms?: DmRowData[] }) =>
    render(
      <HomeSidebar
        current="friends"
        friendRequests={props.friendRequests ?? 0}
        trustedCount={props.trustedCount ?? 0}
        dms={props.dms ?? []}
        onNavigate={none}
        onFind={none}
        onStart={none}
      />,
    );
  const home = () => within(screen.getByRole("navigation", { name: "Home" }));

  it.each([
    [1, "Friends, 1 friend request", "1"],
    [3, "Friends, 3 friend requests", "3"],
    [0, "Friends", null],
  ])("with %i requests names Friends %j and shows badge %j", (count, name, badge) => {
    sidebar({ friendRequests: count });
    const friends = home().getByRole("button", { name });
    const shown = within(friends).queryByRole("img");
    expect(shown?.textContent ?? null).toBe(badge);
  });

  it.each([
    [1, "Trusted, 1 person"],
    [2, "Trusted, 2 people"],
    [0, "Trusted"],
  ])("with %i Trusted friends names the entry %j", (count, name) => {
    sidebar({ trustedCount: count });
    expect(home().getByRole("button", { name }).textContent).toBe(count > 0 ? `Trusted${count}` : "Trusted");
  });

  it("names a group row by its name, members and unread, and a Trusted friend's row with the mark", () => {
    sidebar({
      dms: [
        { id: "g", name: "Crew", avatar: null, isGroup: true, memberCount: 3, trusted: false, unread: 2 },
        { id: "d", name: "fay", avatar: null, isGroup: false, trusted: true, unread: 0 },
      ],
    });
    const list = within(screen.getByRole("list", { name: "Direct messages" }));
    const group = list.getByRole("button", { name: "Crew, 3 members, 2 unread" });
    expect(within(group).getByRole("img", { name: "2 unread" }).textContent).toBe("2");
    expect(within(group).getByText("3 members")).toBeTruthy();
    const dm = list.getByRole("button", { name: "fay, Trusted friend" });
    expect(within(dm).queryByRole("img")).toBeNull();
  });

  it("hands back the page, the conversation, find and start", () => {
    const onNavigate = vi.fn();
    const onFind = vi.fn();
    const onStart = vi.fn();
    render(
      <HomeSidebar
        current={{ dm: "d" }}
        friendRequests={0}
        trustedCount={0}
        dms={[{ id: "d", name: "fay", avatar: null, isGroup: false, trusted: false, unread: 0 }]}
        onNavigate={onNavigate}
        onFind={onFind}
        onStart={onStart}
        findShortcut="Ctrl+K"
      />,
    );
    const row = screen.getByRole("button", { name: "fay" });
    expect(row.getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "Friends" }).getAttribute("aria-current")).toBeNull();
    fireEvent.click(row);
    fireEvent.click(screen.getByRole("button", { name: "Trusted" }));
    fireEvent.click(screen.getByRole("button", { name: "Find or start a conversation" }));
    fireEvent.click(screen.getByRole("button", { name: "Start a conversation" }));
    expect(onNavigate.mock.calls).toEqual([[{ dm: "d" }], ["trusted"]]);
    expect(onFind).toHaveBeenCalledTimes(1);
    expect(onStart).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Ctrl+K").tagName).toBe("KBD");
  });
});

describe("the channel list", () => {
  const list = (props: Partial<Parameters<typeof ChannelList>[0]>) =>
    render(<ChannelList serverName="Guild" channels={[]} rooms={[]} current="" onSelect={none} onInvite={none} onServerMenu={none} {...props} />);
  const nav = () => within(screen.getByRole("navigation", { name: "Guild channels" }));

  it("tags a private channel Private until it has unread messages, then shows the count instead", () => {
    const view = list({ channels: [{ id: "p", name: "staff", kind: "private", unread: 0 }] });
    const quiet = nav().getByRole("button", { name: "staff, private" });
    expect(quiet.textContent).toContain("Private");
    view.rerender(
      <ChannelList serverName="Guild" channels={[{ id: "p", name: "staff", kind: "private", unread: 5 }]} rooms={[]} current="" onSelect={none} onInvite={none} onServerMenu={none} />,
    );
    const loud = nav().getByRole("button", { name: "staff, private, 5 unread" });
    expect(loud.textContent).not.toContain("Private");
    expect(within(loud).getByRole("img", { name: "5 unread" })).toBeTruthy();
  });

  it("names an occupied voice room with its count and lists who is in it, the muted one saying so", () => {
    list({
      channels: [{ id: "t", name: "general", kind: "text", unread: 0 }],
      rooms: [
        {
          id: "v",
          name: "Lounge",
          occupants: [
            { id: "1", name: "fay", avatar: null, muted: false },
            { id: "2", name: "gus", avatar: null, muted: true },
          ],
        },
      ],
    });
    const room = nav().getByRole("button", { name: "Lounge, 2 in" });
    expect(room.textContent).toContain("2 in");
    const inside = within(screen.getByRole("list", { name: "In Lounge" })).getAllByRole("listitem");
    expect(inside.map((li) => li.textContent)).toEqual(["Ffay", "Ggus, muted"]);
    expect(nav().getByRole("heading", { name: "Rooms" })).toBeTruthy();
  });

  it("shows no Rooms heading without voice rooms, and no Channels heading without channels", () => {
    const view = list({ channels: [{ id: "t", name: "general", kind: "text", unread: 0 }] });
    expect(nav().getByRole("heading", { name: "Channels" })).toBeTruthy();
    expect(nav().queryByRole("heading", { name: "Rooms" })).toBeNull();
    view.rerender(
      <ChannelList serverName="Guild" channels={[]} rooms={[{ id: "v", name: "Lounge" }]} current="v" onSelect={none} onInvite={none} onServerMenu={none} />,
    );
    expect(nav().queryByRole("heading", { name: "Channels" })).toBeNull();
    expect(nav().getByRole("button", { name: "Lounge" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "Invite people to Guild" })).toBeTruthy();
  });
});

describe("the current-call bar", () => {
  it.each([
    [59_000, "0:59"],
    [60_000, "1:00"],
    [3_599_999, "59:59"],
    [3_605_000, "1:00:05"],
    [36_000_000, "10:00:00"],
    [-5_000, "0:00"],
  ])("after %i ms reads %s", (elapsed, text) => {
    expect(callDuration(1_000_000, 1_000_000 + elapsed)).toBe(text);
  });

  it("reads the clock again every second while shown, and a future start shows 0:00", () => {
    vi.useFakeTimers({ now: 10_000_000 });
    const view = render(<CurrentCallBar room="Lounge" server="Guild" startedAtMs={10_000_000 - 59_000} onOpen={none} onLeave={none} />);
    const open = screen.getByRole("button", { name: "In a call: Lounge, Guild. Open the room" });
    expect(open.textContent).toContain("Lounge, Guild · 0:59");
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(open.textContent).toContain("· 1:00");
    view.rerender(<CurrentCallBar room="Lounge" server="Guild" startedAtMs={10_000_000 + 60_000} onOpen={none} onLeave={none} />);
    expect(screen.getByRole("button", { name: /^In a call/ }).textContent).toContain("· 0:00");
    expect(within(screen.getByRole("group", { name: "Current call" })).getByRole("button", { name: "Leave call" })).toBeTruthy();
  });
});

describe("the spoken tile label", () => {
  it.each([
    [{ name: "Ops", count: 4, unread: true }, true, "Ops, you are in a call here, 4 unread"],
    [{ name: "Ops", count: 0, unread: true }, false, "Ops, unread messages"],
    [{ name: "Ops", count: 0, unread: false }, true, "Ops, you are in a call here"],
    [{ name: "Ops", count: 0, unread: false }, false, "Ops"],
  ])("of %j, in a call %s, is %j", (server, inCall, label) => {
    expect(tileLabel(server, inCall)).toBe(label);
  });
});

describe("the room header", () => {
  it("puts a hidden / after every crumb but the last, which is the heading", () => {
    render(<RoomHeader crumbs={["Guild", "general"]} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("general");
    const slash = screen.getByText("/");
    expect(slash.getAttribute("aria-hidden")).toBe("true");
    expect(slash.previousElementSibling?.textContent).toBe("Guild");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("without a route shows no chip; with a route but no details the chip never expands", () => {
    const onRoute = vi.fn();
    const view = render(<RoomHeader crumbs={["fay"]} onRoute={onRoute} />);
    expect(screen.queryByRole("button", { name: /^Connection/ })).toBeNull();
    view.rerender(<RoomHeader crumbs={["fay"]} route="relayed" onRoute={onRoute} />);
    const chip = screen.getByRole("button", { name: "Connection: Relayed. Open details" });
    fireEvent.click(chip);
    expect(onRoute).toHaveBeenCalledTimes(1);
    expect(chip.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the details' open state itself unless the screen gives it", () => {
    const onRoute = vi.fn();
    const onRouteClose = vi.fn();
    const details = <p>the route</p>;
    const view = render(<RoomHeader crumbs={["fay"]} route="direct" transport={details} routeOpen={false} onRoute={onRoute} onRouteClose={onRouteClose} />);
    const chip = screen.getByRole("button", { name: /^Connection: Direct link, messages relayed/ });
    fireEvent.click(chip);
    expect(onRoute).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog", { name: "Connection details" })).toBeNull();
    view.rerender(<RoomHeader crumbs={["fay"]} route="direct" transport={details} routeOpen onRoute={onRoute} onRouteClose={onRouteClose} />);
    expect(screen.getByRole("dialog", { name: "Connection details" }).textContent).toBe("the route");
    expect(chip.getAttribute("aria-expanded")).toBe("true");
    // A screen that holds the state decides: Escape only tells it.
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onRouteClose).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Connection details" })).toBeTruthy();

    view.rerender(<RoomHeader crumbs={["fay"]} route="direct" transport={details} onRoute={onRoute} onRouteClose={onRouteClose} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(chip);
    expect(screen.getByRole("dialog", { name: "Connection details" })).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onRouteClose).toHaveBeenCalledTimes(2);
  });

  it("draws its tools in the fixed order with their pressed states, each handing back its name", () => {
    const onTool = vi.fn();
    render(<RoomHeader crumbs={["fay"]} tools={["inspector", "search"]} inspectorOpen onTool={onTool} trustedChip />);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(["Search this conversation", "Inspector"]);
    expect(buttons.map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "true"]);
    buttons.forEach((b) => fireEvent.click(b));
    expect(onTool.mock.calls).toEqual([["search"], ["inspector"]]);
    expect(screen.getByText("Trusted friend")).toBeTruthy();
  });
});

describe("the inspector", () => {
  const groups: RoleGroup[] = [
    { role: "Owner", count: 2, members: [{ id: "1", name: "amy", avatar: null }, { id: "2", name: "bo", avatar: null }] },
    { role: "Member", count: 3, members: [] },
    { role: "Guest", count: 1, members: [] },
  ];
  function Held({ start = "members" as InspectorTab, kind = "olm" as "olm" | "mls", members = groups }) {
    const [tab, setTab] = useState<InspectorTab>(start);
    return <Inspector tab={tab} onTab={setTab} members={members} encryption={{ mode: { kind } }} pins={<p>pinned</p>} />;
  }
  const tab = (name: string) => screen.getByRole("tab", { name });
  const selected = () => screen.getAllByRole("tab").filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.textContent);

  it("moves with wrapping arrows, Home and End, focusing the chosen tab", () => {
    render(<Held />);
    tab("Members").focus();
    fireEvent.keyDown(tab("Members"), { key: "ArrowLeft" });
    expect(selected()).toEqual(["Encryption"]);
    expect(document.activeElement).toBe(tab("Encryption"));
    fireEvent.keyDown(tab("Encryption"), { key: "ArrowRight" });
    expect(selected()).toEqual(["Members"]);
    fireEvent.keyDown(tab("Members"), { key: "End" });
    expect(selected()).toEqual(["Encryption"]);
    fireEvent.keyDown(tab("Encryption"), { key: "Home" });
    expect(selected()).toEqual(["Members"]);
    expect(document.activeElement).toBe(tab("Members"));
    fireEvent.keyDown(tab("Members"), { key: "a" });
    expect(selected()).toEqual(["Members"]);
    expect(screen.getAllByRole("tab").map((t) => t.tabIndex)).toEqual([0, -1, -1, -1]);
  });

  it("ties its tabs to the one panel by id", () => {
    render(<Held />);
    const panel = screen.getByRole("tabpanel");
    const members = tab("Members");
    expect(members.id.endsWith("-tab-members")).toBe(true);
    const prefix = members.id.slice(0, -"-tab-members".length);
    expect(panel.id).toBe(`${prefix}-panel`);
    expect(panel.getAttribute("aria-labelledby")).toBe(members.id);
    expect(screen.getAllByRole("tab").every((t) => t.getAttribute("aria-controls") === panel.id)).toBe(true);
    fireEvent.click(tab("Pins"));
    expect(panel.textContent).toBe("pinned");
    expect(screen.getByRole("tablist", { name: "Inspector" })).toBeTruthy();
  });

  it("counts everyone in the groups as people, one too", () => {
    const view = render(<Held />);
    expect(screen.getByText("6 people, grouped by role")).toBeTruthy();
    expect(within(screen.getByRole("list", { name: "Owner" })).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Aamy", "Bbo"]);
    view.unmount();
    render(<Held members={[{ role: "Owner", count: 1, members: [] }]} />);
    expect(screen.getByText("1 people, grouped by role")).toBeTruthy();
  });

  it.each([
    ["olm" as const, "Olm, one to one"],
    ["mls" as const, "MLS, for everyone in the room"],
  ])("names the %s mode", (kind, text) => {
    render(<Held start="encryption" kind={kind} />);
    expect(screen.getByRole("tabpanel").textContent).toBe(`End-to-end encryptedMode${text}`);
  });

  it("shows the presence note with Dismiss only when asked to", () => {
    const onDismiss = vi.fn();
    const view = render(<Inspector tab="members" onTab={none} members={[]} encryption={{ mode: { kind: "mls" } }} presenceNote onDismissPresenceNote={onDismiss} />);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onDismiss).toHaveBeenCalledTimes(1);
    view.rerender(<Inspector tab="members" onTab={none} members={[]} encryption={{ mode: { kind: "mls" } }} presenceNote />);
    expect(screen.getByText(/does not show who is online/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Dismiss" })).toBeNull();
  });
});

describe("the server rail", () => {
  const server = (id: string, name: string, count: number, unread = count > 0): RailServer => ({ id, name, initials: name.slice(0, 2), unread, count });
  const rail = (props: Partial<Parameters<typeof ServerRail>[0]>) =>
    render(<ServerRail servers={[]} current="home" homeUnread={0} pendingInvites={[]} callServerId={null} onSelect={none} onCreate={none} onJoin={none} {...props} />);
  const tileOf = (name: string | RegExp) => screen.getByRole("button", { name }).closest("li")!;

  it("gives home no badge and no unread words while it is current", () => {
    const view = rail({ homeUnread: 7 });
    const home = screen.getByRole("button", { name: "Home: friends and direct messages" });
    expect(home.getAttribute("aria-current")).toBe("page");
    expect(tileOf("Home: friends and direct messages").querySelector(".ui-badge")).toBeNull();
    expect(tileOf("Home: friends and direct messages").querySelector('[data-marker="current"]')).toBeTruthy();
    view.rerender(<ServerRail servers={[]} current="s" homeUnread={7} pendingInvites={[]} callServerId={null} onSelect={none} onCreate={none} onJoin={none} />);
    expect(tileOf("Home: friends and direct messages, 7 unread").querySelector(".ui-badge")?.textContent).toBe("7");
  });

  it("shortens a big count on the badge but speaks it in full, and marks the call's server with the in-call badge instead", () => {
    rail({ servers: [server("s", "Guild", 120), server("c", "Crew", 3), server("q", "Quiet", 0, true)], callServerId: "c" });
    expect(tileOf("Guild, 120 unread").querySelector(".ui-badge")?.textContent).toBe("99+");
    const call = tileOf("Crew, you are in a call here, 3 unread");
    expect(call.querySelector(".ui-badge")).toBeNull();
    expect(call.querySelector(".frame-in-call")).toBeTruthy();
    expect(call.querySelector('[data-marker="unread"]')).toBeTruthy();
    const quiet = tileOf("Quiet, unread messages");
    expect(quiet.querySelector(".ui-badge")).toBeNull();
    expect(quiet.querySelector('[data-marker="unread"]')).toBeTruthy();
    expect(tileOf("Guild, 120 unread").querySelector("[data-marker]")).toBeNull();
  });

  it.each<{ why: string; fetching: boolean; servers: RailServer[]; placeholder: boolean }>([
    { why: "holds a server's place while the account's servers are on their way", fetching: true, servers: [], placeholder: true },
    { why: "drops the place once a server arrived", fetching: true, servers: [server("s", "Guild", 0)], placeholder: false },
    { why: "shows no place for an account with no servers", fetching: false, servers: [], placeholder: false },
  ])("$why", ({ fetching, servers, placeholder }) => {
    rail({ fetching, servers });
    expect(screen.queryByRole("status", { name: FETCHING_SERVERS_LABEL }) !== null).toBe(placeholder);
  });

  it("hands back home, a server, a pending join, create and join", () => {
    const onSelect = vi.fn();
    const onCreate = vi.fn();
    const onJoin = vi.fn();
    rail({ servers: [server("s", "Guild", 0)], pendingInvites: [{ id: "r", name: "Invited server" }], current: "r", onSelect, onCreate, onJoin });
    fireEvent.click(screen.getByRole("button", { name: "Home: friends and direct messages" }));
    fireEvent.click(screen.getByRole("button", { name: "Guild" }));
    const pending = screen.getByRole("button", { name: "Invited server, waiting to be let in" });
    expect(pending.getAttribute("aria-current")).toBe("page");
    fireEvent.click(pending);
    fireEvent.click(screen.getByRole("button", { name: "Create a server" }));
    fireEvent.click(screen.getByRole("button", { name: "Join with an invite" }));
    expect(onSelect.mock.calls).toEqual([["home"], ["s"], ["r"]]);
    expect(onCreate).toHaveBeenCalledTimes(1);
    expect(onJoin).toHaveBeenCalledTimes(1);
  });
});

describe("the call panel", () => {
  const me = (extra: Partial<CallParticipant> = {}): CallParticipant => ({ id: "a", name: "amy", avatar: null, speaking: false, muted: false, you: true, ...extra });
  const panel = (participants: CallParticipant[]) =>
    render(<CallPanel room="Lounge" participants={participants} quality="720p" onMute={none} onDeafen={none} onLeave={none} />);

  it("with only the user says no one else is here and counts one person", () => {
    panel([me()]);
    const region = within(screen.getByRole("region", { name: "Lounge voice room" }));
    expect(region.getByText("No one else is in this call.")).toBeTruthy();
    expect(region.getByRole("list", { name: "1 person in this room" }).textContent).toContain("amy (you)");
    expect(region.getByText("End-to-end, for the 1 person in this room (SFrame)")).toBeTruthy();
  });

  it("follows the user's own entry for mute, and shows Mute without one", () => {
    const view = panel([me({ muted: true }), { id: "f", name: "fay", avatar: null, speaking: true, muted: false, you: false }]);
    expect(screen.getByRole("button", { name: "Unmute" })).toBeTruthy();
    expect(screen.queryByText("No one else is in this call.")).toBeNull();
    expect(screen.getByRole("list", { name: "2 people in this room" }).textContent).toContain("faySpeaking");
    view.unmount();
    panel([{ id: "f", name: "fay", avatar: null, speaking: false, muted: true, you: false }]);
    expect(screen.getByRole("button", { name: "Mute" })).toBeTruthy();
    expect(screen.getByRole("list", { name: "1 person in this room" }).textContent).toContain("fayMuted");
  });

  it("with nobody says so", () => {
    panel([]);
    expect(screen.getByText("No one is in this call.")).toBeTruthy();
    expect(screen.queryByRole("list")).toBeNull();
  });

  it.each([
    { why: "a build that carries media names its ceiling", quality: "720p", facts: ["Encryption", "Quality ceiling"] },
    { why: "a build without audio or video names none", quality: null, facts: ["Encryption"] },
  ])("$why", ({ quality, facts }) => {
    render(<CallPanel room="Lounge" participants={[me()]} quality={quality} onMute={none} onDeafen={none} onLeave={none} />);
    const region = screen.getByRole("region", { name: "Lounge voice room" });
    expect(Array.from(region.querySelectorAll("dt"), (dt) => dt.textContent)).toEqual(facts);
    expect(region.textContent?.includes("720p")).toBe(quality !== null);
  });
});

describe("the user panel", () => {
  it("disables mute and deafen while voice is off but keeps their state", () => {
    const onMute = vi.fn();
    render(
      <UserPanel
        me={{ name: "amy", avatar: null, identityKind: "burner" }}
        muted
        deafened
        call={null}
        voiceDisabled
        onProfile={none}
        onSwitch={none}
        onMute={onMute}
        onDeafen={none}
        onSettings={none}
        onLeaveCall={none}
        onOpenCall={none}
      />,
    );
    const region = within(screen.getByRole("region", { name: "You" }));
    for (const name of ["Unmute", "Undeafen"]) {
      const button = region.getByRole("button", { name }) as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      // Their names say the state, and their look keeps it.
      expect(button.getAttribute("aria-pressed")).toBeNull();
      expect(button.classList.contains("ui-icon-button-on")).toBe(true);
    }
    expect(region.getByRole("button", { name: "amy, your profile" }).textContent).toBe("Aamy" + "Burner");
    expect(region.queryByRole("group", { name: "Current call" })).toBeNull();
    fireEvent.click(region.getByRole("button", { name: "Unmute" }));
    expect(onMute).not.toHaveBeenCalled();
  });
});
