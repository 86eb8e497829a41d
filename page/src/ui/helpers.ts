// Small rules many screens share: server permission bits, stages, initials
// and short ids, identity names and pictures, where going to a server or
// going home leads, copying with a message, a short fingerprint and the
// identity rules.
import { useEffect, useMemo, useRef, useState } from "react";
import type { IdentityDto, ServerInfoDto, ServerViewDto } from "../client/types";
import type { CallStoreState } from "../stores/calls";
import type { ListsStoreState } from "../stores/lists";
import { avatarKey } from "../stores/media";
import { homeView, type NavStoreState } from "../stores/nav";
import type { Page } from "../stores/page";
import type { Me, SessionStoreState } from "../stores/session";
import { isStage } from "../stores/workspace";

export { channelToOpen, goToServer } from "../stores/serverNav";

export const READ = 1;
export const WRITE = 2;
export const STREAM = 4;
export const MANAGE_CHANNELS = 8;
export const MANAGE_ROLES = 16;
export const CREATE_INVITE = 32;
export const KICK = 64;
export const BAN = 128;
// MANAGEMENT: holding any of these shows a server's management entries.
export const MANAGEMENT = MANAGE_CHANNELS | MANAGE_ROLES | CREATE_INVITE | KICK | BAN;

// Built-in role ids end in these two hex digits (fifteen zero bytes first).
export const ROLE_OWNER_SUFFIX = "01";
export const ROLE_ADMIN_SUFFIX = "02";
export const ROLE_MODERATOR_SUFFIX = "03";
export const ROLE_MEMBER_SUFFIX = "04";

const builtinRole = (suffix: string) => (role: string) => role.length === 32 && /^0{30}/.test(role) && role.endsWith(suffix);
export const isOwnerRole = builtinRole(ROLE_OWNER_SUFFIX);
export const isAdminRole = builtinRole(ROLE_ADMIN_SUFFIX);
export const isModeratorRole = builtinRole(ROLE_MODERATOR_SUFFIX);
export const isMemberRole = builtinRole(ROLE_MEMBER_SUFFIX);

export const IDENTITY_LIMIT = 3;
export const INVITED_SERVER = "Invited server";
export const CLIPBOARD_FAILED = "Orvane could not reach the clipboard. Select the text and copy it yourself.";

// hasPermission: every wanted bit is in the set.
export function hasPermission(set: number, wanted: number): boolean {
  return (set & wanted) === wanted;
}

// isStage lives with the workspace store, which needs it too.
export { isStage };

// initials: the first code point of each of the first two words, upper-cased.
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== "");
  return words
    .slice(0, 2)
    .map((w) => String.fromCodePoint(w.codePointAt(0) ?? 0))
    .join("")
    .toUpperCase();
}

// shortId: "abcd ef01" from an identity's hex id.
export function shortId(id: string): string {
  return `${id.slice(0, 4)} ${id.slice(4, 8)}`;
}

// shortFingerprint: 32-bit FNV-1a over the UTF-16 code units, "1a47 e90b".
export function shortFingerprint(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  const hex = hash.toString(16).padStart(8, "0");
  return `${hex.slice(0, 4)} ${hex.slice(4)}`;
}

// groupTitle: the group's name, else its members' names.
export function groupTitle(group: { name: string; members: string[] }, nameOf: (id: string) => string): string {
  return group.name !== "" ? group.name : group.members.map(nameOf).join(", ");
}

export function identityLabel(index: number): string {
  return index === 0 ? "Main identity" : "Burner";
}

export function identitySentence(me: Pick<Me, "index" | "username">): string {
  const lead = me.index === 0 ? "You are on your main identity, " : "You are on a burner identity, ";
  return `${lead}${me.username}.`;
}

// canAddIdentity: never on a linked device; else while under the limit.
export function canAddIdentity(identities: readonly IdentityDto[], _active: Me | null, linkedDevice: boolean): boolean {
  return !linkedDevice && identities.length < IDENTITY_LIMIT;
}

type NavAccess = { getState(): Pick<NavStoreState, "view" | "history" | "go"> };

// goHome returns to the newest home or direct-message view, else friends.
export function goHome(deps: { nav: NavAccess }): void {
  const { history, view, go } = deps.nav.getState();
  const views = [...history, view];
  for (let i = views.length - 1; i >= 0; i -= 1) {
    const v = views[i];
    if (v.kind === "home" || v.kind === "dm") {
      go(v);
      return;
    }
  }
  go(homeView());
}

// copyWithMessage writes `text` to the clipboard and says how it went.
export async function copyWithMessage(
  text: string,
  show: (message: string) => void,
  success: string,
  clipboard: Pick<Clipboard, "writeText"> | undefined = typeof navigator === "undefined" ? undefined : navigator.clipboard,
): Promise<void> {
  try {
    if (clipboard === undefined) {
      throw new Error("no clipboard");
    }
    await clipboard.writeText(text);
    show(success);
  } catch {
    show(CLIPBOARD_FAILED);
  }
}

export type SwitchDeps = {
  session: { getState(): Pick<SessionStoreState, "state" | "me" | "identities" | "switchIdentity"> };
  calls: { getState(): Pick<CallStoreState, "joining" | "active" | "leave"> };
  nav: { getState(): Pick<NavStoreState, "view" | "go"> };
};

// switchIdentity moves to the identity at `index`, leaving a call first; it
// does nothing while a call is being joined. Settings stay open across it.
export async function switchIdentity(deps: SwitchDeps, index: number): Promise<Awaited<ReturnType<SessionStoreState["switchIdentity"]>> | null> {
  const session = deps.session.getState();
  if (session.state !== "unlocked" || session.me === null || session.me.index === index) {
    return null;
  }
  if (!session.identities.some((i) => i.index === index)) {
    return null;
  }
  const calls = deps.calls.getState();
  if (calls.joining !== null) {
    return null;
  }
  if (calls.active !== null) {
    await calls.leave();
  }
  const remembered = deps.nav.getState().view;
  deps.nav.getState().go(homeView());
  if (remembered.kind === "settings") {
    deps.nav.getState().go(remembered);
  }
  return deps.session.getState().switchIdentity(index);
}

// activeServer: the listed server with that id while it is active.
export function activeServerOf(servers: ListsStoreState["servers"], serverId: string): { info: ServerInfoDto; view: ServerViewDto | null } | null {
  return servers.find((s) => s.info.server === serverId && s.info.active) ?? null;
}

export function useActiveServer(page: Page, serverId: string) {
  return page.lists.store((s) => activeServerOf(s.servers, serverId));
}

// nameFrom answers a display name: own username, friend, loaded profile,
// else the short id.
export function nameFrom(
  id: string,
  sources: {
    me: Pick<Me, "identity" | "username"> | null;
    friends: readonly { identity: string; username: string }[];
    profiles: Readonly<Record<string, { username: string } | null>>;
  },
): string {
  if (sources.me !== null && sources.me.identity === id) {
    return sources.me.username;
  }
  const friend = sources.friends.find((f) => f.identity === id);
  if (friend !== undefined) {
    return friend.username;
  }
  return sources.profiles[id]?.username ?? shortId(id);
}

const distinct = (ids: readonly string[]) => [...new Set(ids)].sort();

// useNames loads the profile of each id once per change of the id set or of
// the active identity, and answers `nameOf`.
export function useNames(page: Page, ids: readonly string[]): { nameOf: (id: string) => string } {
  const key = distinct(ids).join(",");
  const me = page.session.store((s) => s.me);
  const friends = page.lists.store((s) => s.friends);
  const profiles = page.people((s) => s.profiles);
  const identity = me?.identity ?? null;
  useEffect(() => {
    if (identity === null || key === "") {
      return;
    }
    for (const id of key.split(",")) {
      if (id !== identity) {
        void page.people.getState().loadProfile(id);
      }
    }
  }, [page, key, identity]);
  return useMemo(() => ({ nameOf: (id: string) => nameFrom(id, { me, friends, profiles }) }), [me, friends, profiles]);
}

// sameMap compares two picture maps member by member.
export function sameMap(a: Readonly<Record<string, string>>, b: Readonly<Record<string, string>>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => b[k] === a[k]);
}

// usePictures holds each id's avatar while used and answers the ready ones.
export function usePictures(page: Page, ids: readonly string[]): Readonly<Record<string, string>> {
  const key = distinct(ids).join(",");
  const generation = page.media.store((s) => s.generation);
  const identity = page.session.store((s) => s.me?.identity ?? null);
  useEffect(() => {
    if (key === "") {
      return undefined;
    }
    const releases = key.split(",").map((id) => page.media.acquire(avatarKey(id), page.media.loaders.avatar(id)));
    return () => releases.forEach((release) => release());
  }, [page, key, generation, identity]);
  const held = useRef<Record<string, string>>({});
  const [, redraw] = useState(0);
  useEffect(() => {
    const read = () => {
      const items = page.media.store.getState().items;
      const next: Record<string, string> = {};
      for (const id of key === "" ? [] : key.split(",")) {
        const item = items[avatarKey(id)];
        if (item?.state === "ready") {
          next[id] = item.url;
        }
      }
      if (!sameMap(held.current, next)) {
        held.current = next;
        redraw((n) => n + 1);
      }
    };
    read();
    return page.media.store.subscribe(read);
  }, [page, key]);
  return held.current;
}
