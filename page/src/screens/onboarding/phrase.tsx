// The recovery phrase step: the twelve words of a new account, shown until
// they are confirmed.
import { useEffect, useRef, useState } from "react";
import { Button, icons } from "../../ui";
import { useScreens } from "../context";
import { ScreenHeading, useLeaveAuth } from "./frame";

// Holders mounted right now, per onboarding store.
const holders = new WeakMap<object, number>();

// usePhraseHolder reads the held phrase. When the last holder goes away the
// phrase is dropped, unless the app is locking (the phrase is shown again
// after unlocking) or the phrase changed meanwhile. The check waits for the
// current task, so a redraw that unmounts and mounts again keeps it.
export function usePhraseHolder(): string[] | null {
  const { page, entry } = useScreens();
  const phrase = entry.store((s) => s.phrase);
  const seen = useRef(phrase);
  seen.current = phrase;
  useEffect(() => {
    holders.set(entry, (holders.get(entry) ?? 0) + 1);
    return () => {
      holders.set(entry, (holders.get(entry) ?? 1) - 1);
      const noted = seen.current;
      setTimeout(() => {
        if (
          (holders.get(entry) ?? 0) === 0 &&
          noted !== null &&
          page.session.effectiveState() !== "locked" &&
          entry.store.getState().phrase === noted
        ) {
          entry.store.getState().clearPhrase();
        }
      }, 0);
    };
  }, [page, entry]);
  return phrase;
}

type Copied = "no" | "yes" | "failed";

// The words under the host's "Close Orvane?" while the phrase is shown.
export const CLOSE_QUESTION = "Your recovery phrase is not saved yet. It will be shown again the next time you unlock.";

// useAskBeforeClose makes closing the window ask first while `asking` holds;
// the host asks in its own box, with these words.
function useAskBeforeClose(asking: boolean): void {
  useEffect(() => {
    if (!asking) {
      return;
    }
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = CLOSE_QUESTION;
    };
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [asking]);
}

// The host keeps the phrase of a new account until it is confirmed, and the
// step comes back after each unlock until then: the texts say so.
export const PHRASE_BODY =
  "These 12 words are the only way back into your account if you forget your password. Orvane shows them until you confirm that you saved them, then never again.";
export const NO_PHRASE_BODY =
  "There is no recovery phrase to show. Orvane shows it after the account is created, and after each unlock until you confirm that you saved it.";

export function PhraseStep() {
  const { entry } = useScreens();
  const phrase = usePhraseHolder();
  const leave = useLeaveAuth();
  const [copied, setCopied] = useState<Copied>("no");
  const [saved, setSaved] = useState(false);
  useAskBeforeClose(phrase !== null);

  if (phrase === null) {
    return (
      <div className="flex flex-col gap-4 flex-1">
        <ScreenHeading
          title="Save your recovery phrase"
          body={NO_PHRASE_BODY}
        />
        <div className="flex-1" />
        <div className="flex justify-end">
          <Button variant="primary" size="lg" onClick={leave}>
            Continue
          </Button>
        </div>
      </div>
    );
  }

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(phrase.join(" "));
      setCopied("yes");
    } catch {
      setCopied("failed");
    }
  };

  return (
    <div className="flex flex-col gap-4 flex-1">
      <ScreenHeading
        title="Save your recovery phrase"
        body={PHRASE_BODY}
      />
      <ol aria-label={`Recovery phrase, ${phrase.length} words in order`} className="phrase-grid">
        {phrase.map((word, i) => (
          <li key={i} className="flex items-center gap-2 rounded-md bg-surface-canvas border border-line px-3 py-2">
            <span aria-hidden className="text-mono-xs text-text-muted">
              {String(i + 1).padStart(2, "0")}
            </span>
            <span className="text-mono-sm text-text-primary">{word}</span>
          </li>
        ))}
      </ol>
      <div className="flex items-center gap-3">
        <Button variant="secondary" size="sm" leading={<icons.Copy className="size-icon-row" aria-hidden />} onClick={() => void copy()}>
          Copy phrase
        </Button>
        {copied !== "no" && (
          <p role="status" className="text-xs text-text-secondary">
            {copied === "yes"
              ? "Copied. Clear your clipboard once you have stored it somewhere safe."
              : "Could not copy. Select the words and copy them yourself."}
          </p>
        )}
      </div>
      <p className="text-sm text-text-secondary">
        If you lose both your password and this phrase, and have no device still signed in, the account is gone. Nobody can
        reset it for you.
      </p>
      <div className="flex-1" />
      <div className="flex items-center justify-between gap-3">
        <label className="flex items-center gap-2 text-sm text-text-primary">
          <input type="checkbox" className="phrase-confirm" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
          I've saved my recovery phrase
        </label>
        <Button
          variant="primary"
          size="lg"
          disabled={!saved}
          onClick={() => {
            void entry.store.getState().confirmPhrase();
            leave();
          }}
        >
          Continue
        </Button>
      </div>
    </div>
  );
}
