// The lists store's record of friends left out of a group because none of
// their devices could be reached: kept per group from the answers of
// createGroup and addToGroup, until dismissed or the identity changes.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AppError, GroupAdditionDto } from "../client/types";
import { makeTestPage, settle, type TestPage } from "../testing/page";

const GROUP_1 = "3".repeat(32);
const GROUP_2 = "4".repeat(32);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const NO_DEVICE: AppError = { code: 17, kind: "no_device_to_reach", message: "none of the recipient's devices can be sent to yet", field: null };

let t: TestPage;
beforeEach(() => {
  t = makeTestPage();
});
afterEach(() => t.done());

const lists = () => t.page.lists.store.getState();
const answers = (cmd: string, room: string, leftOut: string[]) => t.host.answer(cmd, { value: { room, leftOut } satisfies GroupAdditionDto });

describe("friends left out of a group", () => {
  it("are kept per group from each answer, the latest for a group replacing the earlier, until dismissed", async () => {
    await t.registry.resync();
    answers("create_group_dm", GROUP_1, [CAROL]);
    const made = await lists().createGroup([BOB, CAROL], "crew");
    expect(made).toEqual({ status: "ok", data: { room: GROUP_1, leftOut: [CAROL] } });
    expect(lists().leftOut).toEqual([{ room: GROUP_1, identities: [CAROL] }]);
    expect(t.count("groups")).toBeGreaterThan(0);

    const rows: { why: string; cmd: string; room: string; leftOut: string[]; after: { room: string; identities: string[] }[] }[] = [
      { why: "another group's answer is kept beside it", cmd: "create_group_dm", room: GROUP_2, leftOut: [BOB], after: [
        { room: GROUP_1, identities: [CAROL] },
        { room: GROUP_2, identities: [BOB] },
      ] },
      { why: "a later addition still leaving someone out replaces the group's note", cmd: "add_to_group", room: GROUP_1, leftOut: [BOB, CAROL], after: [
        { room: GROUP_2, identities: [BOB] },
        { room: GROUP_1, identities: [BOB, CAROL] },
      ] },
      { why: "an addition that reached everyone clears the group's note", cmd: "add_to_group", room: GROUP_1, leftOut: [], after: [{ room: GROUP_2, identities: [BOB] }] },
    ];
    for (const row of rows) {
      answers(row.cmd, row.room, row.leftOut);
      const answer = row.cmd === "add_to_group" ? await lists().addToGroup(row.room, [CAROL]) : await lists().createGroup([BOB], "other");
      expect(answer.status, row.why).toBe("ok");
      expect(lists().leftOut, row.why).toEqual(row.after);
    }
    lists().dismissLeftOut(GROUP_2);
    expect(lists().leftOut).toEqual([]);
  });

  it("are not noted when nobody could be reached: that is the error, handed back as it came", async () => {
    await t.registry.resync();
    const reads = t.count("groups");
    for (const cmd of ["add_to_group", "create_group_dm"]) {
      t.host.answer(cmd, { error: NO_DEVICE });
      const answer = cmd === "add_to_group" ? await lists().addToGroup(GROUP_1, [CAROL]) : await lists().createGroup([CAROL], "c");
      expect(answer, cmd).toEqual({ status: "error", error: NO_DEVICE });
    }
    expect(lists().leftOut).toEqual([]);
    expect(t.count("groups")).toBe(reads);
  });

  it("belong to one identity: an answer landing after the identity changed is not noted, and a change empties them", async () => {
    await t.registry.resync();
    answers("create_group_dm", GROUP_1, [CAROL]);
    await lists().createGroup([BOB, CAROL], "crew");
    t.registry.resetAll();
    expect(lists().leftOut).toEqual([]);

    await t.registry.resync();
    t.host.hold("add_to_group");
    answers("add_to_group", GROUP_1, [CAROL]);
    const late = lists().addToGroup(GROUP_1, [CAROL]);
    await settle();
    t.registry.resetAll();
    t.host.held("add_to_group")[0]!.release();
    await late;
    expect(lists().leftOut).toEqual([]);
  });
});
