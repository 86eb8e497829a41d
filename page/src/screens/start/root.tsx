// The page root: starts the page's background work once, and shows the
// start gate's screen or the app shell.
import { useEffect } from "react";
import { isBuiltinRelay } from "../../stores/relay";
import { ScreensContext, useScreens, type Screens } from "../context";
import { AuthRoute, PhraseScreen } from "../onboarding/auth-route";
import { RelayConnection } from "../onboarding/relay-connection";
import { WipeBanner } from "../settings/devices";
import { AppShell } from "./app-shell";
import { startGate } from "./gate";

function Gate() {
  const { page, entry } = useScreens();
  const state = page.session.store((s) => (s.locking ? "locked" : s.state));
  const view = page.nav((s) => s.view);
  const phraseHeld = entry.store((s) => s.phrase !== null);
  const config = page.prefs((s) => s.config);
  const foreignRelay = config !== null && !isBuiltinRelay(page.relay.builtin, config);
  const screen = startGate({ state, view, phraseHeld, foreignRelay });
  if (screen === null) {
    return <AppShell />;
  }
  return (
    <>
      <WipeBanner page={page} overlay />
      <GateScreen screen={screen} />
    </>
  );
}

function GateScreen({ screen }: { screen: NonNullable<ReturnType<typeof startGate>> }) {
  switch (screen.screen) {
    case "relay":
      return <RelayConnection />;
    case "phrase":
      return <PhraseScreen />;
    case "auth":
      return <AuthRoute mode={screen.mode} />;
  }
}

export function PageRoot({ screens }: { screens: Screens }) {
  useEffect(() => {
    const stops = [screens.page.start(), screens.startUpdates(), screens.page.relay.startRefresher()];
    return () => {
      for (const stop of stops.reverse()) {
        stop();
      }
    };
  }, [screens]);
  return (
    <ScreensContext value={screens}>
      <Gate />
    </ScreensContext>
  );
}
