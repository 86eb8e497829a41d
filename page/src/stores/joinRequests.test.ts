import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerInfoDto, ServerViewDto } from "../client/types";
import { ID_A, ID_B, makeTestPage, settle, type TestPage } from "../testing/page";
import { serverInfo, serverView } from "../testing/servers";
import { matchRequests, relayHostOf, type JoinRequest } from "./joinRequests";

const S1 = "1".repeat(64);
const S2 = "2".repeat(64);
const OWN = "3".repeat(64);
const STRANGER = "c".repeat(64);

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
    .answer("join_server", { value: null });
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
  const req = (id: string, known: string[], identity = ID_A): JoinRequest => ({ id, identity, askedAtMs: 0, relayHost: null, known });
  const entry = (server: string, owner: string, active = true) => ({ info: serverInfo(server, "x", { active }), view: serverView(server, "x", owner) });
  it("one new server goes to the earlier request; the later learns it", () => {
    const m = matchRequests([req("join-1", []), req("join-2", [])], ID_A, [entry(S1, STRANGER)]);
    expect([...m.matched]).toEqual([["join-1", S1]]);
    expect(m.remaining).toEqual([req("join-2", [S1])]);
  });
  it("a server this identity owns, a known one and an inactive one never match", () => {
    const m = matchRequests([req("join-1", [S2])], ID_A, [entry(OWN, ID_A), entry(S2, STRANGER), entry(S1, STRANGER, false)]);
    expect(m).toEqual({ remaining: null, matched: new Map() });
  });
  it("without an identity every request is dropped", () => {
    expect(matchRequests([req("join-1", [])], null, []).remaining).toEqual([]);
  });
  it("another identity's requests are dropped", () => {
    expect(matchRequests([req("join-1", [], ID_B), req("join-2", [])], ID_A, []).remaining).toEqual([req("join-2", [])]);
  });
});

describe("asking and matching", () => {
  it("records requests with counted ids, the relay host and the servers active then", async () => {
    await t.registry.resync();
    await arrive(S2, STRANGER);
    const first = await store().ask("  token-1 \n");
    expect(first).toEqual({ status: "ok", data: "join-1" });
    expect(t.argsOf("join_server")).toEqual([{ inviteToken: "token-1" }]);
    await store().ask("token-2");
    expect(store().requests.map((r) => [r.id, r.relayHost, r.known])).toEqual([
      ["join-1", "relay.example.org", [S2]],
      ["join-2", "relay.example.org", [S2]],
    ]);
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

  it("a new server takes the earlier request and moves its waiting page there; an own server never matches", async () => {
    await t.registry.resync();
    await store().ask("a");
    await store().ask("b");
    t.page.nav.getState().go({ kind: "joinRequest", requestId: "join-1" });
    await arrive(OWN, ID_A);
    expect(store().requests.map((r) => r.id)).toEqual(["join-1", "join-2"]);
    await arrive(S1, STRANGER);
    expect(store().requests.map((r) => [r.id, r.known])).toEqual([["join-2", [S1]]]);
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: "" });
  });

  it("a lock empties the requests", async () => {
    await t.registry.resync();
    await store().ask("a");
    t.page.session.store.setState({ state: "locked", me: null });
    expect(store().requests).toEqual([]);
  });
});
