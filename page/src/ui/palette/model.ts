// What the command palette lists: rows built from the stores, ranked by the
// typed text, in groups by the query's prefix and the palette's step. Every
// entry carries its action as data; the palette host runs it.
import type { FriendDto, IdentityDto, TrustStateDto } from "../../client/types";
import type { Conversation, ListsStoreState } from "../../stores/lists";
import type { View } from "../../stores/nav";
import { groupTitle, identityLabel, isStage } from "../helpers";
import { lockLabel, settingsLabel, shortcutLabel } from "../shortcuts";

export type RowKind = "dm" | "group" | "room" | "channel";

export type PaletteIcon =
  | { type: "avatar"; identity: string; name: string }
  | { type: "lucide"; name: "users" | "arrow-left-right" | "user-plus" | "link" | "lock" | "sliders-horizontal" }
  | { type: "glyph"; kind: "room" | "direct" }
  | { type: "tile"; name: string };

export type PaletteRow = { id: string; view: View; label: string; note: string; icon: PaletteIcon; unread: number; kind: RowKind };

export type PaletteAction =
  | { type: "open"; view: View }
  | { type: "server"; serverId: string }
  | { type: "identity"; index: number }
  | { type: "trust"; room: string }
  | { type: "step"; step: PaletteStep }
  | { type: "friendRequest" }
  | { type: "settings"; section: string }
  | { type: "lock" };

export type PaletteEntry = {
  id: string;
  label: string;
  note: string;
  icon: PaletteIcon | null;
  count: number;
  shortcut: string;
  disabled: boolean;
  action: PaletteAction;
};

export type PaletteGroup = { name: string; entries: PaletteEntry[] };
export type PaletteStep = "root" | "identity" | "trust";

export const LIST_LIMIT = 20;
export const QUICK_LIMIT = 3;

export type RowSources = {
  conversations: readonly Conversation[];
  servers: ListsStoreState["servers"];
  unread: Readonly<Record<string, number>>;
  nameOf: (id: string) => string;
  callRoom: string | null;
  callCount: number;
};

// buildRows: conversations in activity order, then the channels of every
// active server whose view has loaded.
export function buildRows(src: RowSources): PaletteRow[] {
  const rows: PaletteRow[] = [];
  for (const c of src.conversations) {
    const view: View = { kind: "dm", roomId: c.room };
    const unread = src.unread[c.room] ?? 0;
    if (c.kind === "dm") {
      rows.push({ id: `dm:${c.room}`, view, label: c.username, note: "Direct message", icon: { type: "avatar", identity: c.peer, name: c.username }, unread, kind: "dm" });
    } else {
      rows.push({ id: `dm:${c.room}`, view, label: groupTitle(c.group, src.nameOf), note: "Group", icon: { type: "lucide", name: "users" }, unread, kind: "group" });
    }
  }
  for (const s of src.servers) {
    if (!s.info.active || s.view === null) {
      continue;
    }
    const name = s.view.name;
    for (const channel of s.view.channels) {
      const stage = isStage(channel);
      const note = stage && channel.id === src.callRoom ? `${name}, ${src.callCount} in` : name;
      rows.push({
        id: `channel:${channel.id}`,
        view: { kind: "server", serverId: s.info.server, channelId: channel.id },
        label: channel.name,
        note,
        icon: stage ? { type: "glyph", kind: "room" } : { type: "tile", name },
        unread: src.unread[channel.id] ?? 0,
        kind: stage ? "room" : "channel",
      });
    }
  }
  return rows;
}

// rank: label starts with the text (0), contains it (1), note contains it
// (2); others dropped; equal scores keep their order.
export function rank(rows: readonly PaletteRow[], text: string): PaletteRow[] {
  const scored: { row: PaletteRow; score: number }[] = [];
  for (const row of rows) {
    const label = row.label.toLowerCase();
    const score = label.startsWith(text) ? 0 : label.includes(text) ? 1 : row.note.toLowerCase().includes(text) ? 2 : -1;
    if (score >= 0) {
      scored.push({ row, score });
    }
  }
  return scored.sort((a, b) => a.score - b.score).map((s) => s.row);
}

export type Mode = "actions" | "people" | "rooms" | "all";

export function parseQuery(query: string): { mode: Mode; text: string } {
  const first = query.charAt(0);
  const mode: Mode = first === ">" ? "actions" : first === "@" ? "people" : first === "#" ? "rooms" : "all";
  return { mode, text: (mode === "all" ? query : query.slice(1)).trim().toLowerCase() };
}

export type GroupSources = {
  rows: readonly PaletteRow[];
  servers: ListsStoreState["servers"];
  view: View;
  history: readonly View[];
  identities: readonly IdentityDto[];
  activeIndex: number | null;
  callJoining: boolean;
  callActive: boolean;
  friends: readonly FriendDto[];
  trustOf: (identity: string) => TrustStateDto;
  dmRoomOf: (identity: string) => string | null;
  linkedDevice: boolean;
  apple: boolean;
};

const rowEntry = (row: PaletteRow): PaletteEntry => ({
  id: row.id,
  label: row.label,
  note: row.note,
  icon: row.icon,
  count: row.unread,
  shortcut: "",
  disabled: false,
  action: { type: "open", view: row.view },
});

function actionEntries(src: GroupSources): PaletteEntry[] {
  const base = { count: 0, shortcut: "", note: "", disabled: false };
  return [
    { ...base, id: "action:identity", label: "Switch identity", icon: { type: "lucide", name: "arrow-left-right" }, action: { type: "step", step: "identity" } },
    { ...base, id: "action:friend", label: "Send a friend request", icon: { type: "lucide", name: "user-plus" }, action: { type: "friendRequest" } },
    { ...base, id: "action:trust", label: "Request Trusted Friend", note: "Choose a friend", icon: { type: "glyph", kind: "direct" }, action: { type: "step", step: "trust" } },
    {
      ...base,
      id: "action:link",
      label: "Link a device",
      note: src.linkedDevice ? "Available on your original device only." : "",
      disabled: src.linkedDevice,
      icon: { type: "lucide", name: "link" },
      action: { type: "settings", section: "devices" },
    },
    { ...base, id: "action:lock", label: "Lock vault", shortcut: lockLabel(src.apple), icon: { type: "lucide", name: "lock" }, action: { type: "lock" } },
    { ...base, id: "action:settings", label: "Settings", shortcut: settingsLabel(src.apple), icon: { type: "lucide", name: "sliders-horizontal" }, action: { type: "settings", section: "account" } },
  ];
}

const matches = (text: string, label: string) => text === "" || label.toLowerCase().includes(text);

function serverEntries(src: GroupSources, text: string): PaletteEntry[] {
  return src.servers
    .filter((s) => s.info.active)
    .map((s) => ({ id: s.info.server, name: s.view?.name ?? s.info.name }))
    .filter((s) => matches(text, s.name))
    .map((s) => ({
      id: `server:${s.id}`,
      label: s.name,
      note: "Server",
      icon: { type: "tile", name: s.name } as PaletteIcon,
      count: 0,
      shortcut: "",
      disabled: false,
      action: { type: "server", serverId: s.id } as PaletteAction,
    }));
}

const TRUST_NOTES: Record<TrustStateDto, (name: string) => string> = {
  mutual: () => "Already a Trusted friend",
  outgoingPending: (name) => `Waiting for ${name} to accept`,
  awaitingReciprocation: (name) => `Waiting for ${name} to accept`,
  incomingPending: () => "Asked to connect directly.",
  none: () => "",
};

// paletteGroups: the labelled groups for a query at a step; empty groups
// are left out.
export function paletteGroups(query: string, step: PaletteStep, src: GroupSources): PaletteGroup[] {
  const { mode, text } = parseQuery(query);
  const groups: PaletteGroup[] = [];
  const add = (name: string, entries: PaletteEntry[]) => {
    if (entries.length > 0) {
      groups.push({ name, entries });
    }
  };

  if (step === "identity") {
    add(
      "Switch identity",
      [...src.identities]
        .sort((a, b) => a.index - b.index)
        .filter((i) => matches(text, i.username))
        .map((i) => {
          const active = i.index === src.activeIndex;
          const note = active
            ? "In use"
            : src.callJoining
              ? "Switching waits for your call to connect."
              : src.callActive
                ? "Switching ends your call."
                : identityLabel(i.index);
          return {
            id: `identity:${i.index}`,
            label: i.username,
            note,
            icon: null,
            count: 0,
            shortcut: shortcutLabel(`${i.index + 1}`, false, src.apple),
            disabled: active || src.callJoining,
            action: { type: "identity", index: i.index } as PaletteAction,
          };
        }),
    );
    return groups;
  }

  if (step === "trust") {
    add(
      "Request Trusted Friend",
      src.friends
        .filter((f) => f.state === "friends" && matches(text, f.username))
        .map((f) => {
          const state = src.trustOf(f.identity);
          const room = src.dmRoomOf(f.identity);
          return {
            id: `trust:${f.identity}`,
            label: f.username,
            note: TRUST_NOTES[state](f.username),
            icon: { type: "avatar", identity: f.identity, name: f.username } as PaletteIcon,
            count: 0,
            shortcut: "",
            disabled: state === "mutual" || state === "outgoingPending" || state === "awaitingReciprocation" || room === null,
            action: { type: "trust", room: room ?? "" } as PaletteAction,
          };
        }),
    );
    return groups;
  }

  const actions = actionEntries(src).filter((a) => matches(text, a.label));
  if (mode === "actions") {
    add("Actions", actions);
    return groups;
  }
  if (mode === "people") {
    const dms = src.rows.filter((r) => r.kind === "dm");
    add("People", (text === "" ? dms : rank(dms, text)).slice(0, LIST_LIMIT).map(rowEntry));
    return groups;
  }
  const roomRows = (rows: readonly PaletteRow[]) => rows.filter((r) => r.kind === "room" || r.kind === "channel");
  if (text === "") {
    if (mode === "rooms") {
      add("Conversations", roomRows(src.rows).slice(0, LIST_LIMIT).map(rowEntry));
      add("Servers", serverEntries(src, text));
      return groups;
    }
    const unread = src.rows.filter((r) => r.unread > 0 && r.kind !== "room").slice(0, QUICK_LIMIT);
    const listed = new Set(unread.map((r) => r.id));
    const recent: PaletteRow[] = [];
    const current = JSON.stringify(src.view);
    for (let i = src.history.length - 1; i >= 0 && unread.length + recent.length < QUICK_LIMIT; i -= 1) {
      const json = JSON.stringify(src.history[i]);
      if (json === current) {
        continue;
      }
      const row = src.rows.find((r) => JSON.stringify(r.view) === json);
      if (row !== undefined && !listed.has(row.id)) {
        listed.add(row.id);
        recent.push(row);
      }
    }
    add("Unread", unread.map(rowEntry));
    add("Recent", recent.map(rowEntry));
    add("Actions", actionEntries(src));
    return groups;
  }
  const ranked = rank(mode === "rooms" ? roomRows(src.rows) : src.rows, text).slice(0, LIST_LIMIT);
  add("Conversations", ranked.map(rowEntry));
  add("Servers", serverEntries(src, text));
  if (mode === "all") {
    add("Actions", actions);
  }
  return groups;
}

// selectable: every enabled entry of every group, in order.
export function selectable(groups: readonly PaletteGroup[]): PaletteEntry[] {
  return groups.flatMap((g) => g.entries.filter((e) => !e.disabled));
}
