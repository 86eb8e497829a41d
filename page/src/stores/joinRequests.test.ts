import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerInfoDto, ServerViewDto } from "../client/types";
import { ID_A, ID_B, makeTestPage, settle, type TestPage } from "../testing/page";
import { serverInfo, serverView } from "../testing/servers";
import { matchRequests, relayHostOf, type JoinRequest } from "./joinRequests";

const S1 = "1".repeat(64);
const S2 = "2".repeat(64);
const OWN = "3".repeat(64);
const STRANGER = "c".repeat(64);

// serverOf is the server the tests' invite tokens name: "S1 ..." and
// "S2 ..." are for S1 and S2, any other for S1.
const serverOf = (token: string) => (token.startsWith("S2") ? S2 : S1);

let t: TestPage;
const held: { infos: ServerInfoDto[]; views: Record<string, ServerViewDto> } = { infos: [], views: {} };

beforeEach(() => {
  vi.useFakeTimers();
  t = makeTestPage();
  held.infos = [];
  held.views = {};
  t.host
    .answer("servers", () => ({ value: held.infos }))
    .answer("server_state", (args) => ({ value: held.views[args.server as string] }))
    .answer("join_server", (args) => ({ value: serverOf(args.inviteToken as string) }));
  t.configure({ relayUrl: "https://relay.example.org:8443", relayId: "0".repeat(64), sfu: null } as never);
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.useRealTimers();
});

const store = () => t.page.joinRequests.getState();

// arrive puts a server in the host's list and lets the page read it.
async function arrive(server: string, owner: string): Promise<void> {
  held.infos = [...held.infos, serverInfo(server, `S ${server.slice(0, 2)}`)];
  held.views[server] = serverView(server, `S ${server.slice(0, 2)}`, owner);
  await t.page.lists.store.getState().refreshServer(server);
  await settle();
}

describe("relayHostOf", () => {
  const rows: { why: string; url: string | null | undefined; want: string | null }[] = [
    { why: "the host without its port", url: "https://relay.example.org:8443/x", want: "relay.example.org" },
    { why: "no configuration", url: undefined, want: null },
    { why: "empty text", url: "", want: null },
    { why: "not a URL", url: "relay example", want: null },
  ];
  for (const row of rows) {
    it(row.why, () => expect(relayHostOf(row.url)).toBe(row.want));
  }
});

describe("matchRequests", () => {
  const req = (id: string, server: string, identity = ID_A): JoinRequest => ({ id, identity, askedAtMs: 0, relayHost: null, server });
  const entry = (server: string, owner: string, active = true) => ({ info: serverInfo(server, "x", { active }), view: serverView(server, "x", owner) });
  it("an active server ends the request for it and no other", () => {
    const m = matchRequests([req("join-1", S2), req("join-2", S1)], ID_A, [entry(S1, STRANGER)]);
    expect([...m.matched]).toEqual([["join-2", S1]]);
    expect(m.remaining).toEqual([req("join-1", S2)]);
  });
  it("an inactive server, as one this identity was put out of, ends nothing; nor does another server", () => {
    const m = matchRequests([req("join-1", S1)], ID_A, [entry(OWN, ID_A), entry(S2, STRANGER), entry(S1, STRANGER, false)]);
    expect(m).toEqual({ remaining: null, matched: new Map() });
  });
  it("a server read before its view is active and ends the request too", () => {
    const m = matchRequests([req("join-1", S1)], ID_A, [{ info: serverInfo(S1, "x"), view: null }]);
    expect([...m.matched]).toEqual([["join-1", S1]]);
  });
  it("without an identity every request is dropped", () => {
    expect(matchRequests([req("join-1", S1)], null, []).remaining).toEqual([]);
  });
  it("another identity's requests are dropped", () => {
    expect(matchRequests([req("join-1", S1, ID_B), req("join-2", S2)], ID_A, []).remaining).toEqual([req("join-2", S2)]);
  });
});

describe("asking and matching", () => {
  it("records requests with counted ids, the relay host and the server the host names", async () => {
    await t.registry.resync();
    const first = await store().ask("  S1 token \n");
    expect(first).toEqual({ status: "ok", data: "join-1" });
    expect(t.argsOf("join_server")).toEqual([{ inviteToken: "S1 token" }]);
    await store().ask("S2 token");
    expect(store().requests.map((r) => [r.id, r.relayHost, r.server])).toEqual([
      ["join-1", "relay.example.org", S1],
      ["join-2", "relay.example.org", S2],
    ]);
  });

  it("a second request for one server replaces the first, so joining leaves no request waiting", async () => {
    await t.registry.resync();
    await store().ask("S1 spent invite");
    await store().ask("S1 fresh invite");
    expect(store().requests.map((r) => [r.id, r.server])).toEqual([["join-2", S1]]);
    await arrive(S1, STRANGER);
    expect(store().requests).toEqual([]);
  });

  it("a failed join records nothing and hands back the error", async () => {
    await t.registry.resync();
    t.host.answer("join_server", { error: { code: 1, kind: "invalid_input", message: "bad", field: null } });
    const answer = await store().ask("x");
    expect(answer.status).toBe("error");
    expect(store().requests).toEqual([]);
  });

  it("a configuration that cannot be read records the request without a host", async () => {
    await t.registry.resync();
    t.host.answer("get_config", { error: { code: 2003, kind: "io", message: "", field: null } });
    await store().ask("x");
    expect(store().requests[0]!.relayHost).toBeNull();
  });

  it("an identity switch while asking records nothing", async () => {
    await t.registry.resync();
    t.host.hold("join_server");
    const asking = store().ask("x");
    await settle();
    t.page.session.store.setState({ me: { ...t.page.session.store.getState().me!, identity: ID_B } });
    t.host.held()[0]!.release();
    expect(await asking).toEqual({ status: "ok", data: "" });
    expect(store().requests).toEqual([]);
  });

  it("the server a request names ends it and moves its waiting page there; another server does not", async () => {
    await t.registry.resync();
    await store().ask("S1 a");
    await store().ask("S2 b");
    t.page.nav.getState().go({ kind: "joinRequest", requestId: "join-1" });
    await arrive(OWN, ID_A);
    expect(store().requests.map((r) => r.id)).toEqual(["join-1", "join-2"]);
    await arrive(S1, STRANGER);
    expect(store().requests.map((r) => [r.id, r.server])).toEqual([["join-2", S2]]);
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: "" });
  });

  it("a lock empties the requests", async () => {
    await t.registry.resync();
    await store().ask("a");
    t.page.session.store.setState({ state: "locked", me: null });
    expect(store().requests).toEqual([]);
  });
});
