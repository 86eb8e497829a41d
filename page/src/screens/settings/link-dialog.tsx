// The link-a-device dialog: the existing device's half of linking. The user
// picks the identities the new device receives and reads a two-minute code.
// The section makes the codes and runs the link commands; the dialog only
// asks for codes and drops answers it no longer wants.
import { useEffect, useRef, useState } from "react";
import type { AppError, PairingDto, Result } from "../../client/types";
import type { Page } from "../../stores/page";
import { Avatar, Button, IconButton, ModalDialog, icons } from "../../ui";
import { LinkDrawing, StatusLine } from "../../ui/blocks";
import { identityLabel } from "../../ui/helpers";
import { useElementId } from "../../ui/ids";
import { RouteGlyph } from "../../ui/route";

export const CODE_LIFETIME_MS = 120_000;
export const CLOCK_TICK_MS = 250;

// codeGroups keeps the code's ASCII letters and digits, upper-cased, in
// groups of four; the last group may be shorter.
export function codeGroups(code: string): string[] {
  const clean = code.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
  return clean.match(/.{1,4}/g) ?? [];
}

// remainingText rounds up to whole seconds: "2:00", "1:00", "0:01".
export function remainingText(ms: number): string {
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// toggleSelection adds or removes `index`, keeping the list ascending; a
// change that would empty it answers null.
export function toggleSelection(selection: readonly number[], index: number, on: boolean): number[] | null {
  const next = on ? [...new Set([...selection, index])].sort((a, b) => a - b) : selection.filter((i) => i !== index);
  return next.length === 0 ? null : next;
}

export type LinkDialogProps = {
  page: Page;
  makeCode: (selection: number[]) => Promise<Result<PairingDto>>;
  onCancel: () => void;
  onFailed: (error: AppError) => void;
};

export function LinkDialog({ page, makeCode, onCancel, onFailed }: LinkDialogProps) {
  const headingId = useElementId("link-device");
  const identities = page.session.store((s) => s.identities);
  const me = page.session.store((s) => s.me);
  const avatar = page.media.useAvatar(me?.profile?.avatar ? me.identity : null);
  const [selection, setSelection] = useState<number[]>(() => [page.session.store.getState().me?.index ?? 0]);
  const [pairing, setPairing] = useState<PairingDto | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const requests = useRef(0);
  const callbacks = useRef({ makeCode, onFailed });
  useEffect(() => {
    callbacks.current = { makeCode, onFailed };
  });

  const request = (chosen: number[]) => {
    requests.current += 1;
    const mine = requests.current;
    setPairing(null);
    void callbacks.current.makeCode(chosen).then((answer) => {
      if (mine !== requests.current) {
        return;
      }
      if (answer.status === "error") {
        callbacks.current.onFailed(answer.error);
      } else {
        setPairing(answer.data);
      }
    });
  };

  // The first code is asked for once; closing drops every late answer.
  useEffect(() => {
    request(selection);
    const tick = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    const counter = requests;
    return () => {
      clearInterval(tick);
      counter.current += 1;
    };
    // Only the opening asks; later codes are asked for by the controls.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = (index: number, on: boolean) => {
    const next = toggleSelection(selection, index, on);
    if (next === null) {
      return;
    }
    setSelection(next);
    request(next);
  };

  const remaining = pairing === null ? CODE_LIFETIME_MS : Math.max(0, pairing.expiresAtMs - now);
  const expired = pairing !== null && remaining === 0;
  const groups = pairing === null ? [] : codeGroups(pairing.code);
  const share = pairing === null || expired ? 0 : Math.min(100, (remaining / CODE_LIFETIME_MS) * 100);

  const copy = () => {
    try {
      navigator.clipboard.writeText(groups.join("-")).catch(() => undefined);
    } catch {
      // No clipboard: the code stays on show to be typed.
    }
  };

  return (
    <ModalDialog labelledBy={headingId} onClose={onCancel}>
      <div className="flex flex-col gap-4 p-6" style={{ width: 560 }}>
        <div className="flex items-center justify-between gap-3">
          <h2 id={headingId} className="text-lg text-text-primary">
            Link a device
          </h2>
          <IconButton label="Close" icon={icons.X} onClick={onCancel} />
        </div>
        <p className="text-sm text-text-secondary">
          Choose which identities to put on the new device, then enter this code there. Your master secret stays on this device.
        </p>
        <fieldset className="flex flex-col gap-2">
          <legend className="text-xs text-text-secondary pb-1">Identities for the new device</legend>
          {identities.map((entry) => (
            <label key={entry.index} className="flex items-center gap-3 text-sm text-text-primary">
              <input type="checkbox" checked={selection.includes(entry.index)} onChange={(e) => change(entry.index, e.target.checked)} />
              {entry.index === 0 ? (
                <Avatar
                  name={entry.username}
                  size={24}
                  own
                  src={entry.index === me?.index && avatar?.state === "ready" ? avatar.url : null}
                />
              ) : (
                <RouteGlyph kind="burner" size={24} />
              )}
              <span className="flex-1 min-w-0 truncate">{entry.username}</span>
              <span className="text-xs text-text-secondary">{identityLabel(entry.index)}</span>
            </label>
          ))}
          <p className="text-xs text-text-muted">
            Changing this selection replaces the code. Your trusted friends will be able to see the new device's IP address too.
          </p>
        </fieldset>
        <div className="flex flex-col gap-3 p-4 rounded-md border border-line">
          <div className="flex items-center gap-2 text-xs text-text-secondary">
            <span>This device</span>
            <LinkDrawing />
            <span>New device</span>
          </div>
          {pairing === null ? (
            <StatusLine>Getting a code from this device</StatusLine>
          ) : expired ? (
            <output aria-label="Expired pairing code" className="settings-code text-mono-xl text-text-muted settings-code-struck">
              {groups.join("-")}
            </output>
          ) : (
            <div className="flex items-center justify-between gap-3">
              <output aria-label="Pairing code" className="settings-code text-mono-xl text-text-primary">
                <span className="sr-only">{groups.join("").split("").join(" ")}</span>
                <span aria-hidden="true">
                  {groups.map((g, i) => (
                    <span key={i}>
                      {i > 0 && (
                        <>
                          <span className="text-text-muted">-</span>
                          <wbr />
                        </>
                      )}
                      <span className="settings-code-group">{g}</span>
                    </span>
                  ))}
                </span>
              </output>
              <Button variant="secondary" size="sm" className="shrink-0" leading={<icons.Copy className="size-icon-row" aria-hidden />} onClick={copy}>
                Copy code
              </Button>
            </div>
          )}
          <div aria-hidden="true" className="settings-code-track bg-line-strong overflow-hidden">
            <div data-testid="code-bar" className="h-full bg-orvane-400 settings-code-bar" style={{ width: `${share}%` }} />
          </div>
          {expired ? (
            <StatusLine>That code expired. Codes last 2 minutes.</StatusLine>
          ) : (
            <div className="flex items-center justify-between gap-3 text-sm text-text-secondary">
              <span>Waiting for the new device</span>
              <span role="timer">{`Code expires in ${remainingText(remaining)}`}</span>
            </div>
          )}
        </div>
        <p className="text-sm text-text-secondary">
          On the new device choose Link this device, enter the code and choose a password for that device. It will not be able to create identities or link
          other devices.
        </p>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" size="lg" onClick={onCancel}>
            Cancel
          </Button>
          <Button variant={expired ? "primary" : "secondary"} size="lg" onClick={() => request(selection)}>
            Show a new code
          </Button>
        </div>
      </div>
    </ModalDialog>
  );
}
