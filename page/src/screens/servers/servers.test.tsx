import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { channel, serverInfo, serverView } from "../../testing/servers";
import { ID_A } from "../../testing/page";
import { menuEntries } from "./sidebar";
import { BOB, DM_ROOM, makeServersTest, S1, S2, S3, TEXT, TEXT_2, VOICE } from "./testing";

// Each test draws the whole page several times over.
vi.setConfig({ testTimeout: 30_000 });

let t: ReturnType<typeof makeServersTest>;

beforeEach(() => {
  t = makeServersTest();
});

afterEach(() => {
  cleanup();
  t.done();
  vi.useRealTimers();
});

const error = (kind: string, code: number) => ({ error: { code, kind, message: "", field: null } });

// owlsWith lists one server, "Night Owls", owned by bob, with these
// channels and rights.
function owlsWith(channels = [channel(TEXT, "general"), channel(TEXT_2, "random"), channel(VOICE, "Stage", "voice")], myPermissions = 7): void {
  t.held.infos = [serverInfo(S1, "Night Owls")];
  t.held.views[S1] = serverView(S1, "Night Owls", BOB, { channels, myPermissions });
}

describe("the rail and the sidebar", () => {
  it("leave out an inactive server and name a server without a view by its info", async () => {
    t.held.infos = [serverInfo(S1, "Night Owls"), serverInfo(S2, "Gone", { active: false }), serverInfo(S3, "Arriving", { ready: false })];
    t.held.views[S1] = serverView(S1, "Night Owls", BOB, { channels: [channel(TEXT, "general")] });
    t.held.views[S2] = serverView(S2, "Gone", BOB, { active: false });
    t.host.answer("room_summaries", { value: [{ roomId: TEXT, unread: 2, last: null }] });
    await t.show();
    const tiles = t.rail().getAllByRole("button").map((b) => b.getAttribute("aria-label"));
    expect(tiles).toContain("Night Owls, 2 unread");
    // No view yet: the info's name, no mark and no count.
    expect(tiles).toContain("Arriving");
    expect(tiles.some((l) => l?.startsWith("Gone"))).toBe(false);

    await t.go({ kind: "server", serverId: S2, channelId: null });
    expect(t.sidebar().getByText("This server is not in your list.")).toBeTruthy();
    // The pane puts the lists' error (the arriving server's state) first.
    expect(t.region("Channel").getByRole("button", { name: "Try now" })).toBeTruthy();
  });

  it("shows the channels as text channels and rooms, the active call's room with who is in it", async () => {
    owlsWith();
    t.host.answer("current_call", { value: VOICE }).answer("call_participants", { value: [BOB, ID_A] });
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: TEXT });
    const list = within(t.sidebar().getByRole("navigation", { name: "Night Owls channels" }));
    expect(list.getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(["general", "random", "Stage, 2 in"]);
    const inStage = within(list.getByRole("list", { name: "In Stage" }));
    expect(inStage.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Bbob", "Aamy"]);
    fireEvent.click(list.getByRole("button", { name: "random" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: TEXT_2 });
  });
});

describe("the server menu", () => {
  const rows: { why: string; bits: number; invite: string | null; settings: string | null }[] = [
    { why: "Create invites alone opens both", bits: 32, invite: null, settings: null },
    { why: "Manage channels without invites", bits: 8, invite: "Your roles here do not let you invite people.", settings: null },
    {
      why: "no admin bit",
      bits: 0,
      invite: "Your roles here do not let you invite people.",
      settings: "Your roles here do not let you change this server.",
    },
  ];
  it("gates its entries by the server's permissions", () => {
    for (const row of rows) {
      const [invite, settings] = menuEntries(row.bits);
      expect([invite!.enabled ? null : invite!.reason, settings!.enabled ? null : settings!.reason], row.why).toEqual([row.invite, row.settings]);
    }
  });

  it("shows the reasons, takes focus in and gives it back to its button", async () => {
    owlsWith(undefined, 8);
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: TEXT });
    const button = t.sidebar().getByRole("button", { name: "Night Owls" });
    // It opens a box of buttons, and says so: not a menu.
    expect([button.getAttribute("aria-haspopup"), button.getAttribute("aria-expanded")]).toEqual(["dialog", "false"]);
    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    const menu = within(screen.getByRole("dialog", { name: "Night Owls menu" }));
    expect((menu.getByRole("button", { name: "Invite people" }) as HTMLButtonElement).disabled).toBe(true);
    expect(menu.getByText("Your roles here do not let you invite people.")).toBeTruthy();
    expect(document.activeElement).toBe(menu.getByRole("button", { name: "Server settings" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Night Owls menu" })).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("button", { name: "Server settings" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "serverAdmin", serverId: S1 });
  });
});

describe("creating a server", () => {
  it("makes one server for two quick submits and goes to it", async () => {
    await t.show();
    t.host.hold("create_server");
    fireEvent.click(t.rail().getByRole("button", { name: "Create a server" }));
    const dialog = within(screen.getByRole("dialog"));
    fireEvent.change(dialog.getByLabelText("Server name"), { target: { value: "  Night Owls " } });
    const form = dialog.getByRole("button", { name: "Create server" }).closest("form")!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    await t.settle();
    expect(t.argsOf("create_server")).toEqual([{ name: "Night Owls" }]);
    owlsWith([]);
    await act(async () => t.host.held("create_server")[0]!.release({ value: S1 }));
    await t.settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: "" });
    expect(t.region("Night Owls").getByText("Night Owls has no channels yet.")).toBeTruthy();
    expect(t.region("Night Owls").getByText("Someone whose role manages channels can add one.")).toBeTruthy();
  });

  it("keeps the dialog and its text after a failure", async () => {
    await t.show();
    t.host.answer("create_server", error("relay_unreachable", 8));
    fireEvent.click(t.rail().getByRole("button", { name: "Create a server" }));
    const dialog = within(screen.getByRole("dialog"));
    fireEvent.change(dialog.getByLabelText("Server name"), { target: { value: "Night Owls" } });
    fireEvent.click(dialog.getByRole("button", { name: "Create server" }));
    await t.settle();
    expect(dialog.getByRole("alert").textContent).toContain("Not connected to your relay.");
    expect((dialog.getByLabelText("Server name") as HTMLInputElement).value).toBe("Night Owls");
    expect(document.activeElement).toBe(dialog.getByLabelText("Server name"));
  });
});

describe("the channel view", () => {
  it("opens the last visited channel, else the first text channel", async () => {
    owlsWith([channel(VOICE, "Stage", "voice"), channel(TEXT, "general"), channel(TEXT_2, "random")]);
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: null });
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: TEXT });
    await t.go({ kind: "server", serverId: S1, channelId: TEXT_2 });
    await t.go({ kind: "home", page: "friends" });
    await t.go({ kind: "server", serverId: S1, channelId: "" });
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: TEXT_2 });
    expect(t.region("random").getAllByRole("heading", { level: 1 })[0]!.textContent).toBe("random");
  });

  it("says a channel deleted while shown is not in the list, with a way back", async () => {
    owlsWith();
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: TEXT_2 });
    t.held.views[S1] = { ...t.held.views[S1]!, channels: [channel(TEXT, "general")] };
    await t.refreshServer(S1);
    const page = t.region("Night Owls");
    expect(page.getByText("This channel is not in your list.")).toBeTruthy();
    fireEvent.click(page.getByRole("button", { name: "Go to Night Owls" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: TEXT });
  });

  it("offers server settings for an empty server only with Manage channels", async () => {
    owlsWith([], 8);
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: "" });
    fireEvent.click(t.region("Night Owls").getByRole("button", { name: "Open server settings" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "serverAdmin", serverId: S1 });
  });
});

describe("the voice room", () => {
  const stage = () => t.region("Stage, Night Owls");

  it("disables joining without Stream and gives the reason", async () => {
    owlsWith([channel(VOICE, "Stage", "voice", { permissions: 3 })]);
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    expect((stage().getByRole("button", { name: "Join Stage" }) as HTMLButtonElement).disabled).toBe(true);
    expect(stage().getByText("Your roles here do not let you join calls in this room.")).toBeTruthy();
  });

  it("mentions an invitation of the last hour, the other call and the join preference", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const at = new Date(2026, 11, 16, 14, 5).getTime();
    owlsWith();
    await t.show();
    act(() => {
      t.page.prefs.setState({ joinMuted: true, joinDeafened: true });
      t.page.calls.setState({ active: { room: DM_ROOM, startedAtMs: at }, invites: { [VOICE]: { from: BOB, atMs: at } } });
    });
    vi.setSystemTime(at + 59 * 60_000);
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    expect(stage().getByText("bob started a call here at 14:05.")).toBeTruthy();
    expect(stage().getByText("You are in a call in another conversation. Joining this room leaves it.")).toBeTruthy();
    expect(stage().getByText("You join deafened.")).toBeTruthy();
    expect(stage().queryByText("You join muted.")).toBeNull();

    vi.setSystemTime(at + 61 * 60_000);
    await t.go({ kind: "server", serverId: S1, channelId: TEXT });
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    expect(stage().queryByText(/started a call here/)).toBeNull();
  });

  it("says the relay has no call server until dismissed", async () => {
    owlsWith();
    t.host.answer("join_call", error("not_configured", 2001));
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    fireEvent.click(stage().getByRole("button", { name: "Join Stage" }));
    await t.settle();
    expect(stage().getByRole("alert").textContent).toContain("Your relay has no call server, so calls cannot start.");
    fireEvent.click(stage().getByRole("button", { name: "Dismiss" }));
    expect(stage().queryByRole("alert")).toBeNull();
  });

  it("shows the unreachable strip only while the relay cannot be reached", async () => {
    owlsWith();
    t.host.answer("join_call", error("relay_unreachable", 8));
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    fireEvent.click(stage().getByRole("button", { name: "Join Stage" }));
    await t.settle();
    expect(stage().getByRole("alert").textContent).toContain("Not connected to your relay.");
    expect(stage().getByRole("button", { name: "Try now" })).toBeTruthy();
    act(() => t.page.session.store.getState().noteRelayReached());
    expect(stage().queryByRole("alert")).toBeNull();
  });

  it("shows the call with this identity last once in, and notes the relay reached", async () => {
    owlsWith();
    t.host.answer("join_call", { value: null }).answer("call_participants", { value: [ID_A, BOB] });
    await t.show();
    act(() => t.page.session.store.setState({ relayReachable: false }));
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    fireEvent.click(stage().getByRole("button", { name: "Join Stage" }));
    await t.settle();
    const people = within(stage().getByRole("list", { name: "2 people in this room" }));
    expect(people.getAllByRole("listitem").map((li) => li.textContent?.replace(/^./, ""))).toEqual(["bob", "amy (you)"]);
    expect(stage().queryByText("Quality ceiling")).toBeNull();
    expect(t.page.session.store.getState().relayReachable).toBe(true);
  });

  it("the first one in shows a newcomer as soon as its joined event comes, and no one else once it left", async () => {
    owlsWith();
    t.host
      .answer("join_call", error("invalid_input", 7))
      .answer("start_call", { value: null })
      .answer("call_participants", { value: [] });
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: VOICE });
    fireEvent.click(stage().getByRole("button", { name: "Join Stage" }));
    await t.settle();
    expect(stage().getByText("No one else is in this call.")).toBeTruthy();

    // The events as the host writes them once a pass brings the signals.
    const hostEvent = (type: string) => JSON.parse(`{"type":"call","event":{"type":"${type}","room":"${VOICE}","who":"${BOB}"}}`);
    act(() => t.dispatcher.dispatch(hostEvent("joined")));
    await t.settle();
    const people = within(stage().getByRole("list", { name: "2 people in this room" }));
    expect(people.getAllByRole("listitem").map((li) => li.textContent?.replace(/^./, ""))).toEqual(["bob", "amy (you)"]);
    expect(stage().queryByText("No one else is in this call.")).toBeNull();

    act(() => t.dispatcher.dispatch(hostEvent("left")));
    await t.settle();
    expect(stage().getByText("No one else is in this call.")).toBeTruthy();
    expect(stage().getByRole("list", { name: "1 person in this room" })).toBeTruthy();
  });
});

describe("invites", () => {
  const NOW = 1_800_000_000_000;
  const openInvite = async (permissions: number, withView = true) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    owlsWith(undefined, permissions);
    if (!withView) {
      delete t.held.views[S1];
    }
    t.host.answer("create_invite", { value: "token-abc" });
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: withView ? TEXT : null });
    act(() => {
      // The sidebar's invite button, or the switch as server settings use it.
      const invite = document.querySelector<HTMLButtonElement>('button[aria-label="Invite people to Night Owls"]');
      if (invite !== null) {
        fireEvent.click(invite);
      }
    });
    return within(screen.getByRole("dialog"));
  };

  it("sends 7 days and no limit by default, then shows the token to copy", async () => {
    const dialog = await openInvite(32);
    fireEvent.click(dialog.getByRole("button", { name: "Create invite" }));
    await t.settle();
    expect(t.argsOf("create_invite")).toEqual([{ server: S1, expiresAtMs: NOW + 604_800_000, maxUses: null }]);
    const field = dialog.getByLabelText("Invite") as HTMLInputElement;
    expect(field.value).toBe("token-abc");
    expect(field.readOnly).toBe(true);
  });

  it("sends the chosen expiry and use limit", async () => {
    const dialog = await openInvite(32);
    fireEvent.change(dialog.getByLabelText("Expires after"), { target: { value: "hour" } });
    fireEvent.change(dialog.getByLabelText("Uses"), { target: { value: "5" } });
    fireEvent.click(dialog.getByRole("button", { name: "Create invite" }));
    await t.settle();
    expect(t.argsOf("create_invite")).toEqual([{ server: S1, expiresAtMs: NOW + 3_600_000, maxUses: 5 }]);
  });

  it("refuses without Create invites", async () => {
    const dialog = await openInvite(8);
    expect(dialog.getByText("Your roles here do not let you invite people.")).toBeTruthy();
    fireEvent.click(dialog.getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("joining with an invite", () => {
  const ask = async (token: string) => {
    fireEvent.click(t.rail().getByRole("button", { name: "Join with an invite" }));
    const dialog = within(screen.getByRole("dialog"));
    fireEvent.change(dialog.getByLabelText("Invite"), { target: { value: token } });
    fireEvent.click(dialog.getByRole("button", { name: "Ask to join" }));
    await t.settle();
  };

  it("goes to the waiting page, shows the pending tile, and moves to the server once it arrives", async () => {
    t.configure({ relayUrl: "https://relay.example.org", relayId: "0".repeat(64), sfu: null } as never);
    t.host.answer("join_server", { value: S1 });
    await t.show();
    await ask(" token-1 ");
    expect(t.argsOf("join_server")).toEqual([{ inviteToken: "token-1" }]);
    expect(t.page.nav.getState().view).toEqual({ kind: "joinRequest", requestId: "join-1" });
    const waiting = t.region("Invited server");
    expect(waiting.getByText("Waiting for the person who invited you")).toBeTruthy();
    expect(waiting.getByText(/^Sent today at \d\d:\d\d, to a server on relay\.example\.org\.$/)).toBeTruthy();
    expect(waiting.getByText("7 days after you asked")).toBeTruthy();
    expect(t.rail().getByRole("button", { name: "Invited server, waiting to be let in" })).toBeTruthy();
    expect(t.sidebar().getByText("Its channels show up here once you are let in.")).toBeTruthy();

    owlsWith([]);
    await t.refreshServer(S1);
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: "" });
    expect(t.region("Night Owls").getByText("Someone whose role manages channels can add one.")).toBeTruthy();
    expect(t.rail().queryByRole("button", { name: "Invited server, waiting to be let in" })).toBeNull();
  });

  it("asking again for the same server keeps one tile, and none once the server arrives", async () => {
    t.host.answer("join_server", { value: S1 });
    await t.show();
    await ask("token-1");
    await ask("token-2");
    const tiles = () => t.rail().queryAllByRole("button", { name: "Invited server, waiting to be let in" });
    expect(tiles()).toHaveLength(1);
    expect(t.page.nav.getState().view).toEqual({ kind: "joinRequest", requestId: "join-2" });

    owlsWith([]);
    await t.refreshServer(S1);
    expect(tiles()).toHaveLength(0);
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: "" });
  });

  it("says 'your relay' when the configuration cannot be read", async () => {
    await t.show();
    t.host.answer("get_config", error("io", 2003));
    await ask("token-1");
    expect(t.region("Invited server").getByText(/to a server on your relay\.$/)).toBeTruthy();
  });

  it("keeps the dialog with the error when the host refuses", async () => {
    await t.show();
    t.host.answer("join_server", error("relay_unreachable", 8));
    await ask("token-1");
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText(/Not connected to your relay/)).toBeTruthy();
    expect((dialog.getByLabelText("Invite") as HTMLInputElement).value).toBe("token-1");
    expect(document.activeElement).toBe(dialog.getByLabelText("Invite"));
  });

  it.each([
    {
      why: "a banned identity: it was banned",
      refusal: error("not_permitted", 18).error,
      text: "You were banned from this server, so nobody there can let you in with an invite. Only a ban lifted by someone who may ban can change that.",
    },
    {
      why: "a kicked member with the invite it joined with: that invite is spent",
      refusal: { code: 7, kind: "invalid_input", message: "", field: "invite" },
      text: "This invite cannot let you in again: you joined with it before, or it has let in as many people as it may. Ask someone in the server for a new invite.",
    },
  ])("tells $why, instead of sending it to wait", async ({ refusal, text }) => {
    await t.show();
    t.host.answer("join_server", { error: refusal });
    await ask("token-1");
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText(text)).toBeTruthy();
    expect(t.page.joinRequests.getState().requests).toEqual([]);
    expect(t.rail().queryByRole("button", { name: "Invited server, waiting to be let in" })).toBeNull();
  });

  it("forgets the requests on a lock; the waiting page then says none is waiting", async () => {
    await t.show();
    await ask("token-1");
    act(() => t.page.session.store.setState({ state: "locked", me: null }));
    expect(t.page.joinRequests.getState().requests).toEqual([]);
    act(() => t.page.session.store.setState({ state: "unlocked" }));
    expect(t.page.joinRequests.getState().requests).toEqual([]);
  });

  it("shows the no-request text for a request that is gone", async () => {
    await t.show();
    await t.go({ kind: "joinRequest", requestId: "join-9" });
    expect(
      t
        .region("Invited server")
        .getByText(
          "No request to join is waiting here. A request shows here only until Orvane locks or closes. If the inviter lets you in later, the server still joins your list.",
        ),
    ).toBeTruthy();
  });
});
