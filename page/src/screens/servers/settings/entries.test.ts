import { describe, expect, it } from "vitest";
import type { RoleDto } from "../../../client/types";
import { ID_A } from "../../../testing/page";
import { ADMIN_ROLE, BUILTIN_ROLES, channel, MEMBER_ROLE, OWNER_ROLE, serverView } from "../../../testing/servers";
import {
  channelEntries,
  choiceOf,
  choose,
  holdsAtMost,
  inviteEntries,
  isLocked,
  memberEntries,
  NO_CHOICE,
  roleBoxDisabled,
  roleEntries,
  rolesLine,
  tabNotes,
  usesText,
} from "./entries";

const S = "5".repeat(64);
const BOB = "b".repeat(64);
const CAT = "c".repeat(64);
const HELPERS = "e".repeat(32);
const MODS = "f".repeat(32);
const custom = (id: string, name: string, permissions: number): RoleDto => ({ id, name, permissions, builtIn: false });
const roles = [...BUILTIN_ROLES, custom(HELPERS, "Helpers", 7), custom(MODS, "Mods", 71)];
const nameOf = (id: string) => id.slice(0, 3);

describe("roles", () => {
  const rows: { why: string; me: string; mine: number; role: string; want: { assignable: boolean; outranksYou: boolean } | "absent" }[] = [
    { why: "the owner may give Admin", me: ID_A, mine: 255, role: ADMIN_ROLE, want: { assignable: true, outranksYou: false } },
    { why: "Member is never given", me: ID_A, mine: 255, role: MEMBER_ROLE, want: { assignable: false, outranksYou: false } },
    { why: "Owner is not listed", me: ID_A, mine: 255, role: OWNER_ROLE, want: "absent" },
    { why: "a non-owner may not give Admin", me: BOB, mine: 255, role: ADMIN_ROLE, want: { assignable: false, outranksYou: false } },
    { why: "mine 31 covers a role of 7", me: BOB, mine: 31, role: HELPERS, want: { assignable: true, outranksYou: false } },
    { why: "mine 31 lacks Kick of a role of 71", me: BOB, mine: 31, role: MODS, want: { assignable: false, outranksYou: true } },
  ];
  for (const row of rows) {
    it(row.why, () => {
      const view = serverView(S, "Night Owls", ID_A, { roles, myPermissions: row.mine });
      const entry = roleEntries(view, row.me).find((r) => r.id === row.role);
      expect(entry === undefined ? "absent" : { assignable: entry.assignable, outranksYou: entry.outranksYou }).toEqual(row.want);
    });
  }

  it("disables the boxes of built-in roles, outranking roles, without Manage roles and for bits I lack", () => {
    const owner = roleEntries(serverView(S, "x", ID_A, { roles, myPermissions: 255 }), ID_A);
    expect(roleBoxDisabled(owner.find((r) => r.id === ADMIN_ROLE)!, 1, 255)).toBe(true);
    expect(roleBoxDisabled(owner.find((r) => r.id === HELPERS)!, 64, 255)).toBe(false);
    const mine31 = roleEntries(serverView(S, "x", ID_A, { roles, myPermissions: 31 }), BOB);
    expect(roleBoxDisabled(mine31.find((r) => r.id === MODS)!, 1, 31)).toBe(true);
    expect(roleBoxDisabled(mine31.find((r) => r.id === HELPERS)!, 64, 31)).toBe(true);
    expect(roleBoxDisabled(mine31.find((r) => r.id === HELPERS)!, 8, 31)).toBe(false);
    expect(roleBoxDisabled(mine31.find((r) => r.id === HELPERS)!, 1, 15)).toBe(true);
  });

  it("holds at most", () => {
    expect([holdsAtMost(7, 31), holdsAtMost(71, 31), holdsAtMost(0, 0)]).toEqual([true, false, true]);
  });
});

describe("members", () => {
  const members = [
    { identity: ID_A, roles: [OWNER_ROLE, MEMBER_ROLE], permissions: 255 },
    { identity: BOB, roles: [MODS, MEMBER_ROLE], permissions: 71 },
    { identity: CAT, roles: [HELPERS, MEMBER_ROLE], permissions: 7 },
  ];
  const rows: { why: string; me: string; mine: number; want: Record<string, boolean> }[] = [
    { why: "with mine 71, a holder of 71 is untouchable, of 7 not", me: "d".repeat(64), mine: 71, want: { [BOB]: true, [CAT]: false } },
    { why: "to the owner nobody is", me: ID_A, mine: 255, want: { [BOB]: false, [CAT]: false } },
  ];
  for (const row of rows) {
    it(row.why, () => {
      const entries = memberEntries(serverView(S, "x", ID_A, { roles, members, myPermissions: row.mine }), row.me, nameOf);
      expect(Object.fromEntries(entries.filter((e) => e.id !== ID_A).map((e) => [e.id, e.untouchable]))).toEqual(row.want);
    });
  }

  it("locks myself and the owner, and names roles Owner first in list order without Member", () => {
    const view = serverView(S, "x", ID_A, { roles, members: [...members, { identity: "9".repeat(64), roles: [MEMBER_ROLE], permissions: 7 }], myPermissions: 255 });
    const entries = memberEntries(view, CAT, nameOf);
    expect(entries.map((e) => [isLocked(e), rolesLine(e, view)])).toEqual([
      [true, "Owner"],
      [false, "Mods"],
      [true, "Helpers"],
      [false, "No role"],
    ]);
  });
});

describe("channels, invites and overrides", () => {
  it("lists any non-text kind as voice and a private text channel as private", () => {
    const view = serverView(S, "x", ID_A, {
      channels: [channel("1", "a"), channel("2", "b", "text", { private: true, permissions: 3 }), channel("3", "c", "screen"), channel("4", "d", "voice")],
    });
    expect(channelEntries(view).map((c) => [c.kind, c.grantable])).toEqual([
      ["text", 7],
      ["private", 3],
      ["voice", 7],
      ["voice", 7],
    ]);
  });

  it("lists this server's invites with their short code", () => {
    const invites = [
      { token: "abc", server: S, expiresAtMs: 5, maxUses: null },
      { token: "x", server: "other", expiresAtMs: 5, maxUses: 1 },
    ];
    expect(inviteEntries(invites, S)).toEqual([{ id: "abc", code: "1a47 e90b", expiresMs: 5, maxUses: null }]);
    expect([usesText(null), usesText(1), usesText(5)]).toEqual(["No use limit", "Up to 1 use", "Up to 5 uses"]);
  });

  it("keeps Allow and Deny apart and Inherit clears both", () => {
    let c = choose(NO_CHOICE, 2, "allow");
    c = choose(c, 2, "deny");
    expect(c).toEqual({ allow: 0, deny: 2 });
    expect(choiceOf(c, 2)).toBe("deny");
    expect(choose(c, 2, "inherit")).toEqual(NO_CHOICE);
  });
});

describe("notes", () => {
  const manage = "Overrides offer only roles that grant no more than yours, and allow only what you can do in that channel.";
  const rows: { why: string; mine: number; owner: boolean; channels: string[]; roles: string[] }[] = [
    { why: "the owner", mine: 255, owner: true, channels: [], roles: [] },
    { why: "Manage channels only", mine: 8, owner: false, channels: [manage], roles: ["Your roles here do not let you manage roles."] },
    {
      why: "nothing",
      mine: 0,
      owner: false,
      channels: ["Your roles here do not let you manage channels."],
      roles: ["Your roles here do not let you manage roles."],
    },
  ];
  for (const row of rows) {
    it(row.why, () => {
      expect([tabNotes("Channels", row.mine, row.owner), tabNotes("Roles", row.mine, row.owner)]).toEqual([row.channels, row.roles]);
    });
  }

  it("gives the Members notes in order", () => {
    expect(tabNotes("Members", 64, false)).toEqual([
      "Your roles here do not let you change people's roles.",
      "Your roles here do not let you ban people.",
      "Nobody whose roles give them as much as yours can be kicked or banned.",
    ]);
    expect(tabNotes("Members", 255, true)).toEqual([]);
  });
});
