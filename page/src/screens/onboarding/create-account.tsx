// Creating an account: names, then the password typed twice; the host
// makes the recovery phrase, which the phrase step then shows once.
import { useState, type FormEvent } from "react";
import { Button, TextField } from "../../ui";
import { useScreens } from "../context";
import { AccountNameField, PasswordPair, useAuthForm, useNewPassword } from "./fields";
import { blameOversized, hasText, NO_ERRORS, splitError } from "./forms";
import { FormFooter, ScreenHeading, WaitingLine, usePinMode } from "./frame";

export const ACCOUNT_NAME_HINT = "Only you see this. You use it to sign in. It cannot be changed later.";
export const NOTHING_CREATED = "Could not reach the relay. Nothing was created. Try again.";

export function CreateAccountForm({ step, setStep }: { step: number; setStep(step: number): void }) {
  const { page, entry } = useScreens();
  const [accountName, setAccountName] = useState("");
  const [username, setUsername] = useState("");
  const { form, focusFailure, busy, setBusy, errors, setErrors, bind } = useAuthForm();
  const newPassword = useNewPassword(setErrors);
  const pin = usePinMode("create");
  const { password } = newPassword;

  const namesReady = hasText(accountName) && hasText(username);
  const passwordReady = newPassword.typed && !busy;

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
    if (!newPassword.matches()) {
      // An earlier attempt's error is not about these passwords.
      setErrors(NO_ERRORS);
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
    newPassword.clear();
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
          <AccountNameField helper={ACCOUNT_NAME_HINT} autoFocus {...bind("accountName", accountName, setAccountName)} />
          <TextField
            label="Username"
            helper="Everyone sees this. You can change it any time."
            autoComplete="off"
            spellCheck={false}
            {...bind("username", username, setUsername)}
          />
          <FormFooter error={null} note={<span className="text-xs text-text-muted">Step 1 of 3</span>}>
            <Button variant="primary" type="submit" disabled={!namesReady}>
              Continue
            </Button>
          </FormFooter>
        </>
      ) : (
        <>
          <PasswordPair label="Password" error={errors.fields.password} readOnly={busy} autoFocus {...newPassword.pair} />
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
