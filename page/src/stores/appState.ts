// App-state blobs: the few small values the page keeps per identity in the
// host's key-value store for the page. A blob is a JSON value written as
// JSON text, encoded as UTF-8, then as standard base64 with padding; that
// text is what `app_state_put` stores and `app_state_get` answers.
//
// The writer batches and delays writes and keeps them away from session
// changes: a write never carries an entry queued for another identity, and
// a timed write waits while an exclusive operation holds the page busy.
import type { Facade } from "../client/commands";
import type { AppError, Result } from "../client/types";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// encodeBlob turns a JSON value into the stored text.
export function encodeBlob(value: JsonValue): string {
  const bytes = new TextEncoder().encode(JSON.stringify(value));
  let binary = "";
  for (const byte of bytes) {
    binary += String.fromCharCode(byte);
  }
  return btoa(binary);
}

// decodeBlob is the value a stored text holds, or undefined when the text
// is not padded standard base64, its bytes are not UTF-8 or its text is not
// JSON. Nothing here throws.
export function decodeBlob(text: string): unknown {
  if (!BASE64.test(text)) {
    return undefined;
  }
  try {
    const binary = atob(text);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as unknown;
  } catch {
    return undefined;
  }
}

// readAppState reads `key` and answers the `app_state_get` error as it
// came, or ok with the decoded value when it passes `test`, or ok with null
// when nothing is stored or what is stored does not decode or fails the
// test.
export async function readAppState<T>(
  commands: Pick<Facade, "appStateGet">,
  key: string,
  test: (value: unknown) => value is T,
): Promise<Result<T | null>> {
  const answer = await commands.appStateGet(key);
  if (answer.status === "error") {
    return answer;
  }
  if (answer.data === null) {
    return { status: "ok", data: null };
  }
  const value = decodeBlob(answer.data);
  return { status: "ok", data: value !== undefined && test(value) ? value : null };
}

// Getter gives the value to write at write time, or undefined to skip it.
export type Getter = () => JsonValue | undefined;

export type WriterHost = {
  commands: Pick<Facade, "appStatePut">;
  // activeIdentity is the identity the page acts as now, or null.
  activeIdentity: () => string | null;
  // busy answers whether an exclusive operation runs.
  busy: () => boolean;
};

// AppStateWriter is a write-behind writer with one delay: a key put many
// times in a row is written once, one delay after its last put, with the
// value its getter gives then. Failed writes go to `onError`.
export class AppStateWriter {
  readonly #host: WriterHost;
  readonly #delayMs: number;
  readonly #onError: (error: AppError) => void;
  #pending = new Map<string, { identity: string; getter: Getter }>();
  #timer: ReturnType<typeof setTimeout> | null = null;
  #inFlight = new Set<Promise<void>>();

  constructor(host: WriterHost, delayMs: number, onError: (error: AppError) => void) {
    this.#host = host;
    this.#delayMs = delayMs;
    this.#onError = onError;
  }

  // put queues `key` for `identity`, replacing an earlier entry for the same
  // key, and restarts the delay.
  put(identity: string, key: string, getter: Getter): void {
    this.#pending.set(key, { identity, getter });
    this.#arm();
  }

  // flush stops the delay, waits for the writes in flight, then writes what
  // is pending at once, busy or not.
  async flush(): Promise<void> {
    this.#stop();
    await Promise.allSettled([...this.#inFlight]);
    await this.#write();
  }

  // drop stops the delay and forgets what is pending; writes in flight go on.
  drop(): void {
    this.#stop();
    this.#pending.clear();
  }

  #arm(): void {
    this.#stop();
    this.#timer = setTimeout(() => this.#fire(), this.#delayMs);
  }

  #stop(): void {
    if (this.#timer !== null) {
      clearTimeout(this.#timer);
      this.#timer = null;
    }
  }

  #fire(): void {
    this.#timer = null;
    if (this.#host.busy()) {
      this.#arm();
      return;
    }
    void this.#write();
  }

  #write(): Promise<void> {
    const active = this.#host.activeIdentity();
    const calls: Promise<void>[] = [];
    for (const [key, entry] of [...this.#pending]) {
      this.#pending.delete(key);
      // Entries of another identity are dropped, never written under this one.
      if (active === null || entry.identity !== active) {
        continue;
      }
      const value = entry.getter();
      if (value === undefined) {
        continue;
      }
      calls.push(
        this.#host.commands.appStatePut(key, encodeBlob(value)).then((answer) => {
          if (answer.status === "error") {
            this.#onError(answer.error);
          }
        }),
      );
    }
    const all = Promise.all(calls).then(() => undefined);
    this.#inFlight.add(all);
    void all.finally(() => this.#inFlight.delete(all));
    return all;
  }
}
