// The sidebar lists: the home sidebar with find, Friends, Trusted and the
// direct messages, and a server's channel list with its voice rooms. They
// own no data: everything comes in, the user's choices go out.
import { Avatar, ChannelRouteLine, CountBadge, IconButton, KeyCap, RouteGlyph, Separator, classes, icons } from "..";
import { plural } from "../format";

export type HomeCurrent = string | { dm: string };

export type DmRowData = {
  id: string;
  name: string;
  avatar: string | null;
  isGroup: boolean;
  memberCount?: number;
  trusted: boolean;
  unread: number;
  // callWaiting: someone started a call there that this device has not joined.
  callWaiting?: boolean;
};

export type HomeSidebarProps = {
  current: HomeCurrent;
  friendRequests: number;
  trustedCount: number;
  dms: readonly DmRowData[];
  onNavigate: (to: HomeCurrent) => void;
  onFind: () => void;
  onStart: () => void;
  findShortcut?: string;
};

export function HomeSidebar({ current, friendRequests, trustedCount, dms, onNavigate, onFind, onStart, findShortcut = "⌘K" }: HomeSidebarProps) {
  const currentDm = typeof current === "string" ? null : current.dm;
  const friendsCurrent = current === "friends";
  const trustedCurrent = current === "trusted";
  return (
    <>
      <div className="flex items-center px-2 h-header shrink-0">
        <button type="button" className="frame-find" aria-label="Find or start a conversation" onClick={onFind}>
          <icons.Search className="size-icon-row" aria-hidden />
          <span className="flex-1 text-left text-sm truncate">Find or start a conversation</span>
          <KeyCap>{findShortcut}</KeyCap>
        </button>
      </div>
      <nav aria-label="Home" className="flex flex-col gap-1 px-2">
        <button
          type="button"
          className="frame-row frame-row-36"
          aria-current={friendsCurrent ? "page" : undefined}
          aria-label={friendRequests > 0 ? `Friends, ${plural(friendRequests, "friend request", "friend requests")}` : "Friends"}
          onClick={() => onNavigate("friends")}
        >
          <icons.Users className="size-icon-toolbar" aria-hidden />
          <span className="flex-1 text-sm">Friends</span>
          {friendRequests > 0 && <CountBadge count={friendRequests} label="friend requests" />}
        </button>
        <button
          type="button"
          className="frame-row frame-row-36"
          aria-current={trustedCurrent ? "page" : undefined}
          aria-label={trustedCount > 0 ? `Trusted, ${plural(trustedCount, "person", "people")}` : "Trusted"}
          onClick={() => onNavigate("trusted")}
        >
          <RouteGlyph kind="direct" size={18} className={trustedCurrent ? "text-text-primary" : "text-text-secondary"} />
          <span className="flex-1 text-sm">Trusted</span>
          {trustedCount > 0 && (
            <span className={classes("text-xs tabular-nums", trustedCurrent ? "text-text-secondary" : "text-text-muted")}>{trustedCount}</span>
          )}
        </button>
      </nav>
      <div className="px-2 my-2">
        <Separator />
      </div>
      <div className="flex items-center justify-between pl-4 pr-2">
        <h2 className="m-0 text-xs text-text-muted">Direct messages</h2>
        <IconButton label="Start a conversation" icon={icons.Plus} onClick={onStart} />
      </div>
      <ul aria-label="Direct messages" className="frame-list frame-scroll flex flex-col gap-1 px-2 py-1">
        {dms.map((dm) => (
          <li key={dm.id}>
            <DmRow row={dm} current={currentDm === dm.id} onClick={() => onNavigate({ dm: dm.id })} />
          </li>
        ))}
      </ul>
    </>
  );
}

// dmRowLabel: the name, "Trusted friend", the members line and the unread
// count, whichever apply, joined by ", ".
export function dmRowLabel(row: DmRowData): string {
  const parts = [row.name];
  if (row.trusted) {
    parts.push("Trusted friend");
  }
  if (row.isGroup && row.memberCount !== undefined) {
    parts.push(plural(row.memberCount, "member", "members"));
  }
  if (row.callWaiting === true) {
    parts.push("call waiting");
  }
  if (row.unread > 0) {
    parts.push(`${row.unread} unread`);
  }
  return parts.join(", ");
}

export function DmRow({ row, current, onClick }: { row: DmRowData; current: boolean; onClick: () => void }) {
  const unread = row.unread > 0;
  return (
    <button
      type="button"
      className={classes("frame-row frame-row-40", current && "is-current", unread && "is-unread")}
      aria-current={current ? "page" : undefined}
      aria-label={dmRowLabel(row)}
      onClick={onClick}
    >
      {row.isGroup ? (
        <span className="frame-group-tile" aria-hidden="true">
          <icons.Users className="size-icon-row" aria-hidden />
        </span>
      ) : (
        <Avatar name={row.name} src={row.avatar} size={28} />
      )}
      <span className="flex flex-col flex-1 min-w-0">
        <span className="flex items-center gap-1 min-w-0">
          <span className={classes("text-sm truncate", unread ? "font-semibold" : "font-medium")}>{row.name}</span>
          {row.trusted && <RouteGlyph kind="direct" size={16} className={current ? "text-text-secondary" : "text-text-muted"} />}
        </span>
        {row.isGroup && row.memberCount !== undefined && (
          <span className="text-xs text-text-muted">{plural(row.memberCount, "member", "members")}</span>
        )}
      </span>
      {row.callWaiting === true && <icons.Phone className="size-icon-row text-direct" aria-hidden />}
      {unread && <CountBadge count={row.unread} label="unread" />}
    </button>
  );
}

export type ChannelRow = { id: string; name: string; kind: "private" | "text"; unread: number };
export type Occupant = { id: string; name: string; avatar: string | null; muted: boolean };
export type VoiceRoomRow = { id: string; name: string; occupants?: readonly Occupant[] | null };

export type ChannelListProps = {
  serverName: string;
  channels: readonly ChannelRow[];
  rooms: readonly VoiceRoomRow[];
  current: string;
  onSelect: (id: string) => void;
  onInvite: () => void;
  onServerMenu: () => void;
  // serverMenuOpen tells whether the menu the server's name opens is shown.
  serverMenuOpen?: boolean;
};

export function channelLabel(row: ChannelRow): string {
  const parts = [row.name];
  if (row.kind === "private") {
    parts.push("private");
  }
  if (row.unread > 0) {
    parts.push(`${row.unread} unread`);
  }
  return parts.join(", ");
}

export function ChannelList({ serverName, channels, rooms, current, onSelect, onInvite, onServerMenu, serverMenuOpen = false }: ChannelListProps) {
  return (
    <>
      <div className="flex items-center gap-1 px-2 h-header shrink-0 border-b border-line">
        <button type="button" className="frame-row h-control flex-1 min-w-0" aria-haspopup="dialog" aria-expanded={serverMenuOpen} onClick={onServerMenu}>
          <span className="flex-1 text-sm font-semibold text-text-primary truncate">{serverName}</span>
          <icons.ChevronDown className="size-icon-row" aria-hidden />
        </button>
        <IconButton label={`Invite people to ${serverName}`} icon={icons.UserPlus} onClick={onInvite} />
      </div>
      <nav aria-label={`${serverName} channels`} className="frame-scroll flex flex-col gap-3 px-2 py-3">
        {channels.length > 0 && (
          <section className="flex flex-col gap-1">
            <h3 className="m-0 px-2 text-xs text-text-muted">Channels</h3>
            <ul className="frame-list">
              {channels.map((c, i) => {
                const isCurrent = c.id === current;
                const unread = c.unread > 0;
                return (
                  <li key={c.id}>
                    <button
                      type="button"
                      className={classes("frame-row h-row", isCurrent && "is-current", unread && "is-unread")}
                      aria-current={isCurrent ? "page" : undefined}
                      aria-label={channelLabel(c)}
                      onClick={() => onSelect(c.id)}
                    >
                      <ChannelRouteLine kind={c.kind} current={isCurrent} last={i === channels.length - 1} />
                      <span className={classes("flex-1 text-sm truncate", unread ? "font-semibold" : isCurrent ? "font-medium" : "font-normal")}>
                        {c.name}
                      </span>
                      {unread ? (
                        <CountBadge count={c.unread} label="unread" />
                      ) : (
                        c.kind === "private" && (
                          <span className={classes("text-xs tabular-nums", isCurrent ? "text-text-secondary" : "text-text-muted")}>Private</span>
                        )
                      )}
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        )}
        {rooms.length > 0 && (
          <section className="flex flex-col gap-1">
            <h3 className="m-0 px-2 text-xs text-text-muted">Rooms</h3>
            <ul className="frame-list">
              {rooms.map((r, i) => {
                const isCurrent = r.id === current;
                const occupants = r.occupants ?? [];
                const last = i === rooms.length - 1;
                return (
                  <li key={r.id}>
                    <button
                      type="button"
                      className={classes("frame-row h-row", isCurrent && "is-current")}
                      aria-current={isCurrent ? "page" : undefined}
                      aria-label={occupants.length > 0 ? `${r.name}, ${occupants.length} in` : r.name}
                      onClick={() => onSelect(r.id)}
                    >
                      <ChannelRouteLine kind="voice" current={isCurrent} last={last} />
                      <span className={classes("flex-1 text-sm truncate", isCurrent ? "font-medium" : "font-normal")}>{r.name}</span>
                      {occupants.length > 0 && <span className="text-xs tabular-nums text-text-muted">{occupants.length} in</span>}
                    </button>
                    {occupants.length > 0 && (
                      <ul aria-label={`In ${r.name}`} className="frame-list">
                        {occupants.map((o) => (
                          <li key={o.id} className="frame-occupant">
                            <span className={last ? "frame-occupant-blank" : "frame-occupant-line"} aria-hidden="true" />
                            <Avatar name={o.name} src={o.avatar} size={20} />
                            <span className="flex-1 text-sm truncate">{o.name}</span>
                            {o.muted && (
                              <>
                                <icons.MicOff className="size-icon-row" aria-hidden />
                                <span className="sr-only">, muted</span>
                              </>
                            )}
                          </li>
                        ))}
                      </ul>
                    )}
                  </li>
                );
              })}
            </ul>
          </section>
        )}
      </nav>
    </>
  );
}
