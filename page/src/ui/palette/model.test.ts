import { describe, expect, it } from "vitest";
import type { ChannelDto, FriendDto, IdentityDto, TrustStateDto } from "../../client/types";
import type { Conversation, ListsStoreState } from "../../stores/lists";
import type { View } from "../../stores/nav";
import { buildRows, paletteGroups, selectable, type GroupSources, type PaletteGroup } from "./model";

const dm = (room: string, username: string): Conversation => ({ kind: "dm", room, peer: `p-${room}`, username });
const ch = (id: string, kind: ChannelDto["kind"] = "text"): ChannelDto => ({ id, name: id, kind, parent: null, private: false, permissions: 255 }) as ChannelDto;
const servers = [
  {
    info: { server: "s1", name: "listed", active: true, ready: true },
    view: { id: "s1", name: "Night owls", owner: "", channels: [ch("lobby", "voice"), ch("general")], roles: [], members: [], banned: [], myPermissions: 255, active: true },
  },
  { info: { server: "s2", name: "Gone", active: false, ready: true }, view: null },
] as unknown as ListsStoreState["servers"];

const conversations: Conversation[] = [
  dm("r1", "malice"),
  dm("r2", "alfred"),
  { kind: "group", room: "g1", group: { room: "g1", name: "", members: ["x", "y"], active: true, removedBy: null, unreadable: false } },
  dm("r3", "alba"),
  dm("r4", "zed"),
];

function sources(more: Partial<GroupSources> = {}, unread: Record<string, number> = {}): GroupSources {
  const rows = buildRows({ conversations, servers, unread, nameOf: (id) => id.toUpperCase(), callRoom: "lobby", callCount: 3 });
  return {
    rows,
    servers,
    view: { kind: "home", page: "friends" },
    history: [],
    identities: [],
    activeIndex: 0,
    callJoining: false,
    callActive: false,
    friends: [],
    trustOf: () => "none",
    dmRoomOf: () => null,
    linkedDevice: false,
    apple: false,
    ...more,
  };
}

// show renders groups as "Group: label (note)" lines, disabled ones marked.
const show = (groups: PaletteGroup[]) =>
  groups.flatMap((g) => g.entries.map((e) => `${g.name}: ${e.label}${e.note ? ` (${e.note})` : ""}${e.disabled ? " [off]" : ""}`));

describe("the palette's groups", () => {
  it("builds rows with group titles and the call's head count", () => {
    expect(show(paletteGroups("#", "root", sources()))).toEqual(["Conversations: lobby (Night owls, 3 in)", "Conversations: general (Night owls)", "Servers: Night owls (Server)"]);
    expect(show(paletteGroups("x, y", "root", sources()))).toEqual(["Conversations: X, Y (Group)"]);
  });

  it.each<[string, string, string[]]>([
    ["starts before contains, never groups", "@al", ["People: alfred (Direct message)", "People: alba (Direct message)", "People: malice (Direct message)"]],
    ["the note matches every direct message", "@mess", ["People: malice (Direct message)", "People: alfred (Direct message)", "People: alba (Direct message)", "People: zed (Direct message)"]],
    ["nothing matches", "zzz", []],
    ["actions only", ">lock", ["Actions: Lock vault"]],
    ["everything", "gen", ["Conversations: general (Night owls)"]],
    ["servers by their loaded name", "night", ["Conversations: lobby (Night owls, 3 in)", "Conversations: general (Night owls)", "Servers: Night owls (Server)"]],
  ])("%s: %j", (_why, query, lines) => {
    expect(show(paletteGroups(query, "root", sources()))).toEqual(lines);
  });

  it("the empty query shows three under Unread and Recent, no stage, then the six actions", () => {
    const history: View[] = [{ kind: "dm", roomId: "r4" }, { kind: "dm", roomId: "r2" }, { kind: "dm", roomId: "r1" }, { kind: "home", page: "friends" }];
    const groups = paletteGroups("", "root", sources({ history }, { lobby: 4, r1: 2, g1: 1 }));
    expect(show(groups)).toEqual([
      "Unread: malice (Direct message)",
      "Unread: X, Y (Group)",
      "Recent: alfred (Direct message)",
      "Actions: Switch identity",
      "Actions: Send a friend request",
      "Actions: Request Trusted Friend (Choose a friend)",
      "Actions: Link a device",
      "Actions: Lock vault",
      "Actions: Settings",
    ]);
    expect(groups[0].entries.map((e) => e.count)).toEqual([2, 1]);
    expect(groups[2].entries.map((e) => e.shortcut).filter((s) => s !== "")).toEqual(["Ctrl+Shift+L", "Ctrl+,"]);
  });

  const identities: IdentityDto[] = [
    { index: 0, identity: "a", username: "amy", active: true },
    { index: 1, identity: "b", username: "bo", active: false },
  ];
  it.each([
    ["idle", false, false, ["Switch identity: amy (In use) [off]", "Switch identity: bo (Burner)"]],
    ["in a call", false, true, ["Switch identity: amy (In use) [off]", "Switch identity: bo (Switching ends your call.)"]],
    ["joining a call", true, false, ["Switch identity: amy (In use) [off]", "Switch identity: bo (Switching waits for your call to connect.) [off]"]],
  ])("the identity step %s", (_why, callJoining, callActive, lines) => {
    const groups = paletteGroups("", "identity", sources({ identities, callJoining, callActive }));
    expect(show(groups)).toEqual(lines);
    expect(groups[0].entries.map((e) => e.shortcut)).toEqual(["Ctrl+1", "Ctrl+2"]);
  });

  it("the trust step notes each friend's state and needs an open room", () => {
    const friends: FriendDto[] = (["mutual", "outgoingPending", "incomingPending", "none", "nochat"] as const).map((name) => ({ identity: name, username: name, state: "friends" }) as FriendDto);
    friends.push({ identity: "asked", username: "asked", state: "outgoing" } as unknown as FriendDto);
    const groups = paletteGroups("", "trust", sources({ friends, trustOf: (id) => (id === "nochat" ? "none" : (id as TrustStateDto)), dmRoomOf: (id) => (id === "nochat" ? null : `room-${id}`) }));
    expect(show(groups)).toEqual([
      "Request Trusted Friend: mutual (Already a Trusted friend) [off]",
      "Request Trusted Friend: outgoingPending (Waiting for outgoingPending to accept) [off]",
      "Request Trusted Friend: incomingPending (Asked to connect directly.)",
      "Request Trusted Friend: none",
      "Request Trusted Friend: nochat [off]",
    ]);
    expect(selectable(groups).map((e) => e.action)).toEqual([
      { type: "trust", room: "room-incomingPending" },
      { type: "trust", room: "room-none" },
    ]);
  });

  it("marks Link a device off on a linked device", () => {
    expect(show(paletteGroups(">link", "root", sources({ linkedDevice: true })))).toEqual(["Actions: Link a device (Available on your original device only.) [off]"]);
  });
});
