// The server rail at the window's left edge, the user panel under the
// sidebar, and the call panel that is the body of a voice room. They redraw
// from what they are given and hand every choice back.
import type { ReactNode } from "react";
import { Avatar, BrandMark, Button, CountBadge, IconButton, icons } from "..";
import { classes } from "../tokens";
import { CurrentCallBar } from "./app-frame";
import { InCallBadge, ServerTile, tileLabel } from "./tiles";

export type RailServer = { id: string; name: string; initials: string; picture?: string | null; unread: boolean; count: number };

export type ServerRailProps = {
  servers: readonly RailServer[];
  current: string;
  homeUnread: number;
  pendingInvites: readonly { id: string; name: string }[];
  callServerId: string | null;
  onSelect: (to: string) => void;
  onCreate: () => void;
  onJoin: () => void;
  // fetching: the account's servers are still on their way to this device.
  fetching?: boolean;
};

export const FETCHING_SERVERS_LABEL = "Getting your servers from your relay";

export function ServerRail({ servers, current, homeUnread, pendingInvites, callServerId, onSelect, onCreate, onJoin, fetching = false }: ServerRailProps) {
  const homeCurrent = current === "home";
  const homeBadge = !homeCurrent && homeUnread > 0;
  return (
    <nav aria-label="Servers" className="frame-rail">
      <ul className="frame-list flex flex-col gap-2">
        <ServerTile
          label={homeBadge ? `Home: friends and direct messages, ${homeUnread} unread` : "Home: friends and direct messages"}
          current={homeCurrent}
          shape="is-brand"
          badge={homeBadge ? <CountBadge count={homeUnread} label="unread" /> : undefined}
          onClick={() => onSelect("home")}
        >
          <BrandMark size={26} />
        </ServerTile>
        <li className="flex justify-center" aria-hidden="true">
          <span className="frame-rail-divider" />
        </li>
        {servers.map((s) => {
          const inCall = s.id === callServerId;
          const pip = inCall ? s.unread || s.count > 0 : s.unread && s.count === 0;
          const badge = inCall ? <InCallBadge /> : s.count > 0 ? <CountBadge count={s.count} label="unread" /> : undefined;
          return (
            <ServerTile key={s.id} label={tileLabel(s, inCall)} current={s.id === current} pip={pip} badge={badge} onClick={() => onSelect(s.id)}>
              {s.picture ? <img src={s.picture} alt="" draggable={false} /> : <span className="text-sm font-semibold">{s.initials.slice(0, 2)}</span>}
            </ServerTile>
          );
        })}
        {fetching && servers.length === 0 && (
          <li className="frame-tile" role="status" aria-label={FETCHING_SERVERS_LABEL} title={FETCHING_SERVERS_LABEL}>
            <span className="frame-tile-fetching" aria-hidden="true" />
          </li>
        )}
        {pendingInvites.map((p) => (
          <ServerTile key={p.id} label={`${p.name}, waiting to be let in`} current={p.id === current} shape="is-pending" onClick={() => onSelect(p.id)}>
            <icons.Clock className="size-icon-toolbar" aria-hidden />
          </ServerTile>
        ))}
        <ServerTile label="Create a server" current={false} shape="is-round" onClick={onCreate}>
          <icons.Plus className="size-icon-toolbar" aria-hidden />
        </ServerTile>
        <ServerTile label="Join with an invite" current={false} shape="is-round" onClick={onJoin}>
          <icons.Link className="size-icon-toolbar" aria-hidden />
        </ServerTile>
      </ul>
    </nav>
  );
}

export type IdentityKind = "main" | "burner";
export const identityKindLabels: Readonly<Record<IdentityKind, string>> = { main: "Main identity", burner: "Burner" };

export type UserPanelProps = {
  me: { name: string; avatar: string | null; identityKind: IdentityKind };
  muted: boolean;
  deafened: boolean;
  call: { room: string; server: string; startedAtMs: number } | null;
  switcherOpen?: boolean;
  profileOpen?: boolean;
  voiceDisabled?: boolean;
  onProfile: () => void;
  onSwitch: () => void;
  onMute: () => void;
  onDeafen: () => void;
  onSettings: () => void;
  onLeaveCall: () => void;
  onOpenCall: () => void;
  // popover is drawn inside the panel, so that a press on the panel's own
  // buttons counts as inside it.
  popover?: ReactNode;
};

export function UserPanel({
  me,
  muted,
  deafened,
  call,
  switcherOpen = false,
  profileOpen = false,
  voiceDisabled = false,
  onProfile,
  onSwitch,
  onMute,
  onDeafen,
  onSettings,
  onLeaveCall,
  onOpenCall,
  popover,
}: UserPanelProps) {
  return (
    <section aria-label="You" className="frame-user-panel">
      {call !== null && <CurrentCallBar room={call.room} server={call.server} startedAtMs={call.startedAtMs} onOpen={onOpenCall} onLeave={onLeaveCall} />}
      <div className="frame-user-row">
        <button
          type="button"
          className="frame-profile"
          aria-label={`${me.name}, your profile`}
          aria-haspopup="menu"
          aria-expanded={profileOpen}
          onClick={onProfile}
        >
          <Avatar name={me.name} src={me.avatar} size={32} own />
          <span className="flex flex-col min-w-0">
            <span className="text-sm font-semibold truncate">{me.name}</span>
            <span className="text-xs text-text-muted truncate">{identityKindLabels[me.identityKind]}</span>
          </span>
        </button>
        <IconButton
          label="Switch identity"
          icon={icons.ArrowLeftRight}
          size={32}
          pressed={switcherOpen}
          aria-haspopup="dialog"
          aria-expanded={switcherOpen}
          onClick={onSwitch}
        />
        <span className="frame-divider-v" aria-hidden="true" />
        {/* These two change their names with their state, so they do not
            also state it as pressed: a reader would say both. */}
        <IconButton
          label={muted ? "Unmute" : "Mute"}
          icon={muted ? icons.MicOff : icons.Mic}
          className={classes(muted && "ui-icon-button-on")}
          disabled={voiceDisabled}
          onClick={onMute}
        />
        <IconButton
          label={deafened ? "Undeafen" : "Deafen"}
          icon={deafened ? icons.HeadphoneOff : icons.Headphones}
          className={classes(deafened && "ui-icon-button-on")}
          disabled={voiceDisabled}
          onClick={onDeafen}
        />
        <IconButton label="Settings" icon={icons.Settings} onClick={onSettings} />
      </div>
      {popover}
    </section>
  );
}

export type CallParticipant = { id: string; name: string; avatar: string | null; speaking: boolean; muted: boolean; you: boolean };

export type CallPanelProps = {
  room: string;
  participants: readonly CallParticipant[];
  // quality: the ceiling of what the call carries; none in a build whose
  // calls carry no audio or video, and then the panel names none.
  quality: string | null;
  deafened?: boolean;
  onMute: () => void;
  onDeafen: () => void;
  onLeave: () => void;
};

const people = (n: number) => `${n} ${n === 1 ? "person" : "people"}`;

export function CallPanel({ room, participants, quality, deafened = false, onMute, onDeafen, onLeave }: CallPanelProps) {
  const count = participants.length;
  const alone = count > 0 && participants.every((p) => p.you);
  // The mute control follows what the call itself has for this user.
  const muted = participants.find((p) => p.you)?.muted ?? false;
  return (
    <section aria-label={`${room} voice room`} className="flex flex-col gap-6 p-6">
      <p className="frame-note m-0 flex items-start gap-2 text-sm text-text-secondary">
        <icons.Info className="size-icon-row shrink-0" aria-hidden />
        You are connected and encrypted. Audio and video are not available in this build, so you will not hear or see anyone yet.
      </p>
      {count === 0 ? (
        <p className="m-0 text-sm text-text-secondary">No one is in this call.</p>
      ) : (
        <>
          {alone && <p className="m-0 text-sm text-text-secondary">No one else is in this call.</p>}
          <ul aria-label={`${people(count)} in this room`} className="frame-call-grid">
            {participants.map((p) => (
              <li key={p.id} className="frame-call-cell">
                <span className={p.speaking ? "is-speaking rounded-md" : undefined}>
                  <Avatar name={p.name} src={p.avatar} size={72} own={p.you} />
                </span>
                <span className="flex items-center justify-between gap-2 w-full text-sm">
                  <span className="truncate text-text-primary">{p.you ? `${p.name} (you)` : p.name}</span>
                  {p.speaking ? (
                    <span className="flex items-center gap-1 text-orvane-400">
                      <icons.Mic className="size-icon-row" aria-hidden />
                      Speaking
                    </span>
                  ) : (
                    p.muted && (
                      <span className="flex items-center gap-1 text-text-muted">
                        <icons.MicOff className="size-icon-row" aria-hidden />
                        Muted
                      </span>
                    )
                  )}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
      <dl className="frame-facts text-sm">
        <dt className="text-text-muted">Encryption</dt>
        <dd className="text-text-primary">End-to-end, for the {people(count)} in this room (SFrame)</dd>
        {quality !== null && (
          <>
            <dt className="text-text-muted">Quality ceiling</dt>
            <dd className="text-text-primary">{quality}</dd>
          </>
        )}
      </dl>
      <div className="flex items-center gap-2">
        <Button
          variant="secondary"
          size="lg"
          leading={muted ? <icons.MicOff className="size-icon-row" aria-hidden /> : <icons.Mic className="size-icon-row" aria-hidden />}
          onClick={onMute}
        >
          {muted ? "Unmute" : "Mute"}
        </Button>
        <Button
          variant="secondary"
          size="lg"
          leading={deafened ? <icons.HeadphoneOff className="size-icon-row" aria-hidden /> : <icons.Headphones className="size-icon-row" aria-hidden />}
          onClick={onDeafen}
        >
          {deafened ? "Undeafen" : "Deafen"}
        </Button>
        <Button variant="secondary" size="lg" leading={<icons.LogOut className="size-icon-row" aria-hidden />} onClick={onLeave}>
          Leave
        </Button>
      </div>
    </section>
  );
}
