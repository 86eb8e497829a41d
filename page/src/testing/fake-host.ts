// FakeHost: a scripted `window.__ORVANE_IPC__` for unit tests. It speaks
// what the shell's bridge speaks: arguments cross as JSON (so a channel
// crosses as its reference), an answer is a value, a failure is whatever
// value the host or shell failed the call with, and channel records reach
// the registered callback as {"index": n, "message": …} or
// {"index": n, "end": true}. Every call is recorded; answers can be held
// and released in any order, and channel records delivered in any order.
import type { ShellIpc } from "../client/shell";

// Answer is how the fake answers one call:
// - value: resolves with it;
// - error: rejects with it (the host's error record, or anything else);
// - text: rejects with the plain text, as the shell refuses a call;
// - throws: the bridge itself throws the exception.
export type Answer = { value: unknown } | { error: unknown } | { text: string } | { throws: Error };

export type Call = { cmd: string; args: Record<string, unknown> };

export type HeldCall = Call & { release(answer?: Answer): void };

type Script = Answer | ((args: Record<string, unknown>) => Answer);

export class FakeHost {
  readonly calls: Call[] = [];
  #scripts = new Map<string, Script>();
  #holding = new Set<string>();
  #held: HeldCall[] = [];
  #callbacks = new Map<number, { fn: (record: unknown) => void; once: boolean }>();
  #nextCallback = 1;

  // install puts the fake in the window as the shell's bridge.
  install(): this {
    const ipc: ShellIpc = {
      invoke: (cmd, payload) => this.#invoke(cmd, payload),
      registerCallback: (fn, once) => {
        const id = this.#nextCallback++;
        this.#callbacks.set(id, { fn, once: Boolean(once) });
        return id;
      },
      unregisterCallback: (id) => {
        this.#callbacks.delete(id);
      },
    };
    window.__ORVANE_IPC__ = ipc;
    return this;
  }

  // uninstall takes the bridge out of the window again.
  static uninstall(): void {
    delete window.__ORVANE_IPC__;
  }

  // answer scripts every later call of `cmd`; unscripted commands resolve
  // with null.
  answer(cmd: string, script: Script): this {
    this.#scripts.set(cmd, script);
    return this;
  }

  // hold makes later calls of `cmd` wait until they are released.
  hold(cmd: string): this {
    this.#holding.add(cmd);
    return this;
  }

  // held are the calls waiting to be released, in the order they came.
  held(cmd?: string): HeldCall[] {
    return this.#held.filter((c) => cmd === undefined || c.cmd === cmd);
  }

  // names are the recorded calls' command names, in order.
  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  // isRegistered answers whether the callback `id` is still registered.
  isRegistered(id: number): boolean {
    return this.#callbacks.has(id);
  }

  // channelOf reads the channel id out of a recorded call's argument.
  static channelOf(call: Call, key = "channel"): number {
    const ref = call.args[key] as { __orvaneChannel?: unknown } | undefined;
    if (typeof ref?.__orvaneChannel !== "number") {
      throw new Error(`${call.cmd} has no channel under ${key}`);
    }
    return ref.__orvaneChannel;
  }

  // deliver hands one raw record to a callback, as the shell does.
  deliver(id: number, record: unknown): void {
    const entry = this.#callbacks.get(id);
    if (entry === undefined) {
      return;
    }
    if (entry.once) {
      this.#callbacks.delete(id);
    }
    entry.fn(record);
  }

  // send delivers message `index` on channel `id`; end its end marker.
  send(id: number, index: number, message: unknown): void {
    this.deliver(id, JSON.parse(JSON.stringify({ index, message })));
  }

  end(id: number, index: number): void {
    this.deliver(id, { index, end: true });
  }

  #invoke(cmd: string, payload: unknown): Promise<unknown> {
    const args = JSON.parse(JSON.stringify(payload === undefined ? {} : payload)) as Record<string, unknown>;
    const call = { cmd, args };
    this.calls.push(call);
    const script = this.#scripts.get(cmd);
    const scripted = (): Answer => (script === undefined ? { value: null } : typeof script === "function" ? script(args) : script);
    if (!this.#holding.has(cmd)) {
      const answer = scripted();
      if ("throws" in answer) {
        throw answer.throws;
      }
      return settle(answer);
    }
    return new Promise((resolve, reject) => {
      const held: HeldCall = {
        ...call,
        release: (answer?: Answer) => {
          this.#held = this.#held.filter((h) => h !== held);
          const chosen = answer ?? scripted();
          if ("throws" in chosen) {
            reject(chosen.throws);
            return;
          }
          settle(chosen).then(resolve, reject);
        },
      };
      this.#held.push(held);
    });
  }
}

function settle(answer: Exclude<Answer, { throws: Error }>): Promise<unknown> {
  if ("value" in answer) {
    return Promise.resolve(JSON.parse(JSON.stringify(answer.value ?? null)));
  }
  if ("text" in answer) {
    return Promise.reject(answer.text);
  }
  return Promise.reject(answer.error);
}
