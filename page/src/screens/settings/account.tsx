// The account section ("Sign-in and recovery"): the own picture, the
// username, the password and what the recovery phrase is for. Its typed
// text and messages live only as long as the section.
import { useRef, useState, type FormEvent } from "react";
import { errorText, recordText } from "../../client/errors";
import { commands } from "../../client/commands";
import { openDialog } from "../../client/dialogs";
import { inShell } from "../../client/shell";
import type { AppError } from "../../client/types";
import type { Page } from "../../stores/page";
import { Avatar, Button, TextField, icons } from "../../ui";
import { StatusLine } from "../../ui/blocks";
import { blameOversized } from "../onboarding/forms";
import { shown, useActs, type Acts, type Told } from "./acts";
import { NoticeBlock } from "./notices";
import { SectionFrame } from "./shell";

// The phrase is shown only on the device that made the account, and only
// until it was confirmed there.
export const PHRASE_NOTE =
  "If you forget your password, the 12 words you saved when you made your account let you back in and set a new one. Orvane stops showing them once you confirm that you saved them.";

export const PICTURE_FILTER = { name: "Pictures", extensions: ["png", "jpg", "jpeg", "webp", "gif"] };
// The picture chooser's title and its button's label.
const CHOOSE_PICTURE = "Choose a picture";

export type PickerDeps = { inShell: () => boolean; open: typeof openDialog };

// pickPicture asks the system's open dialog for one picture and answers its
// path; outside the shell, on cancel and on any failure it answers null.
export async function pickPicture(deps: PickerDeps = { inShell, open: openDialog }): Promise<string | null> {
  if (!deps.inShell()) {
    return null;
  }
  try {
    const path = await deps.open({ multiple: false, directory: false, filters: [PICTURE_FILTER], title: CHOOSE_PICTURE });
    // One picture was asked for; a list would be a shell fault, taken as
    // nothing chosen.
    return typeof path === "string" && path !== "" ? path : null;
  } catch {
    return null;
  }
}

export type AccountSectionProps = { page: Page; pick?: () => Promise<string | null> };

export function AccountSection({ page, pick = pickPicture }: AccountSectionProps) {
  const me = page.session.store((s) => s.me);
  const acts = useActs();
  if (me === null) {
    return null;
  }
  return (
    <>
      <NoticeBlock page={page} />
      <PictureBlock page={page} pick={pick} acts={acts} />
      <UsernameBlock page={page} current={me.username} acts={acts} />
      <PasswordBlock page={page} acts={acts} />
      <SectionFrame title="Recovery phrase">
        <p className="text-sm text-text-secondary">{PHRASE_NOTE}</p>
      </SectionFrame>
    </>
  );
}

function PictureBlock({ page, pick, acts }: { page: Page; pick: () => Promise<string | null>; acts: Acts }) {
  const me = page.session.store((s) => s.me);
  const identity = me?.identity ?? null;
  const avatar = page.media.useAvatar(me?.profile?.avatar ? identity : null);
  const [busy, setBusy] = useState(false);
  const [told, setTold] = useState<Told | null>(null);
  const error = shown(told, acts);

  const choose = async () => {
    setTold(null);
    const path = await pick();
    if (path === null) {
      return;
    }
    const at = acts.act();
    setBusy(true);
    const answer = await commands.setAvatar(path);
    setBusy(false);
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setTold({ text: errorText(answer.error.kind, "picture"), at });
      return;
    }
    await page.session.store.getState().refresh();
    if (identity !== null) {
      page.media.reloadAvatar(identity);
    }
  };

  return (
    <SectionFrame title="Your picture" description="Everyone sees it, like your username. You can change it any time.">
      <div className="flex items-center gap-3">
        <Avatar name={me?.username ?? ""} src={avatar?.state === "ready" ? avatar.url : null} size={40} own labelled />
        <Button variant="secondary" disabled={busy} onClick={() => void choose()}>
          {CHOOSE_PICTURE}
        </Button>
        {busy && <StatusLine>Setting your picture</StatusLine>}
      </div>
      {error !== null && <AlertLine text={error} />}
    </SectionFrame>
  );
}

// AlertLine is an error said in one line, with the error icon.
export function AlertLine({ text }: { text: string }) {
  return (
    <p role="alert" className="flex items-center gap-1 text-sm text-danger-text">
      <icons.CircleExclamationPoint className="size-icon-row" aria-hidden />
      {text}
    </p>
  );
}

function UsernameBlock({ page, current, acts }: { page: Page; current: string; acts: Acts }) {
  // The field keeps what the user typed even when the name changes.
  const [text, setText] = useState(current);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const trimmed = text.trim();
  const enabled = trimmed !== "" && trimmed !== current && !sending;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!enabled) {
      return;
    }
    acts.act();
    setError(null);
    setSending(true);
    const answer = await commands.changeUsername(trimmed);
    setSending(false);
    if (answer.status === "error") {
      page.session.store.getState().noteError(answer.error);
      setError(recordText(blameOversized(answer.error, { username: trimmed })));
      field.current?.focus();
      return;
    }
    await page.session.store.getState().refresh();
  };

  return (
    <SectionFrame title="Your username" description="Everyone sees this. You can change it any time.">
      <form className="ui-field-row" onSubmit={(e) => void submit(e)}>
        <div style={{ width: 280 }}>
          <TextField
            ref={field}
            label="Username"
            value={text}
            autoComplete="off"
            spellCheck={false}
            error={error ?? undefined}
            onChange={(e) => setText(e.target.value)}
          />
        </div>
        <Button variant="secondary" type="submit" disabled={!enabled}>
          Change username
        </Button>
      </form>
    </SectionFrame>
  );
}

function PasswordBlock({ page, acts }: { page: Page; acts: Acts }) {
  const linked = page.session.store((s) => s.linkedDevice);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [currentError, setCurrentError] = useState<string | null>(null);
  const [nextError, setNextError] = useState<string | null>(null);
  const [told, setTold] = useState<Told | null>(null);
  const status = shown(told, acts);
  const currentField = useRef<HTMLInputElement>(null);
  const nextField = useRef<HTMLInputElement>(null);
  const mismatch = confirm !== "" && confirm !== next;
  const enabled = !linked && current !== "" && next !== "" && confirm === next;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!enabled) {
      return;
    }
    // Passwords are sent as typed; the fields empty at once so no password
    // stays on screen while the host works.
    const oldPassword = current;
    const newPassword = next;
    setCurrent("");
    setNext("");
    setConfirm("");
    setCurrentError(null);
    setNextError(null);
    const at = acts.act();
    const answer = await commands.changePassword(oldPassword, newPassword);
    if (answer.status === "ok") {
      setTold({ text: "Password changed.", at });
      return;
    }
    showError(answer.error, at);
  };

  const showError = (error: AppError, at: number) => {
    page.session.store.getState().noteError(error);
    if (error.kind === "wrong_password") {
      setCurrentError(recordText(error));
      currentField.current?.focus();
    } else if (error.field === "password") {
      setNextError(recordText(error));
      nextField.current?.focus();
    } else {
      setTold({ text: recordText(error), at });
    }
  };

  return (
    <SectionFrame
      title="Password"
      description={linked ? "Available on your original device only." : "You use it to unlock Orvane and to sign in on a new device."}
    >
      <form className="flex flex-col gap-3" style={{ width: 320 }} onSubmit={(e) => void submit(e)}>
        <TextField
          ref={currentField}
          label="Current password"
          type="password"
          autoComplete="current-password"
          value={current}
          disabled={linked}
          error={currentError ?? undefined}
          onChange={(e) => {
            setCurrent(e.target.value);
            setCurrentError(null);
          }}
        />
        <TextField
          ref={nextField}
          label="New password"
          type="password"
          autoComplete="new-password"
          value={next}
          disabled={linked}
          error={nextError ?? undefined}
          onChange={(e) => {
            // What the host said was about the password sent, not this one.
            setNext(e.target.value);
            setNextError(null);
          }}
        />
        <TextField
          label="Confirm new password"
          type="password"
          autoComplete="new-password"
          value={confirm}
          disabled={linked}
          error={mismatch ? "The passwords do not match." : undefined}
          onChange={(e) => setConfirm(e.target.value)}
        />
        <div className="flex items-center gap-3">
          <Button variant="secondary" type="submit" disabled={!enabled}>
            Change password
          </Button>
          {status !== null && <StatusLine>{status}</StatusLine>}
        </div>
      </form>
    </SectionFrame>
  );
}
