// The auth route: the start check while the page does not know yet whether
// this device holds an account, the phrase step while a phrase is held, and
// otherwise the auth frame with the form of the chosen way in.
import { useState } from "react";
import { useScreens } from "../context";
import { CreateAccountForm } from "./create-account";
import { AUTH_MODES, AuthFrame, useEffectiveState, useRevoked, wayInApplies } from "./frame";
import type { AuthMode } from "./gate";
import { PhraseStep } from "./phrase";
import { StartCheck } from "./start-check";
import { ForgotForm, LinkForm, SignInForm, UnlockForm } from "./ways-in";

const isMode = (mode: string): mode is AuthMode => AUTH_MODES.some(([m]) => m === mode);

export function AuthRoute({ mode }: { mode: string }) {
  const { page, entry } = useScreens();
  const state = useEffectiveState();
  const revoked = useRevoked();
  const phraseHeld = entry.store((s) => s.phrase !== null);
  const [chosen, setChosen] = useState(mode);
  const [given, setGiven] = useState(mode);
  const [step, setStep] = useState(0);
  if (mode !== given) {
    setGiven(mode);
    setChosen(mode);
    setStep(0);
  }

  if (state === "unknown") {
    return <StartCheck />;
  }
  if (phraseHeld && state !== "locked") {
    return (
      <AuthFrame mode="create" step={2} navLocked onChoose={() => undefined}>
        <PhraseStep />
      </AuthFrame>
    );
  }
  const allowed = (m: string) => isMode(m) && wayInApplies(m, state, revoked);
  const shown: AuthMode = allowed(chosen) ? (chosen as AuthMode) : state === "locked" ? "unlock" : "create";
  const choose = (m: AuthMode) => {
    page.nav.getState().go({ kind: "auth", mode: m });
    setChosen(m);
    setGiven(m);
    setStep(0);
  };
  return (
    <AuthFrame mode={shown} step={step} navLocked={false} onChoose={choose}>
      {shown === "unlock" && <UnlockForm />}
      {shown === "signIn" && <SignInForm />}
      {shown === "create" && <CreateAccountForm step={step} setStep={setStep} />}
      {shown === "forgot" && <ForgotForm />}
      {shown === "link" && <LinkForm />}
    </AuthFrame>
  );
}

// PhraseScreen is what the gate shows while the session is unlocked and a
// phrase is held.
export function PhraseScreen() {
  return (
    <AuthFrame mode="create" step={2} navLocked onChoose={() => undefined}>
      <PhraseStep />
    </AuthFrame>
  );
}
