// The wipe-did-not-finish banner: inline in the devices section, and over
// the sign-in screens at the page root. A file of its own so that the page
// root, which every first screen draws, does not bring the settings
// screens' script with it.
import { useState } from "react";
import { recordText } from "../../client/errors";
import type { Page } from "../../stores/page";
import { Button } from "../../ui";

// WipeBanner tells that a wipe stopped part-way and offers it again. As an
// overlay it lies across the top of the window, above the sign-in screens.
export function WipeBanner({ page, overlay = false }: { page: Page; overlay?: boolean }) {
  const wipeError = page.session.store((s) => s.wipeError);
  const [retrying, setRetrying] = useState(false);
  if (wipeError === null) {
    return null;
  }
  const retry = async () => {
    setRetrying(true);
    try {
      await page.session.store.getState().wipe();
    } finally {
      setRetrying(false);
    }
  };
  return (
    <div
      role="alert"
      className={
        overlay
          ? "settings-wipe-overlay flex items-start justify-between gap-3 px-6 py-3 bg-surface-raised border-b border-danger"
          : "flex items-start justify-between gap-3 p-3 rounded-md border border-danger"
      }
    >
      <div className="flex flex-col gap-1 text-sm text-text-primary">
        <p>
          <span className="font-semibold">The wipe did not finish.</span> Some of what Orvane stored may still be on this computer.
        </p>
        <p>{recordText(wipeError)}</p>
      </div>
      <Button variant="danger" size="sm" disabled={retrying} onClick={() => void retry()}>
        {retrying ? "Wiping" : "Wipe this device"}
      </Button>
    </div>
  );
}
