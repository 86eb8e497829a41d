// The server tile of the rail, the badge a tile wears while the user is in
// a call on its server, and the name a tile is announced by.
import type { ReactNode } from "react";
import { classes, icons } from "..";

export type ServerTileProps = {
  label: string;
  current: boolean;
  pip?: boolean;
  badge?: ReactNode;
  shape?: string;
  onClick: () => void;
  children: ReactNode;
};

export function ServerTile({ label, current, pip = false, badge, shape, onClick, children }: ServerTileProps) {
  return (
    <li className="frame-tile">
      {current ? (
        <span className="frame-marker-current" data-marker="current" aria-hidden="true" />
      ) : (
        pip && <span className="frame-marker-unread" data-marker="unread" aria-hidden="true" />
      )}
      <button
        type="button"
        className={classes("frame-tile-button", shape)}
        aria-label={label}
        aria-current={current ? "page" : undefined}
        onClick={onClick}
      >
        {children}
      </button>
      {badge !== undefined && badge !== null && (
        <span className="frame-tile-badge" aria-hidden="true">
          {badge}
        </span>
      )}
    </li>
  );
}

export function InCallBadge() {
  return (
    <span className="frame-in-call">
      <icons.Volume2 aria-hidden />
    </span>
  );
}

// tileLabel: the server's name, whether the user's call is there, then its
// unread count or, without one, that it has unread messages.
export function tileLabel(server: { name: string; count: number; unread: boolean }, inCall: boolean): string {
  let label = server.name;
  if (inCall) {
    label += ", you are in a call here";
  }
  if (server.count > 0) {
    label += `, ${server.count} unread`;
  } else if (server.unread) {
    label += ", unread messages";
  }
  return label;
}
