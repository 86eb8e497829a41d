// The relay owner's section ("Admin"): the owner's key, the relay's counts,
// the suspended accounts with suspend and lift, and the announcement every
// app shows at the top. The relay decides who may do any of it; this section
// only asks and shows. Its state lives as long as the section.
import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { commands } from "../../client/commands";
import type { AdminStatsDto, AnnouncementLevelDto, AppError, SuspendedAccountDto } from "../../client/types";
import type { Page } from "../../stores/page";
import { Button, TextField } from "../../ui";
import { ConfirmDialog, SelectField, StatusLine } from "../../ui/blocks";
import { formatBytes } from "../../ui/format";
import { classes } from "../../ui/tokens";
import { AdminErrorAlert, CopyButton, uptimeText } from "./admin-blocks";
import { shown, useActs, type Acts, type Told } from "./acts";
import { SectionFrame } from "./shell";

// ANNOUNCEMENT_LIMIT is the relay's cap, in code points.
export const ANNOUNCEMENT_LIMIT = 280;

// MIN_SUSPEND_NAME is the shortest name worth asking the relay about.
export const MIN_SUSPEND_NAME = 3;

export const SELF_SUSPEND_TEXT = "You cannot suspend your own account.";

// suspendName is the name a typed text means: trimmed, without one leading "@".
export function suspendName(text: string): string {
  const trimmed = text.trim();
  return trimmed.startsWith("@") ? trimmed.slice(1) : trimmed;
}

// codePoints counts as the relay counts: an emoji outside the basic plane
// is one, not two.
export const codePoints = (text: string): number => [...text].length;

// useOnce runs `read` once after the first draw, also under a strict-mode
// double mount.
function useOnce(read: () => void) {
  const done = useRef(false);
  useEffect(() => {
    if (!done.current) {
      done.current = true;
      read();
    }
  }, [read]);
}

export type AdminSectionProps = { page: Page; clipboard?: Pick<Clipboard, "writeText"> };

export function AdminSection({ page, clipboard }: AdminSectionProps) {
  const me = page.session.store((s) => s.me);
  const [counts, setCounts] = useState<AdminStatsDto | null>(null);
  const acts = useActs();
  if (me === null) {
    return null;
  }
  return (
    <>
      <OwnerKeyBlock identity={me.identity} counts={counts} clipboard={clipboard} />
      <OverviewBlock page={page} counts={counts} setCounts={setCounts} />
      <SuspendedBlock
        page={page}
        ownUsername={me.username}
        acts={acts}
        onChanged={async () => {
          // The counts include the suspended accounts: read them again.
          const answer = await commands.adminStats();
          if (answer.status === "ok") {
            setCounts(answer.data);
          }
        }}
      />
      <AnnouncementBlock page={page} acts={acts} />
    </>
  );
}

function OwnerKeyBlock({ identity, counts, clipboard }: { identity: string; counts: AdminStatsDto | null; clipboard?: Pick<Clipboard, "writeText"> }) {
  return (
    <SectionFrame title="Owner key" description="Your identity key. The relay knows you as its owner by it.">
      <div className="flex items-center gap-3">
        <code className="text-mono-sm text-text-primary settings-admin-key" data-testid="owner-key">
          {identity}
        </code>
        <CopyButton text={identity} name="Copy owner key" clipboard={clipboard} />
      </div>
      {counts !== null && !counts.ownerPinned && (
        <p className="text-sm text-text-secondary settings-admin-note">
          Pin your owner key: set ORVANE_OWNER={identity} on the relay.
        </p>
      )}
    </SectionFrame>
  );
}

type CountsProps = { page: Page; counts: AdminStatsDto | null; setCounts: (counts: AdminStatsDto) => void };

function OverviewBlock({ page, counts, setCounts }: CountsProps) {
  const [error, setError] = useState<AppError | null>(null);
  const [reading, setReading] = useState(false);

  const read = useCallback(async () => {
    setReading(true);
    const answer = await commands.adminStats();
    setReading(false);
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setError(answer.error);
      return;
    }
    setError(null);
    setCounts(answer.data);
  }, [page, setCounts]);
  useOnce(useCallback(() => void read(), [read]));

  return (
    <SectionFrame
      title="Overview"
      description="Counts across the relay. Nothing about who talks to whom, or when."
      action={
        <Button variant="secondary" size="sm" disabled={reading} onClick={() => void read()}>
          Refresh
        </Button>
      }
    >
      {error !== null && <AdminErrorAlert error={error} onRetry={() => void read()} />}
      {counts === null && error === null && <StatusLine>Reading the relay's counts</StatusLine>}
      {counts !== null && <CountsList counts={counts} />}
      <p className="text-xs text-text-muted">
        The relay keeps no record of when each account was last active, so there is no daily count. Signed in now counts sessions open in
        the last few minutes.
      </p>
    </SectionFrame>
  );
}

function CountsList({ counts }: { counts: AdminStatsDto }) {
  const rows: { label: string; value: ReactNode }[] = [
    { label: "Accounts", value: counts.accounts },
    { label: "Signed in now", value: counts.signedInNow },
    { label: "Suspended", value: counts.suspended },
    { label: "Files held", value: `${counts.blobs} (${formatBytes(counts.blobBytes)})` },
    { label: "Messages waiting", value: counts.mailboxMessages },
    { label: "Groups and servers", value: counts.groups },
    { label: "Voice server", value: counts.sfuAddr === null ? "Not set" : <code className="text-mono-sm">{counts.sfuAddr}</code> },
    { label: "Relay version", value: counts.relayVersion },
    { label: "Running for", value: uptimeText(counts.uptimeMs) },
  ];
  return (
    <ul aria-label="Relay counts" className="settings-admin-counts text-sm">
      {rows.map((row) => (
        <li key={row.label} className="settings-admin-count">
          <span className="text-text-secondary">{row.label}</span>
          <span className="text-text-primary tabular-nums" data-testid={`count-${row.label}`}>
            {row.value}
          </span>
        </li>
      ))}
    </ul>
  );
}

function SuspendedBlock({
  page,
  ownUsername,
  acts,
  onChanged,
}: {
  page: Page;
  ownUsername: string;
  acts: Acts;
  onChanged: () => Promise<void>;
}) {
  const [list, setList] = useState<SuspendedAccountDto[] | null>(null);
  const [text, setText] = useState("");
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [told, setTold] = useState<Told | null>(null);
  const message = shown(told, acts);
  const name = suspendName(text);
  const enabled = codePoints(name) >= MIN_SUSPEND_NAME;

  const read = useCallback(async () => {
    const answer = await commands.adminSuspended();
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setError(answer.error);
      return;
    }
    setError(null);
    setList(answer.data);
  }, [page]);
  useOnce(useCallback(() => void read(), [read]));

  const suspend = async (event: FormEvent) => {
    event.preventDefault();
    if (!enabled) {
      return;
    }
    setError(null);
    const at = acts.act();
    const setMessage = (text: string) => setTold({ text, at });
    if (name.toLowerCase() === ownUsername.toLowerCase()) {
      setMessage(SELF_SUSPEND_TEXT);
      return;
    }
    // The name is looked up before the confirmation asks about it. A
    // suspended account cannot be found, so one on the list is not looked up.
    const listed = list?.some((account) => account.username?.toLowerCase() === name.toLowerCase()) ?? false;
    if (!listed) {
      const found = await commands.findUser(name);
      if (found.status === "error") {
        page.session.store.getState().noteError(found.error);
        setError(found.error);
        return;
      }
      if (found.data === null) {
        setMessage(`No account is called ${name}.`);
        return;
      }
    }
    setConfirming(name);
  };

  const apply = async (username: string, suspended: boolean) => {
    setConfirming(null);
    setError(null);
    const at = acts.act();
    const setMessage = (text: string) => setTold({ text, at });
    const answer = await commands.adminSetSuspended(username, suspended);
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      if (answer.error.kind === "relay_not_found") {
        setMessage(`No account is called ${username}.`);
      } else if (answer.error.kind === "relay_invalid_request") {
        setMessage(SELF_SUSPEND_TEXT);
      } else {
        setError(answer.error);
      }
      return;
    }
    if (suspended) {
      setText("");
    }
    setMessage(suspended ? `${username} is suspended.` : `${username} can sign in again.`);
    await Promise.all([read(), onChanged()]);
  };

  return (
    <SectionFrame
      title="Suspended accounts"
      description="A suspended account is signed out everywhere, cannot sign in and cannot be found. Its data is kept, so lifting the suspension restores it."
    >
      <form className="ui-field-row" onSubmit={(e) => void suspend(e)}>
        <div style={{ width: 280 }}>
          <TextField label="Username" value={text} autoComplete="off" spellCheck={false} onChange={(e) => setText(e.target.value)} />
        </div>
        <Button variant="secondary" type="submit" disabled={!enabled}>
          Suspend
        </Button>
      </form>
      {message !== null && <StatusLine>{message}</StatusLine>}
      {error !== null && <AdminErrorAlert error={error} onRetry={() => void read()} />}
      {list === null && error === null && <StatusLine>Reading the suspended accounts</StatusLine>}
      {list !== null && list.length === 0 && <p className="text-sm text-text-secondary">No account is suspended.</p>}
      {list !== null && list.length > 0 && (
        <ul aria-label="Suspended accounts" className="flex flex-col">
          {list.map((account) => (
            <li key={account.identity} className="flex items-center justify-between gap-3 py-2 border-b border-line text-sm text-text-primary">
              {account.username !== null ? <span>{account.username}</span> : <code className="text-mono-sm">{`${account.identity.slice(0, 16)}…`}</code>}
              {account.username !== null && (
                <Button
                  variant="secondary"
                  size="sm"
                  aria-label={`Lift the suspension of ${account.username}`}
                  onClick={() => void apply(account.username as string, false)}
                >
                  Lift suspension
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
      {confirming !== null && (
        <ConfirmDialog
          tone="danger"
          title={`Suspend ${confirming}?`}
          body={`${confirming} is signed out on every device and cannot sign in or be found until you lift the suspension. Their account and data are kept.`}
          confirmLabel={`Suspend ${confirming}`}
          onConfirm={() => void apply(confirming, true)}
          onCancel={() => setConfirming(null)}
        />
      )}
    </SectionFrame>
  );
}

const LEVELS = [
  { value: "info", label: "Information" },
  { value: "warning", label: "Warning" },
] as const;

function AnnouncementBlock({ page, acts }: { page: Page; acts: Acts }) {
  const current = page.relay.announcement((s) => s.current);
  const [text, setText] = useState("");
  const [level, setLevel] = useState<AnnouncementLevelDto>("info");
  const [error, setError] = useState<AppError | null>(null);
  const [posting, setPosting] = useState(false);
  const count = codePoints(text);
  const enabled = text.trim() !== "" && count <= ANNOUNCEMENT_LIMIT && !posting;

  const post = async (event: FormEvent) => {
    event.preventDefault();
    if (!enabled) {
      return;
    }
    acts.act();
    setPosting(true);
    setError(null);
    // The text goes as typed: leading spaces and line breaks are the
    // owner's layout.
    const answer = await commands.adminSetAnnouncement(text, level);
    setPosting(false);
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setError(answer.error);
      return;
    }
    setText("");
    page.relay.announcement.getState().set(answer.data);
  };

  const clear = async () => {
    acts.act();
    setError(null);
    const answer = await commands.adminClearAnnouncement();
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setError(answer.error);
      return;
    }
    page.relay.announcement.getState().set(null);
  };

  return (
    <SectionFrame
      title="Announcement"
      description="Shown at the top of everyone's Orvane until you clear it or they dismiss it. Plain text: links and formatting are shown as typed."
    >
      {current !== null && (
        <div className="flex items-start justify-between gap-3 p-3 rounded-md border border-line">
          <div className="flex flex-col gap-1 min-w-0">
            <p className="text-xs text-text-muted">{current.level === "warning" ? "Showing now, as a warning" : "Showing now"}</p>
            <p className="text-sm text-text-primary settings-admin-announcement" data-testid="announcement-now">
              {current.text}
            </p>
          </div>
          <Button variant="secondary" size="sm" onClick={() => void clear()}>
            Clear announcement
          </Button>
        </div>
      )}
      <form className="flex flex-col gap-3" style={{ width: 480 }} onSubmit={(e) => void post(e)}>
        <div className="ui-field">
          <label htmlFor="announcement-text" className="text-xs text-text-secondary">
            Text
          </label>
          <textarea
            id="announcement-text"
            className="ui-input text-base settings-admin-text"
            rows={3}
            value={text}
            aria-describedby="announcement-count"
            onChange={(e) => setText(e.target.value)}
          />
          <p id="announcement-count" className={classes("text-xs tabular-nums", count > ANNOUNCEMENT_LIMIT ? "text-text-primary" : "text-text-muted")}>
            {`${count} of ${ANNOUNCEMENT_LIMIT} characters`}
          </p>
        </div>
        <div style={{ width: 200 }}>
          <SelectField label="Shown as" value={level} options={LEVELS} onChange={(v) => setLevel(v === "warning" ? "warning" : "info")} />
        </div>
        <div>
          <Button variant="secondary" type="submit" disabled={!enabled}>
            Post announcement
          </Button>
        </div>
      </form>
      {error !== null && <AdminErrorAlert error={error} />}
    </SectionFrame>
  );
}
