// The start gate: which screen fills the window before the user is inside
// the app, worked out from the effective session state, the navigation
// view, whether a recovery phrase is held and whether a relay other than
// the built-in one is saved. It answers null once the app shell is due.
import type { SessionState } from "../../stores/session";
import type { View } from "../../stores/nav";

export type AuthMode = "unlock" | "signIn" | "create" | "forgot" | "link";

export type GateScreen = { screen: "auth"; mode: string } | { screen: "relay" } | { screen: "phrase" };

export type GateInput = {
  state: SessionState;
  view: View;
  phraseHeld: boolean;
  foreignRelay: boolean;
};

export function startGate({ state, view, phraseHeld, foreignRelay }: GateInput): GateScreen | null {
  const authMode = (fallback: AuthMode) => (view.kind === "auth" ? view.mode : fallback);
  switch (state) {
    case "unknown":
      return { screen: "auth", mode: authMode("unlock") };
    case "notConfigured":
      return { screen: "relay" };
    case "noVault":
      return foreignRelay ? { screen: "relay" } : { screen: "auth", mode: authMode("create") };
    case "locked":
      return { screen: "auth", mode: authMode("unlock") };
    case "unlocked":
      if (phraseHeld) {
        return { screen: "phrase" };
      }
      return view.kind === "auth" ? { screen: "auth", mode: view.mode } : null;
  }
}
