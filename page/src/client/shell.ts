// The page side of the shell bridge. The shell injects
// `window.__ORVANE_IPC__` into the top frame before any page script runs;
// everything the page asks of the host goes through it. Its presence is how
// the page knows it runs inside the shell at all.
//
// The host answers a call with its result, or fails it with the command's
// error record; the shell itself fails a call with a plain text (unknown
// command, bad argument, refused permission). A missing or broken bridge
// fails with an exception object.
import { debug, reportFailure } from "./report";

// ShellIpc is what the injected bridge offers. Channel records reach a
// registered callback as {"index": n, "message": …} or {"index": n,
// "end": true}.
export interface ShellIpc {
  invoke(cmd: string, payload: unknown): Promise<unknown>;
  registerCallback(fn: (record: unknown) => void, once: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __ORVANE_IPC__?: ShellIpc;
  }
}

function ipc(): ShellIpc {
  const bridge = typeof window === "undefined" ? undefined : window.__ORVANE_IPC__;
  if (bridge === undefined || bridge === null) {
    throw new Error("the shell bridge is not available");
  }
  return bridge;
}

// inShell answers whether the shell's bridge is present in this window.
export function inShell(): boolean {
  return typeof window !== "undefined" && window.__ORVANE_IPC__ != null;
}

// invoke calls the host command `cmd` with `args` (an empty object when
// there are none) and resolves with its JSON result. It fails with the
// value the host or the shell failed the call with, or with an Error when
// there is no bridge.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await ipc().invoke(cmd, args)) as T;
}

// registerCallback registers `fn` for the host to call and answers its id;
// a callback registered `once` is dropped after its first call.
export function registerCallback(fn: (record: unknown) => void, once = false): number {
  return ipc().registerCallback(fn, once);
}

// unregisterCallback drops the callback `id`; an unknown id is ignored.
export function unregisterCallback(id: number): void {
  ipc().unregisterCallback(id);
}

function isIndex(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

// Channel carries many messages from the host to the page, in the order
// the host sent them. Records that arrive early are held by index until the
// ones before them have been delivered; once every message up to the end
// marker has been delivered, the callback is unregistered. The handler may
// be replaced at any time; one that throws is reported and delivery goes on.
export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: (message: T) => void;
  #next = 0;
  #early = new Map<number, T>();
  #end: number | null = null;

  constructor(onmessage?: (message: T) => void) {
    this.#onmessage = onmessage ?? (() => {});
    this.id = registerCallback((record) => this.#receive(record));
  }

  get onmessage(): (message: T) => void {
    return this.#onmessage;
  }

  set onmessage(handler: (message: T) => void) {
    this.#onmessage = handler;
  }

  #receive(record: unknown): void {
    if (typeof record !== "object" || record === null) {
      debug("shell", "dropped a channel record that is not an object");
      return;
    }
    const { index, message, end } = record as { index?: unknown; message?: unknown; end?: unknown };
    if (!isIndex(index)) {
      debug("shell", "dropped a channel record without an index");
      return;
    }
    if (end === true) {
      if (index === this.#next) {
        this.#finish();
      } else {
        this.#end = index;
      }
      return;
    }
    if (index < this.#next) {
      // Already delivered: a repeat can never come due again.
      return;
    }
    if (index !== this.#next) {
      this.#early.set(index, message as T);
      return;
    }
    this.#deliver(message as T);
    while (this.#early.has(this.#next)) {
      const held = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#deliver(held);
    }
    if (this.#next === this.#end) {
      this.#finish();
    }
  }

  #deliver(message: T): void {
    this.#next += 1;
    try {
      this.#onmessage(message);
    } catch (failure) {
      reportFailure(failure);
    }
  }

  #finish(): void {
    unregisterCallback(this.id);
  }

  // toJSON is the form in which a channel crosses to the host inside an
  // argument object.
  toJSON(): { __orvaneChannel: number } {
    return { __orvaneChannel: this.id };
  }
}

// Resource is a handle on a host-side resource by its numeric id.
export class Resource {
  readonly #rid: number;

  constructor(rid: number) {
    this.#rid = rid;
  }

  get rid(): number {
    return this.#rid;
  }

  // close asks the host to drop the resource and waits for the answer.
  async close(): Promise<void> {
    await invoke<null>("plugin:resources|close", { rid: this.#rid });
  }
}
