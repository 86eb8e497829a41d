// The auth frame and the pieces every onboarding form is drawn with: the
// heading, the error line, the waiting line and the footer.
import { useEffect, useRef, useState, type ReactNode, type Ref } from "react";
import { errorText } from "../../client/errors";
import { Button, LogoLockup, icons } from "../../ui";
import { useScreens } from "../context";
import { relayHost } from "./forms";
import type { AuthMode } from "./gate";

export const AUTH_MODES: ReadonlyArray<readonly [AuthMode, string]> = [
  ["unlock", "Unlock"],
  ["signIn", "Sign in"],
  ["create", "Create account"],
  ["forgot", "Forgot password"],
  ["link", "Link this device"],
];

// wayInApplies: unlocking needs an account on this device, and creating
// one needs a device without one. Linking a device that holds an account
// makes no sense, except on a device the relay revoked: that account can
// never open here again, and linking as a new device (after wiping this
// copy) is its way back.
export function wayInApplies(mode: AuthMode, state: string, revoked = false): boolean {
  if (mode === "unlock") {
    return state === "locked";
  }
  if (mode === "create") {
    return state !== "locked";
  }
  return mode !== "link" || state !== "locked" || revoked;
}

// useRevoked is whether the relay revoked this device: it ended the last
// session so, or refused a way in so since.
export function useRevoked(): boolean {
  const { page, entry } = useScreens();
  const ended = page.session.store((s) => s.refusal === "relay_device_revoked");
  const refused = entry.store((s) => s.revoked);
  return ended || refused;
}

export const CREATE_STEPS = ["Names", "Password", "Recovery phrase"];

// useEffectiveState is "locked" while a lock is under way, else the
// session store's state.
export function useEffectiveState() {
  const { page } = useScreens();
  return page.session.store((s) => (s.locking ? "locked" : s.state));
}

export function ScreenHeading({ title, body }: { title: string; body: string }) {
  return (
    <div className="flex flex-col gap-1">
      <h1 className="text-lg text-text-primary">{title}</h1>
      <p className="text-sm text-text-secondary">{body}</p>
    </div>
  );
}

// ErrorLine is a form's error, in the danger colour as a field's is, so
// that it never reads as one of the form's hints. It can take focus
// (outside the tab order) so that a failure with no field to blame still
// gets the focus.
export function ErrorLine({ text, ref }: { text: string | null; ref?: Ref<HTMLParagraphElement> }) {
  if (text === null || text === "") {
    return null;
  }
  return (
    <p ref={ref} role="alert" tabIndex={-1} data-error-line="" className="flex items-center gap-1 text-xs text-danger-text">
      <icons.CircleExclamationPoint className="size-icon-row shrink-0" aria-hidden />
      {text}
    </p>
  );
}

export function WaitingLine({ text }: { text: string }) {
  return (
    <p role="status" className="text-xs text-text-secondary">
      {text}
    </p>
  );
}

export function FormFooter({ error, note, children }: { error: string | null; note: ReactNode; children: ReactNode }) {
  return (
    <>
      <div className="flex-1" />
      <ErrorLine text={error} />
      <div className="flex items-center justify-between gap-3">
        <div className="min-w-0">{note}</div>
        <div className="flex items-center gap-2">{children}</div>
      </div>
    </>
  );
}

// useFocusFailure answers a function that, after the next render, moves
// focus to the form's first invalid field or else its error line.
export function useFocusFailure(form: React.RefObject<HTMLFormElement | null>): () => void {
  const [request, setRequest] = useState(0);
  useEffect(() => {
    if (request === 0 || form.current === null) {
      return;
    }
    const invalid = form.current.querySelector<HTMLElement>('[aria-invalid="true"]');
    (invalid ?? form.current.querySelector<HTMLElement>("[data-error-line]"))?.focus();
  }, [request, form]);
  return () => setRequest((n) => n + 1);
}

// leaveAuth replaces an auth view by the home view on the friends page.
export function useLeaveAuth(): () => void {
  const { page } = useScreens();
  return () => {
    if (page.nav.getState().view.kind === "auth") {
      page.nav.getState().go({ kind: "home", page: "friends" });
    }
  };
}

// usePinMode keeps the form's mode in the view so that the gate keeps the
// form on screen while the session changes under it.
export function usePinMode(mode: AuthMode): () => void {
  const { page } = useScreens();
  return () => page.nav.getState().go({ kind: "auth", mode });
}

function RelayFooter() {
  const { entry } = useScreens();
  const relay = entry.store((s) => s.relay);
  const url = entry.store((s) => s.relayUrl);
  const host = relayHost(url);
  const tryNow = (
    <Button variant="quiet" size="sm" onClick={() => void entry.store.getState().checkRelay()}>
      Try now
    </Button>
  );
  return (
    <div className="flex flex-col gap-1 border-t border-line px-6 py-3">
      <div className="flex items-center gap-2 text-xs text-text-secondary">
        <span>Relay</span>
        <span className="text-mono-xs text-text-primary">{host}</span>
        {relay === "reachable" && (
          <span className="flex items-center gap-1">
            <icons.Check className="size-icon-row" aria-hidden />
            Reachable
          </span>
        )}
        {relay === "unreachable" && (
          <>
            <span role="status">Not connected to your relay</span>
            {tryNow}
          </>
        )}
        {relay === "untrusted" && tryNow}
      </div>
      {relay === "untrusted" && (
        <p role="status" className="text-xs text-text-secondary">
          {errorText("relay_untrusted")}
        </p>
      )}
    </div>
  );
}

export type AuthFrameProps = {
  mode: AuthMode;
  step: number;
  navLocked: boolean;
  onChoose(mode: AuthMode): void;
  children: ReactNode;
};

export function AuthFrame({ mode, step, navLocked, onChoose, children }: AuthFrameProps) {
  const { entry } = useScreens();
  const state = useEffectiveState();
  const revoked = useRevoked();
  const submitting = entry.store((s) => s.submitting);
  const loaded = useRef(false);
  useEffect(() => {
    if (!loaded.current) {
      loaded.current = true;
      void entry.store.getState().loadRelay();
    }
  }, [entry]);
  const allowed = AUTH_MODES.filter(([m]) => wayInApplies(m, state, revoked));
  const locked = navLocked || submitting;
  return (
    <div className="screen-rail">
      <div className="auth-card bg-surface-raised border border-line rounded-tile">
        <div className="flex flex-1 min-h-0">
          <nav aria-label="Ways in" className="auth-nav flex flex-col gap-1 border-r border-line p-4">
            <div className="pb-4 px-2">
              <LogoLockup height={26} />
            </div>
            {allowed.map(([m, label]) => (
              <div key={m} className="flex flex-col">
                <button
                  type="button"
                  className="auth-way text-sm"
                  aria-current={m === mode ? "page" : undefined}
                  disabled={locked}
                  onClick={() => onChoose(m)}
                >
                  {label}
                </button>
                {m === "create" && mode === "create" && (
                  <ol className="auth-steps flex flex-col gap-1 py-1">
                    {CREATE_STEPS.map((name, i) => (
                      <li
                        key={name}
                        aria-current={i === step ? "step" : undefined}
                        className="flex items-center gap-2 text-xs text-text-secondary"
                      >
                        <span className="auth-step-mark" aria-hidden>
                          {i < step ? <icons.Check className="size-icon-row" /> : i === step ? <span className="auth-step-bar" /> : null}
                        </span>
                        {name}
                      </li>
                    ))}
                  </ol>
                )}
              </div>
            ))}
          </nav>
          <main className="auth-content flex flex-col flex-1 min-w-0 overflow-auto">{children}</main>
        </div>
        <RelayFooter />
      </div>
    </div>
  );
}
