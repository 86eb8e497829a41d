import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { channel, serverInfo, serverView } from "../../testing/servers";
import { ID_A } from "../../testing/page";
import { BANNED_JOIN_TEXT } from "./dialogs";
import { KICKED_NOTE } from "./sidebar";
import { BOB, makeServersTest, S1, TEXT } from "./testing";

// Each test draws the whole page several times over.
vi.setConfig({ testTimeout: 30_000 });

let t: ReturnType<typeof makeServersTest>;

beforeEach(() => {
  t = makeServersTest();
});

afterEach(() => {
  cleanup();
  t.done();
});

describe("an open server this identity was put out of", () => {
  it.each([
    { why: "kicked: who did it, and that an invite can bring them back", by: BOB, banned: false, lines: ["bob removed you from Night Owls.", KICKED_NOTE] },
    { why: "banned: who did it, in the join dialog's words for a ban", by: BOB, banned: true, lines: ["bob removed you from Night Owls.", BANNED_JOIN_TEXT] },
    { why: "banned by someone this device cannot name", by: null, banned: true, lines: ["You were banned from Night Owls.", BANNED_JOIN_TEXT] },
  ])("$why", async ({ by, banned, lines }) => {
    t.held.infos = [serverInfo(S1, "Night Owls")];
    t.held.views[S1] = serverView(S1, "Night Owls", BOB, { channels: [channel(TEXT, "general")] });
    await t.show();
    await t.go({ kind: "server", serverId: S1, channelId: TEXT });
    expect(t.sidebar().getByRole("navigation", { name: "Night Owls channels" })).toBeTruthy();

    t.held.infos = [serverInfo(S1, "Night Owls", { active: false })];
    t.held.views[S1] = serverView(S1, "Night Owls", BOB, { active: false, removedBy: by, banned: banned ? [ID_A] : [], members: [] });
    await t.refreshServer(S1);
    // The sidebar and the main pane say the same.
    for (const where of [t.sidebar(), t.region("Channel")]) {
      const status = where.getByRole("status");
      expect(Array.from(status.querySelectorAll("p"), (p) => p.textContent)).toEqual(lines);
      expect(where.queryByText("This server is not in your list.")).toBeNull();
    }
  });
});
