import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ID_A, ID_B, makeTestPage, sessionOf, settle, unlocked, type TestPage } from "../testing/page";
import { sameView, type View } from "./nav";

let t: TestPage;

beforeEach(() => {
  vi.useFakeTimers();
  t = makeTestPage();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const nav = () => t.page.nav.getState();
const session = () => t.page.session.store.getState();
const HOME: View = { kind: "home", page: "friends" };
const dm = (n: number): View => ({ kind: "dm", roomId: String(n).padStart(32, "0") });

async function openAs(identity: string): Promise<void> {
  t.host.answer("engine_state", { value: unlocked(identity) });
  await session().refresh();
}

describe("go and back", () => {
  const equal: { why: string; a: View; b: View; same: boolean }[] = [
    { why: "same members, same values", a: dm(1), b: dm(1), same: true },
    { why: "another value", a: dm(1), b: dm(2), same: false },
    {
      why: "a member more on one side",
      a: { kind: "server", serverId: "s", channelId: null },
      b: { kind: "server", serverId: "s", channelId: null, extra: 1 } as unknown as View,
      same: false,
    },
    {
      why: "a missing member does not equal an undefined one",
      a: { kind: "server", serverId: "s", channelId: undefined } as unknown as View,
      b: { kind: "server", serverId: "s", other: undefined } as unknown as View,
      same: false,
    },
  ];
  for (const c of equal) {
    it(`compares views member by member: ${c.why}`, () => {
      expect(sameView(c.a, c.b)).toBe(c.same);
    });
  }

  it("a view equal member by member to the current one adds nothing", () => {
    nav().go(dm(1));
    nav().go(dm(1));
    expect(nav().history).toEqual([HOME]);
    expect(nav().view).toEqual(dm(1));
  });

  it("keeps at most 50 earlier views: the 51st go drops the oldest", () => {
    for (let i = 1; i <= 51; i += 1) {
      nav().go(dm(i));
    }
    expect(nav().history).toHaveLength(50);
    expect(nav().history[0]).toEqual(dm(1));
    expect(nav().history[49]).toEqual(dm(50));
    nav().back();
    expect(nav().view).toEqual(dm(50));
    expect(nav().history).toHaveLength(49);
  });

  it("back with no history changes nothing", () => {
    const before = nav();
    nav().back();
    expect(nav()).toBe(before);
  });
});

describe("session changes", () => {
  it("switching identity on a settings view keeps it, and back leads home", async () => {
    await openAs(ID_A);
    expect(nav().owner).toBe(ID_A);
    nav().go(dm(1));
    nav().go({ kind: "settings", section: "account" });
    t.host.answer("switch_identity", { value: sessionOf(ID_B) }).answer("engine_state", { value: unlocked(ID_B) });
    await session().switchIdentity(1);
    expect(nav()).toMatchObject({ view: { kind: "settings", section: "account" }, history: [HOME], owner: ID_B });
    nav().back();
    expect(nav()).toMatchObject({ view: HOME, history: [] });
  });

  it("switching identity on any other view goes home with no way back", async () => {
    await openAs(ID_A);
    nav().go(dm(1));
    await openAs(ID_B);
    expect(nav()).toMatchObject({ view: HOME, history: [], owner: ID_B, sayIdentity: false });
  });

  it("a lock sets sayIdentity and clears owner; the next unlock takes the identity without moving the view", async () => {
    await openAs(ID_A);
    nav().go(dm(1));
    t.host.hold("lock_session");
    const locking = session().lock();
    // The session closes the moment the lock starts.
    expect(nav()).toEqual(expect.objectContaining({ view: HOME, history: [], owner: null, sayIdentity: true }));
    await settle();
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.held("lock_session")[0]!.release();
    await locking;
    t.host.answer("unlock_vault", { value: sessionOf(ID_B) }).answer("engine_state", { value: unlocked(ID_B) });
    await session().unlock("pw");
    expect(nav()).toMatchObject({ view: HOME, history: [], owner: ID_B, sayIdentity: true });
  });

  it("reset returns home with an empty history", async () => {
    nav().go(dm(1));
    t.registry.resetAll();
    expect(nav()).toMatchObject({ view: HOME, history: [], owner: null, sayIdentity: false });
  });
});
