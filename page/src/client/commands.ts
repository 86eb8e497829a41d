// The command client: one call per host command, the facade every store and
// screen calls the host through, and the page's one event stream.
//
// The command layer answers result records but lets exceptions through; the
// facade on top of it never fails: every failure becomes a result whose
// error is a well-formed page error record. `appVersion` and `setTrayState`
// are the exceptions: they answer bare and fail as the invoke fails, and
// their callers catch failures themselves.
import { makeCommands, type Invoke } from "../generated/bindings";
import { makeError } from "./errors";
import { debug, failureText, reportFailure } from "./report";
import { Channel, invoke as shellInvoke, unregisterCallback } from "./shell";
import { isErrorField, type AppError, type EventDto, type Result } from "./types";

type Calls = ReturnType<typeof makeCommands>;
export type CommandName = keyof Calls;

// The two calls that answer bare.
type Bare = "appVersion" | "setTrayState";
const BARE: readonly string[] = ["appVersion", "setTrayState"] satisfies Bare[];

// RawResult is the command layer's answer: the host's failure value is
// carried untouched.
export type RawResult<T> = { status: "ok"; data: T } | { status: "error"; error: unknown };

type Answer<F> = F extends (...args: never[]) => Promise<infer T> ? T : never;

export type CommandLayer = {
  [K in CommandName]: K extends Bare ? Calls[K] : (...args: Parameters<Calls[K]>) => Promise<RawResult<Answer<Calls[K]>>>;
};

export type Facade = {
  [K in CommandName]: K extends Bare ? Calls[K] : (...args: Parameters<Calls[K]>) => Promise<Result<Answer<Calls[K]>>>;
};

// wrapResult waits for one invoke: its value becomes "ok", any failure value
// the host or the shell sent becomes "error", and an exception (a fault of
// the page or of the bridge) is let through.
export async function wrapResult<T>(call: Promise<T>): Promise<RawResult<T>> {
  try {
    return { status: "ok", data: await call };
  } catch (failure) {
    if (failure instanceof Error) {
      throw failure;
    }
    return { status: "error", error: failure };
  }
}

// normaliseError makes a page error record of any failure value. A value
// with a numeric `code` and a text `kind` is a record: its message is kept
// when it is a text, its field when it is one the host names. Anything else
// becomes kind `internal` with the value's text as its message.
export function normaliseError(value: unknown): AppError {
  if (typeof value === "object" && value !== null) {
    const { code, kind, message, field } = value as Record<string, unknown>;
    if (typeof code === "number" && typeof kind === "string") {
      return {
        code,
        kind,
        message: typeof message === "string" ? message : "",
        field: isErrorField(field) ? field : null,
      };
    }
  }
  return makeError("internal", null, failureText(value));
}

// makeCommandLayer builds one call per host command, in the catalogue's
// order, over `invoke`. A command without arguments is invoked with an
// empty object.
export function makeCommandLayer(invoke: Invoke): CommandLayer {
  const withArgs: Invoke = (command, args) => invoke(command, args ?? {});
  const calls = makeCommands(withArgs) as Record<string, (...args: unknown[]) => Promise<unknown>>;
  const layer: Record<string, unknown> = {};
  for (const [name, call] of Object.entries(calls)) {
    layer[name] = BARE.includes(name) ? call : (...args: unknown[]) => wrapResult(call(...args));
  }
  return layer as CommandLayer;
}

// makeFacade wraps every call of the layer but the two bare ones so that it
// always resolves, with the error normalised.
export function makeFacade(layer: CommandLayer): Facade {
  const facade: Record<string, unknown> = {};
  for (const [name, call] of Object.entries(layer as Record<string, (...args: unknown[]) => Promise<unknown>>)) {
    if (BARE.includes(name)) {
      facade[name] = call;
      continue;
    }
    facade[name] = async (...args: unknown[]): Promise<Result<unknown>> => {
      try {
        const answer = (await call(...args)) as RawResult<unknown>;
        return answer.status === "ok" ? answer : { status: "error", error: normaliseError(answer.error) };
      } catch (failure) {
        return { status: "error", error: normaliseError(failure) };
      }
    };
  }
  return facade as Facade;
}

export type StreamState = "closed" | "opening" | "open";
export type EventListener = (event: EventDto) => void;

// EventStream is the page's one subscription to the host's events. The
// first listener opens it through `subscribe_events`; each opening that
// succeeds is followed by one synthetic `resync`, since whatever happened
// before it was not heard. Once open it stays open for the life of the page;
// a failed opening leaves it closed for the next listener to retry.
export class EventStream {
  readonly #facade: Pick<Facade, "subscribeEvents">;
  // One entry per subscription: the same function subscribed twice is
  // called twice.
  #entries: { listener: EventListener }[] = [];
  #state: StreamState = "closed";

  constructor(facade: Pick<Facade, "subscribeEvents">) {
    this.#facade = facade;
  }

  get state(): StreamState {
    return this.#state;
  }

  // subscribe adds `listener` and answers the function that removes it.
  subscribe(listener: EventListener): () => void {
    const entry = { listener };
    this.#entries.push(entry);
    if (this.#state === "closed") {
      void this.#open();
    }
    return () => {
      this.#entries = this.#entries.filter((e) => e !== entry);
    };
  }

  async #open(): Promise<void> {
    this.#state = "opening";
    let channel: Channel<EventDto> | null = null;
    let answer: Result<null>;
    try {
      channel = new Channel<EventDto>((event) => this.#emit(event));
      answer = await this.#facade.subscribeEvents(channel);
    } catch (failure) {
      answer = { status: "error", error: normaliseError(failure) };
    }
    if (answer.status !== "ok") {
      this.#state = "closed";
      debug("events", `could not subscribe: ${answer.error.kind}: ${answer.error.message}`);
      if (channel !== null) {
        try {
          unregisterCallback(channel.id);
        } catch {
          // The bridge went away: nothing is left to unregister.
        }
      }
      return;
    }
    this.#state = "open";
    this.#emit({ type: "resync" });
  }

  #emit(event: EventDto): void {
    for (const { listener } of [...this.#entries]) {
      try {
        listener(event);
      } catch (failure) {
        reportFailure(failure);
      }
    }
  }
}

// The page's command layer, facade and event stream over the shell.
export const commandLayer = makeCommandLayer(shellInvoke);
export const commands = makeFacade(commandLayer);
export const events = new EventStream(commands);
