import { describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import type { ChannelDto, ServerViewDto } from "../client/types";
import type { View } from "../stores/nav";
import {
  MANAGEMENT,
  canAddIdentity,
  channelToOpen,
  copyWithMessage,
  goHome,
  groupTitle,
  hasPermission,
  initials,
  isOwnerRole,
  nameFrom,
  sameMap,
  shortFingerprint,
  shortId,
  switchIdentity,
  type SwitchDeps,
} from "./helpers";

const channel = (id: string, kind: ChannelDto["kind"] = "text"): ChannelDto =>
  ({ id, name: id, kind, parent: null, private: false, permissions: 255 }) as ChannelDto;
const server = (id: string, channels: ChannelDto[]): ServerViewDto =>
  ({ id, name: id, owner: "", channels, roles: [], members: [], banned: [], myPermissions: 255, active: true, removedBy: null }) as ServerViewDto;
const at = (serverId: string, channelId: string): View => ({ kind: "server", serverId, channelId });

describe("text rules", () => {
  it.each([
    ["abc", "1a47 e90b"],
    ["", "811c 9dc5"],
  ])("fingerprint of %j", (text, print) => {
    expect(shortFingerprint(text)).toBe(print);
  });

  it.each([
    ["night owls club", "NO"],
    ["  ada  ", "A"],
    ["", ""],
    ["😀 party", "😀P"], // outside the basic plane, the code point stays whole
    ["émile zola", "ÉZ"],
  ])("initials of %j", (name, text) => {
    expect(initials(name)).toBe(text);
  });

  it("writes short ids, permissions, built-in roles and group titles", () => {
    expect(shortId("0123456789abcdef")).toBe("0123 4567");
    expect(MANAGEMENT).toBe(248);
    expect(hasPermission(3, 1 | 2)).toBe(true);
    expect(hasPermission(1, 1 | 2)).toBe(false);
    expect(isOwnerRole("0".repeat(30) + "01")).toBe(true);
    expect(isOwnerRole("0".repeat(30) + "02")).toBe(false);
    const nameOf = (id: string) => id.toUpperCase();
    expect(groupTitle({ name: "", members: ["a", "b"] }, nameOf)).toBe("A, B");
    expect(groupTitle({ name: "club", members: ["a"] }, nameOf)).toBe("club");
  });

  it("names by self, friend, profile, else short id", () => {
    const sources = {
      me: { identity: "me000000", username: "amy" },
      friends: [{ identity: "f0000000", username: "fay" }],
      profiles: { p0000000: { username: "pat" }, n0000000: null },
    };
    expect(["me000000", "f0000000", "p0000000", "n0000000"].map((id) => nameFrom(id, sources))).toEqual(["amy", "fay", "pat", "n000 0000"]);
  });

  it("compares picture maps member by member", () => {
    expect(sameMap({ a: "1" }, { a: "1" })).toBe(true);
    expect(sameMap({ a: "1" }, { a: "2" })).toBe(false);
    expect(sameMap({ a: "1" }, { a: "1", b: "2" })).toBe(false);
  });

  it("offers another identity only under the limit and never on a linked device", () => {
    const ids = (n: number) => Array.from({ length: n }, (_, index) => ({ index, identity: `${index}`, username: `u${index}`, active: index === 0 }));
    expect(canAddIdentity(ids(2), null, false)).toBe(true);
    expect(canAddIdentity(ids(3), null, false)).toBe(false);
    expect(canAddIdentity(ids(1), null, true)).toBe(false);
  });
});

describe("where a server opens", () => {
  const full = server("s", [channel("voice", "voice"), channel("general"), channel("random")]);
  it.each<[string, ServerViewDto | null, View[], string]>([
    ["the newest visit", full, [at("s", "general"), at("s", "random")], "random"],
    ["the last channel was deleted", full, [at("s", "general"), at("s", "gone")], "general"],
    ["visits of another server do not count", full, [at("t", "random")], "general"],
    ["no visits: first text channel", full, [], "general"],
    ["only voice channels", server("s", [channel("v1", "voice"), channel("v2", "voice")]), [], "v1"],
    ["no channels", server("s", []), [], ""],
    ["view not loaded", null, [at("s", "general")], ""],
  ])("%s", (_why, view, views, id) => {
    expect(channelToOpen(view, views)).toBe(id);
  });
});

function navOf(view: View, history: View[] = []) {
  return create<{ view: View; history: View[]; go(v: View): void }>((set, get) => ({
    view,
    history,
    go: (v) => set({ view: v, history: [...get().history, get().view] }),
  }));
}

describe("going home", () => {
  it.each<[string, View[], View, View]>([
    ["a server after a direct message", [{ kind: "dm", roomId: "r" }], at("s", "c"), { kind: "dm", roomId: "r" }],
    ["nothing earlier", [at("s", "c")], at("s", "d"), { kind: "home", page: "friends" }],
    ["the trusted page", [{ kind: "home", page: "trusted" }, at("s", "c")], at("s", "d"), { kind: "home", page: "trusted" }],
  ])("from %s", (_why, history, view, lands) => {
    const nav = navOf(view, history);
    goHome({ nav });
    expect(nav.getState().view).toEqual(lands);
  });
});

describe("copying", () => {
  it("says so when the clipboard refuses", async () => {
    const show = vi.fn();
    await copyWithMessage("x", show, "Copied.", { writeText: () => Promise.resolve() });
    await copyWithMessage("x", show, "Copied.", { writeText: () => Promise.reject(new Error("no")) });
    expect(show.mock.calls).toEqual([["Copied."], ["Orvane could not reach the clipboard. Select the text and copy it yourself."]]);
  });
});

describe("switching identity", () => {
  function world(options: { index?: number; joining?: string | null; active?: boolean; view?: View }) {
    const sent: number[] = [];
    const order: string[] = [];
    const identities = [0, 1, 2].map((index) => ({ index, identity: `${index}`, username: `u${index}`, active: index === (options.index ?? 0) }));
    const session = create(() => ({
      state: "unlocked" as const,
      me: { index: options.index ?? 0, identity: "0", device: "d", username: "u0", kind: "main" as const, online: true, passwordAccount: true, profile: null },
      identities,
      switchIdentity: (index: number) => {
        sent.push(index);
        order.push("switch");
        return Promise.resolve({ status: "ok" as const, data: {} as never });
      },
    }));
    const calls = create(() => ({
      joining: options.joining ?? null,
      active: options.active ? { room: "v", startedAtMs: 0 } : null,
      leave: () => {
        order.push("leave");
        return Promise.resolve({ status: "ok" as const, data: null });
      },
    }));
    const nav = navOf(options.view ?? { kind: "dm", roomId: "r" });
    const deps = { session, calls, nav } as unknown as SwitchDeps;
    return { deps, sent, order, nav };
  }

  it.each<[string, Parameters<typeof world>[0], number]>([
    ["to the identity in use", { index: 1 }, 1],
    ["while a call is being joined", { joining: "v" }, 1],
    ["to an index with no identity", {}, 5],
  ])("sends nothing %s", async (_why, options, index) => {
    const w = world(options);
    expect(await switchIdentity(w.deps, index)).toBeNull();
    expect(w.sent).toEqual([]);
    expect(w.nav.getState().view).toEqual({ kind: "dm", roomId: "r" });
  });

  it.each<[string, View, View]>([
    ["a conversation lands on friends", { kind: "dm", roomId: "r" }, { kind: "home", page: "friends" }],
    ["settings stay open", { kind: "settings", section: "account" }, { kind: "settings", section: "account" }],
  ])("from %s", async (_why, view, lands) => {
    const w = world({ view, active: true });
    await switchIdentity(w.deps, 2);
    expect(w.sent).toEqual([2]);
    expect(w.order).toEqual(["leave", "switch"]);
    expect(w.nav.getState().view).toEqual(lands);
  });
});
