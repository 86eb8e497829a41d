// The updates section and the update bar's host. The flow that checks,
// downloads and restarts is the updater's; these draw the updates store.
import { useEffect, useState } from "react";
import type { AppError } from "../../client/types";
import type { Page } from "../../stores/page";
import type { CheckResult } from "../../stores/updater";
import type { InstallState } from "../../stores/updates";
import { Button, Switch } from "../../ui";
import { ErrorAlert, StatusLine } from "../../ui/blocks";
import { formatMoment } from "../../ui/format";
import { SectionFrame, UpdateBar, type UpdateBarState } from "./shell";

// updateServerName is the host of the release manifest's address the
// build carries; a build without one names it in general terms.
export function updateServerName(endpoint: string): string {
  try {
    return endpoint.trim() === "" ? "the update server" : new URL(endpoint).hostname;
  } catch {
    return "the update server";
  }
}

export const UPDATES_DESCRIPTION = "Orvane downloads signed updates in the background and asks you to restart once one is ready.";
// Without an update server nothing is downloaded: a new version comes only
// by installing it.
export const SERVERLESS_DESCRIPTION = "This build of Orvane does not download updates. A new version comes only by installing it yourself.";
export const NO_SERVER_NOTE = "This build of Orvane has no update server, so it cannot check for updates.";

export function checkingNote(server: string): string {
  return `Checking contacts ${server}, which sees your IP address and the version you run. Updates are signed; Orvane refuses one that is not.`;
}

export function downloadLine(install: InstallState, version: string, percent: number): string | null {
  switch (install) {
    case "idle":
      return null;
    case "downloading":
      return `Downloading Orvane ${version} in the background, ${Math.round(percent)}%.`;
    case "ready":
      return `Orvane ${version} is ready. Restart to update.`;
    case "failed":
      return `Orvane ${version} could not be downloaded and verified, so nothing was installed. Orvane tries again at the next check.`;
    case "stalled":
      return `The download of Orvane ${version} stopped, so nothing was installed. Orvane tries again at the next check.`;
  }
}

export function checkResultText(result: CheckResult, current: string): string | null {
  switch (result.kind) {
    case "upToDate":
      return `Orvane ${current} is the newest version.`;
    case "found":
      return `Orvane ${result.version} is out. It downloads in the background.`;
    case "failed":
      return `Could not check for updates. Orvane is still on ${current}. Check your connection, then choose Check now.`;
    case "noServer":
      return NO_SERVER_NOTE;
    case "busy":
      return null;
  }
}

// useUpdateBarShown answers whether the update bar has something to show,
// for the frames that draw their banner strip only when it does.
export function useUpdateBarShown(page: Page): boolean {
  return page.updates((s) => s.available !== null && s.install === "ready" && !(s.later && s.restart === "idle"));
}

// UpdateBannerHost shows the update bar while a downloaded update waits
// for a restart and the user has not put it off.
export function UpdateBannerHost({ page }: { page: Page }) {
  const available = page.updates((s) => s.available);
  const restart = page.updates((s) => s.restart);
  const shown = useUpdateBarShown(page);
  if (available === null || !shown) {
    return null;
  }
  const state: UpdateBarState = restart === "waiting" ? "restarting" : restart === "failed" ? "restartFailed" : "ready";
  return (
    <UpdateBar
      version={available.version}
      notes={available.notes}
      state={state}
      onRestart={() => void page.updater.restartNow()}
      onLater={() => page.updater.later()}
      onNotes={() => {}}
    />
  );
}

export function UpdatesSection({ page }: { page: Page }) {
  const currentVersion = page.updates((s) => s.currentVersion);
  const checking = page.updates((s) => s.checking);
  const lastCheckedMs = page.updates((s) => s.lastCheckedMs);
  const available = page.updates((s) => s.available);
  const install = page.updates((s) => s.install);
  const percent = page.updates((s) => s.percent);
  const loaded = page.prefs((s) => s.loaded);
  const auto = page.prefs((s) => s.autoCheckUpdates);
  const prefsError = page.prefs((s) => s.error);
  const [result, setResult] = useState<string | null>(null);
  const [toggleError, setToggleError] = useState<AppError | null>(null);

  useEffect(() => {
    if (currentVersion === null) {
      void page.updates.getState().refresh();
    }
  }, [page, currentVersion]);

  const checkNow = async () => {
    setResult(null);
    const answer = await page.updater.checkNow();
    setResult(checkResultText(answer, page.updates.getState().currentVersion ?? ""));
  };

  const toggle = async (flag: boolean) => {
    setToggleError(null);
    const answer = await page.prefs.getState().setAutoCheckUpdates(flag);
    if (answer.status === "error") {
      setToggleError(answer.error);
    }
  };

  const known = loaded && auto !== null;
  // A build without an update server says so instead of offering checks
  // that can only fail.
  const serverless = page.updater.endpoint.trim() === "";
  const line = available === null ? null : downloadLine(install, available.version, percent);

  return (
    <SectionFrame title="Updates" description={serverless ? SERVERLESS_DESCRIPTION : UPDATES_DESCRIPTION}>
      {!known ? (
        prefsError !== null ? (
          <ErrorAlert error={prefsError} onRetry={() => void page.prefs.getState().refresh()} />
        ) : (
          <StatusLine>Reading your update settings</StatusLine>
        )
      ) : (
        <>
          <div className="flex flex-col gap-2">
            <Switch
              label="Check for updates automatically"
              checked={auto === true && !serverless}
              disabled={serverless}
              onChange={(flag) => void toggle(flag)}
            />
            <p className="text-xs text-text-muted">{serverless ? NO_SERVER_NOTE : checkingNote(updateServerName(page.updater.endpoint))}</p>
          </div>
          <div className="flex items-start justify-between gap-3">
            <div className="flex flex-col gap-1 min-w-0">
              <p className="text-sm text-text-primary">{`Orvane ${currentVersion ?? ""}`}</p>
              <p className="text-sm text-text-secondary">
                {lastCheckedMs === null ? "Not checked yet." : `Last checked ${formatMoment(lastCheckedMs)}.`}
              </p>
              <p role="status" className="text-sm text-text-secondary" data-testid="update-check-result">
                {result ?? ""}
              </p>
              {line !== null && <p className="text-sm text-text-secondary">{line}</p>}
            </div>
            <div className="flex items-center gap-2 shrink-0">
              {install === "ready" && (
                <Button variant="primary" size="lg" onClick={() => void page.updater.restartNow()}>
                  Restart now
                </Button>
              )}
              <Button variant="secondary" size="lg" disabled={checking || serverless} onClick={() => void checkNow()}>
                {checking ? "Checking" : "Check now"}
              </Button>
            </div>
          </div>
        </>
      )}
      {toggleError !== null && <ErrorAlert error={toggleError} />}
    </SectionFrame>
  );
}
