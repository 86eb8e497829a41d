// The name and password fields that the ways in and the account notices
// ask for, and the bindings that tie them to their form's state: the
// errors under each field, and a new password typed twice.
import { useRef, useState, type ChangeEvent, type Dispatch, type SetStateAction } from "react";
import type { ErrorField } from "../../client/types";
import { TextField, type TextFieldProps } from "../../ui";
import { clearField, NO_ERRORS, type FormErrors } from "./forms";
import { useFocusFailure } from "./frame";

export const PASSWORD_HINT =
  "At least 8 characters. Longer is safer: this password is the only thing protecting your account backup on the relay.";
export const MISMATCH_TEXT = "The two passwords do not match. Type the same one twice.";

// FieldBinding is what a bound field takes from its form: the typed text,
// the error under it, and what typing does.
export type FieldBinding = {
  value: string;
  error: string | undefined;
  onChange(event: ChangeEvent<HTMLInputElement>): void;
};

// useFormErrors holds a form's errors. bind(name, value, set) ties one
// field to them: the field shows the error held under `name`, and typing
// in it sets the text and drops that error (an error above the buttons
// stays until the next try), so a refusal never sits under a changed value.
export function useFormErrors() {
  const [errors, setErrors] = useState<FormErrors>(NO_ERRORS);
  const bind = (name: ErrorField, value: string, set: (value: string) => void): FieldBinding => ({
    value,
    error: errors.fields[name],
    onChange: (event) => {
      set(event.target.value);
      setErrors((x) => clearField(x, name));
    },
  });
  return { errors, setErrors, bind };
}

// useAuthForm holds what each way in's form holds beside its texts: the
// form element and focusFailure, which moves the focus to what a failure
// marked, the errors under the fields with their bind, and whether the
// host is still answering.
export function useAuthForm() {
  const form = useRef<HTMLFormElement>(null);
  const focusFailure = useFocusFailure(form);
  const [busy, setBusy] = useState(false);
  return { form, focusFailure, busy, setBusy, ...useFormErrors() };
}

type FieldProps = Omit<TextFieldProps, "label" | keyof FieldBinding> & FieldBinding;

// AccountNameField is the account name as the user signs in with it:
// typed exactly, so neither filled in by the spelling checker nor offered
// a correction.
export function AccountNameField(props: FieldProps) {
  return <TextField label="Account name" autoComplete="username" spellCheck={false} {...props} />;
}

// PasswordField asks for a password the account already has, labelled
// "Password" unless told otherwise.
export function PasswordField({ label = "Password", ...rest }: FieldProps & { label?: string }) {
  return <TextField label={label} type="password" autoComplete="current-password" {...rest} />;
}

// NewPasswordField asks for a password the user chooses now.
export function NewPasswordField(props: TextFieldProps) {
  return <TextField type="password" autoComplete="new-password" {...props} />;
}

// useNewPassword holds a new password typed twice, for PasswordPair.
// Changing either copy takes back the word that they differ and, from the
// first copy, the error under it.
export function useNewPassword(setErrors: Dispatch<SetStateAction<FormErrors>>) {
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [mismatch, setMismatch] = useState(false);
  return {
    password,
    // typed: both copies hold something.
    typed: password !== "" && again !== "",
    // matches is whether the copies are the same; when they are not, the
    // pair says so until either changes.
    matches: (): boolean => {
      if (password === again) {
        return true;
      }
      setMismatch(true);
      return false;
    },
    // clear empties both copies, so that no password stays in the form.
    clear: () => {
      setPassword("");
      setAgain("");
    },
    pair: {
      password,
      again,
      mismatch,
      onPassword: (value: string) => {
        setPassword(value);
        setMismatch(false);
        setErrors((x) => clearField(x, "password"));
      },
      onAgain: (value: string) => {
        setAgain(value);
        setMismatch(false);
      },
    },
  };
}

export type PasswordPairProps = ReturnType<typeof useNewPassword>["pair"] & {
  label: string;
  error: string | undefined;
  readOnly: boolean;
  autoFocus: boolean;
};

// PasswordPair asks for a new password twice, the hint under the first
// copy and the word that they differ under the second.
export function PasswordPair(props: PasswordPairProps) {
  return (
    <>
      <NewPasswordField
        label={props.label}
        helper={PASSWORD_HINT}
        error={props.error}
        value={props.password}
        readOnly={props.readOnly}
        autoFocus={props.autoFocus}
        onChange={(e) => props.onPassword(e.target.value)}
      />
      <NewPasswordField
        label="Type the password again"
        error={props.mismatch ? MISMATCH_TEXT : undefined}
        value={props.again}
        readOnly={props.readOnly}
        onChange={(e) => props.onAgain(e.target.value)}
      />
    </>
  );
}
