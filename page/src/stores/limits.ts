// The limits the page applies before it calls the host, in one place for
// every store and view.

// MESSAGE_TEXT_MAX_BYTES is the longest message text, in UTF-8 bytes. The
// host's message body holds at most 8,192 bytes including its own framing,
// which leaves 8,186 for the text; the page refuses what the host would.
// The host's build writes its own figure, and a page test compares them.
export const MESSAGE_TEXT_MAX_BYTES = 8_186;

// MESSAGE_TEXT_MAX_WORDS names that limit to the user. It is the exact
// figure: a rounder "8 KB" would be wrong for texts just under it.
export const MESSAGE_TEXT_MAX_WORDS = `${MESSAGE_TEXT_MAX_BYTES.toLocaleString("en-GB")} bytes`;

// The message of the page's own record for a text over that limit.
export const MESSAGE_TOO_LONG = `the message is longer than ${MESSAGE_TEXT_MAX_WORDS}`;

// RELAY_FILE_MAX_BYTES is the largest file sent through the relay.
export const RELAY_FILE_MAX_BYTES = 524_288_000;

// RELAY_FILE_MAX_MB is that size in the megabytes the screens name
// (1,048,576 bytes each).
export const RELAY_FILE_MAX_MB = RELAY_FILE_MAX_BYTES / 1_048_576;

// INVITATION_WINDOW_MS is how long a call someone started in a room is
// offered to this device: an hour from the invitation.
export const INVITATION_WINDOW_MS = 3_600_000;

// invitationWaiting: whether a call invitation still waits for this device.
// It does within INVITATION_WINDOW_MS of its arrival, unless this device is
// already in that call (`inCall`) or joining it (`joining`).
export function invitationWaiting(invitation: { atMs: number } | null | undefined, nowMs: number, inCall: boolean, joining: boolean): boolean {
  return invitation !== null && invitation !== undefined && !inCall && !joining && nowMs - invitation.atMs <= INVITATION_WINDOW_MS;
}

// CALL_MEDIA: whether a call of this build carries audio and video. It
// does not, so no call screen names a picture or sound quality. The host's
// build writes its own word, and a page test compares them.
export const CALL_MEDIA = false;

// MESSAGE_STEP is how many messages a room shows first and how many more
// each step back reveals.
export const MESSAGE_STEP = 100;

// SEARCH_MATCHES_MAX is how many matches a search lists.
export const SEARCH_MATCHES_MAX = 100;

// utf8Length is the UTF-8 length of `text` in bytes.
export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}
