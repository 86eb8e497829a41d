// The app frame: the rail and sidebar over the user panel on the left, the
// banner strip and the main pane on the right; and the current-call bar the
// user panel shows during a call.
import { useEffect, useState, type ReactNode } from "react";
import { IconButton, RouteGlyph, icons } from "..";
import "./frame.css";

export type AppFrameProps = {
  rail: ReactNode;
  sidebar: ReactNode;
  userPanel: ReactNode;
  pane: ReactNode;
  banner?: ReactNode;
};

export function AppFrame({ rail, sidebar, userPanel, pane, banner }: AppFrameProps) {
  return (
    <div className="frame-root">
      <div className="frame-left">
        <div className="frame-top">
          {rail}
          <div className="frame-sidebar">{sidebar}</div>
        </div>
        {userPanel}
      </div>
      <div className="frame-main-column">
        {banner !== undefined && banner !== null && (
          <div className="frame-banner" data-slot="banner">
            {banner}
          </div>
        )}
        <main className="frame-main">{pane}</main>
      </div>
    </div>
  );
}

// callDuration: whole seconds since the start, never below zero, as
// "H:MM:SS" from one hour on, else "M:SS".
export function callDuration(startedAtMs: number, nowMs: number): string {
  const total = Math.max(0, Math.floor((nowMs - startedAtMs) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

// useNow answers the clock, read again every `everyMs`.
export function useNow(everyMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}

export type CurrentCallBarProps = {
  room: string;
  server: string;
  startedAtMs: number;
  onOpen: () => void;
  onLeave: () => void;
};

export function CurrentCallBar({ room, server, startedAtMs, onOpen, onLeave }: CurrentCallBarProps) {
  const now = useNow(1000);
  return (
    <div role="group" aria-label="Current call" className="frame-call-bar">
      <button type="button" className="frame-call-open" aria-label={`In a call: ${room}, ${server}. Open the room`} onClick={onOpen}>
        <RouteGlyph kind="room" size={16} className="text-orvane-400" />
        <span className="flex flex-col min-w-0">
          <span className="text-sm font-semibold text-orvane-300">In a call</span>
          <span className="text-xs text-text-secondary truncate tabular-nums">
            {room}, {server} · {callDuration(startedAtMs, now)}
          </span>
        </span>
      </button>
      <IconButton label="Leave call" icon={icons.LogOut} size={32} onClick={onLeave} />
    </div>
  );
}
