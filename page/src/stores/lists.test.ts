import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FriendDto, GroupDto, MessageDto, RoomSummaryDto, StampDto } from "../client/types";
import { ID_A, makeTestPage, settle, type TestPage } from "../testing/page";
import { encodeBlob } from "./appState";
import { derive, type ListsData } from "./lists";

const PEER = "e".repeat(32);
const hex = (c: string, n: number) => c.repeat(n);
const FRIEND_F = hex("1", 64);
const FRIEND_G = hex("2", 64);
const ROOM_F = hex("f", 32);
const ROOM_G = hex("9", 32);
const GROUP_1 = hex("3", 32);
const GROUP_2 = hex("4", 32);
const GROUP_OLD = hex("5", 32);

const stamp = (wallMs: number, counter = 0): StampDto => ({ wallMs, counter, device: PEER });
const msgId = (n: number) => n.toString(16).padStart(32, "0");
function message(n: number, extra: Partial<MessageDto> = {}): MessageDto {
  return {
    id: msgId(n),
    author: FRIEND_F,
    sent: stamp(n),
    text: "hi",
    content: null,
    replyTo: null,
    edited: false,
    emoji: [],
    reactions: [],
    pinned: false,
    delivery: null,
    ...extra,
  };
}
const friend = (identity: string, username: string, state: FriendDto["state"] = "friends"): FriendDto => ({ identity, username, state });
const group = (room: string, name: string, active = true): GroupDto => ({ room, name, members: [], active, removedBy: null, unreadable: false });
const summary = (roomId: string, unread: number, last: number | null): RoomSummaryDto => ({
  roomId,
  unread,
  last: last === null ? null : { id: msgId(last), sent: stamp(last), author: FRIEND_F },
});

let t: TestPage;
let dmRooms: Record<string, string>;

beforeEach(() => {
  vi.useFakeTimers();
  t = makeTestPage();
  dmRooms = { [FRIEND_F]: ROOM_F, [FRIEND_G]: ROOM_G };
  t.host.answer("dm_room", (args) => ({ value: dmRooms[args.friend as string] }));
  t.host.answer("list_friends", { value: [friend(FRIEND_F, "fay")] });
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const lists = () => t.page.lists.store.getState();
const summariesAnswer = (rows: RoomSummaryDto[]) => t.host.answer("room_summaries", { value: rows });
const markerOf = (n: number) => ({ id: msgId(n), sent: stamp(n) });

// loaded resyncs with the engine unlocked as ID_A and the given summaries
// and stored markers.
async function loaded(rows: RoomSummaryDto[] = [], stored: Record<string, { id: string; sent: StampDto }> = {}): Promise<void> {
  summariesAnswer(rows);
  t.host.answer("app_state_get", (args) => {
    const key = args.key as string;
    const marker = key.startsWith("read:") ? stored[key.slice(5)] : undefined;
    return { value: marker === undefined ? null : encodeBlob(marker) };
  });
  await t.registry.resync();
  expect(lists().loaded).toBe(true);
}

describe("hearing a live message", () => {
  const rows: {
    why: string;
    marker?: number;
    last?: number;
    messages: MessageDto[];
    want: number;
    activity?: number;
  }[] = [
    { why: "another's message with no marker counts one", messages: [message(300)], want: 1, activity: 300 },
    { why: "the same id heard twice counts once", messages: [message(300), message(300, { edited: true })], want: 1 },
    { why: "the user's own message never counts but moves activity", messages: [message(300, { author: ID_A })], want: 0, activity: 300 },
    { why: "a deleted message does not count", messages: [message(300, { text: null })], want: 0 },
    { why: "the marker's own message does not count", marker: 300, messages: [message(300)], want: 0 },
    { why: "a message before the marker does not count", marker: 300, messages: [message(250)], want: 0 },
    { why: "a message the host's count covered does not count", last: 300, messages: [message(300), message(200)], want: 0 },
    { why: "past both the marker and the summary it counts", marker: 100, last: 200, messages: [message(300)], want: 1 },
  ];
  for (const row of rows) {
    it(row.why, async () => {
      await loaded(
        row.last === undefined ? [] : [summary(ROOM_F, 0, row.last)],
        row.marker === undefined ? {} : { [ROOM_F]: markerOf(row.marker) },
      );
      for (const m of row.messages) {
        t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: m });
      }
      expect(lists().unread[ROOM_F] ?? 0).toBe(row.want);
      expect(lists().totalUnread).toBe(row.want);
      expect(lists().homeUnread).toBe(row.want);
      if (row.activity !== undefined) {
        expect(lists().activity[ROOM_F]).toBe(row.activity);
      }
    });
  }
});

describe("marking read", () => {
  it("at the summary's newest message leaves the messages heard after it, and asks the host nothing", async () => {
    await loaded([summary(ROOM_F, 2, 200)]);
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(300) });
    expect(lists().unread[ROOM_F]).toBe(3);
    const asked = t.count("room_summaries");
    lists().markRead(ROOM_F, markerOf(200));
    expect(lists().unread[ROOM_F]).toBe(1);
    expect(lists().lastRead[ROOM_F]).toBe(msgId(200));
    lists().markRead(ROOM_F, markerOf(300));
    expect(lists().unread[ROOM_F]).toBe(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.count("room_summaries")).toBe(asked);
  });

  it("at an earlier message while the host counted 2 asks once, 250 ms later, also after three such calls", async () => {
    await loaded([summary(ROOM_F, 2, 200)]);
    const asked = t.count("room_summaries");
    lists().markRead(ROOM_F, markerOf(100));
    lists().markRead(ROOM_F, markerOf(110));
    lists().markRead(ROOM_F, markerOf(120));
    summariesAnswer([summary(ROOM_F, 1, 200)]);
    await vi.advanceTimersByTimeAsync(249);
    expect(t.count("room_summaries")).toBe(asked);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(t.count("room_summaries")).toBe(asked + 1);
    expect(t.argsOf("room_summaries").at(-1)).toEqual({ markers: [{ roomId: ROOM_F, sent: stamp(120) }] });
    expect(lists().unread[ROOM_F]).toBe(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.count("room_summaries")).toBe(asked + 1);
  });
});

describe("merging summaries", () => {
  it("a message heard while room_summaries is held, newer than its last, still counts after the merge", async () => {
    await loaded([summary(ROOM_F, 0, 100)]);
    t.host.hold("room_summaries");
    const run = t.page.lists.refreshSummaries();
    await settle();
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(300) });
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(150) });
    expect(lists().unread[ROOM_F]).toBe(2);
    // The host counted the message at 150 but not the one at 300.
    t.host.held("room_summaries")[0]!.release({ value: [summary(ROOM_F, 1, 150)] });
    await run;
    expect(lists().unread[ROOM_F]).toBe(2);
    expect(lists().activity[ROOM_F]).toBe(300);
  });

  it("an answer of a lower sequence leaves the room as the newer answer merged it", async () => {
    await loaded([summary(ROOM_F, 0, 100)]);
    t.host.hold("room_summaries");
    const refreshing = lists().refresh();
    await settle();
    const summaries = t.page.lists.refreshSummaries();
    await settle();
    const [older, newer] = t.host.held("room_summaries");
    newer!.release({ value: [summary(ROOM_F, 5, 400)] });
    await summaries;
    older!.release({ value: [summary(ROOM_F, 1, 200)] });
    await refreshing;
    expect(lists().unread[ROOM_F]).toBe(5);
    expect(lists().activity[ROOM_F]).toBe(400);
  });

  it("a room the answer leaves out is forgotten but keeps what was heard after the request", async () => {
    await loaded([summary(ROOM_F, 3, 100)]);
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(200) });
    expect(lists().unread[ROOM_F]).toBe(4);
    t.host.hold("room_summaries");
    const run = t.page.lists.refreshSummaries();
    await settle();
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(300) });
    t.host.held("room_summaries")[0]!.release({ value: [] });
    await run;
    expect(lists().unread[ROOM_F]).toBe(1);
  });
});

describe("the summaries refresh", () => {
  it("a marker moved while the host counted wins over the count; asked twice during a run, it runs once more", async () => {
    await loaded([summary(ROOM_F, 2, 200)]);
    t.host.hold("room_summaries");
    const run = t.page.lists.refreshSummaries();
    await settle();
    lists().markRead(ROOM_F, markerOf(200));
    expect(lists().unread[ROOM_F]).toBe(0);
    void t.page.lists.refreshSummaries();
    void t.page.lists.refreshSummaries();
    // The host counted against the marker it was sent: none.
    t.host.held("room_summaries")[0]!.release({ value: [summary(ROOM_F, 2, 200)] });
    await settle();
    expect(lists().unread[ROOM_F]).toBe(0);
    expect(t.host.held("room_summaries")).toHaveLength(1);
    expect(t.host.held("room_summaries")[0]!.args).toEqual({ markers: [{ roomId: ROOM_F, sent: stamp(200) }] });
    t.host.held("room_summaries")[0]!.release({ value: [summary(ROOM_F, 0, 200)] });
    await run;
    expect(t.host.held("room_summaries")).toHaveLength(0);
    expect(lists().unread[ROOM_F]).toBe(0);
  });
});

describe("friends", () => {
  it("with list_friends held, friendRemoved removes the friend at once and again after the refresh lands", async () => {
    await loaded();
    expect(lists().dms).toEqual([{ room: ROOM_F, peer: FRIEND_F, username: "fay" }]);
    t.host.hold("list_friends");
    const refreshing = lists().refresh();
    await settle();
    t.dispatcher.dispatch({ type: "friendRemoved", identity: FRIEND_F, by: "them" });
    expect(lists().friends).toEqual([]);
    expect(lists().dms).toEqual([]);
    t.host.held("list_friends")[0]!.release({ value: [friend(FRIEND_F, "fay")] });
    await refreshing;
    expect(lists().friends).toEqual([]);
    expect(lists().dms).toEqual([]);
  });

  it("accepting a request reads the friends, the new friend's room and the summaries at once", async () => {
    await loaded();
    t.host.answer("accept_friend_request", { value: friend(FRIEND_G, "gus") });
    t.host.answer("list_friends", { value: [friend(FRIEND_F, "fay"), friend(FRIEND_G, "gus")] });
    const from = t.host.calls.length;
    await expect(lists().acceptFriendRequest(FRIEND_G)).resolves.toMatchObject({ status: "ok" });
    expect(t.host.names().slice(from)).toEqual(["accept_friend_request", "list_friends", "dm_room", "app_state_get", "room_summaries"]);
    expect(t.host.calls.slice(from).find((c) => c.cmd === "dm_room")!.args).toEqual({ friend: FRIEND_G });
    expect(lists().dms.map((d) => d.room)).toEqual([ROOM_F, ROOM_G]);
  });

  const requests: { why: string; before: FriendDto[]; want: FriendDto[] }[] = [
    { why: "a stranger's request is appended", before: [friend(FRIEND_F, "fay")], want: [friend(FRIEND_F, "fay"), friend(FRIEND_G, "gus", "incomingPending")] },
    { why: "a request from a friend changes nothing", before: [friend(FRIEND_G, "gus")], want: [friend(FRIEND_G, "gus")] },
    { why: "a request crossing ours replaces it", before: [friend(FRIEND_G, "gus", "outgoingPending")], want: [friend(FRIEND_G, "gus", "incomingPending")] },
  ];
  for (const row of requests) {
    it(row.why, async () => {
      t.host.answer("list_friends", { value: row.before });
      await loaded();
      const before = lists();
      t.dispatcher.dispatch({ type: "friendRequest", from: FRIEND_G, username: "gus" });
      expect(lists().friends).toEqual(row.want);
      if (row.want === row.before) {
        expect(lists()).toBe(before);
      }
    });
  }

  it("removeFriend reloads the friends after an error too, and reports it", async () => {
    await loaded();
    t.host.answer("remove_friend", { error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } });
    t.host.answer("list_friends", { value: [] });
    await expect(lists().removeFriend(FRIEND_F)).resolves.toMatchObject({ status: "error" });
    expect(lists().friends).toEqual([]);
    expect(t.page.session.store.getState().relayReachable).toBe(false);
  });

  it("a dm_room failure leaves that friend out and becomes the refresh's error", async () => {
    t.host.answer("list_friends", { value: [friend(FRIEND_F, "fay"), friend(FRIEND_G, "gus")] });
    t.host.answer("dm_room", (args) =>
      args.friend === FRIEND_F ? { error: { code: 12, kind: "storage", message: "x", field: null } } : { value: ROOM_G },
    );
    await loaded();
    expect(lists().dms.map((d) => d.peer)).toEqual([FRIEND_G]);
    expect(lists().error).toMatchObject({ kind: "storage" });
  });
});

describe("groups and servers", () => {
  const SERVER = hex("6", 64);
  const CHANNEL = hex("7", 32);
  const view = (channels: string[]) => ({
    id: SERVER,
    name: "s",
    owner: ID_A,
    channels: channels.map((id) => ({ id, name: "c", kind: "text" as const, parent: null, private: false, permissions: 0, pinned: [] })),
    roles: [],
    members: [],
    banned: [],
    myPermissions: 0,
    active: true,
  });

  it("a server with a new channel is read again and counted at once; a failed server_state keeps the old view", async () => {
    t.host.answer("servers", { value: [{ server: SERVER, name: "s", active: true, ready: true }] });
    t.host.answer("server_state", { value: view([]) });
    await loaded();
    t.host.answer("server_state", { value: view([CHANNEL]) });
    summariesAnswer([summary(CHANNEL, 4, 100)]);
    t.dispatcher.dispatch({ type: "serverChanged", server: SERVER });
    await settle();
    expect(lists().servers[0]!.view!.channels.map((c) => c.id)).toEqual([CHANNEL]);
    expect(lists().unread[CHANNEL]).toBe(4);
    expect(lists().totalUnread).toBe(4);
    expect(lists().homeUnread).toBe(0);
    t.host.answer("server_state", { error: { code: 12, kind: "storage", message: "x", field: null } });
    await lists().refresh();
    expect(lists().servers[0]!.view!.channels.map((c) => c.id)).toEqual([CHANNEL]);
    expect(lists().error).toMatchObject({ kind: "storage" });
  });

  it.each([
    { how: "a server change", banned: [ID_A], told: true, leave: () => t.dispatcher.dispatch({ type: "serverChanged", server: SERVER }) },
    { how: "a full refresh", banned: [ID_A], told: true, leave: () => lists().refresh() },
    { how: "a server change, another member banned", banned: [FRIEND_F], told: false, leave: () => t.dispatcher.dispatch({ type: "serverChanged", server: SERVER }) },
    { how: "a full refresh, nobody banned", banned: [], told: false, leave: () => lists().refresh() },
  ])("a server that leaves the list after $how tells of a ban of this identity once: $told", async ({ banned, told, leave }) => {
    t.host.answer("servers", { value: [{ server: SERVER, name: "s", active: true, ready: true }] });
    t.host.answer("server_state", { value: view([CHANNEL]) });
    await loaded();
    t.host.answer("servers", { value: [{ server: SERVER, name: "s", active: false, ready: true }] });
    t.host.answer("server_state", { value: { ...view([]), banned, active: false } });
    await leave();
    await settle();
    expect(lists().bannedFrom).toEqual(told ? [{ server: SERVER, name: "s" }] : []);
    await lists().refresh();
    expect(lists().bannedFrom).toHaveLength(told ? 1 : 0);
    lists().dismissBanned(SERVER);
    expect(lists().bannedFrom).toEqual([]);
    await lists().refresh();
    expect(lists().bannedFrom).toEqual([]);
  });

  it("roomChanged reloads the groups only for a group's room", async () => {
    t.host.answer("groups", { value: [group(GROUP_1, "one")] });
    await loaded();
    const before = t.count("groups");
    t.dispatcher.dispatch({ type: "roomChanged", room: ROOM_F });
    t.dispatcher.dispatch({ type: "roomChanged", room: GROUP_1 });
    await settle();
    expect(t.count("groups")).toBe(before + 1);
  });
});

describe("the conversation list", () => {
  it("puts a group with newer activity before an older DM; rooms without activity last, DMs then groups", async () => {
    t.host.answer("list_friends", { value: [friend(FRIEND_F, "fay"), friend(FRIEND_G, "gus")] });
    t.host.answer("groups", { value: [group(GROUP_1, "one"), group(GROUP_OLD, "old", false), group(GROUP_2, "two")] });
    await loaded([summary(GROUP_2, 0, 500), summary(ROOM_G, 0, 100), summary(ROOM_F, 0, null), summary(GROUP_1, 0, null)]);
    expect(lists().conversations.map((c) => c.room)).toEqual([GROUP_2, ROOM_G, ROOM_F, GROUP_1]);
    expect(t.page.lists.conversations.list()).toEqual([GROUP_2, ROOM_G, ROOM_F, GROUP_1].map((roomId) => ({ roomId })));
    // A change that does not move the list keeps the very same list.
    const list = lists().conversations;
    t.dispatcher.dispatch({ type: "message", room: GROUP_2, message: message(400) });
    expect(lists().unread[GROUP_2]).toBe(0);
    lists().markRead(ROOM_G, markerOf(100));
    expect(lists().conversations).toBe(list);
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(600) });
    expect(lists().conversations.map((c) => c.room)).toEqual([ROOM_F, GROUP_2, ROOM_G, GROUP_1]);
  });

  it("derive counts only the rooms still listed", () => {
    const data: ListsData = {
      loaded: true,
      friends: [],
      dms: [{ room: ROOM_F, peer: FRIEND_F, username: "fay" }],
      groups: [group(GROUP_1, "one"), group(GROUP_OLD, "old", false)],
      servers: [],
      lastRead: {},
      unread: { [ROOM_F]: 2, [GROUP_1]: 3, [GROUP_OLD]: 7, [ROOM_G]: 11 },
      activity: {},
      bannedFrom: [],
      parted: [],
      givenUp: [],
      leftOut: [],
      error: null,
    };
    expect(derive(data, null)).toMatchObject({ homeUnread: 5, totalUnread: 5 });
  });

  it("derive keeps a group whose copy here is damaged listed, counting nothing of it", () => {
    const data: ListsData = {
      loaded: true,
      friends: [],
      dms: [],
      groups: [group(GROUP_1, "one"), { ...group(GROUP_OLD, "damaged", false), unreadable: true }, group(GROUP_2, "left", false)],
      servers: [],
      lastRead: {},
      unread: { [GROUP_1]: 3, [GROUP_OLD]: 7 },
      activity: {},
      bannedFrom: [],
      parted: [],
      givenUp: [],
      leftOut: [],
      error: null,
    };
    const derived = derive(data, null);
    expect(derived.conversations.map((c) => c.room)).toEqual([GROUP_1, GROUP_OLD]);
    expect(derived).toMatchObject({ homeUnread: 3, totalUnread: 3 });
  });
});

describe("identities", () => {
  it("a late refresh answer of the previous identity is dropped; the new identity starts empty", async () => {
    await loaded([summary(ROOM_F, 2, 100)]);
    expect(lists().totalUnread).toBe(2);
    t.host.hold("list_friends");
    const late = lists().refresh();
    await settle();
    t.registry.resetAll();
    expect(lists()).toMatchObject({ loaded: false, friends: [], unread: {}, totalUnread: 0 });
    t.host.held("list_friends")[0]!.release();
    await late;
    expect(lists()).toMatchObject({ loaded: false, friends: [] });
  });
});

describe("routing", () => {
  it("a message from another user makes the tray mirror send unread once", async () => {
    await loaded();
    const stop = t.page.startTrayMirror();
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(300) });
    t.dispatcher.dispatch({ type: "message", room: ROOM_F, message: message(301) });
    expect(t.argsOf("set_tray_state")).toEqual([
      { unread: false, locked: false },
      { unread: true, locked: false },
    ]);
    stop();
  });
});
