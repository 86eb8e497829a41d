// The words of the call panel and its controls: why a call could not start
// and the quality the room's route allows.
import { recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import { CALL_MEDIA } from "../../stores/limits";

export const NO_CALL_SERVER_TEXT = "Your relay has no call server, so calls cannot start.";

// callErrorText words a call that could not start.
export function callErrorText(error: AppError): string {
  return error.kind === "not_configured" ? NO_CALL_SERVER_TEXT : recordText(error);
}

// qualityLine is the call panel's ceiling for the room's route, in a build
// whose calls carry audio and video; none where they carry neither, since
// there is no quality to speak of.
export function qualityLine(transportType: string | null, media: boolean = CALL_MEDIA): string | null {
  if (!media) {
    return null;
  }
  return transportType === "direct" ? "Up to 4K at 60 fps, direct" : "Up to 1080p at 60 fps, relayed";
}
