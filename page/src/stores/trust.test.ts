import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConsentWarningDto } from "../client/types";
import { makeTestPage, settle, type TestPage } from "../testing/page";
import { higher } from "./trust";

const P1 = "1".repeat(64);
const P2 = "2".repeat(64);
const ROOM = "c".repeat(32);
const warning = (peer: string, textKey = "trust.warning"): ConsentWarningDto => ({ peer, exposesIp: true, textKey });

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

const trust = () => t.page.trust.getState();
const event = (inner: Parameters<typeof t.dispatcher.dispatch>[0] & { type: "trust" }) => t.dispatcher.dispatch(inner);

describe("ranks", () => {
  const rows: [Parameters<typeof higher>[0], Parameters<typeof higher>[1], string][] = [
    ["mutual", "awaitingReciprocation", "mutual"],
    ["none", "outgoingPending", "outgoingPending"],
    ["incomingPending", "outgoingPending", "incomingPending"],
    ["awaitingReciprocation", "mutual", "mutual"],
  ];
  for (const [a, b, want] of rows) {
    it(`${a} and ${b} give ${want}`, () => {
      expect(higher(a, b)).toBe(want);
    });
  }
});

describe("the trust store", () => {
  it("accept answered awaitingReciprocation after a mutual event keeps mutual", async () => {
    t.host.hold("accept_trusted_friend");
    event({ type: "trust", event: { type: "incomingRequest", warning: warning(P1) } });
    const accepting = trust().accept(P1);
    await settle();
    event({ type: "trust", event: { type: "mutual", peer: P1 } });
    t.host.held("accept_trusted_friend")[0]!.release({ value: "awaitingReciprocation" });
    await accepting;
    expect(trust().peers[P1]).toBe("mutual");
    expect(trust().pending).toEqual([]);
  });

  it("a second incomingRequest leaves one warning for that peer, at the end", () => {
    event({ type: "trust", event: { type: "incomingRequest", warning: warning(P1) } });
    event({ type: "trust", event: { type: "incomingRequest", warning: warning(P2) } });
    event({ type: "trust", event: { type: "incomingRequest", warning: warning(P1, "trust.again") } });
    expect(trust().pending).toEqual([warning(P2), warning(P1, "trust.again")]);
    expect(trust().peers).toEqual({ [P1]: "incomingPending", [P2]: "incomingPending" });
  });

  it("revoked during connect removes the link for good", async () => {
    t.host.hold("connect_trusted_friend");
    const connecting = trust().connect(P1);
    expect(trust().links[P1]).toEqual({ state: "connecting" });
    await settle();
    event({ type: "trust", event: { type: "revoked", peer: P1 } });
    expect(trust().links[P1]).toBeUndefined();
    t.host.held("connect_trusted_friend")[0]!.release({ value: "direct" });
    await expect(connecting).resolves.toEqual({ status: "ok", data: "direct" });
    expect(trust().links[P1]).toBeUndefined();
    expect(trust().peers[P1]).toBe("none");
  });

  it("a revoke while a connect and a refresh are in flight is undone by neither answer", async () => {
    t.host.answer("list_friends", { value: [{ identity: P1, username: "p", state: "friends" }] });
    t.host.answer("trust_state", { value: "mutual" }).hold("trust_state").hold("connect_trusted_friend");
    const connecting = trust().connect(P1);
    const refreshing = trust().refresh();
    await settle();
    await expect(trust().revoke(P1)).resolves.toEqual({ status: "ok", data: null });
    expect(t.argsOf("revoke_trusted_friend")).toEqual([{ peer: P1 }]);
    expect(trust().peers[P1]).toBe("none");
    expect(trust().links[P1]).toBeUndefined();
    // The refresh lands first, so that only the link generation can keep
    // the late connect answer out.
    t.host.held("trust_state")[0]!.release();
    await refreshing;
    expect(trust().peers[P1]).toBe("none");
    t.host.held("connect_trusted_friend")[0]!.release({ value: "direct" });
    await connecting;
    expect(trust().links[P1]).toBeUndefined();
  });

  it("a failed connect leaves a failed link", async () => {
    t.host.answer("connect_trusted_friend", { error: { code: 1003, kind: "relay_unreachable", message: "x", field: null } });
    await trust().connect(P1);
    expect(trust().links[P1]).toMatchObject({ state: "failed", error: { kind: "relay_unreachable" } });
  });

  it("transportChanged during room_transport stays", async () => {
    t.host.hold("room_transport");
    const loading = trust().loadTransport(ROOM);
    await settle();
    t.dispatcher.dispatch({ type: "transportChanged", room: ROOM, route: "direct", transport: { type: "direct" } });
    t.host.held("room_transport")[0]!.release({ value: { type: "relayed" } });
    await loading;
    expect(trust().transports[ROOM]).toEqual({ type: "direct" });
  });

  it("a refresh asks about exactly the friends and pending peers; a failed trust_state keeps the state held", async () => {
    event({ type: "trust", event: { type: "incomingRequest", warning: warning(P2) } });
    t.host.answer("list_friends", { value: [{ identity: P1, username: "p", state: "friends" }] });
    t.host.answer("pending_trust_requests", { value: [warning(P2)] });
    t.host.answer("trust_state", (args) =>
      args.peer === P1 ? { value: "mutual" } : { error: { code: 12, kind: "storage", message: "x", field: null } },
    );
    await trust().refresh();
    expect(trust().peers).toEqual({ [P1]: "mutual", [P2]: "incomingPending" });
    expect(trust()).toMatchObject({ loaded: true, pending: [warning(P2)], error: { kind: "storage" } });
    expect(t.argsOf("trust_state").map((a) => a.peer)).toEqual([P1, P2]);
  });

  it("an answer given on another device of the account settles this one: the request to review goes", async () => {
    t.host.answer("list_friends", { value: [{ identity: P1, username: "p", state: "friends" }] });
    t.host.answer("pending_trust_requests", { value: [] });
    t.host.answer("trust_state", { value: "awaitingReciprocation" });
    event({ type: "trust", event: { type: "incomingRequest", warning: warning(P1) } });
    expect(trust().pending).toEqual([warning(P1)]);
    event({ type: "trust", event: { type: "ownStep", peer: P1 } });
    await settle();
    expect(trust().pending).toEqual([]);
    expect(trust().peers[P1]).toBe("awaitingReciprocation");
  });
});
