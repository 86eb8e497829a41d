// The server dialogs: creating a server, making an invite and joining with
// one, and the switch that shows at most one of the last two for the rail,
// the server menu and server settings.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import type { Page } from "../../stores/page";
import { Button, ModalDialog, TextField, icons } from "../../ui";
import { SelectField, StatusLine } from "../../ui/blocks";
import { copyWithMessage, CREATE_INVITE, goToServer, hasPermission } from "../../ui/helpers";
import { useElementId } from "../../ui/ids";

export const EXPIRY_CHOICES = [
  { value: "hour", label: "1 hour", ms: 3_600_000 },
  { value: "1", label: "1 day", ms: 86_400_000 },
  { value: "7", label: "7 days", ms: 604_800_000 },
  { value: "30", label: "30 days", ms: 2_592_000_000 },
] as const;
export const DEFAULT_EXPIRY = "7";
const DEFAULT_EXPIRY_MS = 604_800_000;

export const USE_CHOICES = [
  { value: "any", label: "No limit", max: null },
  { value: "1", label: "1 person", max: 1 },
  { value: "5", label: "5 people", max: 5 },
  { value: "10", label: "10 people", max: 10 },
  { value: "25", label: "25 people", max: 25 },
] as const;
export const DEFAULT_USES = "any";

export const NO_INVITE_RIGHT = "Your roles here do not let you invite people.";
// Joining with an invite to a server this identity was banned from: the
// host refuses it, since no member would let a banned identity in.
export const BANNED_JOIN_TEXT =
  "You were banned from this server, so nobody there can let you in with an invite. Only a ban lifted by someone who may ban can change that.";

// inviteTerms: the expiry time and the use limit the two choices stand for;
// an expiry not in the list lasts 7 days.
export function inviteTerms(expiry: string, uses: string, now: number): { expiresAtMs: number; maxUses: number | null } {
  const duration = EXPIRY_CHOICES.find((c) => c.value === expiry)?.ms ?? DEFAULT_EXPIRY_MS;
  const max = USE_CHOICES.find((c) => c.value === uses)?.max ?? null;
  return { expiresAtMs: now + duration, maxUses: max };
}

export type ServerDialog = { kind: "invite"; server: string } | { kind: "join" } | null;

type DialogSwitch = { open: (dialog: ServerDialog) => void };
const DialogSwitchContext = createContext<DialogSwitch>({ open: () => {} });

export function useServerDialogs(): DialogSwitch {
  return useContext(DialogSwitchContext);
}

// ServerDialogs holds which server dialog is open for everything inside it
// and draws that dialog.
export function ServerDialogs({ page, children }: { page: Page; children: ReactNode }) {
  const [dialog, setDialog] = useState<ServerDialog>(null);
  const value = useMemo<DialogSwitch>(() => ({ open: setDialog }), []);
  return (
    <DialogSwitchContext value={value}>
      {children}
      {dialog?.kind === "invite" && <CreateInviteDialog page={page} serverId={dialog.server} onClose={() => setDialog(null)} />}
      {dialog?.kind === "join" && <JoinDialog page={page} onClose={() => setDialog(null)} />}
    </DialogSwitchContext>
  );
}

function AlertLine({ text }: { text: string }) {
  return (
    <div role="alert" className="conversation-alert">
      <icons.CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
      <span className="flex-1 text-sm text-text-primary">{text}</span>
    </div>
  );
}

function DialogBox({ headingId, title, children }: { headingId: string; title: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-3 p-6" style={{ width: 440 }}>
      <h2 id={headingId} className="text-lg font-medium text-text-primary">
        {title}
      </h2>
      {children}
    </div>
  );
}

export function CreateServerDialog({ page, onClose }: { page: Page; onClose: () => void }) {
  const headingId = useElementId("create-server");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  // The ref sees a second submit made before React drew the first.
  const sending = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  const trimmed = name.trim();
  useEffect(() => {
    if (error !== null) {
      field.current?.focus();
    }
  }, [error]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "" || sending.current) {
      return;
    }
    sending.current = true;
    setPending(true);
    setError(null);
    const answer = await page.lists.store.getState().createServer(trimmed);
    sending.current = false;
    setPending(false);
    if (answer.status === "error") {
      setError(recordText(answer.error));
      return;
    }
    onClose();
    goToServer({ lists: page.lists.store, nav: page.nav }, answer.data);
  };

  return (
    <ModalDialog labelledBy={headingId} onClose={onClose}>
      <form onSubmit={(e) => void submit(e)}>
        <DialogBox headingId={headingId} title="Create a server">
          <TextField
            ref={field}
            label="Server name"
            autoComplete="off"
            value={name}
            onChange={(e) => setName(e.target.value)}
            helper="Everyone who joins sees this. It cannot be changed in this build."
          />
          {error !== null && <AlertLine text={error} />}
          <div className="flex justify-end gap-2 mt-2">
            <Button variant="secondary" size="lg" onClick={onClose}>
              Cancel
            </Button>
            <Button variant="primary" size="lg" type="submit" disabled={trimmed === "" || pending}>
              Create server
            </Button>
          </div>
        </DialogBox>
      </form>
    </ModalDialog>
  );
}

export function CreateInviteDialog({ page, serverId, onClose, now = Date.now }: { page: Page; serverId: string; onClose: () => void; now?: () => number }) {
  const headingId = useElementId("create-invite");
  const entry = page.lists.store((s) => s.servers.find((x) => x.info.server === serverId) ?? null);
  const name = entry?.view?.name ?? entry?.info.name ?? "this server";
  const allowed = hasPermission(entry?.view?.myPermissions ?? 0, CREATE_INVITE);
  const [expiry, setExpiry] = useState<string>(DEFAULT_EXPIRY);
  const [uses, setUses] = useState<string>(DEFAULT_USES);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const [status, setStatus] = useState("");
  const busy = useRef(false);

  const create = async () => {
    if (busy.current || !allowed) {
      return;
    }
    const terms = inviteTerms(expiry, uses, now());
    busy.current = true;
    setCreating(true);
    setError(null);
    const answer = await page.saved.getState().createInvite(serverId, terms.expiresAtMs, terms.maxUses);
    busy.current = false;
    setCreating(false);
    if (answer.status === "error") {
      setError(answer.error);
    } else {
      setToken(answer.data);
    }
  };

  let body: ReactNode;
  if (!allowed) {
    body = (
      <>
        <p className="m-0 text-sm text-text-secondary">{NO_INVITE_RIGHT}</p>
        <div className="flex justify-end gap-2 mt-2">
          <Button variant="secondary" size="lg" onClick={onClose}>
            Done
          </Button>
        </div>
      </>
    );
  } else if (token === null) {
    body = (
      <>
        <p className="m-0 text-sm text-text-secondary">
          Anyone holding this invite can ask to join. Your Orvane lets them in on its own the next time it is open, while the invite lasts.
        </p>
        <SelectField label="Expires after" value={expiry} onChange={setExpiry} options={EXPIRY_CHOICES} disabled={creating} />
        <SelectField label="Uses" value={uses} onChange={setUses} options={USE_CHOICES} disabled={creating} />
        {error !== null && <AlertLine text={recordText(error)} />}
        <div className="flex justify-end gap-2 mt-2">
          <Button variant="secondary" size="lg" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" size="lg" disabled={creating} onClick={() => void create()}>
            Create invite
          </Button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p className="m-0 text-sm text-text-secondary">
          Send this to the people you mean to invite. Orvane keeps it in this server's invite list on this device.
        </p>
        <TextField label="Invite" mono readOnly value={token} onFocus={(e) => e.currentTarget.select()} />
        <StatusLine>{status}</StatusLine>
        <div className="flex justify-end gap-2 mt-2">
          <Button
            variant="primary"
            size="lg"
            leading={<icons.Copy className="size-icon-row" aria-hidden />}
            onClick={() => void copyWithMessage(token, setStatus, "Copied the invite.")}
          >
            Copy invite
          </Button>
          <Button variant="secondary" size="lg" onClick={onClose}>
            Done
          </Button>
        </div>
      </>
    );
  }
  return (
    <ModalDialog labelledBy={headingId} onClose={onClose}>
      <DialogBox headingId={headingId} title={`Invite people to ${name}`}>
        {body}
      </DialogBox>
    </ModalDialog>
  );
}

export function JoinDialog({ page, onClose }: { page: Page; onClose: () => void }) {
  const headingId = useElementId("join-server");
  const [text, setText] = useState("");
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  const trimmed = text.trim();
  // After a refusal the field, enabled again, takes the focus.
  useEffect(() => {
    if (error !== null) {
      field.current?.focus();
    }
  }, [error]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy.current || trimmed === "") {
      return;
    }
    busy.current = true;
    setAsking(true);
    setError(null);
    const answer = await page.joinRequests.getState().ask(text);
    busy.current = false;
    setAsking(false);
    if (answer.status === "error") {
      setError(answer.error.kind === "not_permitted" ? BANNED_JOIN_TEXT : recordText(answer.error));
      return;
    }
    onClose();
    if (answer.data !== "") {
      page.nav.getState().go({ kind: "joinRequest", requestId: answer.data });
    }
  };

  return (
    <ModalDialog labelledBy={headingId} onClose={onClose}>
      <form onSubmit={(e) => void submit(e)}>
        <DialogBox headingId={headingId} title="Join this server?">
          <p className="m-0 text-sm text-text-secondary">
            The person who made this invite lets you in when they are next using Orvane. That can take a while.
          </p>
          <TextField
            ref={field}
            label="Invite"
            mono
            autoComplete="off"
            spellCheck={false}
            disabled={asking}
            value={text}
            error={error ?? undefined}
            onChange={(e) => {
              setText(e.target.value);
              setError(null);
            }}
          />
          <div className="flex justify-end gap-2 mt-2">
            <Button variant="secondary" size="lg" onClick={onClose}>
              Cancel
            </Button>
            <Button variant="primary" size="lg" type="submit" disabled={asking || trimmed === ""}>
              Ask to join
            </Button>
          </div>
        </DialogBox>
      </form>
    </ModalDialog>
  );
}
