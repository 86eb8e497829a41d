// Failure reporting and diagnostics shared by the client and the store
// runtime. A failure that a step cannot hand back to a caller (a throwing
// event listener, a failed refetch) is reported to the page's uncaught-error
// reporting after the step, so one fault never interrupts the others and
// still reaches whoever watches for errors.

// FailureSink receives each reported failure, always as an Error.
export type FailureSink = (error: Error) => void;

// The web view's own reporting where it has one; otherwise a throw from a
// fresh task, which the window's error handlers see in the same way.
const defaultSink: FailureSink = (error) => {
  const report = (globalThis as { reportError?: (e: unknown) => void }).reportError;
  if (typeof report === "function") {
    report(error);
    return;
  }
  setTimeout(() => {
    throw error;
  }, 0);
};

let sink: FailureSink = defaultSink;

// setFailureSink routes reported failures to `next` until the returned
// function restores the previous sink. Tests use it to observe reports.
export function setFailureSink(next: FailureSink): () => void {
  const previous = sink;
  sink = next;
  return () => {
    sink = previous;
  };
}

// failureText turns any failure value into text: an Error as its name and
// message, a text as it is, anything else as its JSON form where it has one.
export function failureText(value: unknown): string {
  if (value instanceof Error) {
    return `${value.name}: ${value.message}`;
  }
  if (typeof value === "string") {
    return value;
  }
  try {
    const json = JSON.stringify(value);
    if (typeof json === "string") {
      return json;
    }
  } catch {
    // Cyclic or otherwise unprintable: fall through to the plain form.
  }
  return String(value);
}

// toError keeps an Error as it is and wraps anything else in one whose
// message is the value's text.
export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(failureText(value));
}

// reportFailure hands `value` to the sink once the current step is over.
// It never throws.
export function reportFailure(value: unknown): void {
  const error = toError(value);
  queueMicrotask(() => sink(error));
}

// debug writes a diagnostic line to the console at debug level, under the
// area's bracketed prefix ("[events] ", "[updates] ").
export function debug(area: string, ...parts: unknown[]): void {
  console.debug(`[${area}] ` + parts.map(failureText).join(""));
}
