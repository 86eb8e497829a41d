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
    expect(t.names).toEqual(["session", "rooms", "nav", "prefs", "updates", "trust", "messages", "saved", "media", "people", "transfers", "calls", "officialRelay"]);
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
  it("an event type without handlers changes no store and calls nothing", async () => {
    await t.registry.resync();
    const stores = [t.page.session.store, t.page.nav, t.page.prefs, t.page.updates, t.page.relay.announcement];
    const before = stores.map((s) => s.getState());
    const calls = t.host.calls.length;
    t.dispatcher.dispatch({ type: "linkProgress", stage: "waiting" });
    t.dispatcher.dispatch({ type: "welcomeUnreadable", room: "0".repeat(32) });
    await settle();
    expect(stores.map((s) => s.getState())).toEqual(before);
    stores.forEach((s, i) => expect(s.getState()).toBe(before[i]));
    expect(t.host.calls.length).toBe(calls);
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
