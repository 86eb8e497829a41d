// The start check: shown while the page does not yet know whether this
// device holds an account.
import { useState } from "react";
import { recordText } from "../../client/errors";
import { Button, LogoLockup } from "../../ui";
import { useScreens } from "../context";
import { ErrorLine, WaitingLine } from "./frame";

export function StartCheck() {
  const { page } = useScreens();
  const error = page.session.store((s) => s.error);
  const [trying, setTrying] = useState(false);
  const tryNow = async () => {
    setTrying(true);
    try {
      await page.session.store.getState().refresh();
    } finally {
      setTrying(false);
    }
  };
  return (
    <div className="screen-rail">
      <div className="narrow-card flex flex-col gap-4 bg-surface-raised border border-line rounded-tile p-8">
        <LogoLockup height={26} />
        {error === null ? (
          <WaitingLine text="Checking this device for an account" />
        ) : error.kind === "relay_unreachable" ? (
          <div className="flex items-center justify-between gap-3 rounded-md border border-line p-3">
            <p role="status" className="text-sm text-text-secondary">
              {recordText(error)}
            </p>
            <Button variant="secondary" size="sm" disabled={trying} onClick={() => void tryNow()}>
              Try now
            </Button>
          </div>
        ) : (
          <>
            <ErrorLine text={recordText(error)} />
            <Button variant="secondary" size="lg" onClick={() => void page.session.store.getState().refresh()}>
              Try now
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
