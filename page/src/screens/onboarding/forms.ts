// The rules the onboarding forms share: how a failed command becomes the
// texts under fields, the pairing code's normal form, and the relay's host
// as the footer shows it.
import { recordText } from "../../client/errors";
import type { AppError, ErrorField } from "../../client/types";

// FormErrors: the text under each named field, and the text above the
// form's buttons.
export type FormErrors = { fields: Partial<Record<ErrorField, string>>; form: string | null };

export const NO_ERRORS: FormErrors = { fields: {}, form: null };

// splitError puts the error's text under the field it names, or above the
// buttons when it names none or a field the form does not have, so that no
// failure goes unseen. `own` may word an error the form's own way.
export function splitError(
  error: AppError,
  fields: readonly ErrorField[],
  own?: (error: AppError) => string | null,
): FormErrors {
  const text = own?.(error) ?? recordText(error);
  return error.field === null || !fields.includes(error.field)
    ? { fields: {}, form: text }
    : { fields: { [error.field]: text }, form: null };
}

// kLongestValidBytes: no field takes a longer text (a password is at most
// 1,024 bytes; names are far shorter).
const kLongestValidBytes = 1024;

// blameOversized names the field at fault in a call the host refused
// without reading it: the host turns away a call whose whole payload is
// over its size bound before it looks at any argument, so the refusal
// (invalid input, no field) cannot say which text was too long. The form
// can: the longest of `values`, when it is longer than any field accepts.
// Any other error comes back unchanged.
export function blameOversized(error: AppError, values: Partial<Record<ErrorField, string>>): AppError {
  if (error.kind !== "invalid_input" || error.field !== null) {
    return error;
  }
  let blamed: ErrorField | null = null;
  let longest = kLongestValidBytes;
  for (const [field, value] of Object.entries(values) as [ErrorField, string][]) {
    const bytes = new TextEncoder().encode(value).length;
    if (bytes > longest) {
      blamed = field;
      longest = bytes;
    }
  }
  return blamed === null ? error : { ...error, field: blamed };
}

// clearField drops one field's text and keeps the rest.
export function clearField(errors: FormErrors, field: ErrorField): FormErrors {
  if (errors.fields[field] === undefined) {
    return errors;
  }
  const fields = { ...errors.fields };
  delete fields[field];
  return { fields, form: errors.form };
}

// hasText: something other than white space.
export const hasText = (value: string) => value.trim() !== "";

// normaliseCode keeps ASCII letters and digits, in capitals, in groups of
// four joined by "-" (the last group may be shorter).
export function normaliseCode(typed: string): string {
  const kept = typed.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
  const groups: string[] = [];
  for (let i = 0; i < kept.length; i += 4) {
    groups.push(kept.slice(i, i + 4));
  }
  return groups.join("-");
}

// relayHost is the host (and any port) of a relay address, the whole text
// when it has no host or does not parse, and nothing without an address.
export function relayHost(url: string | null): string {
  if (url === null) {
    return "";
  }
  try {
    const host = new URL(url).host;
    return host === "" ? url : host;
  } catch {
    return url;
  }
}

// focusFailure moves focus to the form's first field marked invalid, or
// else to its error line.
export function focusFailure(form: HTMLElement | null): void {
  if (form === null) {
    return;
  }
  const invalid = form.querySelector<HTMLElement>('[aria-invalid="true"]');
  (invalid ?? form.querySelector<HTMLElement>("[data-error-line]"))?.focus();
}
