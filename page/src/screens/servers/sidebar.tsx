// The sidebar beside server views: the channel list of a server with its
// menu, what stands in for it while the server is read, and the header of a
// waiting join request.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ServerViewDto } from "../../client/types";
import type { View } from "../../stores/nav";
import type { Page } from "../../stores/page";
import { Button, Popover, icons } from "../../ui";
import { ChannelList, type ChannelRow, type Occupant, type VoiceRoomRow } from "../../ui/frame/lists";
import { RemovalNote } from "../../ui/frame/removal-note";
import { CREATE_INVITE, hasPermission, INVITED_SERVER, isStage, MANAGEMENT, useNames, usePictures } from "../../ui/helpers";
import { ErrorBlock, ReadingNote } from "../conversation/blocks";
import { BANNED_JOIN_TEXT, useServerDialogs } from "./dialogs";
import "./servers.css";

export const NOT_IN_LIST = "This server is not in your list.";
export const READING_SERVER = "Reading this server.";
export const CATCHING_UP = "Catching up on this server's history.";
export const NO_CHANGE_RIGHT = "Your roles here do not let you change this server.";
const NO_INVITE_RIGHT = "Your roles here do not let you invite people.";

export type MenuEntry = { label: string; enabled: boolean; reason: string };

// menuEntries: "Invite people" needs Create invites, "Server settings" any
// of the management bits.
export function menuEntries(myPermissions: number): MenuEntry[] {
  return [
    { label: "Invite people", enabled: hasPermission(myPermissions, CREATE_INVITE), reason: NO_INVITE_RIGHT },
    { label: "Server settings", enabled: (myPermissions & MANAGEMENT) !== 0, reason: NO_CHANGE_RIGHT },
  ];
}

export function ServerSidebar({ page, view }: { page: Page; view: View }) {
  switch (view.kind) {
    case "joinRequest":
      return (
        <div className="flex flex-col">
          <div className="flex items-center gap-2 px-4 h-header shrink-0 border-b border-line">
            <icons.Clock className="size-icon-row text-text-muted" aria-hidden />
            <span className="text-sm font-semibold text-text-primary">{INVITED_SERVER}</span>
          </div>
          <p className="m-0 p-4 text-sm text-text-secondary">Its channels show up here once you are let in.</p>
        </div>
      );
    case "server":
      return <SidebarFor page={page} serverId={view.serverId} current={view.channelId ?? ""} />;
    case "serverAdmin":
      return <SidebarFor page={page} serverId={view.serverId} current="" />;
    default:
      return null;
  }
}

function Stand({ name, children }: { name: string; children: ReactNode }) {
  return (
    <div className="flex flex-col">
      <div className="flex items-center px-4 h-header shrink-0 border-b border-line">
        <span className="text-sm font-semibold text-text-primary truncate">{name}</span>
      </div>
      <div className="p-4">{children}</div>
    </div>
  );
}

function SidebarFor({ page, serverId, current }: { page: Page; serverId: string; current: string }) {
  const entry = page.lists.store((s) => s.servers.find((x) => x.info.server === serverId && x.info.active) ?? null);
  const left = page.lists.store((s) => (entry === null ? (s.servers.find((x) => x.info.server === serverId && !x.info.active) ?? null) : null));
  const loaded = page.lists.store((s) => s.loaded);
  const error = page.lists.store((s) => s.error);
  if (left !== null && left.view !== null) {
    return <Removed page={page} server={left.view} />;
  }
  if (entry !== null && entry.view !== null) {
    return <ServerChannels key={serverId} page={page} server={entry.view} current={current} />;
  }
  if (entry !== null) {
    return (
      <Stand name={entry.info.name}>
        {error !== null ? (
          <ErrorBlock error={error} onRetry={() => void page.lists.store.getState().refreshServer(serverId)} />
        ) : (
          <ReadingNote text={entry.info.ready ? READING_SERVER : CATCHING_UP} />
        )}
      </Stand>
    );
  }
  return (
    <Stand name="">
      {loaded ? (
        <ReadingNote text={NOT_IN_LIST} />
      ) : error !== null ? (
        <ErrorBlock error={error} onRetry={() => void page.lists.store.getState().refresh()} />
      ) : (
        <ReadingNote text={READING_SERVER} />
      )}
    </Stand>
  );
}

// removedText says who took this identity out of `server`, or that it was
// banned there when the device does not know by whom.
export function removedText(serverName: string, by: string | null, banned: boolean): string {
  if (by !== null) {
    return `${by} removed you from ${serverName}.`;
  }
  return banned ? `You were banned from ${serverName}.` : `You are no longer in ${serverName}.`;
}

export const KICKED_NOTE = "Someone there can let you in again with an invite.";

// useRemoval answers, for a server this identity was kicked or banned
// from, who did it and what it means for coming back (what RemovalNote
// says); null for a server left by the user's own choice, or for none.
export function useRemoval(page: Page, server: ServerViewDto | null): { headline: string; note: string } | null {
  const me = page.session.store((s) => (s.state === "unlocked" ? (s.me?.identity ?? null) : null));
  const removedBy = server?.removedBy ?? null;
  const { nameOf } = useNames(page, removedBy === null ? [] : [removedBy]);
  if (server === null) {
    return null;
  }
  const banned = me !== null && server.banned.includes(me);
  if (removedBy === null && !banned) {
    return null;
  }
  return { headline: removedText(server.name, removedBy === null ? null : nameOf(removedBy), banned), note: banned ? BANNED_JOIN_TEXT : KICKED_NOTE };
}

// Removed stands for a server this identity is no longer in: who put it
// out and what that means, when it was put out.
function Removed({ page, server }: { page: Page; server: ServerViewDto }) {
  const removal = useRemoval(page, server);
  return <Stand name={server.name}>{removal === null ? <ReadingNote text={NOT_IN_LIST} /> : <RemovalNote removal={removal} />}</Stand>;
}

function useOccupants(page: Page, server: ServerViewDto): Record<string, Occupant[]> {
  const activeRoom = page.calls((s) => s.active?.room ?? null);
  const participants = page.calls((s) => s.participants);
  const muted = page.calls((s) => s.muted);
  const me = page.session.store((s) => (s.state === "unlocked" ? s.me : null));
  const here = activeRoom !== null && server.channels.some((c) => c.id === activeRoom);
  const others = here ? Object.keys(participants).filter((id) => id !== me?.identity) : [];
  const { nameOf } = useNames(page, others);
  const pictures = usePictures(page, here && me !== null ? [...others, me.identity] : others);
  return useMemo(() => {
    if (!here || activeRoom === null) {
      return {};
    }
    const list: Occupant[] = others.map((id) => ({ id, name: nameOf(id), avatar: pictures[id] ?? null, muted: participants[id]!.muted }));
    if (me !== null) {
      list.push({ id: me.identity, name: me.username, avatar: pictures[me.identity] ?? null, muted });
    }
    return { [activeRoom]: list };
    // `others` follows `participants` and `me`.
  }, [here, activeRoom, participants, me, muted, nameOf, pictures]);
}

function ServerChannels({ page, server, current }: { page: Page; server: ServerViewDto; current: string }) {
  const unread = page.lists.store((s) => s.unread);
  const dialogs = useServerDialogs();
  const occupants = useOccupants(page, server);
  const [menuOpen, setMenuOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const wasOpen = useRef(false);

  const channels = useMemo<ChannelRow[]>(
    () =>
      server.channels
        .filter((c) => !isStage(c))
        .map((c) => ({ id: c.id, name: c.name, kind: c.private ? "private" : "text", unread: unread[c.id] ?? 0 })),
    [server.channels, unread],
  );
  const rooms = useMemo<VoiceRoomRow[]>(
    () => server.channels.filter((c) => isStage(c)).map((c) => ({ id: c.id, name: c.name, occupants: occupants[c.id] ?? null })),
    [server.channels, occupants],
  );

  // Focus goes into the menu when it opens, and back to its button when it
  // closes while focus was in the sidebar or nowhere.
  useEffect(() => {
    if (menuOpen) {
      wasOpen.current = true;
      menu.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
      return;
    }
    if (!wasOpen.current) {
      return;
    }
    wasOpen.current = false;
    const active = document.activeElement;
    if (active === null || active === document.body || (box.current !== null && box.current.contains(active))) {
      box.current?.querySelector<HTMLButtonElement>('button[aria-haspopup="dialog"]')?.focus();
    }
  }, [menuOpen]);

  const entries = menuEntries(server.myPermissions);
  const choose = (label: string) => {
    setMenuOpen(false);
    if (label === "Invite people") {
      dialogs.open({ kind: "invite", server: server.id });
    } else {
      page.nav.getState().go({ kind: "serverAdmin", serverId: server.id });
    }
  };

  return (
    <div ref={box} className="server-sidebar relative flex flex-col min-h-0 flex-1">
      <ChannelList
        serverName={server.name}
        channels={channels}
        rooms={rooms}
        current={current}
        onSelect={(id) => page.nav.getState().go({ kind: "server", serverId: server.id, channelId: id })}
        onInvite={() => dialogs.open({ kind: "invite", server: server.id })}
        onServerMenu={() => setMenuOpen((o) => !o)}
        serverMenuOpen={menuOpen}
      />
      <Popover open={menuOpen} onClose={() => setMenuOpen(false)} label={`${server.name} menu`} align="start">
        <div ref={menu} className="flex flex-col gap-1 p-2" style={{ width: 240 }}>
          {entries.map((e) => (
            <div key={e.label} className="flex flex-col">
              <Button variant="quiet" disabled={!e.enabled} onClick={() => choose(e.label)}>
                {e.label}
              </Button>
              {!e.enabled && <span className="px-3 text-xs text-text-muted">{e.reason}</span>}
            </div>
          ))}
        </div>
      </Popover>
    </div>
  );
}
