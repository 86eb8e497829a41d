// The rules of server settings as pure functions over one server view:
// which channels, roles, members and invites are listed, what this
// identity may do to each, and the notes each tab opens with.
import type { ServerViewDto } from "../../../client/types";
import type { Invite } from "../../../stores/saved";
import {
  BAN,
  CREATE_INVITE,
  hasPermission,
  isAdminRole,
  isMemberRole,
  isOwnerRole,
  isStage,
  KICK,
  MANAGE_CHANNELS,
  MANAGE_ROLES,
  shortFingerprint,
} from "../../../ui/helpers";

export const PERMISSIONS: readonly { bit: number; label: string }[] = [
  { bit: 1, label: "Read" },
  { bit: 2, label: "Write" },
  { bit: 4, label: "Stream" },
  { bit: 8, label: "Manage channels" },
  { bit: 16, label: "Manage roles" },
  { bit: 32, label: "Create invites" },
  { bit: 64, label: "Kick" },
  { bit: 128, label: "Ban" },
];
export const NEW_ROLE_PERMISSIONS = 7;

export type Tab = "Channels" | "Roles" | "Members" | "Invites" | "Emoji";
export const TABS: readonly Tab[] = ["Channels", "Roles", "Members", "Invites", "Emoji"];

// holdsAtMost: no bit of `a` is missing from `b`.
export function holdsAtMost(a: number, b: number): boolean {
  return (a & ~b) === 0;
}

export type ChannelEntry = { id: string; name: string; kind: "text" | "voice" | "private"; grantable: number };

export function channelEntries(view: ServerViewDto): ChannelEntry[] {
  return view.channels.map((c) => ({
    id: c.id,
    name: c.name,
    kind: isStage(c) ? "voice" : c.private ? "private" : "text",
    grantable: c.permissions,
  }));
}

export const KIND_LABELS: Readonly<Record<ChannelEntry["kind"], string>> = { text: "Text", voice: "Voice", private: "Private" };

export type RoleEntry = { id: string; name: string; permissions: number; builtIn: boolean; assignable: boolean; outranksYou: boolean };

export function roleEntries(view: ServerViewDto, me: string | null): RoleEntry[] {
  const owner = me !== null && view.owner === me;
  const mine = view.myPermissions;
  return view.roles
    .filter((r) => !isOwnerRole(r.id))
    .map((r) => {
      const atMost = holdsAtMost(r.permissions, mine);
      const assignable = isMemberRole(r.id) ? false : isAdminRole(r.id) ? owner : atMost;
      return { id: r.id, name: r.name, permissions: r.permissions, builtIn: r.builtIn, assignable, outranksYou: !atMost };
    });
}

// roleBoxDisabled: a role's permission checkbox cannot be changed.
export function roleBoxDisabled(role: RoleEntry, bit: number, mine: number): boolean {
  return role.builtIn || role.outranksYou || !hasPermission(mine, MANAGE_ROLES) || !hasPermission(mine, bit);
}

export type MemberEntry = { id: string; name: string; roleIds: string[]; you: boolean; owner: boolean; untouchable: boolean };

export function memberEntries(view: ServerViewDto, me: string | null, nameOf: (id: string) => string): MemberEntry[] {
  const amOwner = me !== null && view.owner === me;
  const mine = view.myPermissions;
  const bitsOf = new Map(view.roles.map((r) => [r.id, r.permissions]));
  return view.members.map((m) => {
    const roleIds = m.roles.filter((r) => !isMemberRole(r));
    const untouchable = !amOwner && roleIds.some((r) => hasPermission(bitsOf.get(r) ?? 0, mine));
    return { id: m.identity, name: nameOf(m.identity), roleIds, you: m.identity === me, owner: m.identity === view.owner, untouchable };
  });
}

export function isLocked(member: MemberEntry): boolean {
  return member.you || member.owner || member.untouchable;
}

// rolesLine: "Owner" first for the owner, then the held roles in the
// roles list's order, else "No role".
export function rolesLine(member: MemberEntry, view: ServerViewDto): string {
  const names = view.roles.filter((r) => !isOwnerRole(r.id) && member.roleIds.includes(r.id)).map((r) => r.name);
  const line = [...(member.owner ? ["Owner"] : []), ...names];
  return line.length === 0 ? "No role" : line.join(", ");
}

export type InviteEntry = { id: string; code: string; expiresMs: number; maxUses: number | null };

export function inviteEntries(invites: readonly Invite[], server: string): InviteEntry[] {
  return invites
    .filter((i) => i.server === server)
    .map((i) => ({ id: i.token, code: shortFingerprint(i.token), expiresMs: i.expiresAtMs, maxUses: i.maxUses }));
}

export function usesText(maxUses: number | null): string {
  if (maxUses === null) {
    return "No use limit";
  }
  return `Up to ${maxUses} ${maxUses === 1 ? "use" : "uses"}`;
}

// tabNotes: the paragraphs a tab opens with, in order.
export function tabNotes(tab: Tab, mine: number, owner: boolean): string[] {
  const has = (bit: number) => hasPermission(mine, bit);
  switch (tab) {
    case "Channels":
      if (!has(MANAGE_CHANNELS)) {
        return ["Your roles here do not let you manage channels."];
      }
      return owner ? [] : ["Overrides offer only roles that grant no more than yours, and allow only what you can do in that channel."];
    case "Roles":
      if (!has(MANAGE_ROLES)) {
        return ["Your roles here do not let you manage roles."];
      }
      return owner ? [] : ["You can change only roles that grant no more than yours, and grant only permissions you hold."];
    case "Members": {
      const notes: string[] = [];
      if (!has(MANAGE_ROLES)) {
        notes.push("Your roles here do not let you change people's roles.");
      }
      if (!has(KICK)) {
        notes.push("Your roles here do not let you kick people.");
      }
      if (!has(BAN)) {
        notes.push("Your roles here do not let you ban people.");
      }
      if ((has(KICK) || has(BAN)) && !owner) {
        notes.push("Nobody whose roles give them as much as yours can be kicked or banned.");
      }
      return notes;
    }
    case "Invites":
      return has(CREATE_INVITE)
        ? ["These are the invites you made on this device."]
        : ["These are the invites you made on this device.", "Your roles here do not let you invite people."];
    case "Emoji":
      return has(MANAGE_CHANNELS)
        ? ["Adding an emoji needs its picture uploaded, which this build cannot do yet."]
        : ["Adding an emoji needs its picture uploaded, which this build cannot do yet.", "Your roles here do not let you remove emoji."];
  }
}

export type Choice = { allow: number; deny: number };
export const NO_CHOICE: Choice = { allow: 0, deny: 0 };

// choose sets one bit of an unsaved override to Allow, Deny or Inherit.
export function choose(choice: Choice, bit: number, to: "inherit" | "allow" | "deny"): Choice {
  return {
    allow: to === "allow" ? choice.allow | bit : choice.allow & ~bit,
    deny: to === "deny" ? choice.deny | bit : choice.deny & ~bit,
  };
}

export function choiceOf(choice: Choice, bit: number): "inherit" | "allow" | "deny" {
  return (choice.allow & bit) !== 0 ? "allow" : (choice.deny & bit) !== 0 ? "deny" : "inherit";
}
