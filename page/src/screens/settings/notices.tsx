// The account's notices: what opening the session found that the user must
// be told. A change that was undone is told once and dismissed; a password
// changed on another device and an account name that went to another
// account each ask for something, in a form at the top of the account
// section, and the frame's banner leads there until it is done.
import { useRef, useState, type FormEvent, type ReactNode } from "react";
import { errorText } from "../../client/errors";
import type { AccountNoticeDto, ErrorField, LostDto, Result } from "../../client/types";
import type { Page } from "../../stores/page";
import { Button, icons } from "../../ui";
import { StatusLine } from "../../ui/blocks";
import { ACCOUNT_NAME_HINT } from "../onboarding/create-account";
import { AccountNameField, PasswordField, useFormErrors } from "../onboarding/fields";
import { blameOversized, hasText, NO_ERRORS, splitError, type FormErrors } from "../onboarding/forms";
import { AlertLine } from "./account";
import { SectionFrame } from "./shell";

export const CHANGE_UNDONE_TEXT =
  "Your last password change did not finish, so it was undone. The password you just typed is still your password.";
export const CHANGED_ELSEWHERE_TEXT = "Your password was changed on another device. Enter the new password to use it here too.";
export const NAME_TAKEN_TEXT =
  "Your account name was taken by another account before your account reached your relay. Choose another name to finish it.";
// A damaged store is told in the words of its error, which says what to do.
export const STORE_DAMAGED_TEXT = errorText("store_damaged");
// What a damaged store lost that nothing here makes again, one line per
// kind under the notice, each saying what to do.
export const LOST_TEXTS: Record<LostDto, string> = {
  trustedFriends:
    "Your Trusted Friends could not be read on this device. Ask each of them to revoke you as a Trusted Friend, then request Trusted Friend again.",
  server: "A server you belong to could not be read on this device. Ask someone there to invite you again.",
  ownDevices: "Some messages or changes made on this device did not reach your other devices. Make again there what is missing.",
  unsentStep:
    "A friend or Trusted Friend request, acceptance or removal made on this device was not sent. Check your friends and make it again.",
};
export const PASSWORD_ADOPTED_TEXT = "This device now uses your new password.";
export const NAME_CHOSEN_TEXT = "Your account is on your relay now. Sign in on a new device with this account name.";

// bannerText is what the frame's banner says for a notice.
export function bannerText(notice: AccountNoticeDto): string {
  switch (notice) {
    case "changeUndone":
      return CHANGE_UNDONE_TEXT;
    case "passwordChangedElsewhere":
      return CHANGED_ELSEWHERE_TEXT;
    case "nameTaken":
      return NAME_TAKEN_TEXT;
    case "storeDamaged":
      return STORE_DAMAGED_TEXT;
  }
}

// NoticeBanner tells the held notice in the frame: the one that asks
// nothing with a Dismiss, the others with the way to the form that settles
// them.
export function NoticeBanner({ page }: { page: Page }) {
  const notice = page.session.store((s) => s.notice);
  const lost = page.session.store((s) => s.lost);
  if (notice === null) {
    return null;
  }
  const asks = notice === "passwordChangedElsewhere" || notice === "nameTaken";
  return (
    <section aria-label="Account notice" className="frame-announcement">
      <icons.CircleExclamationPoint className="size-icon-toolbar text-fallback shrink-0" aria-hidden />
      <div className="frame-announcement-text min-w-0">
        <p className="m-0 text-sm font-medium text-text-primary">{bannerText(notice)}</p>
        {notice === "storeDamaged" && lost.length > 0 ? (
          <ul aria-label="What was lost" className="m-0 mt-1 list-disc pl-4 text-sm text-text-primary">
            {lost.map((kind) => (
              <li key={kind}>{LOST_TEXTS[kind]}</li>
            ))}
          </ul>
        ) : null}
      </div>
      {asks ? (
        <Button variant="secondary" size="sm" onClick={() => page.nav.getState().go({ kind: "settings", section: "account" })}>
          {notice === "nameTaken" ? "Choose a name" : "Enter new password"}
        </Button>
      ) : (
        <Button variant="quiet" size="sm" onClick={() => page.session.store.getState().dismissNotice()}>
          Dismiss
        </Button>
      )}
    </section>
  );
}

// NoticeBlock holds the form the held notice asks for, and once it is
// done, the line that says so for as long as the section stays open.
export function NoticeBlock({ page }: { page: Page }) {
  const notice = page.session.store((s) => s.notice);
  const [done, setDone] = useState<string | null>(null);
  if (notice === "passwordChangedElsewhere") {
    return <AdoptPasswordForm page={page} onDone={() => setDone(PASSWORD_ADOPTED_TEXT)} />;
  }
  if (notice === "nameTaken") {
    return <ChooseNameForm page={page} onDone={() => setDone(NAME_CHOSEN_TEXT)} />;
  }
  return done !== null ? <StatusLine>{done}</StatusLine> : null;
}

// useNoticeForm holds what each notice form holds: the password it asks
// for and that field, the errors under its fields, and whether the host is
// still asking. The form is ready once the password and, by `othersTyped`,
// the form's other fields hold something. submit(ask) answers the form's
// submit handler: it sends the typed password through `ask.send` and hands
// a success to `onDone`. A refusal goes under the field it names, among
// `ask.values` and the password (an oversized call is blamed on its
// longest text), or else above the button; `ask.refused` then moves the
// focus.
function useNoticeForm(onDone: () => void, othersTyped: boolean) {
  const [password, setPassword] = useState("");
  const passwordRef = useRef<HTMLInputElement>(null);
  const { errors, setErrors, bind } = useFormErrors();
  const [busy, setBusy] = useState(false);
  const ready = othersTyped && password !== "" && !busy;
  type Ask = {
    values?: Partial<Record<ErrorField, string>>;
    send(typed: string): Promise<Result<unknown>>;
    refused(errors: FormErrors): void;
  };
  const submit = (ask: Ask) => async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) {
      return;
    }
    // The field empties at once so no password stays on screen while the
    // host asks the relay.
    const typed = password;
    setPassword("");
    setErrors(NO_ERRORS);
    setBusy(true);
    const answer = await ask.send(typed);
    setBusy(false);
    if (answer.status === "ok") {
      onDone();
      return;
    }
    const values = { ...ask.values, password: typed };
    const split = splitError(blameOversized(answer.error, values), Object.keys(values) as ErrorField[]);
    setErrors(split);
    ask.refused(split);
  };
  return { passwordField: bind("password", password, setPassword), passwordRef, bind, errors, busy, ready, submit };
}

// NoticeWords are the words of a notice form: its section's title and
// description, its password field's label and hint, and its button.
type NoticeWords = { title: string; description: string; password: { label: string; helper: string }; button: string };

const ADOPT_WORDS: NoticeWords = {
  title: "Your password changed",
  description: CHANGED_ELSEWHERE_TEXT,
  password: { label: "Your new password", helper: "The one you set on the other device." },
  button: "Use this password",
};

const CHOOSE_WORDS: NoticeWords = {
  title: "Choose another account name",
  description: NAME_TAKEN_TEXT,
  password: { label: "Your password", helper: "The one you unlock Orvane with on this device." },
  button: "Use this name",
};

function AdoptPasswordForm({ page, onDone }: { page: Page; onDone(): void }) {
  const form = useNoticeForm(onDone, true);
  const submit = form.submit({
    send: (typed) => page.session.store.getState().adoptPassword(typed),
    refused: () => form.passwordRef.current?.focus(),
  });
  return <NoticeForm words={ADOPT_WORDS} form={form} onSubmit={submit} />;
}

function ChooseNameForm({ page, onDone }: { page: Page; onDone(): void }) {
  const [accountName, setAccountName] = useState("");
  const form = useNoticeForm(onDone, hasText(accountName));
  const nameField = useRef<HTMLInputElement>(null);
  const submit = form.submit({
    values: { accountName },
    send: (typed) => page.session.store.getState().chooseAccountName(accountName, typed),
    // The name stays typed, so a refused one can be changed and sent again.
    refused: (split) => (split.fields.password !== undefined ? form.passwordRef : nameField).current?.focus(),
  });
  return (
    <NoticeForm words={CHOOSE_WORDS} form={form} onSubmit={submit}>
      <AccountNameField ref={nameField} helper={ACCOUNT_NAME_HINT} readOnly={form.busy} {...form.bind("accountName", accountName, setAccountName)} />
    </NoticeForm>
  );
}

// NoticeForm draws a notice form in its own section: the form's own
// fields, then the password field, the error above the button, the button,
// and beside it the line that says the host is asking.
function NoticeForm(props: {
  words: NoticeWords;
  form: ReturnType<typeof useNoticeForm>;
  onSubmit(event: FormEvent): Promise<void>;
  children?: ReactNode;
}) {
  const { words, form } = props;
  return (
    <SectionFrame title={words.title} description={words.description}>
      <form className="flex flex-col gap-3" style={{ width: 320 }} noValidate onSubmit={(e) => void props.onSubmit(e)}>
        {props.children}
        <PasswordField ref={form.passwordRef} readOnly={form.busy} {...words.password} {...form.passwordField} />
        {form.errors.form !== null && <AlertLine text={form.errors.form} />}
        <div className="flex items-center gap-3">
          <Button variant="primary" type="submit" disabled={!form.ready}>
            {words.button}
          </Button>
          {form.busy && <StatusLine>Asking your relay</StatusLine>}
        </div>
      </form>
    </SectionFrame>
  );
}
