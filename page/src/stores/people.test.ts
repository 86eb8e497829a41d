import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeTestPage, settle, type TestPage } from "../testing/page";

const WHO = "1".repeat(64);

let t: TestPage;

beforeEach(async () => {
  vi.useFakeTimers();
  t = makeTestPage();
  await t.registry.resync();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("people", () => {
  it("shares a load, keeps a missing profile as null without asking again, and asks again after a failure", async () => {
    t.host.answer("profile_of", { value: null }).hold("profile_of");
    const people = () => t.page.people.getState();
    const loads = [people().loadProfile(WHO), people().loadProfile(WHO)];
    await settle();
    expect(t.count("profile_of")).toBe(1);
    t.host.held("profile_of")[0]!.release();
    await Promise.all(loads);
    expect(people().profiles).toEqual({ [WHO]: null });
    await people().loadProfile(WHO);
    expect(t.count("profile_of")).toBe(1);

    const OTHER = "2".repeat(64);
    const failing = people().loadProfile(OTHER);
    await settle();
    t.host.held("profile_of")[0]!.release({ error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } });
    await failing;
    expect(OTHER in people().profiles).toBe(false);
    expect(t.page.session.store.getState().relayReachable).toBe(true);
    void people().loadProfile(OTHER);
    await settle();
    expect(t.count("profile_of")).toBe(3);
    t.host.held("profile_of")[0]!.release();
  });

  const profile = (username: string, displayName = username) => ({
    identity: WHO,
    username,
    displayName,
    avatar: null,
    banner: null,
    theme: null,
    font: null,
  });

  it("reads a held profile again when the host says it changed, and a load in flight then does not land", async () => {
    const people = () => t.page.people.getState();
    t.host.answer("profile_of", { value: profile("amy") });
    await people().loadProfile(WHO);
    expect(people().profiles[WHO]?.username).toBe("amy");

    // A load made before the rename is still out when the event comes: its
    // answer is the old card and must not stand over the new one.
    t.host.hold("profile_of");
    t.dispatcher.dispatch({ type: "profileChanged", identity: WHO });
    await settle();
    expect(t.count("profile_of")).toBe(2);
    t.dispatcher.dispatch({ type: "profileChanged", identity: WHO });
    await settle();
    expect(t.count("profile_of")).toBe(3);
    expect(people().profiles[WHO]?.username).toBe("amy");
    const [before, after] = t.host.held("profile_of");
    after!.release({ value: profile("lookowner") });
    await settle();
    expect(people().profiles[WHO]?.username).toBe("lookowner");
    before!.release({ value: profile("amy") });
    await settle();
    expect(people().profiles[WHO]?.username).toBe("lookowner");

    // A profile never loaded is not fetched for the event alone.
    const OTHER = "2".repeat(64);
    t.dispatcher.dispatch({ type: "profileChanged", identity: OTHER });
    await settle();
    expect(t.count("profile_of")).toBe(3);
    expect(OTHER in people().profiles).toBe(false);
  });

  it("the friend list and the conversation list follow a friend's rename", async () => {
    const FRIEND = WHO;
    const ROOM = "f".repeat(32);
    t.host.answer("dm_room", { value: ROOM });
    t.host.answer("list_friends", { value: [{ identity: FRIEND, username: "amy", state: "friends" }] });
    await t.page.lists.store.getState().refresh();
    expect(t.page.lists.store.getState().dms).toEqual([{ room: ROOM, peer: FRIEND, username: "amy" }]);

    t.host.answer("list_friends", { value: [{ identity: FRIEND, username: "lookowner", state: "friends" }] });
    t.dispatcher.dispatch({ type: "profileChanged", identity: FRIEND });
    await settle();
    expect(t.page.lists.store.getState().friends).toEqual([{ identity: FRIEND, username: "lookowner", state: "friends" }]);
    expect(t.page.lists.store.getState().dms).toEqual([{ room: ROOM, peer: FRIEND, username: "lookowner" }]);
  });
});
