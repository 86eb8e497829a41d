// Unlock, sign in, forgot password and link this device: one form each,
// one command each through the session store.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorText, LINKED_SIGN_IN_TEXT, makeError, NO_SUCH_ACCOUNT_TEXT, recordText, SIGN_IN_MISMATCH_TEXT } from "../../client/errors";
import type { AppError, ErrorField, Result } from "../../client/types";
import { Button, TextField, WrappingField } from "../../ui";
import { ConfirmDialog, WIPE_BODY } from "../../ui/blocks";
import { isRefusal, type RefusalKind } from "../../stores/session";
import { useScreens } from "../context";
import { ErrorLine } from "./frame";
import { AccountNameField, NewPasswordField, PasswordField, PasswordPair, useAuthForm, useNewPassword } from "./fields";
import { hasText, normaliseCode, NO_ERRORS, splitError, type FormErrors } from "./forms";
import {
  FormFooter,
  ScreenHeading,
  WaitingLine,
  useEffectiveState,
  useFocusFailure,
  useLeaveAuth,
  usePinMode,
  useRevoked,
} from "./frame";

// useSend runs one form's command inside the onboarding store's submitting
// wrapper and splits a failure into the form's error record, worded by
// `own` where it answers a text.
function useSend(fields: readonly ErrorField[], own?: (error: AppError) => string | null) {
  const { entry } = useScreens();
  return async <T,>(work: () => Promise<Result<T>>): Promise<{ ok: true; data: T } | { ok: false; errors: FormErrors; error: AppError }> => {
    const answer = await entry.submitting(work);
    if (answer.status === "ok") {
      return { ok: true, data: answer.data };
    }
    entry.store.getState().noteError(answer.error);
    return { ok: false, errors: splitError(answer.error, fields, own), error: answer.error };
  };
}

export function UnlockForm() {
  const { page, entry } = useScreens();
  const send = useSend(["password"]);
  const leave = useLeaveAuth();
  const [password, setPassword] = useState("");
  const { form, focusFailure, busy, setBusy, errors, setErrors, bind } = useAuthForm();
  // A refused password may be one set on another device, which this device
  // learns only by signing in with the account name.
  const [refused, setRefused] = useState(false);
  const toSignIn = usePinMode("signIn");
  const toLink = usePinMode("link");
  const ready = password !== "" && !busy;
  // Why the relay ended the last session, until a session opens again, or
  // the same reason when the last try was refused with it.
  const refusal = page.session.store((s) => s.refusal);
  const [tried, setTried] = useState<RefusalKind | null>(null);
  const reason = tried ?? refusal;
  // The account stored here is damaged: the way on is to wipe it and sign
  // in again, so the wipe is offered right here.
  const [damaged, setDamaged] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) {
      return;
    }
    setBusy(true);
    setErrors(NO_ERRORS);
    const outcome = await send(() => page.session.store.getState().unlock(password));
    setBusy(false);
    if (!outcome.ok) {
      setErrors(outcome.errors);
      setRefused(outcome.error.kind === "wrong_password");
      setDamaged(isDamage(outcome.error.kind));
      setTried(isRefusal(outcome.error.kind) ? outcome.error.kind : null);
      focusFailure();
      return;
    }
    // The unlock opens the account whether the relay answered or not; the
    // relay line says which it was.
    if (page.session.store.getState().relayReachable) {
      entry.store.getState().noteReached();
    } else {
      entry.store.getState().noteError(makeError("relay_unreachable"));
    }
    setPassword("");
    leave();
  };

  // A revoked device's way back is linking again as a new device.
  const linkNote =
    reason === "relay_device_revoked" ? (
      <Button variant="quiet" size="sm" onClick={toLink}>
        Link as a new device
      </Button>
    ) : null;
  const signInNote = refused ? (
    <p className="text-sm text-text-secondary">
      Changed your password on another device?{" "}
      <Button variant="quiet" size="sm" onClick={toSignIn}>
        Sign in with it
      </Button>
    </p>
  ) : null;

  if (reason === "relay_device_revoked") {
    // No password opens a revoked device's copy of the account, so none is
    // asked for: the screen says why and offers the one way on.
    return (
      <div className="flex flex-col gap-4 flex-1">
        <ScreenHeading title="Unlock" body={REVOKED_UNLOCK_BODY} />
        <ErrorLine text={errorText(reason)} />
        <FormFooter error={null} note={null}>
          <Button variant="primary" onClick={toLink}>
            Link as a new device
          </Button>
        </FormFooter>
      </div>
    );
  }

  return (
    <form ref={form} className="flex flex-col gap-4 flex-1" noValidate onSubmit={(e) => void submit(e)}>
      <ScreenHeading title="Unlock" body="Orvane is locked on this device. Enter your password to open your account." />
      {/* Why the device was signed out goes with what the screen is about, not beside the button. */}
      <ErrorLine text={reason !== null ? errorText(reason) : null} />
      {reason === "relay_account_suspended" && <p className="text-sm text-text-secondary">{SUSPENDED_NEXT}</p>}
      <PasswordField autoFocus readOnly={busy} {...bind("password", password, setPassword)} />
      <FormFooter error={tried !== null ? null : errors.form} note={linkNote ?? signInNote}>
        <Button variant="primary" type="submit" disabled={!ready}>
          Unlock Orvane
        </Button>
      </FormFooter>
      {damaged && <DamagedWipe />}
    </form>
  );
}

export const REVOKED_UNLOCK_BODY = "The copy of your account on this computer cannot be opened again.";
// What a suspended user can do: the relay's owner decides, and a lifted
// suspension needs nothing but the usual password here.
export const SUSPENDED_NEXT =
  "Only the owner of your relay can lift a suspension. Once it is lifted, unlock with your password as before.";

// isDamage: a way in refused because what this device stores is damaged,
// which only a wipe and a fresh sign-in mend.
function isDamage(kind: string): boolean {
  return kind === "vault_corrupt" || kind === "store_damaged";
}

// DamagedWipe offers the wipe on a locked device whose stored account is
// damaged, with the same confirmation as the wipe in settings. A failed
// wipe shows in the page-wide wipe banner; a finished one leaves the device
// empty, and the ways in then offer signing in.
function DamagedWipe() {
  const { page } = useScreens();
  const [confirm, setConfirm] = useState(false);
  const [wiping, setWiping] = useState(false);
  const wipe = async () => {
    setWiping(true);
    await page.session.store.getState().wipe();
    setWiping(false);
  };
  return (
    <div className="flex justify-end">
      <Button variant="danger" type="button" disabled={wiping} onClick={() => setConfirm(true)}>
        {wiping ? "Wiping" : "Wipe this device"}
      </Button>
      {confirm && (
        <ConfirmDialog
          tone="danger"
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
    </div>
  );
}

// signInText words the sign-in refusals that read differently here.
function signInText(error: AppError): string | null {
  if (error.kind === "wrong_password") {
    return SIGN_IN_MISMATCH_TEXT;
  }
  return error.kind === "not_on_linked_device" ? LINKED_SIGN_IN_TEXT : null;
}

export function SignInForm() {
  const { page, entry } = useScreens();
  const revoked = useRevoked();
  const send = useSend(["accountName", "password"], (error) =>
    // A revoked device can never open its account again, whichever password
    // is typed: say that, not why this password did not open it.
    revoked && error.kind === "not_on_linked_device" ? errorText("relay_device_revoked") : signInText(error),
  );
  const leave = useLeaveAuth();
  const pin = usePinMode("signIn");
  const [accountName, setAccountName] = useState("");
  const [password, setPassword] = useState("");
  const { form, focusFailure, busy, setBusy, errors, setErrors, bind } = useAuthForm();
  const ready = hasText(accountName) && password !== "" && !busy;
  const [damaged, setDamaged] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) {
      return;
    }
    pin();
    setBusy(true);
    setErrors(NO_ERRORS);
    const outcome = await send(() => page.session.store.getState().signIn(accountName, password));
    setBusy(false);
    if (!outcome.ok) {
      setErrors(outcome.errors);
      setDamaged(isDamage(outcome.error.kind));
      focusFailure();
      return;
    }
    entry.store.getState().noteReached();
    setPassword("");
    leave();
  };

  return (
    <form ref={form} className="flex flex-col gap-4 flex-1" noValidate onSubmit={(e) => void submit(e)}>
      <ScreenHeading title="Sign in" body="Use the account name and password you chose when you created the account." />
      <AccountNameField autoFocus readOnly={busy} {...bind("accountName", accountName, setAccountName)} />
      <PasswordField readOnly={busy} {...bind("password", password, setPassword)} />
      <FormFooter error={errors.form} note={busy ? <WaitingLine text="Waiting for your relay" /> : null}>
        <Button variant="primary" type="submit" disabled={!ready}>
          Sign in
        </Button>
      </FormFooter>
      {damaged && <DamagedWipe />}
    </form>
  );
}

export function ForgotForm() {
  const { page, entry } = useScreens();
  const linked = page.session.store((s) => s.linkedDevice);
  const send = useSend(["accountName", "recoveryPhrase", "password"], (error) =>
    error.kind === "relay_not_found" ? NO_SUCH_ACCOUNT_TEXT : null,
  );
  const leave = useLeaveAuth();
  const pin = usePinMode("forgot");
  const [accountName, setAccountName] = useState("");
  const [phrase, setPhrase] = useState("");
  const { form, focusFailure, busy, setBusy, errors, setErrors, bind } = useAuthForm();
  const newPassword = useNewPassword(setErrors);
  const heading = (
    <ScreenHeading
      title="Forgot password"
      body="Enter your account name and the 12 words of your recovery phrase, then choose a new password."
    />
  );
  if (linked) {
    return (
      <div className="flex flex-col gap-4 flex-1">
        {heading}
        <p className="text-sm text-text-secondary">{errorText("not_on_linked_device")}</p>
      </div>
    );
  }
  const ready = hasText(accountName) && hasText(phrase) && newPassword.typed && !busy;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) {
      return;
    }
    if (!newPassword.matches()) {
      focusFailure();
      return;
    }
    pin();
    setBusy(true);
    setErrors(NO_ERRORS);
    const outcome = await send(() => page.session.store.getState().resetPassword(accountName, phrase, newPassword.password));
    setBusy(false);
    if (!outcome.ok) {
      setErrors(outcome.errors);
      focusFailure();
      return;
    }
    entry.store.getState().noteReached();
    setPhrase("");
    newPassword.clear();
    leave();
  };

  return (
    <form ref={form} className="flex flex-col gap-4 flex-1" noValidate onSubmit={(e) => void submit(e)}>
      {heading}
      <AccountNameField autoFocus readOnly={busy} {...bind("accountName", accountName, setAccountName)} />
      <TextField
        label="Recovery phrase"
        helper="The 12 words, in order, with a space between each."
        mono
        autoComplete="off"
        autoCapitalize="none"
        spellCheck={false}
        readOnly={busy}
        {...bind("recoveryPhrase", phrase, setPhrase)}
      />
      <PasswordPair label="New password" error={errors.fields.password} readOnly={busy} autoFocus={false} {...newPassword.pair} />
      <FormFooter error={errors.form} note={busy ? <WaitingLine text="Waiting for your relay" /> : null}>
        <Button variant="primary" type="submit" disabled={!ready}>
          Set new password
        </Button>
      </FormFooter>
    </form>
  );
}

const LINK_PASSWORD_HINT =
  "At least 8 characters. It unlocks Orvane on this device only. Your account password does not change.";

type LinkError = { field: "code" | "password" | null; text: string } | null;

function LinkFields({ carried, onRestart }: { carried: LinkError; onRestart(error: LinkError): void }) {
  const { page, entry } = useScreens();
  const leave = useLeaveAuth();
  const pin = usePinMode("link");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<LinkError>(carried);
  const [busy, setBusy] = useState(false);
  const linking = useRef(false);
  const form = useRef<HTMLFormElement>(null);
  const focusFailure = useFocusFailure(form);
  useEffect(() => {
    if (carried !== null) {
      focusFailure();
    }
    // Only the first show of a generation carries an error.
  }, []);
  const ready = /[A-Za-z0-9]/.test(code) && password !== "" && !busy;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (linking.current || !ready) {
      return;
    }
    linking.current = true;
    pin();
    setBusy(true);
    setError(null);
    const answer = await entry.submitting(() => page.session.store.getState().linkDevice(normaliseCode(code), password));
    linking.current = false;
    setBusy(false);
    if (answer.status === "ok") {
      entry.store.getState().noteReached();
      onRestart(null);
      leave();
      return;
    }
    entry.store.getState().noteError(answer.error);
    const text = recordText(answer.error);
    const field = answer.error.field === "code" || answer.error.field === "password" ? answer.error.field : null;
    if (answer.error.kind === "link_expired") {
      onRestart({ field, text });
      return;
    }
    setError({ field, text });
    focusFailure();
  };

  return (
    <LinkLayout
      formRef={form}
      onSubmit={(e) => void submit(e)}
      code={code}
      password={password}
      busy={busy}
      ready={ready}
      error={error}
      onCode={(v) => {
        setCode(v);
        setError((x) => (x?.field === "code" ? null : x));
      }}
      onPassword={(v) => {
        setPassword(v);
        setError((x) => (x?.field === "password" ? null : x));
      }}
    />
  );
}

type LinkLayoutProps = {
  formRef: React.RefObject<HTMLFormElement | null>;
  onSubmit(event: FormEvent): void;
  code: string;
  password: string;
  busy: boolean;
  ready: boolean;
  error: LinkError;
  onCode(value: string): void;
  onPassword(value: string): void;
};

// groupedCode shows a typed pairing code's letters and digits as typed, in
// the groups of four joined by "-" that the other device's dialog shows, so
// that the code typed from it reads the same and the field breaks its lines
// after a group's dash.
const groupedCode = (typed: string) => (typed.replace(/[^A-Za-z0-9]/g, "").match(/.{1,4}/g) ?? []).join("-");

function LinkLayout(props: LinkLayoutProps) {
  const { error } = props;
  return (
    <form ref={props.formRef} className="flex flex-col gap-4 flex-1" noValidate onSubmit={props.onSubmit}>
      <ScreenHeading
        title="Link this device"
        body="On your original device, choose Link a device. Enter the code it shows here. This device cannot create identities or link other devices."
      />
      <WrappingField
        label="Pairing code"
        mono
        format={groupedCode}
        autoComplete="off"
        autoCapitalize="characters"
        spellCheck={false}
        autoFocus
        readOnly={props.busy}
        error={error?.field === "code" ? error.text : undefined}
        value={props.code}
        onChange={(e) => props.onCode(e.target.value)}
      />
      <NewPasswordField
        label="Choose a password for this device"
        helper={LINK_PASSWORD_HINT}
        readOnly={props.busy}
        error={error?.field === "password" ? error.text : undefined}
        value={props.password}
        onChange={(e) => props.onPassword(e.target.value)}
      />
      <FormFooter
        error={error !== null && error.field === null ? error.text : null}
        note={props.busy ? <WaitingLine text="Receiving your identities" /> : null}
      >
        <Button variant="primary" type="submit" disabled={!props.ready}>
          Link this device
        </Button>
      </FormFooter>
    </form>
  );
}

const WIPE_FIRST_BODY =
  "Its old copy of the account is still on this computer. Wipe that copy first: its messages, files and keys go from here, while your account and your other devices stay as they are. Then link this device as a new one.";

// WipeFirst is Link this device on a device the relay revoked: its old copy
// of the account must go before it can link as a new device.
function WipeFirst() {
  const { page } = useScreens();
  const [confirm, setConfirm] = useState(false);
  const [wiping, setWiping] = useState(false);
  const toLink = usePinMode("link");
  const wipe = async () => {
    setWiping(true);
    const answer = await page.session.store.getState().wipe();
    setWiping(false);
    // The wipe starts every store afresh, the view too; the user chose to
    // link, so the Link form is where the wiped device goes on.
    if (answer.status === "ok") {
      toLink();
    }
  };
  return (
    <div className="flex flex-col gap-4 flex-1">
      <ScreenHeading title="Link this device" body={errorText("relay_device_revoked")} />
      <p className="text-sm text-text-secondary">{WIPE_FIRST_BODY}</p>
      {/* A failed wipe shows in the page-wide wipe banner. */}
      <FormFooter error={null} note={null}>
        <Button variant="danger" disabled={wiping} onClick={() => setConfirm(true)}>
          {wiping ? "Wiping" : "Wipe this device's copy"}
        </Button>
      </FormFooter>
      {confirm && (
        <ConfirmDialog
          tone="danger"
          title="Wipe this device's copy?"
          body="Messages, files and keys of the signed-out account go from this computer. Your account and your other devices stay as they are."
          confirmLabel="Wipe this device's copy"
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            void wipe();
          }}
        />
      )}
    </div>
  );
}

// LinkForm starts its fields again empty on each new generation: after a
// link, and after an expired code, whose text the new fields then show
// under "Pairing code", with the focus there. A device that still holds an
// account (only a revoked one offers linking then) wipes it first.
export function LinkForm() {
  const state = useEffectiveState();
  const [generation, setGeneration] = useState(0);
  const [carried, setCarried] = useState<LinkError>(null);
  if (state === "locked") {
    return <WipeFirst />;
  }
  return (
    <LinkFields
      key={generation}
      carried={carried}
      onRestart={(error) => {
        setCarried(error);
        setGeneration((g) => g + 1);
      }}
    />
  );
}
