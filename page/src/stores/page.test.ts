import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeStore } from "../client/runtime";
import { FakeHost } from "../testing/fake-host";
import { makeTestPage, settle, type TestPage } from "../testing/page";
import type { UnreadSource } from "./page";

let t: TestPage;
// A stand-in for the lists store's unread total.
const lists = makeStore<{ total: number }>(() => ({ total: 0 }));
const unread: UnreadSource = { total: () => lists.getState().total, subscribe: (fn) => lists.subscribe(fn) };

beforeEach(() => {
  vi.useFakeTimers();
  lists.setState({ total: 0 });
  t = makeTestPage({ unread });
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const trays = () => t.argsOf("set_tray_state");

describe("registrations", () => {
  it("are made in the page's order", () => {
    expect(t.names).toEqual(["session", "rooms", "nav", "prefs", "updates", "trust", "messages", "saved", "media", "people", "transfers", "calls", "officialRelay", "workspace", "updater", "joinRequests"]);
  });

  it("a resync reads the session first, then the other stores together", async () => {
    await t.registry.resync();
    const names = t.host.names();
    expect(names.slice(0, 4)).toEqual(["engine_state", "list_identities", "signed_profile", "list_devices"]);
    // Each stage-1 store starts its first read at once, in registration order.
    const firsts = ["list_friends", "get_config", "app_version", "pending_trust_requests", "current_call"];
    expect(firsts.map((n) => names.indexOf(n))).toEqual([...firsts.map((n) => names.indexOf(n))].sort((x, y) => x - y));
    expect(names.slice(4).sort()).toEqual(
      [
        "list_friends",
        "groups",
        "servers",
        "get_config",
        "app_state_get",
        "app_version",
        "list_friends",
        "pending_trust_requests",
        "app_state_get",
        "app_state_get",
        "current_call",
        "room_summaries",
      ].sort(),
    );
    expect(t.argsOf("app_state_get").map((a) => a.key)).toEqual(["prefs", "pins", "invites"]);
  });
});

describe("events", () => {
  it("event types without handlers, and inner events that change nothing, change no store and call nothing", async () => {
    await t.registry.resync();
    const p = t.page;
    const stores = [
      p.session.store,
      p.lists.store,
      p.nav,
      p.prefs,
      p.updates,
      p.trust,
      p.messages,
      p.saved,
      p.media.store,
      p.people,
      p.transfers,
      p.calls,
      p.relay.announcement,
    ] as { getState(): unknown }[];
    const before = stores.map((s) => s.getState());
    const calls = t.host.calls.length;
    t.dispatcher.dispatch({ type: "linkProgress", stage: "waiting" });
    t.dispatcher.dispatch({ type: "welcomeUnreadable", room: "0".repeat(32) });
    t.dispatcher.dispatch({ type: "commitRefused", room: "0".repeat(32) });
    t.dispatcher.dispatch({ type: "serverLogTruncated", server: "0".repeat(64) });
    t.dispatcher.dispatch({ type: "unknown" });
    t.dispatcher.dispatch({ type: "trust", event: { type: "addressUpdated", peer: "1".repeat(64) } });
    t.dispatcher.dispatch({ type: "call", event: { type: "inviteRefused", room: "0".repeat(32), from: "1".repeat(64) } });
    await settle();
    expect(stores.map((s) => s.getState())).toEqual(before);
    stores.forEach((s, i) => expect(s.getState()).toBe(before[i]));
    expect(t.host.calls.length).toBe(calls);
  });
});

describe("the relay's state from the host", () => {
  it("a pass or a kept post that could not reach the relay marks it unreachable, a pass that went through reachable, only while unlocked", async () => {
    await t.registry.resync();
    const session = () => t.page.session.store.getState();
    expect(session()).toMatchObject({ state: "unlocked", relayReachable: true });
    const rows: { reachable: boolean; want: boolean }[] = [
      { reachable: false, want: false },
      { reachable: false, want: false },
      { reachable: true, want: true },
      { reachable: true, want: true },
    ];
    for (const { reachable, want } of rows) {
      t.dispatcher.dispatch({ type: "relayState", reachable });
      expect(session().relayReachable).toBe(want);
    }

    t.host.answer("engine_state", { value: { type: "locked", revoked: false } });
    await session().refresh();
    const before = session();
    t.dispatcher.dispatch({ type: "relayState", reachable: false });
    expect(session()).toBe(before);
  });
});

describe("events for rooms", () => {
  const ROOM = "c".repeat(32);
  const GROUP = { room: ROOM, name: "g", members: [], active: true, removedBy: null, unreadable: false };
  const live = {
    id: "1".repeat(32),
    author: "1".repeat(64),
    sent: { wallMs: 50, counter: 0, device: "e".repeat(32) },
    text: "hi",
    content: { text: "hi", gif: null, attachments: [] },
    replyTo: null,
    edited: false,
    emoji: [],
    reactions: [],
    pinned: false,
    delivery: null,
  };

  it("a message for an open room is counted by the lists before the room shows it", async () => {
    t.host.answer("groups", { value: [GROUP] }).answer("room_messages", { value: { messages: [], unreadable: 0 } });
    await t.registry.resync();
    await t.page.messages.getState().open(ROOM);
    const countedWhenShown: number[] = [];
    t.page.messages.subscribe((s) => {
      if (s.rooms[ROOM]?.messages.length === 1) {
        countedWhenShown.push(t.page.lists.store.getState().unread[ROOM] ?? 0);
      }
    });
    t.dispatcher.dispatch({ type: "message", room: ROOM, message: live });
    expect(countedWhenShown).toEqual([1]);
  });

  it("roomChanged for an open group reloads the groups and the room", async () => {
    t.host.answer("groups", { value: [GROUP] }).answer("room_messages", { value: { messages: [], unreadable: 0 } });
    await t.registry.resync();
    await t.page.messages.getState().open(ROOM);
    const groups = t.count("groups");
    const rooms = t.count("room_messages");
    t.dispatcher.dispatch({ type: "roomChanged", room: ROOM });
    await settle();
    expect([t.count("groups"), t.count("room_messages")]).toEqual([groups + 1, rooms + 1]);
  });
});

describe("the tray mirror", () => {
  it("unread 0, then 3, then 5 sends unread true once", async () => {
    await t.page.session.store.getState().refresh();
    const stop = t.page.startTrayMirror();
    lists.setState({ total: 3 });
    lists.setState({ total: 5 });
    expect(trays()).toEqual([
      { unread: false, locked: false },
      { unread: true, locked: false },
    ]);
    stop();
    lists.setState({ total: 0 });
    expect(trays()).toHaveLength(2);
  });

  it("starting a lock sends locked before lock_session answers, and the unread dot goes off", async () => {
    await t.page.session.store.getState().refresh();
    lists.setState({ total: 2 });
    const stop = t.page.startTrayMirror();
    t.host.hold("lock_session");
    const locking = t.page.session.store.getState().lock();
    expect(trays()).toEqual([
      { unread: true, locked: false },
      { unread: false, locked: true },
    ]);
    await settle();
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.held("lock_session")[0]!.release();
    await locking;
    expect(trays()).toHaveLength(2);
    stop();
  });

  it("ignores a rejected or thrown set_tray_state and goes on mirroring", async () => {
    t.host.answer("set_tray_state", { error: { code: 14, kind: "internal", message: "no tray", field: null } });
    const stop = t.page.startTrayMirror();
    await t.page.session.store.getState().refresh();
    t.host.answer("set_tray_state", { throws: new Error("bridge gone") });
    lists.setState({ total: 1 });
    await settle();
    expect(trays()).toEqual([
      { unread: false, locked: true },
      { unread: false, locked: false },
      { unread: true, locked: false },
    ]);
    stop();
  });
});

describe("page start", () => {
  it("subscribes to the events, mirrors the tray and resyncs; the stream's opening resyncs once more", async () => {
    const stop = t.page.start();
    await settle();
    expect(t.count("subscribe_events")).toBe(1);
    expect(t.count("engine_state")).toBe(2);
    expect(trays()).toEqual([
      { unread: false, locked: true },
      { unread: false, locked: false },
    ]);
    expect(t.page.session.store.getState().state).toBe("unlocked");

    const channel = FakeHost.channelOf(t.host.calls.find((c) => c.cmd === "subscribe_events")!);
    t.host.send(channel, 0, { type: "lockRequested" });
    await settle();
    expect(t.count("lock_session")).toBe(1);

    stop();
    t.host.send(channel, 1, { type: "lockRequested" });
    t.host.send(channel, 2, { type: "resync" });
    await settle();
    expect(t.count("lock_session")).toBe(1);
    expect(t.count("engine_state")).toBe(3);
  });
});
