// What the page's stores share: the store factory, the registry through
// which every store is refetched, reset and flushed together, the event
// dispatcher that hands host events to the stores, and the helpers that
// order message stamps.
//
// The page runs on one thread; the steps here interleave only at their
// waits. Failures of a refetch, a flush or a handler are reported and never
// stop the other stores.
import { create, type StateCreator, type StoreApi, type UseBoundStore } from "zustand";
import { reportFailure } from "./report";
import type { EventDto, StampDto } from "./types";

export type PageStore<T> = UseBoundStore<StoreApi<T>>;

// makeStore builds a store from its initializer, which receives the set and
// get operations and the store's interface and answers the initial state.
// The result is a selector hook that also carries the interface:
// `setState(change, replace?)` installs a new state (the very object already
// installed changes nothing; a partial state is laid over the current one
// unless replace is given, and a non-object replaces), `getState`,
// `getInitialState` and `subscribe(listener)`, whose listeners receive the
// new and the previous state.
export function makeStore<T>(initializer: StateCreator<T>): PageStore<T> {
  return create<T>()(initializer);
}

// Registration is how one store takes part in resyncs, resets and flushes.
// A missing stage counts as 1; lower stages refetch first.
export type Registration = {
  name: string;
  stage?: number;
  refetch?: () => Promise<unknown>;
  reset: () => void;
  flush?: () => Promise<unknown>;
};

function reportRejections(outcomes: PromiseSettledResult<unknown>[]): void {
  for (const outcome of outcomes) {
    if (outcome.status === "rejected") {
      reportFailure(outcome.reason);
    }
  }
}

// run starts an asynchronous step so that a synchronous throw counts as a
// failure of that step rather than of its caller.
function run(step: () => Promise<unknown>): Promise<unknown> {
  try {
    return Promise.resolve(step());
  } catch (failure) {
    return Promise.reject(failure);
  }
}

// StoreRegistry holds the stores' registrations in the order they were made.
// At most one resync runs at a time: requests during a pass are coalesced
// into one further pass, and every requester waits for the end of the run.
export class StoreRegistry {
  #registrations: Registration[] = [];
  #running: Promise<void> | null = null;
  #again = false;

  // register adds `registration` at the end and answers its removal.
  register(registration: Registration): () => void {
    this.#registrations.push(registration);
    return () => {
      this.#registrations = this.#registrations.filter((r) => r !== registration);
    };
  }

  // resetAll resets every store, one after the other, in registration order.
  resetAll(): void {
    for (const registration of [...this.#registrations]) {
      try {
        registration.reset();
      } catch (failure) {
        reportFailure(failure);
      }
    }
  }

  // flushAll starts every flush at once and completes when all have
  // settled. It never fails.
  async flushAll(): Promise<void> {
    const flushes = this.#registrations.flatMap((r) => (r.flush ? [run(r.flush)] : []));
    reportRejections(await Promise.allSettled(flushes));
  }

  // resync refetches every store by stage and completes when the run it
  // joined has finished. It never fails.
  resync(): Promise<void> {
    if (this.#running !== null) {
      this.#again = true;
      return this.#running;
    }
    let finished!: () => void;
    const running = new Promise<void>((resolve) => {
      finished = resolve;
    });
    this.#running = running;
    void this.#passes().finally(() => {
      this.#running = null;
      finished();
    });
    return running;
  }

  async #passes(): Promise<void> {
    do {
      this.#again = false;
      await this.#refetchByStage();
    } while (this.#again);
  }

  async #refetchByStage(): Promise<void> {
    const registrations = [...this.#registrations];
    const stages = [...new Set(registrations.map((r) => r.stage ?? 1))].sort((a, b) => a - b);
    for (const stage of stages) {
      const refetches = registrations
        .filter((r) => (r.stage ?? 1) === stage)
        .flatMap((r) => (r.refetch ? [run(r.refetch)] : []));
      reportRejections(await Promise.allSettled(refetches));
    }
  }
}

export type EventHandler<E extends EventDto = EventDto> = (event: E) => unknown;

// EventDispatcher hands each host event to the handlers registered for its
// type, in registration order. A `resync` event resyncs every store through
// the registry instead; no handler is called for it.
export class EventDispatcher {
  readonly #registry: Pick<StoreRegistry, "resync">;
  #handlers = new Map<string, EventHandler[]>();

  constructor(registry: Pick<StoreRegistry, "resync">) {
    this.#registry = registry;
  }

  // on registers `handler` for events of `type` and answers its removal.
  on<T extends EventDto["type"]>(type: T, handler: EventHandler<Extract<EventDto, { type: T }>>): () => void {
    const entry = handler as EventHandler;
    this.#handlers.set(type, [...(this.#handlers.get(type) ?? []), entry]);
    return () => {
      const left = (this.#handlers.get(type) ?? []).filter((h) => h !== entry);
      this.#handlers.set(type, left);
    };
  }

  // dispatch hands one event on. A handler's failure, thrown or as a
  // rejected promise, is reported and the next handler still runs.
  dispatch(event: EventDto): void {
    if (event.type === "resync") {
      void this.#registry.resync();
      return;
    }
    for (const handler of [...(this.#handlers.get(event.type) ?? [])]) {
      try {
        const outcome = handler(event);
        if (outcome instanceof Promise) {
          outcome.catch(reportFailure);
        }
      } catch (failure) {
        reportFailure(failure);
      }
    }
  }
}

// The page's registry and dispatcher, shared by every store.
export const registry = new StoreRegistry();
export const dispatcher = new EventDispatcher(registry);

export type Stamp = StampDto;

// stampOrder answers negative, zero or positive as `a` is earlier than, the
// same as, or later than `b`: by wall time, then counter, then device text.
export function stampOrder(a: Stamp, b: Stamp): number {
  if (a.wallMs !== b.wallMs) {
    return a.wallMs < b.wallMs ? -1 : 1;
  }
  if (a.counter !== b.counter) {
    return a.counter < b.counter ? -1 : 1;
  }
  if (a.device === b.device) {
    return 0;
  }
  return a.device < b.device ? -1 : 1;
}

// nextStamp is the stamp for a message this device inserts before the host
// reports it: later than `previous` (the latest stamp known in the room) even
// when the clock has not moved past it.
export function nextStamp(previous: Stamp | null | undefined, nowMs: number, device: string): Stamp {
  if (previous == null || nowMs > previous.wallMs) {
    return { wallMs: nowMs, counter: 0, device };
  }
  return { wallMs: previous.wallMs, counter: previous.counter + 1, device };
}
