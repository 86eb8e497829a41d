// The page's words for failures. The user never sees the host's own
// message: every failure is shown as one fixed text chosen by the error's
// kind and, for invalid input, by the input it names.
import type { AppError, ErrorField } from "./types";

// KIND_CODES: every kind the page knows, with the host's number for it.
// Engine kinds are small numbers, relay refusals 1000 plus the relay's own
// code, desktop kinds in the 2000s.
export const KIND_CODES = {
  no_vault: 1,
  vault_exists: 2,
  locked: 3,
  wrong_password: 4,
  vault_corrupt: 5,
  invalid_input: 7,
  relay_unreachable: 8,
  relay_untrusted: 9,
  storage: 12,
  crypto: 13,
  internal: 14,
  wrong_recovery_phrase: 15,
  identity_limit: 16,
  no_device_to_reach: 17,
  not_permitted: 18,
  not_on_linked_device: 19,
  link_failed: 20,
  link_expired: 21,
  link_bundle_too_large: 22,
  store_damaged: 23,
  relay_invalid_request: 1000,
  relay_unauthorized: 1001,
  relay_not_found: 1002,
  relay_conflict: 1003,
  relay_signature_invalid: 1004,
  relay_challenge_expired: 1005,
  relay_device_revoked: 1006,
  relay_seat_limit: 1010,
  relay_payload_too_large: 1011,
  relay_rate_limited: 1012,
  relay_internal: 1013,
  relay_account_name_taken: 1015,
  relay_username_taken: 1016,
  relay_account_suspended: 1017,
  not_configured: 2001,
  config_invalid: 2002,
  io: 2003,
} as const;

export type ErrorKind = keyof typeof KIND_CODES;

// The inputs that may select a variant of the invalid-input text. The host
// names the first six; `picture` is the page's own, passed by the screen
// that sets the profile picture.
export type TextInput = ErrorField | "picture";

type InvalidInputTexts = { default: string } & Record<TextInput, string>;

// The text of each kind. `relay_seat_limit` has none of its own and shows
// the fallback; the screens that can meet it word it themselves.
const TEXTS: Record<Exclude<ErrorKind, "invalid_input" | "relay_seat_limit">, string> & {
  invalid_input: InvalidInputTexts;
} = {
  no_vault: "There is no account on this device yet. Sign in, create an account or link this device.",
  vault_exists: "An account already exists on this device. Unlock it with its password instead.",
  locked: "Orvane is locked. Unlock it with your password to continue.",
  wrong_password: "That password did not match. Check it and try again.",
  vault_corrupt:
    "The account stored on this device is damaged and cannot be opened. Wipe this device, then sign in with your account name and password.",
  invalid_input: {
    default: "Orvane cannot use what was entered. Check it and try again.",
    accountName: "An account name is 3 to 24 letters, numbers, dots or underscores.",
    username: "A username is 3 to 24 letters, numbers, dots or underscores.",
    password: "A password needs at least 8 characters and at most 1,024 bytes.",
    recoveryPhrase: "That recovery phrase is not valid. Check the 12 words and their order, then try again.",
    code: "That is not a whole pairing code. Check it and try again.",
    picture: "Orvane cannot use that file as a picture. Choose a PNG, JPEG, WebP or GIF image of up to 2 MB.",
    invite:
      "This invite cannot let you in again: you joined with it before, or it has let in as many people as it may. Ask someone in the server for a new invite.",
  },
  relay_unreachable: "Not connected to your relay. Messages will not send or arrive until it is back.",
  relay_untrusted:
    "Your relay could not prove it is the relay this device is set up for, so Orvane ignored its answer. Check the relay with whoever runs it.",
  storage:
    "Orvane could not read or write its data on this computer. Check that the disk has free space, then try again.",
  crypto: "An encryption step failed, so Orvane stopped. Try again.",
  internal:
    "Orvane stopped because of a problem in its own code. Try again, and restart Orvane if it keeps happening.",
  wrong_recovery_phrase: "That recovery phrase does not belong to this account. Check the 12 words and the account name.",
  identity_limit: "All your identity slots are in use.",
  no_device_to_reach: "None of their devices can receive this yet. Try again after they next open Orvane.",
  not_permitted: "This server's roles do not allow you to do that. Someone with the right role can.",
  not_on_linked_device: "Available on your original device only.",
  link_failed: "That code did not match. Check it and try again.",
  link_expired: "That code expired. Codes last 2 minutes.",
  link_bundle_too_large: "Those identities hold more than one device link can carry. Choose fewer and try again.",
  store_damaged:
    "Part of what Orvane stored on this computer is damaged and could not be read. What still reads stays usable. If your account will not open, wipe this device, then sign in with your account name and password.",
  relay_invalid_request: "Your relay could not use that request. Check what you entered and try again.",
  relay_unauthorized: "Your relay no longer accepts this device's session. Sign in again.",
  relay_not_found: "Your relay could not find that. It may have expired or been removed.",
  relay_conflict: "That conflicts with something your relay already holds. Try again.",
  relay_signature_invalid: "Your relay could not confirm the request came from this device. Sign in again.",
  relay_challenge_expired: "The sign-in check with your relay took too long. Try again.",
  relay_device_revoked:
    "This device is signed out and can never be added back. To use it again it must link as a new device.",
  relay_payload_too_large: "That is larger than your relay accepts. Send something smaller.",
  relay_rate_limited: "Your relay is limiting how often this can be done. Wait a minute, then try again.",
  relay_internal: "Your relay ran into a problem of its own and could not finish. Try again in a moment.",
  relay_account_name_taken: "That account name is taken. Try another.",
  relay_username_taken: "That username is taken. Try another.",
  relay_account_suspended: "This account is suspended.",
  not_configured: "No relay is set up on this device yet. Connect to a relay to start.",
  config_invalid: "Orvane cannot use these relay settings, and nothing was saved. Check them and try again.",
  io: "Orvane could not read or write a file on this computer. Check that the file is there and the disk has free space, then try again.",
};

// Sign-in words a refused password its own way: the relay answers an
// unknown account name exactly as it answers a wrong password (so no one can
// test which names exist), and the text names both.
export const SIGN_IN_MISMATCH_TEXT = "That account name and password do not match. Check both and try again.";

// The account's password typed on a linked device: right, but a linked
// device opens only with the password chosen for it when it was linked.
export const LINKED_SIGN_IN_TEXT =
  "That is your account's password, but this device was linked and opens only with the password chosen for it. Unlock it with that password.";

// A reset with the recovery phrase for a name the relay holds no account for.
export const NO_SUCH_ACCOUNT_TEXT = "Your relay has no account with that name. Check the account name.";

// FALLBACK_TEXT is shown for any kind the page does not know, such as one a
// newer relay adds.
export const FALLBACK_TEXT = "Orvane could not finish that. Try again.";

// The input a kind blames when the page makes a record of its own without
// naming one.
const DEFAULT_FIELDS: Partial<Record<ErrorKind, ErrorField>> = {
  wrong_password: "password",
  wrong_recovery_phrase: "recoveryPhrase",
  link_failed: "code",
  link_expired: "code",
  relay_account_name_taken: "accountName",
  relay_username_taken: "username",
};

const TEXT_INPUTS: readonly string[] = ["accountName", "username", "password", "recoveryPhrase", "code", "invite", "picture"];

// isErrorKind answers whether `kind` is one of the kinds the page knows.
export function isErrorKind(kind: string): kind is ErrorKind {
  return Object.prototype.hasOwnProperty.call(KIND_CODES, kind);
}

// errorText is the text to show for `kind`; `input` selects a variant of the
// invalid-input text and is ignored for every other kind. It never fails.
export function errorText(kind: string, input?: string | null): string {
  if (!isErrorKind(kind) || kind === "relay_seat_limit") {
    return FALLBACK_TEXT;
  }
  if (kind !== "invalid_input") {
    return TEXTS[kind];
  }
  const variants = TEXTS.invalid_input;
  if (input != null && TEXT_INPUTS.includes(input)) {
    return variants[input as TextInput];
  }
  return variants.default;
}

// recordText is the text to show for an error record: its kind, and its
// field as the input (none when null).
export function recordText(error: AppError): string {
  return errorText(error.kind, error.field);
}

// makeError builds a page error record of a known kind. Without a field
// argument the kind's default field is used; an explicit null stays null.
// Without a message the kind's words stand in ("link expired").
export function makeError(kind: ErrorKind, field?: ErrorField | null, message?: string): AppError {
  return {
    code: KIND_CODES[kind],
    kind,
    message: message ?? kind.replaceAll("_", " "),
    field: field === undefined ? (DEFAULT_FIELDS[kind] ?? null) : field,
  };
}
