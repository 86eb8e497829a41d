// The user panel at the bottom of the main frame's left column: the active
// identity with its profile menu, the identity switcher, mute, deafen and
// settings, and during a call the call itself. UserPanel only draws its
// inputs; UserPanelHost feeds it from the stores and owns its popovers.
import { useEffect, useState, type ReactNode } from "react";
import type { CallStoreState } from "../../stores/calls";
import type { Page } from "../../stores/page";
import type { PrefsStoreState } from "../../stores/prefs";
import { Avatar, IconButton, RouteGlyph, icons } from "../../ui";
import { identityLabel } from "../../ui/helpers";
import { isApplePlatform } from "../../ui/shortcuts";
import { NewIdentityDialog } from "../settings/identities";
import { callPlace } from "./call-place";
import { IdentitySwitcher, ProfileMenu } from "./switcher";

export type PanelCall = { room: string; server: string; startedAtMs: number };

export type UserPanelProps = {
  me: { name: string; avatar: string | null; identityKind: "main" | "burner" };
  muted: boolean;
  deafened: boolean;
  call: PanelCall | null;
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

// callDuration is whole seconds as m:ss, or h:mm:ss from an hour on.
export function callDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function CurrentCallBar({ call, onOpen, onLeave }: { call: PanelCall; onOpen: () => void; onLeave: () => void }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div role="group" aria-label="Current call" className="flex items-center gap-2 px-2 h-call-bar border-b border-line">
      <button
        type="button"
        className="account-call flex-1 min-w-0"
        aria-label={`In a call: ${call.room}, ${call.server}. Open the room`}
        onClick={onOpen}
      >
        <RouteGlyph kind="room" size={16} className="text-orvane-400" />
        <span className="flex flex-col min-w-0 text-left">
          <span className="text-xs font-semibold text-orvane-300">In a call</span>
          <span className="text-xs text-text-secondary truncate tabular-nums">
            {call.room}, {call.server} · {callDuration(now - call.startedAtMs)}
          </span>
        </span>
      </button>
      <IconButton label="Leave call" icon={icons.LogOut} size={32} onClick={onLeave} />
    </div>
  );
}

export function UserPanel(props: UserPanelProps) {
  const { me, muted, deafened, call, switcherOpen = false, profileOpen = false, voiceDisabled = false } = props;
  return (
    <div role="region" aria-label="You" className="relative m-2 rounded-lg border border-line bg-surface-rail">
      {call !== null && <CurrentCallBar call={call} onOpen={props.onOpenCall} onLeave={props.onLeaveCall} />}
      <div className="flex items-center gap-0.5 px-1 h-user-panel">
        <button
          type="button"
          className="account-profile flex-1 min-w-0"
          aria-label={`${me.name}, your profile`}
          aria-haspopup="menu"
          aria-expanded={profileOpen}
          onClick={props.onProfile}
        >
          <Avatar name={me.name} src={me.avatar} size={32} own />
          <span className="flex flex-col min-w-0 text-left">
            <span className="text-sm font-semibold text-text-primary truncate">{me.name}</span>
            <span className="text-xs text-text-secondary truncate">{identityLabel(me.identityKind === "main" ? 0 : 1)}</span>
          </span>
        </button>
        <IconButton
          label="Switch identity"
          icon={icons.ArrowLeftRight}
          size={32}
          pressed={switcherOpen}
          aria-haspopup="dialog"
          aria-expanded={switcherOpen}
          onClick={props.onSwitch}
        />
        <span aria-hidden="true" className="account-divider bg-line" />
        <IconButton label={muted ? "Unmute" : "Mute"} icon={muted ? icons.MicOff : icons.Mic} pressed={muted} disabled={voiceDisabled} onClick={props.onMute} />
        <IconButton
          label={deafened ? "Undeafen" : "Deafen"}
          icon={deafened ? icons.HeadphoneOff : icons.Headphones}
          pressed={deafened}
          disabled={voiceDisabled}
          onClick={props.onDeafen}
        />
        <IconButton label="Settings" icon={icons.Settings} onClick={props.onSettings} />
      </div>
      {props.popover}
    </div>
  );
}

type VoiceStores = {
  calls: { getState(): Pick<CallStoreState, "active" | "muted" | "deafened" | "setMuted" | "setDeafened"> };
  prefs: { getState(): Pick<PrefsStoreState, "joinMuted" | "joinDeafened"> };
};

// shownVoice is what the panel shows: the call's state in a call, else the
// preferences the next join starts with.
export function shownVoice(calls: Pick<CallStoreState, "active" | "muted" | "deafened">, prefs: Pick<PrefsStoreState, "joinMuted" | "joinDeafened">) {
  return calls.active !== null ? { muted: calls.muted, deafened: calls.deafened } : { muted: prefs.joinMuted, deafened: prefs.joinDeafened };
}

export async function toggleMute(deps: VoiceStores): Promise<void> {
  const { muted } = shownVoice(deps.calls.getState(), deps.prefs.getState());
  await deps.calls.getState().setMuted(!muted);
}

// toggleDeafen: deafening also mutes, since a user who cannot hear the
// room should not be heard by it; undeafening leaves mute as it is.
export async function toggleDeafen(deps: VoiceStores): Promise<void> {
  const { deafened } = shownVoice(deps.calls.getState(), deps.prefs.getState());
  const answer = await deps.calls.getState().setDeafened(!deafened);
  if (deafened || answer.status !== "ok") {
    return;
  }
  if (!shownVoice(deps.calls.getState(), deps.prefs.getState()).muted) {
    await deps.calls.getState().setMuted(true);
  }
}

type Open = "none" | "switcher" | "profile";

export function UserPanelHost({ page }: { page: Page }) {
  const me = page.session.store((s) => s.me);
  const active = page.calls((s) => s.active);
  const joining = page.calls((s) => s.joining !== null);
  const callMuted = page.calls((s) => s.muted);
  const callDeafened = page.calls((s) => s.deafened);
  const joinMuted = page.prefs((s) => s.joinMuted);
  const joinDeafened = page.prefs((s) => s.joinDeafened);
  const servers = page.lists.store((s) => s.servers);
  const dms = page.lists.store((s) => s.dms);
  const groups = page.lists.store((s) => s.groups);
  const avatar = page.media.useAvatar(me?.profile?.avatar ? me.identity : null);
  const [open, setOpen] = useState<Open>("none");
  const [dialog, setDialog] = useState(false);
  if (me === null) {
    return null;
  }
  const picture = avatar?.state === "ready" ? avatar.url : null;
  const apple = isApplePlatform();
  const place = active !== null ? callPlace(active.room, { servers, dms, groups }) : null;
  const voice = active !== null ? { muted: callMuted, deafened: callDeafened } : { muted: joinMuted, deafened: joinDeafened };
  const close = () => setOpen("none");
  const toggle = (which: Open) => setOpen((now) => (now === which ? "none" : which));
  const voiceStores = { calls: page.calls, prefs: page.prefs };

  let popover: ReactNode = null;
  if (open === "switcher") {
    popover = (
      <IdentitySwitcher
        page={page}
        apple={apple}
        picture={picture}
        onClose={close}
        onNewIdentity={() => {
          close();
          setDialog(true);
        }}
      />
    );
  } else if (open === "profile") {
    popover = <ProfileMenu page={page} apple={apple} onClose={close} />;
  }

  return (
    <>
      <UserPanel
        me={{ name: me.username, avatar: picture, identityKind: me.kind }}
        muted={voice.muted}
        deafened={voice.deafened}
        call={active !== null && place !== null ? { room: place.room, server: place.server, startedAtMs: active.startedAtMs } : null}
        switcherOpen={open === "switcher"}
        profileOpen={open === "profile"}
        voiceDisabled={joining}
        onProfile={() => toggle("profile")}
        onSwitch={() => toggle("switcher")}
        onMute={() => void toggleMute(voiceStores)}
        onDeafen={() => void toggleDeafen(voiceStores)}
        onSettings={() => page.nav.getState().go({ kind: "settings", section: "account" })}
        onLeaveCall={() => void page.calls.getState().leave()}
        onOpenCall={() => {
          if (place !== null) {
            page.nav.getState().go(place.view);
          }
        }}
        popover={popover}
      />
      {dialog && <NewIdentityDialog page={page} onClose={() => setDialog(false)} />}
    </>
  );
}
