// Creating an account: names, then the password typed twice; the host
// makes the recovery phrase, which the phrase step then shows once.
import { useRef, useState, type FormEvent } from "react";
import { Button, TextField } from "../../ui";
import { useScreens } from "../context";
import { blameOversized, clearField, hasText, NO_ERRORS, splitError, type FormErrors } from "./forms";
import { FormFooter, ScreenHeading, WaitingLine, useFocusFailure, usePinMode } from "./frame";

export const PASSWORD_HINT =
  "At least 8 characters. Longer is safer: this password is the only thing protecting your account backup on the relay.";
export const ACCOUNT_NAME_HINT = "Only you see this. You use it to sign in. It cannot be changed later.";
export const MISMATCH_TEXT = "The two passwords do not match. Type the same one twice.";
export const NOTHING_CREATED = "Could not reach the relay. Nothing was created. Try again.";

export type PasswordPairProps = {
  label: string;
  password: string;
  again: string;
  error: string | undefined;
  mismatch: boolean;
  readOnly: boolean;
  autoFocus: boolean;
  onPassword(value: string): void;
  onAgain(value: string): void;
};

export function PasswordPair(props: PasswordPairProps) {
  return (
    <>
      <TextField
        label={props.label}
        type="password"
        autoComplete="new-password"
        helper={PASSWORD_HINT}
        error={props.error}
        value={props.password}
        readOnly={props.readOnly}
        autoFocus={props.autoFocus}
        onChange={(e) => props.onPassword(e.target.value)}
      />
      <TextField
        label="Type the password again"
        type="password"
        autoComplete="new-password"
        error={props.mismatch ? MISMATCH_TEXT : undefined}
        value={props.again}
        readOnly={props.readOnly}
        onChange={(e) => props.onAgain(e.target.value)}
      />
    </>
  );
}

export function CreateAccountForm({ step, setStep }: { step: number; setStep(step: number): void }) {
  const { page, entry } = useScreens();
  const [accountName, setAccountName] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [mismatch, setMismatch] = useState(false);
  const [errors, setErrors] = useState<FormErrors>(NO_ERRORS);
  const [busy, setBusy] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  const focusFailure = useFocusFailure(form);
  const pin = usePinMode("create");

  const namesReady = hasText(accountName) && hasText(username);
  const passwordReady = password !== "" && again !== "" && !busy;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (step === 0) {
      if (namesReady) {
        setStep(1);
      }
      return;
    }
    if (!passwordReady) {
      return;
    }
    if (password !== again) {
      // An earlier attempt's error is not about these passwords.
      setErrors(NO_ERRORS);
      setMismatch(true);
      focusFailure();
      return;
    }
    pin();
    setBusy(true);
    setErrors(NO_ERRORS);
    const answer = await entry.submitting(() => page.session.store.getState().signUp(accountName, username, password));
    setBusy(false);
    if (answer.status === "error") {
      entry.store.getState().noteError(answer.error);
      const error = blameOversized(answer.error, { accountName, username, password });
      const split = splitError(error, ["accountName", "username", "password"], (e) => (e.kind === "relay_unreachable" ? NOTHING_CREATED : null));
      setErrors(split);
      if (split.fields.accountName !== undefined || split.fields.username !== undefined) {
        setStep(0);
      }
      focusFailure();
      return;
    }
    entry.store.getState().noteReached();
    setPassword("");
    setAgain("");
    setStep(0);
    entry.store.getState().holdPhrase(answer.data.recoveryPhrase);
  };

  return (
    <form ref={form} className="flex flex-col gap-4 flex-1" noValidate onSubmit={(e) => void submit(e)}>
      <ScreenHeading
        title="Create account"
        body="No phone number and no email. The account is a key that stays on your devices."
      />
      {step === 0 ? (
        <>
          <TextField
            label="Account name"
            helper={ACCOUNT_NAME_HINT}
            autoComplete="username"
            spellCheck={false}
            autoFocus
            error={errors.fields.accountName}
            value={accountName}
            onChange={(e) => {
              setAccountName(e.target.value);
              setErrors((x) => clearField(x, "accountName"));
            }}
          />
          <TextField
            label="Username"
            helper="Everyone sees this. You can change it any time."
            autoComplete="off"
            spellCheck={false}
            error={errors.fields.username}
            value={username}
            onChange={(e) => {
              setUsername(e.target.value);
              setErrors((x) => clearField(x, "username"));
            }}
          />
          <FormFooter error={null} note={<span className="text-xs text-text-muted">Step 1 of 3</span>}>
            <Button variant="primary" type="submit" disabled={!namesReady}>
              Continue
            </Button>
          </FormFooter>
        </>
      ) : (
        <>
          <PasswordPair
            label="Password"
            password={password}
            again={again}
            error={errors.fields.password}
            mismatch={mismatch}
            readOnly={busy}
            autoFocus
            onPassword={(v) => {
              setPassword(v);
              setMismatch(false);
              setErrors((x) => clearField(x, "password"));
            }}
            onAgain={(v) => {
              setAgain(v);
              setMismatch(false);
            }}
          />
          <FormFooter
            error={errors.form}
            note={busy ? <WaitingLine text="Waiting for your relay" /> : <span className="text-xs text-text-muted">Step 2 of 3</span>}
          >
            <Button variant="quiet" disabled={busy} onClick={() => setStep(0)}>
              Back to names
            </Button>
            <Button variant="primary" type="submit" disabled={!passwordReady}>
              Create account
            </Button>
          </FormFooter>
        </>
      )}
    </form>
  );
}
