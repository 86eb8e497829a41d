// The devices and security section: the account's devices, revoking one,
// linking a new one with a pairing code, and wiping this device, with the
// wipe-did-not-finish banner (./wipe-banner) above them.
import { useEffect, useId, useRef, useState } from "react";
import { commands } from "../../client/commands";
import { makeError } from "../../client/errors";
import type { AppError, PairingDto, Result } from "../../client/types";
import type { Page } from "../../stores/page";
import { Button, icons } from "../../ui";
import { DangerConfirmDialog, ErrorAlert, WIPE_BODY } from "../../ui/blocks";
import { formatClock, formatDayLabel, joinList } from "../../ui/format";
import { LinkDialog } from "./link-dialog";
import { SectionFrame } from "./shell";
import { WipeBanner } from "./wipe-banner";

export const WIPE_WORD = "WIPE";

// added is the row's place (from 1) in the order the listed devices were
// added to the account, of `of`. linked tells how this device joined, the
// one row whose way in the page knows: true for a pairing code. addedAtMs
// is when this device found it in the list (for itself, when it joined),
// null for one listed before this device joined.
export type DeviceRow = {
  id: string;
  name: string;
  current: boolean;
  original: boolean;
  added: number;
  of: number;
  linked: boolean;
  addedAtMs: number | null;
};

// The Devices header on a linked device: which devices can do what it cannot.
export const LINK_ELSEWHERE =
  "Linking and revoking devices work on the device that created the account or one that signed in to it, not on a device linked with a pairing code.";

// DEVICES_NOTE says what the list is. The account's device list holds every
// device added and not revoked; a wipe tells the relay nothing (it waits for
// no network), so a wiped or lost device stays listed and nobody can see
// from here whether a device is still in use.
export const DEVICES_NOTE =
  "Every device added to this account and not revoked, in the order they joined. A device that was wiped or lost stays listed until you revoke it here. Revoking one is permanent.";

// deviceRows names each device by what it is: the one in use, the one that
// created the account (as the host tells it), or another by the start of
// its id. The host lists the devices in the order they joined the account
// and dates those this device saw join (and itself); of how a device
// joined it tells nothing but for this one, which the session knows
// (`thisLinked`).
export function deviceRows(
  devices: readonly { id: string; thisDevice: boolean; createdAccount: boolean; addedAtMs?: number | null }[],
  thisLinked = false,
): DeviceRow[] {
  return devices.map((d, i) => ({
    id: d.id,
    name: d.thisDevice ? "This device" : d.createdAccount ? "Original device" : `Device ${d.id.slice(0, 8)}`,
    current: d.thisDevice,
    original: d.createdAccount,
    added: i + 1,
    of: devices.length,
    linked: d.thisDevice && thisLinked,
    addedAtMs: d.addedAtMs ?? null,
  }));
}

// ordinal writes 1st, 2nd, 3rd, 4th, 11th, 21st and so on.
export function ordinal(n: number): string {
  const tens = n % 100;
  const suffix = tens >= 11 && tens <= 13 ? "th" : (["th", "st", "nd", "rd"][n % 10] ?? "th");
  return `${n}${suffix}`;
}

// addedText gives the day and the time, so that two devices added the same
// day read apart too.
export function addedText(ms: number, now: number = Date.now()): string {
  return `${formatDayLabel(ms, now)} at ${formatClock(ms)}`;
}

// rowNote tells the row's place in the account, the day it was added when
// this device knows it and, for this device, how it joined and what it may
// do. The id is written once: in the name where the name is made of it,
// else here.
export function rowNote(row: DeviceRow, now: number = Date.now()): string {
  const named = !row.current && !row.original;
  return [
    row.original ? "Created this account." : row.of > 1 ? `Joined ${ordinal(row.added)} of ${row.of}.` : "",
    row.addedAtMs === null ? "" : `Added ${addedText(row.addedAtMs, now)}.`,
    row.current ? (row.linked ? "You are using it. Linked with a pairing code, so it cannot link or revoke devices." : "You are using it. It can link and revoke devices.") : "",
    named ? "" : `ID ${row.id.slice(0, 8)}.`,
  ]
    .filter((s) => s !== "")
    .join(" ");
}

export const linkedNote = (usernames: readonly string[]) =>
  `Linked. The new device now appears in your device list. It has ${joinList(usernames)}.`;

type Failure = { error: AppError; retry: () => void };

export function DevicesSection({ page }: { page: Page }) {
  const me = page.session.store((s) => s.me);
  const devices = page.session.store((s) => s.devices);
  const linked = page.session.store((s) => s.linkedDevice);
  const storeError = page.session.store((s) => s.error);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [notes, setNotes] = useState<string[]>([]);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [confirm, setConfirm] = useState<DeviceRow | null>(null);

  // Link bookkeeping, kept across renders and never drawn.
  const book = useRef({ mounted: true, attempt: 0, generation: 0, linkOpen: false, queue: Promise.resolve() as Promise<unknown>, open: false });

  // enqueue runs `step` after every earlier link command; a failed step
  // never breaks the chain.
  const enqueue = <T,>(step: () => Promise<T>): Promise<T> => {
    const run = book.current.queue.then(step);
    book.current.queue = run.catch(() => undefined);
    return run;
  };

  const abandon = () => {
    const b = book.current;
    b.generation += 1;
    b.attempt += 1;
    b.linkOpen = false;
    void enqueue(() => commands.cancelDeviceLink());
  };

  const closeDialog = () => {
    book.current.open = false;
    setDialogOpen(false);
  };

  const openLink = () => {
    setNotes([]);
    setFailure(null);
    book.current.generation += 1;
    book.current.linkOpen = false;
    book.current.open = true;
    setDialogOpen(true);
  };

  const completed = (attempt: number, usernames: string[], answer: Result<null>) => {
    const b = book.current;
    if (answer.status === "ok") {
      void page.session.store.getState().refresh();
      if (!b.mounted) {
        return;
      }
      if (b.open) {
        abandon();
      }
      closeDialog();
      setNotes((n) => [...n, linkedNote(usernames)]);
      return;
    }
    page.session.store.getState().noteError(answer.error);
    if (b.mounted && attempt === b.attempt && answer.error.kind !== "link_expired") {
      abandon();
      closeDialog();
      setFailure({ error: answer.error, retry: openLink });
    }
  };

  const makeCode = (selection: number[]): Promise<Result<PairingDto>> => {
    const b = book.current;
    const identities = page.session.store.getState().identities;
    const usernames = identities.filter((i) => selection.includes(i.index)).map((i) => i.username);
    const generation = b.generation;
    const wasOpen = b.linkOpen;
    b.linkOpen = true;
    return enqueue(async (): Promise<Result<PairingDto>> => {
      if (b.generation !== generation) {
        return { status: "error", error: makeError("link_expired") };
      }
      b.attempt += 1;
      const attempt = b.attempt;
      if (wasOpen) {
        await commands.cancelDeviceLink();
      }
      const answer = await commands.startDeviceLink(selection);
      if (answer.status === "error") {
        page.session.store.getState().noteError(answer.error);
        return answer;
      }
      void commands.completeDeviceLink().then((done) => completed(attempt, usernames, done));
      return answer;
    });
  };

  const cancelLink = () => {
    abandon();
    closeDialog();
  };

  const linkFailed = (error: AppError) => {
    abandon();
    closeDialog();
    setFailure({ error, retry: openLink });
  };

  // Leaving the section with the dialog open gives the code up.
  useEffect(() => {
    const b = book.current;
    b.mounted = true;
    return () => {
      b.mounted = false;
      if (b.open) {
        b.open = false;
        abandon();
      }
    };
    // abandon reads only the bookkeeping and the facade, both stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const revoke = async (row: DeviceRow) => {
    setNotes([]);
    setFailure(null);
    const answer = await commands.revokeDevice(row.id);
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setFailure({ error: answer.error, retry: () => void revoke(row) });
      return;
    }
    await page.session.store.getState().refresh();
  };

  if (me === null) {
    return null;
  }
  const rows = deviceRows(devices, linked);

  return (
    <div className="flex flex-col gap-6">
      <SectionFrame
        title="Devices"
        description={linked ? LINK_ELSEWHERE : DEVICES_NOTE}
        action={
          <Button variant="secondary" size="lg" disabled={linked} onClick={openLink}>
            Link a device
          </Button>
        }
      >
        <ul className="flex flex-col">
          {rows.map((row) => (
            <li key={row.id} className="settings-row">
              <icons.Laptop className="size-icon-row text-text-secondary" aria-hidden />
              <div className="flex flex-col flex-1 min-w-0">
                <span className="text-sm text-text-primary">{row.name}</span>
                <span className="text-xs text-text-secondary">{rowNote(row)}</span>
              </div>
              {!row.current && (
                <Button variant="secondary" size="sm" aria-label={`Revoke ${row.name}`} disabled={linked} onClick={() => setConfirm(row)}>
                  Revoke
                </Button>
              )}
            </li>
          ))}
        </ul>
        <div role="status" className="flex flex-col gap-1 text-sm text-text-secondary">
          {notes.map((note, i) => (
            <p key={i}>{note}</p>
          ))}
        </div>
        {failure !== null ? (
          <ErrorAlert error={failure.error} onRetry={failure.retry} />
        ) : (
          storeError !== null && <ErrorAlert error={storeError} onRetry={() => void page.session.store.getState().refresh()} />
        )}
      </SectionFrame>
      <WipeBannerBlock page={page} />
      <WipeSection page={page} />
      {dialogOpen && <LinkDialog page={page} makeCode={makeCode} onCancel={cancelLink} onFailed={linkFailed} />}
      {confirm !== null && (
        <DangerConfirmDialog
          title={`Revoke ${confirm.name}?`}
          body="This device is signed out and can never be added back. To use it again it must link as a new device."
          confirmLabel={`Revoke ${confirm.name}`}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const row = confirm;
            setConfirm(null);
            void revoke(row);
          }}
        />
      )}
    </div>
  );
}

// WipeBannerBlock holds the inline banner in a block that takes no room
// while there is nothing to show.
function WipeBannerBlock({ page }: { page: Page }) {
  const shown = page.session.store((s) => s.wipeError !== null);
  return shown ? (
    <div>
      <WipeBanner page={page} />
    </div>
  ) : null;
}

function WipeSection({ page }: { page: Page }) {
  const identities = page.session.store((s) => s.identities);
  const [typed, setTyped] = useState("");
  const [wiping, setWiping] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const inputId = useId();
  const armed = typed === WIPE_WORD && !wiping;

  const wipe = async () => {
    setWiping(true);
    const answer = await page.session.store.getState().wipe();
    if (answer.status === "error") {
      // The banner shows the error the session store now holds.
      setWiping(false);
    }
  };

  return (
    <section aria-labelledby="wipe-h" className="flex flex-col gap-3 p-4 rounded-md border border-danger">
      <h2 id="wipe-h" className="text-md text-danger-text">
        Wipe this device
      </h2>
      <p className="text-sm text-text-secondary">{WIPE_BODY}</p>
      <dl className="settings-wipe-list text-sm">
        <dt className="text-text-primary">Destroyed</dt>
        <dd className="text-text-secondary">{`Messages, files, keys and every identity on this computer: ${joinList(identities.map((i) => i.username))}.`}</dd>
        <dt className="text-text-primary">Kept</dt>
        <dd className="text-text-secondary">
          Your account. You can sign in again with your account name and password, or your recovery phrase. Your old messages will not come back.
        </dd>
        <dt className="text-text-primary">Not affected</dt>
        <dd className="text-text-secondary">Your other devices. They stay signed in.</dd>
      </dl>
      <div className="flex flex-col gap-1">
        <label htmlFor={inputId} className="text-sm text-text-secondary">
          Type <span className="text-mono-sm">{WIPE_WORD}</span> to confirm
        </label>
        <input
          id={inputId}
          className="ui-input text-mono-sm"
          value={typed}
          autoComplete="off"
          autoCapitalize="off"
          spellCheck={false}
          disabled={wiping}
          onChange={(e) => setTyped(e.target.value)}
        />
      </div>
      <div>
        <Button variant={armed ? "danger" : "dangerOutline"} size="lg" disabled={!armed} onClick={() => !wiping && setConfirm(true)}>
          {wiping ? "Wiping" : "Wipe this device"}
        </Button>
      </div>
      {confirm && (
        <DangerConfirmDialog
          title="Wipe this device"
          body={WIPE_BODY}
          confirmLabel="Wipe this device"
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            void wipe();
          }}
        />
      )}
    </section>
  );
}
