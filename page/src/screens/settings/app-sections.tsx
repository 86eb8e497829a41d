// The small app sections: voice and video, appearance and relay.
import type { Density } from "../../stores/prefs";
import type { Page } from "../../stores/page";
import { Switch, icons } from "../../ui";
import { ErrorAlert, StatusLine } from "../../ui/blocks";
import { relayFingerprint } from "./sections";
import { SectionFrame } from "./shell";

export function VoiceSection({ page }: { page: Page }) {
  const joinMuted = page.prefs((s) => s.joinMuted);
  const joinDeafened = page.prefs((s) => s.joinDeafened);
  return (
    <SectionFrame title="Voice and video" description="How you join the next call.">
      <p role="note" className="flex items-start gap-2 p-3 rounded-md border border-line text-sm text-text-secondary">
        <icons.Info className="size-icon-row shrink-0" aria-hidden />
        Audio and video aren't available in this build yet. You can join a room and see who is there, but you will not hear or
        see anyone.
      </p>
      <div className="flex flex-col gap-3">
        <Switch label="Join calls muted" checked={joinMuted} onChange={(flag) => page.prefs.getState().setJoinMuted(flag)} />
        <Switch label="Join calls deafened" checked={joinDeafened} onChange={(flag) => page.prefs.getState().setJoinDeafened(flag)} />
      </div>
    </SectionFrame>
  );
}

const DENSITIES: readonly { id: Density; label: string; hint: string }[] = [
  { id: "comfortable", label: "Comfortable", hint: "More room around each message." },
  { id: "compact", label: "Compact", hint: "More messages on screen at once." },
];

export function AppearanceSection({ page }: { page: Page }) {
  const density = page.prefs((s) => s.density);
  return (
    <SectionFrame title="Appearance" description="How close together messages sit.">
      <div role="radiogroup" aria-label="Density" className="flex gap-3">
        {DENSITIES.map((d) => (
          <button
            key={d.id}
            type="button"
            role="radio"
            aria-checked={density === d.id}
            className="settings-option"
            onClick={() => page.prefs.getState().setDensity(d.id)}
          >
            <span className="text-sm text-text-primary">{d.label}</span>
            <span className="text-xs text-text-secondary">{d.hint}</span>
          </button>
        ))}
      </div>
    </SectionFrame>
  );
}

export function RelaySection({ page }: { page: Page }) {
  const config = page.prefs((s) => s.config);
  const error = page.prefs((s) => s.error);
  return (
    <SectionFrame title="Relay" description="The relay that carries your encrypted messages.">
      {config === null ? (
        error !== null ? (
          <ErrorAlert error={error} onRetry={() => void page.prefs.getState().refresh()} />
        ) : (
          <StatusLine>Reading your relay settings</StatusLine>
        )
      ) : (
        <>
          <dl className="settings-facts text-sm">
            <dt className="text-text-secondary">Relay address</dt>
            <dd className="text-mono-sm text-text-primary">{config.relayUrl}</dd>
            <dt className="text-text-secondary">Key fingerprint</dt>
            <dd className="text-mono-sm text-text-primary">{relayFingerprint(config.relayId)}</dd>
            <dt className="text-text-secondary">Voice server</dt>
            {config.sfu !== null ? (
              <dd className="text-mono-sm text-text-primary">{config.sfu.addr}</dd>
            ) : (
              <dd className="text-text-primary">Not set</dd>
            )}
          </dl>
          <p className="text-sm text-text-secondary">
            Orvane connects only to Orvane's relay. Its key is built into the app, so another server cannot pass for it. Direct
            connections with Trusted friends are the only conversations that do not pass through it.
          </p>
        </>
      )}
    </SectionFrame>
  );
}
