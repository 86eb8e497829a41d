// The user panel at the bottom of the main frame's left column: the active
// identity with its profile menu, the identity switcher, mute, deafen and
// settings, and during a call the call itself. The frame's UserPanel draws
// its inputs; UserPanelHost feeds it from the stores and owns its popovers.
import { useState, type ReactNode } from "react";
import type { CallStoreState } from "../../stores/calls";
import type { Page } from "../../stores/page";
import type { PrefsStoreState } from "../../stores/prefs";
import { UserPanel } from "../../ui/frame/panels";
import { isApplePlatform } from "../../ui/shortcuts";
import { NewIdentityDialog } from "../settings/identities";
import { callPlace } from "./call-place";
import { IdentitySwitcher, ProfileMenu } from "./switcher";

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
