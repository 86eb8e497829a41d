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
});
