// The page shown while a request to join a server waits for the inviter.
import { useState } from "react";
import type { Page } from "../../stores/page";
import { REQUEST_LAPSE_MS } from "../../stores/joinRequests";
import { Button, icons } from "../../ui";
import { StatusLine } from "../../ui/blocks";
import { formatLongDay, formatMoment } from "../../ui/format";
import { RoomHeader } from "../../ui/frame/header";
import { copyWithMessage, INVITED_SERVER } from "../../ui/helpers";
import { classes } from "../../ui/tokens";
import "./servers.css";

export const NO_REQUEST_TEXT =
  "No request to join is waiting here. A request shows here only until Orvane locks or closes. If the inviter lets you in later, the server still joins your list.";
export const NOTE_TO_INVITER = "I asked to join your Orvane server. It lets me in once you open the app.";
const DAY_MS = 86_400_000;

// lapseDays: whole days from asking to lapsing, at least 1.
export function lapseDays(): number {
  return Math.max(1, Math.floor(REQUEST_LAPSE_MS / DAY_MS));
}

type Step = { title: string; line: string; state: "done" | "current" | "todo" };

function StepRow({ number, step }: { number: number; step: Step }) {
  return (
    <li className="server-step" aria-current={step.state === "current" ? "step" : undefined}>
      <span className={classes("server-step-mark", step.state === "done" && "is-done", step.state === "current" && "is-current")}>
        {step.state === "done" ? (
          <icons.Check className="size-icon-row" aria-label="Done" />
        ) : step.state === "current" ? (
          <icons.Clock className="size-icon-row" aria-label="Waiting" />
        ) : (
          <span className="text-sm tabular-nums">{number}</span>
        )}
      </span>
      <span className="flex flex-col gap-1">
        <span className="text-sm font-semibold text-text-primary">{step.title}</span>
        <span className="text-sm text-text-secondary">{step.line}</span>
      </span>
    </li>
  );
}

export function JoinWaitingScreen({ page, requestId, now = Date.now }: { page: Page; requestId: string; now?: () => number }) {
  const request = page.joinRequests((s) => s.requests.find((r) => r.id === requestId) ?? null);
  const [status, setStatus] = useState("");
  return (
    <section aria-label={INVITED_SERVER} className="frame-pane">
      <RoomHeader
        crumbs={[INVITED_SERVER]}
        actions={
          request !== null ? (
            <span className="frame-chip shrink-0">
              <icons.Clock className="size-icon-row" aria-hidden />
              Waiting to be let in
            </span>
          ) : undefined
        }
      />
      {request === null ? (
        <div className="flex flex-col items-start gap-3 p-6">
          <p className="m-0 text-sm text-text-secondary">{NO_REQUEST_TEXT}</p>
          <Button variant="secondary" onClick={() => page.nav.getState().go({ kind: "home", page: "friends" })}>
            Go to Friends
          </Button>
        </div>
      ) : (
        <div className="server-page-body">
          <h2 className="m-0 text-lg font-semibold text-text-primary">Waiting for the person who invited you</h2>
          <p className="m-0 text-sm text-text-secondary">
            Only the person who made this invite can let you in. It happens on its own the next time they open Orvane on any of their devices. You
            can keep using Orvane in the meantime.
          </p>
          <ol className="server-steps">
            <StepRow
              number={1}
              step={{
                title: "You asked to join",
                line: `Sent ${formatMoment(request.askedAtMs, now())}, to a server on ${request.relayHost ?? "your relay"}.`,
                state: "done",
              }}
            />
            <StepRow
              number={2}
              step={{
                title: "The inviter opens Orvane",
                line: "This is what your request is waiting on. Orvane does not show who is online, so it cannot tell you when that will be.",
                state: "current",
              }}
            />
            <StepRow
              number={3}
              step={{ title: "You are let in", line: "The server joins your server list and catches up on its history.", state: "todo" }}
            />
          </ol>
          <div className="server-card">
            <span className="text-xs text-text-muted">Your request lapses</span>
            <span className="text-sm font-semibold text-text-primary">{formatLongDay(request.askedAtMs + REQUEST_LAPSE_MS)}</span>
            <span className="text-xs text-text-secondary">{`${lapseDays()} days after you asked`}</span>
          </div>
          <div className="server-card">
            <span className="text-sm text-text-secondary">Orvane cannot message someone who is not your friend. Send this another way:</span>
            <span className="text-sm text-text-primary">{NOTE_TO_INVITER}</span>
          </div>
          <div className="flex flex-col items-start gap-2">
            <Button
              variant="primary"
              leading={<icons.Copy className="size-icon-row" aria-hidden />}
              onClick={() => void copyWithMessage(NOTE_TO_INVITER, setStatus, "Copied the note.")}
            >
              Copy a note to the inviter
            </Button>
            <StatusLine>{status}</StatusLine>
          </div>
        </div>
      )}
    </section>
  );
}
