// The host's records as the page sees them. They are generated from the
// host's own declarations, so they are re-exported here and never written a
// second time; only the page's own shapes are declared below.
import type { AppError, ErrorField } from "../generated/bindings";

export type * from "../generated/bindings";

// Result is what every facade call resolves to: the command's JSON result,
// or a well-formed error record.
export type Result<T> = { status: "ok"; data: T } | { status: "error"; error: AppError };

// ERROR_FIELDS are the inputs the host may name in an error record, as a
// list the page can test values against.
export const ERROR_FIELDS = ["accountName", "username", "password", "recoveryPhrase", "code", "invite"] as const satisfies readonly ErrorField[];

// A field the host adds to its records without this list following fails
// to compile here.
type MissingField = Exclude<ErrorField, (typeof ERROR_FIELDS)[number]>;
export const everyFieldListed: [MissingField] extends [never] ? true : never = true;

// isErrorField answers whether `value` is one of the host's error fields.
export function isErrorField(value: unknown): value is ErrorField {
  return typeof value === "string" && (ERROR_FIELDS as readonly string[]).includes(value);
}
