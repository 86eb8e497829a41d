// The page root: starts the page's background work once, and shows the
// start gate's screen or the app shell.
//
// The app shell is a script chunk of its own, over a third of the page's
// script: the first screen after launch is always a gate screen, which
// then need not wait for that script to be parsed and run. The chunk is
// fetched as the user starts on a gate screen, so it is there by the time
// they are let in.
import { lazy, Suspense, useEffect } from "react";
import { isBuiltinRelay } from "../../stores/relay";
import { ScreensContext, useScreens, type Screens } from "../context";
import { AuthRoute, PhraseScreen } from "../onboarding/auth-route";
import { startGate } from "../onboarding/gate";
import { RelayConnection } from "../onboarding/relay-connection";
import { WipeBanner } from "../settings/wipe-banner";

// loadAppShell fetches the app shell's chunk (once; later calls answer the
// same module).
export const loadAppShell = () => import("./app-shell");
const AppShell = lazy(() => loadAppShell().then((m) => ({ default: m.AppShell })));

function Gate() {
  const { page, entry } = useScreens();
  const state = page.session.store((s) => (s.locking ? "locked" : s.state));
  const view = page.nav((s) => s.view);
  const phraseHeld = entry.store((s) => s.phrase !== null);
  const config = page.prefs((s) => s.config);
  const foreignRelay = config !== null && !isBuiltinRelay(page.relay.builtin, config);
  const screen = startGate({ state, view, phraseHeld, foreignRelay });
  useEffect(() => {
    // The first key or press on a gate screen fetches the shell: whatever
    // lets the user in (a password, a recovery phrase) is typed first.
    const load = () => void loadAppShell();
    const events = ["keydown", "pointerdown"] as const;
    for (const e of events) document.addEventListener(e, load, { once: true, capture: true });
    return () => {
      for (const e of events) document.removeEventListener(e, load, { capture: true });
    };
  }, []);
  if (screen === null) {
    return (
      <Suspense fallback={null}>
        <AppShell />
      </Suspense>
    );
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
