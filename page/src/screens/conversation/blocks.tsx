// Small blocks the conversation view shows and other screens reuse: the
// relay-unreachable strip, the error block and the reading note.
import { useState } from "react";
import { errorText, recordText } from "../../client/errors";
import { reportFailure } from "../../client/report";
import type { AppError } from "../../client/types";
import { Button } from "../../ui/button";
import { CircleExclamationPoint } from "../../ui/icons";
import { classes } from "../../ui/tokens";

export const RELAY_UNREACHABLE_TEXT = errorText("relay_unreachable");

// RelayUnreachableStrip says the relay does not answer; "Try now" stays
// disabled until its run has ended, so one press runs one re-probe.
export function RelayUnreachableStrip({ onRetry, className }: { onRetry: () => Promise<unknown> | void; className?: string }) {
  const [running, setRunning] = useState(false);
  const retry = async () => {
    setRunning(true);
    try {
      await onRetry();
    } catch (failure) {
      // A re-probe answers with its outcome; one that throws is a fault of
      // the page, reported rather than left to disable the strip for good.
      reportFailure(failure);
    } finally {
      setRunning(false);
    }
  };
  return (
    <div role="alert" className={classes("conversation-alert", className)}>
      <CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
      <span className="flex-1 text-sm text-text-primary">{RELAY_UNREACHABLE_TEXT}</span>
      <Button variant="secondary" size="sm" disabled={running} onClick={() => void retry()}>
        Try now
      </Button>
    </div>
  );
}

// ErrorBlock shows why a read failed, with "Try now".
export function ErrorBlock({ error, onRetry }: { error: AppError; onRetry: () => void }) {
  return (
    <div role="alert" className="conversation-alert">
      <CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
      <span className="flex-1 text-sm text-text-primary">{recordText(error)}</span>
      <Button variant="secondary" size="sm" onClick={onRetry}>
        Try now
      </Button>
    </div>
  );
}

// ReadingNote is one line of secondary text, such as "Reading messages…".
export function ReadingNote({ text }: { text: string }) {
  return <p className="text-sm text-text-secondary">{text}</p>;
}
