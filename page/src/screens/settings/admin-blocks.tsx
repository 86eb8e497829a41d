// The small pieces of the relay owner's section: the uptime text, its error
// alert, which words the relay's refusal of a non-owner, and the copy button.
import { useEffect, useRef, useState } from "react";
import { recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import { Button } from "../../ui";
import { CLIPBOARD_FAILED } from "../../ui/helpers";
import { AlertLine } from "./account";

export const NOT_OWNER_TEXT =
  "Only the relay's owner can do this, and the relay does not take this identity as its owner. Check ORVANE_OWNER on the relay.";

// COPIED_MS is how long the copy button says it copied.
export const COPIED_MS = 2_000;

const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// uptimeText words a running time in whole minutes: days and hours once it
// runs for days, hours and minutes once for hours, else minutes, and
// "under a minute" before the first whole one.
export function uptimeText(ms: number): string {
  const all = Math.floor(Math.max(0, Number.isFinite(ms) ? ms : 0) / 60_000);
  const days = Math.floor(all / 1_440);
  const hours = Math.floor((all % 1_440) / 60);
  const minutes = all % 60;
  const parts: string[] = [];
  if (days > 0) {
    parts.push(unit(days, "day"));
    if (hours > 0) {
      parts.push(unit(hours, "hour"));
    }
  } else if (hours > 0) {
    parts.push(unit(hours, "hour"));
    if (minutes > 0) {
      parts.push(unit(minutes, "minute"));
    }
  } else if (minutes > 0) {
    parts.push(unit(minutes, "minute"));
  }
  return parts.length === 0 ? "under a minute" : parts.join(" ");
}

// AdminErrorAlert is the page's error alert, except that the relay's refusal
// of a non-owner says so and where the owner is set.
// It is drawn as the page's error alert is.
export function AdminErrorAlert({ error, onRetry }: { error: AppError; onRetry?: () => void }) {
  return (
    <div role="alert" className="flex items-center justify-between gap-3 p-3 rounded-md border border-line-strong text-sm text-text-primary">
      <span>{adminErrorText(error)}</span>
      {onRetry !== undefined && (
        <Button variant="secondary" size="sm" onClick={onRetry}>
          Try now
        </Button>
      )}
    </div>
  );
}

// adminErrorText is the page's text for `error`, the refusal of a non-owner
// worded as such.
export function adminErrorText(error: AppError): string {
  return error.kind === "relay_seat_limit" ? NOT_OWNER_TEXT : recordText(error);
}

export type CopyButtonProps = {
  text: string;
  label?: string;
  name: string;
  clipboard?: Pick<Clipboard, "writeText">;
};

// CopyButton writes `text` to the clipboard. After a success it reads
// "Copied" for a while; after a failure an alert beside it says to copy by
// hand, until a later copy succeeds.
export function CopyButton({ text, label = "Copy", name, clipboard }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const [failed, setFailed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) {
        clearTimeout(timer.current);
      }
    },
    [],
  );

  const copy = async () => {
    const target = clipboard ?? (typeof navigator === "undefined" ? undefined : navigator.clipboard);
    try {
      if (target === undefined) {
        throw new Error("no clipboard");
      }
      await target.writeText(text);
    } catch {
      setFailed(true);
      return;
    }
    setFailed(false);
    setCopied(true);
    if (timer.current !== null) {
      clearTimeout(timer.current);
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  };

  return (
    <div className="flex items-center gap-2">
      <Button variant="secondary" size="sm" aria-label={name} onClick={() => void copy()}>
        {copied ? "Copied" : label}
      </Button>
      {failed && <AlertLine text={CLIPBOARD_FAILED} />}
    </div>
  );
}
