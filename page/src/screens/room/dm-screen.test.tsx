import { act, cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RoomTransportDto } from "../../client/types";
import type { Answer } from "../../testing/fake-host";
import { LINK_RETRY_FIRST_MS, LINK_RETRY_MAX_MS } from "./direct-link";
import { PaneContext } from "../../ui/workspace";
import { ScreensContext } from "../context";
import { DmScreen } from "./dm-screen";
import { makeRoomTest, PEER, PEER_2, ROOM, ROOM_2 } from "./testing";

let t: ReturnType<typeof makeRoomTest>;

beforeEach(() => {
  t = makeRoomTest();
});

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  t.finish();
});

const UNANSWERED: Answer = { error: { code: 8, kind: "relay_unreachable", message: "", field: null } };
const NOT_YET = "No direct connection to fay yet";

const fay = () => within(screen.getByRole("region", { name: "fay" }));
const chip = () => fay().getByRole("button", { name: /^Connection: / }).getAttribute("aria-label");
const note = () => fay().queryByRole("status", { name: "Direct connection" })?.textContent ?? null;
const tries = () => t.count("connect_trusted_friend");
// run lets `ms` of the faked clock pass, and the answers it releases land.
const run = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const transportIs = (transport: RoomTransportDto) =>
  act(() => t.dispatcher.dispatch({ type: "transportChanged", room: ROOM, route: transport.type === "direct" ? "direct" : "relayed", transport }));

// mountWaiting shows fay's conversation before she is Mutual, then lets
// the page's clock be driven by the test and makes her Mutual, as her
// acceptance arriving while the conversation is open does.
async function mountWaiting(connect: (n: number) => Answer) {
  let n = 0;
  t.host.answer("trust_state", { value: "awaitingReciprocation" }).answer("connect_trusted_friend", () => connect(++n));
  await t.mount([ROOM]);
  expect(tries()).toBe(0);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  act(() => t.dispatcher.dispatch({ type: "trust", event: { type: "mutual", peer: PEER } }));
  await run(0);
}

describe("the direct link to a Trusted friend in their conversation", () => {
  it("keeps trying with a growing wait while the link is not up, says why, and stops once it is", async () => {
    await mountWaiting((n) => {
      if (n < 3 || n === 4) {
        return UNANSWERED;
      }
      // The host announces the room's new route before it answers.
      transportIs({ type: "direct" });
      return { value: "direct" };
    });
    expect(tries()).toBe(1);
    expect(note()).toContain(NOT_YET);
    expect(note()).toContain("fay's device did not answer at the address it shared.");
    expect(note()).toContain("fay's devices can still see your IP address.");
    // The friend's device not answering says nothing about the relay.
    expect(chip()).toBe("Connection: Relayed. Open details");

    for (const [wait, count] of [
      [LINK_RETRY_FIRST_MS, 2],
      [2 * LINK_RETRY_FIRST_MS, 3],
    ] as const) {
      await run(wait - 1);
      expect(tries()).toBe(count - 1);
      await run(1);
      expect(tries()).toBe(count);
    }
    expect(note()).toBeNull();
    expect(chip()).toBe("Connection: Direct link, messages relayed. Open details");
    await run(2 * LINK_RETRY_MAX_MS);
    expect(tries()).toBe(3);

    // A link that goes down later is tried again, after the wait reached;
    // what is said is that try's answer, not an earlier one's.
    transportIs({ type: "relayed" });
    await run(0);
    expect(note()).toBeNull();
    await run(4 * LINK_RETRY_FIRST_MS - 1);
    expect(tries()).toBe(3);
    await run(1);
    expect(tries()).toBe(4);
    expect(note()).toContain("fay's device did not answer at the address it shared.");
  });

  it("says when the link ended as soon as it was made, and tries nothing once the conversation closes", async () => {
    await mountWaiting(() => ({ value: "direct" }));
    expect(tries()).toBe(1);
    expect(note()).toContain("fay's device ended the connection at once.");
    cleanup();
    await run(2 * LINK_RETRY_MAX_MS);
    expect(tries()).toBe(1);
  });

  it("tries the friend switched to while a try for the last one is still out, on the one screen the app reuses", async () => {
    t.host.answer("trust_state", { value: "mutual" }).hold("connect_trusted_friend");
    // Resyncs the stores; the screen itself is mounted below.
    await t.mount([]);
    // The app's frame shows every conversation in one DmScreen and only
    // changes its room, so this mounts it without a key per room.
    const shown = (room: string) => (
      <ScreensContext.Provider value={t.screens}>
        <PaneContext value={{ split: null, inspector: true }}>
          <DmScreen roomId={room} registry={t.registry} />
        </PaneContext>
      </ScreensContext.Provider>
    );
    const view = render(shown(ROOM));
    await t.settle();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await run(0);
    expect(t.argsOf("connect_trusted_friend").map((a) => a.peer)).toEqual([PEER]);

    view.rerender(shown(ROOM_2));
    await run(0);
    // fay's try is still out: one try at a time.
    expect(t.argsOf("connect_trusted_friend").map((a) => a.peer)).toEqual([PEER]);
    await act(async () => t.host.held("connect_trusted_friend")[0]!.release(UNANSWERED));
    await run(0);
    expect(t.argsOf("connect_trusted_friend").map((a) => a.peer)).toEqual([PEER, PEER_2]);
    // What fay's try answered is not said in gus's conversation.
    const gus = within(screen.getByRole("region", { name: "gus" }));
    expect(gus.queryByRole("status", { name: "Direct connection" })).toBeNull();

    // gus's own answer is said there, and gus is tried again after the wait.
    await act(async () => t.host.held("connect_trusted_friend")[0]!.release(UNANSWERED));
    await run(0);
    expect(gus.getByRole("status", { name: "Direct connection" }).textContent).toContain("No direct connection to gus yet");
    await run(LINK_RETRY_FIRST_MS);
    expect(t.argsOf("connect_trusted_friend").map((a) => a.peer)).toEqual([PEER, PEER_2, PEER_2]);
  });

  it("with the link up, the chip holds through passes that say the same, a refresh of the trust store and the Trusted screen's reading, and nothing dials again", async () => {
    t.host.answer("trust_state", { value: "mutual" }).answer("room_transport", { value: { type: "direct" } });
    await t.mount([ROOM]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await run(0);
    const DIRECT = "Connection: Direct link, messages relayed. Open details";
    expect(chip()).toBe(DIRECT);
    const seen = new Set<string | null>();
    for (let pass = 0; pass < 4; ++pass) {
      transportIs({ type: "direct" });
      await run(7_000);
      seen.add(chip());
    }
    await act(() => t.page.trust.getState().refresh());
    await run(0);
    seen.add(chip());
    await act(() => t.page.trust.getState().loadTransport(ROOM));
    seen.add(chip());
    expect([...seen]).toEqual([DIRECT]);
    expect(tries()).toBe(0);
  });
});
