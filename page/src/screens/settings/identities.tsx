// The identities section: the account's main identity and burners, the
// switch between them, and the dialog that makes a new one. The identity
// switcher of the user panel opens the same dialog.
import { useRef, useState, type FormEvent } from "react";
import { recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import type { Page } from "../../stores/page";
import { Avatar, Button, ModalDialog, TextField, icons } from "../../ui";
import { ErrorAlert } from "../../ui/blocks";
import { IDENTITY_LIMIT, identityLabel, switchIdentity } from "../../ui/helpers";
import { useElementId } from "../../ui/ids";
import { blameOversized } from "../onboarding/forms";
import { AlertLine } from "./account";
import { SectionFrame } from "./shell";

export const SWITCH_NOTE = "Switching hides the link from people. Your relay's operator could still notice two identities used from the same place close together.";
export const ORIGINAL_ONLY = "Available on your original device only.";

// Identities are never removed, so the limit once reached stays reached;
// the user is told both where adding stops and before making one.
export const LIMIT_NOTE =
  "An account holds at most three identities: the main one and two burners. An identity cannot be removed, so this account cannot add another.";
export const BURNER_KEPT = "A burner is kept for good: it cannot be removed later, and an account can have two.";

export const notGettingMessages = (name: string) => `You won't get messages for ${name} until you switch to it.`;

// switchDeps are the stores the identity switch works on.
export const switchDeps = (page: Page) => ({ session: page.session.store, calls: page.calls, nav: page.nav });

export function IdentitiesSection({ page }: { page: Page }) {
  const me = page.session.store((s) => s.me);
  const identities = page.session.store((s) => s.identities);
  const linked = page.session.store((s) => s.linkedDevice);
  const storeError = page.session.store((s) => s.error);
  const avatar = page.media.useAvatar(me?.profile?.avatar ? me.identity : null);
  const [switchError, setSwitchError] = useState<AppError | null>(null);
  const [dialog, setDialog] = useState(false);
  if (me === null) {
    return null;
  }

  const choose = async (index: number) => {
    setSwitchError(null);
    const answer = await switchIdentity(switchDeps(page), index);
    if (answer !== null && answer.status === "error") {
      setSwitchError(answer.error);
    }
  };

  const action = linked ? undefined : (
    <Button
      variant="secondary"
      size="lg"
      disabled={identities.length >= IDENTITY_LIMIT}
      leading={<icons.Plus className="size-icon-row" aria-hidden />}
      onClick={() => setDialog(true)}
    >
      Add an identity
    </Button>
  );

  return (
    <SectionFrame title="Identities" description="Other people cannot tell that your identities belong to the same person." action={action}>
      <ul className="flex flex-col">
        {identities.map((entry) => {
          const active = entry.index === me.index;
          return (
            <li key={entry.index} className="settings-row">
              <Avatar
                name={entry.username}
                src={active && avatar?.state === "ready" ? avatar.url : null}
                size={32}
                own={entry.index === 0}
              />
              <div className="flex flex-col flex-1 min-w-0">
                <span className="text-sm text-text-primary truncate">{entry.username}</span>
                <span className="text-xs text-text-secondary">{identityLabel(entry.index)}</span>
                {!active && <span className="text-xs text-text-muted">{notGettingMessages(entry.username)}</span>}
              </div>
              {active ? (
                <span className="text-xs text-text-secondary">In use</span>
              ) : (
                <Button variant="secondary" size="sm" aria-label={`Switch to ${entry.username}`} onClick={() => void choose(entry.index)}>
                  Switch
                </Button>
              )}
            </li>
          );
        })}
      </ul>
      {linked && <p className="text-sm text-text-secondary">{ORIGINAL_ONLY}</p>}
      {!linked && identities.length >= IDENTITY_LIMIT && <p className="text-sm text-text-secondary">{LIMIT_NOTE}</p>}
      <p className="text-sm text-text-secondary">{SWITCH_NOTE}</p>
      {switchError !== null ? (
        <ErrorAlert error={switchError} />
      ) : (
        storeError !== null && <ErrorAlert error={storeError} onRetry={() => void page.session.store.getState().refresh()} />
      )}
      {dialog && <NewIdentityDialog page={page} onClose={() => setDialog(false)} />}
    </SectionFrame>
  );
}

// NewIdentityDialog makes a burner. It closes only through `onClose`.
export function NewIdentityDialog({ page, onClose }: { page: Page; onClose: () => void }) {
  const headingId = useElementId("new-identity");
  const [username, setUsername] = useState("");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const trimmed = username.trim();
  const enabled = trimmed !== "" && !creating;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!enabled) {
      return;
    }
    setCreating(true);
    setError(null);
    const answer = await page.session.store.getState().createIdentity(trimmed);
    setCreating(false);
    if (answer.status === "error") {
      setError(blameOversized(answer.error, { username: trimmed }));
      field.current?.focus();
      return;
    }
    onClose();
  };

  return (
    <ModalDialog labelledBy={headingId} onClose={onClose}>
      <form className="flex flex-col gap-4 p-6" style={{ width: 360 }} onSubmit={(e) => void submit(e)}>
        <h2 id={headingId} className="text-lg text-text-primary">
          New identity
        </h2>
        <p className="text-sm text-text-secondary">
          A burner has its own username, friends and servers. Other people cannot tell that your identities belong to the same person.
        </p>
        <p className="text-sm text-text-secondary">{BURNER_KEPT}</p>
        <div className="flex flex-col gap-2">
          <TextField
            ref={field}
            label="Username"
            helper="Everyone sees this. You can change it any time."
            autoComplete="off"
            spellCheck={false}
            value={username}
            error={error !== null && error.field === "username" ? recordText(error) : undefined}
            onChange={(e) => setUsername(e.target.value)}
          />
          {error !== null && error.field !== "username" && <AlertLine text={recordText(error)} />}
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" size="lg" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" size="lg" type="submit" disabled={!enabled}>
            {creating ? "Creating identity" : "Create identity"}
          </Button>
        </div>
      </form>
    </ModalDialog>
  );
}
