import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeTestPage, settle, type TestPage } from "../testing/page";

const ROOM = "c".repeat(32);
const OTHER_ROOM = "9".repeat(32);
const WHO = "1".repeat(64);
const invalid = { error: { code: 7, kind: "invalid_input", message: "no call", field: null } };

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

const calls = () => t.page.calls.getState();
const callEvent = (event: Extract<Parameters<typeof t.dispatcher.dispatch>[0], { type: "call" }>["event"]) =>
  t.dispatcher.dispatch({ type: "call", event });

describe("joining", () => {
  it("invalid_input from join_call leads to start_call", async () => {
    t.host.answer("join_call", invalid).answer("call_participants", { value: [WHO] });
    await expect(calls().join(ROOM)).resolves.toEqual({ status: "ok", data: null });
    expect(t.argsOf("start_call")).toEqual([{ room: ROOM }]);
    expect(calls()).toMatchObject({ active: { room: ROOM }, joining: null, participants: { [WHO]: { muted: false, deafened: false, speaking: false } } });
  });

  it("leave during a join that later succeeds calls leave_call for it and shows no call", async () => {
    t.host.hold("join_call");
    const joining = calls().join(ROOM);
    await settle();
    expect(calls().joining).toBe(ROOM);
    await calls().leave();
    t.host.held("join_call")[0]!.release({ value: null });
    await expect(joining).resolves.toEqual({ status: "ok", data: null });
    expect(t.argsOf("leave_call").at(-1)).toEqual({ room: ROOM });
    expect(calls()).toMatchObject({ active: null, joining: null });
    expect(t.count("start_call")).toBe(0);
  });

  it("joinMuted sends muted, not deafened, not speaking right after joining", async () => {
    t.page.prefs.getState().setJoinMuted(true);
    await calls().join(ROOM);
    expect(t.argsOf("set_voice_state")).toEqual([{ room: ROOM, muted: true, deafened: false, speaking: false }]);
    expect(calls()).toMatchObject({ muted: true, deafened: false });
  });

  it("joining another room leaves the first call", async () => {
    const from = t.host.calls.length;
    await calls().join(ROOM);
    await calls().join(OTHER_ROOM);
    expect(t.host.names().slice(from).filter((n) => n.endsWith("_call"))).toEqual(["join_call", "leave_call", "join_call"]);
    expect(calls().active?.room).toBe(OTHER_ROOM);
  });
});

describe("in a call", () => {
  it("an invitation stays until the host says nobody is left in its call, and goes then for that room alone", async () => {
    callEvent({ type: "invited", room: ROOM, from: WHO });
    callEvent({ type: "invited", room: OTHER_ROOM, from: WHO });
    // Someone leaving, or this device's own call there ending, leaves it.
    callEvent({ type: "left", room: ROOM, who: WHO });
    callEvent({ type: "ended", room: ROOM });
    expect(Object.keys(calls().invites).sort()).toEqual([ROOM, OTHER_ROOM].sort());
    callEvent({ type: "emptied", room: ROOM });
    expect(Object.keys(calls().invites)).toEqual([OTHER_ROOM]);
    const before = calls();
    callEvent({ type: "emptied", room: ROOM });
    expect(calls()).toBe(before);
  });

  it("setMuted(true) outside a call sends nothing and sets joinMuted", async () => {
    await expect(calls().setMuted(true)).resolves.toEqual({ status: "ok", data: null });
    expect(t.count("set_voice_state")).toBe(0);
    expect(t.page.prefs.getState().joinMuted).toBe(true);
  });

  it("events for another room change nothing; invites are kept for any room; ended returns to no call", async () => {
    await calls().join(ROOM);
    const before = calls();
    callEvent({ type: "voice", room: OTHER_ROOM, who: WHO, muted: true, deafened: false, speaking: true });
    callEvent({ type: "joined", room: OTHER_ROOM, who: WHO });
    expect(calls()).toBe(before);
    callEvent({ type: "joined", room: ROOM, who: WHO });
    callEvent({ type: "voice", room: ROOM, who: WHO, muted: true, deafened: false, speaking: true });
    expect(calls().participants).toEqual({ [WHO]: { muted: true, deafened: false, speaking: true } });
    callEvent({ type: "invited", room: OTHER_ROOM, from: WHO });
    expect(calls().invites[OTHER_ROOM]).toMatchObject({ from: WHO });
    callEvent({ type: "ended", room: ROOM });
    expect(calls()).toMatchObject({ active: null, participants: {} });
  });

  // The host answers `call_participants` from what it held when the read
  // came in; a join or leave that its pass brought later may reach the
  // page first, as the event the host writes.
  const hostEvent = (type: "joined" | "left", who: string) =>
    t.dispatcher.dispatch(JSON.parse(`{"type":"call","event":{"type":"${type}","room":"${ROOM}","who":"${who}"}}`));
  const OTHER = "2".repeat(64);
  it.each([
    { when: "the join's own read", setUp: async () => {}, read: async () => void (await calls().join(ROOM)) },
    {
      when: "a refresh",
      setUp: async () => {
        await calls().join(ROOM);
        t.host.answer("current_call", { value: ROOM });
      },
      read: () => calls().refresh(),
    },
  ])("a join and a leave heard while $when is out outlast its older answer", async ({ setUp, read }) => {
    await setUp();
    t.host.answer("call_participants", { value: [OTHER] }).hold("call_participants");
    const reading = read();
    await settle();
    hostEvent("joined", WHO);
    hostEvent("left", OTHER);
    expect(Object.keys(calls().participants)).toEqual([WHO]);
    t.host.held("call_participants").at(-1)!.release();
    await reading;
    expect(calls().participants).toEqual({ [WHO]: { muted: false, deafened: false, speaking: false } });

    // Once no read is out, what was heard is spent: the next answer is the
    // host's word.
    t.host.answer("current_call", { value: ROOM });
    const again = calls().refresh();
    await settle();
    t.host.held("call_participants").at(-1)!.release({ value: [OTHER] });
    await again;
    expect(Object.keys(calls().participants)).toEqual([OTHER]);
  });

  it("a newcomer heard after the join's read but before its voice state is sent stays shown", async () => {
    t.page.prefs.getState().setJoinMuted(true);
    t.host.answer("call_participants", { value: [] }).hold("set_voice_state");
    const joining = calls().join(ROOM);
    await settle();
    hostEvent("joined", WHO);
    t.host.held("set_voice_state")[0]!.release();
    await joining;
    expect(Object.keys(calls().participants)).toEqual([WHO]);
  });

  it("a failed leave_call shows no call, then reads current_call again", async () => {
    await calls().join(ROOM);
    t.host.answer("leave_call", { error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } });
    t.host.answer("current_call", { value: ROOM }).hold("current_call");
    const reads = t.count("current_call");
    await expect(calls().leave()).resolves.toMatchObject({ status: "error" });
    expect(calls().active).toBeNull();
    await settle();
    expect(t.count("current_call")).toBe(reads + 1);
    t.host.held("current_call")[0]!.release();
    await settle();
    expect(calls().active?.room).toBe(ROOM);
  });

  it("a refresh answered after a leave does not bring the call back", async () => {
    await calls().join(ROOM);
    t.host.answer("current_call", { value: ROOM }).hold("current_call");
    const refreshing = calls().refresh();
    await settle();
    await calls().leave();
    t.host.held("current_call")[0]!.release();
    await refreshing;
    expect(calls().active).toBeNull();
  });
});
