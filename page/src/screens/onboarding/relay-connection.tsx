// The relay connection screen: connects this device to the built-in relay
// by itself, and says what happened when it could not.
import { useEffect, useRef, useState } from "react";
import { recordText } from "../../client/errors";
import { Button, LogoLockup, icons } from "../../ui";
import { useScreens } from "../context";

type Attempt = { state: "connecting" } | { state: "unreachable" } | { state: "notOurs" } | { state: "saveFailed"; text: string };

const HEADINGS: Record<Attempt["state"], string> = {
  connecting: "Connecting to Orvane's relay",
  unreachable: "Could not reach Orvane's relay",
  notOurs: "This is not Orvane's relay",
  saveFailed: "Could not save the relay's settings",
};

function attemptText(attempt: Attempt): string {
  switch (attempt.state) {
    case "connecting":
      return "Waiting for Orvane's relay to answer. Nothing has been saved yet.";
    case "unreachable":
      return "Orvane needs its relay to create your account or sign in. Nothing was saved. Check your connection, then try again.";
    case "notOurs":
      return "Something answered at Orvane's relay address, but it could not prove it is Orvane's relay, so Orvane did not connect to it. Nothing was saved. Your network may be redirecting the connection. Try again, or try another network.";
    case "saveFailed":
      return `${attempt.text} Nothing was saved. Try again.`.trim();
  }
}

export function RelayConnection() {
  const { page } = useScreens();
  const [attempt, setAttempt] = useState<Attempt>({ state: "connecting" });
  const counter = useRef(0);

  const start = () => {
    counter.current += 1;
    const mine = counter.current;
    setAttempt({ state: "connecting" });
    void page.relay.connect().then((outcome) => {
      if (mine !== counter.current) {
        return;
      }
      if (outcome.kind === "connected") {
        const locked = page.session.store.getState().state === "locked";
        page.nav.getState().go({ kind: "auth", mode: locked ? "unlock" : "create" });
      } else if (outcome.kind === "saveFailed") {
        setAttempt({ state: "saveFailed", text: recordText(outcome.error) });
      } else {
        setAttempt({ state: outcome.kind });
      }
    });
  };

  useEffect(() => {
    start();
    return () => {
      // Leaving the screen drops the answer of an attempt under way.
      counter.current += 1;
    };
    // One attempt per show of the screen.
  }, []);

  const text = attemptText(attempt);
  return (
    <div className="screen-rail">
      <div className="narrow-card flex flex-col gap-4 bg-surface-raised border border-line rounded-tile p-8">
        <LogoLockup height={26} />
        <h1 className="text-lg text-text-primary">{HEADINGS[attempt.state]}</h1>
        {attempt.state === "connecting" ? (
          <p role="status" className="text-sm text-text-secondary">
            {text}
          </p>
        ) : (
          <p role="alert" className="flex items-start gap-2 text-sm text-danger-text">
            <icons.CircleExclamationPoint className="size-icon-row shrink-0" aria-hidden />
            {text}
          </p>
        )}
        <div className="flex flex-col gap-2 rounded-md border border-line bg-surface-canvas p-3">
          <h2 className="text-xs text-text-secondary">Relay address</h2>
          <p className="text-mono-sm text-text-primary break-anywhere">{page.relay.builtin.url}</p>
          <p className="text-xs text-text-muted">
            Orvane connects only to Orvane's relay. Its key is built into the app, so another server cannot pass for it.
          </p>
        </div>
        {attempt.state !== "connecting" && (
          <Button variant="primary" size="lg" autoFocus onClick={start}>
            Try again
          </Button>
        )}
      </div>
    </div>
  );
}
