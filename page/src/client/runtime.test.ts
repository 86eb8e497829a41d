import { act, cleanup, render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setFailureSink } from "./report";
import { EventDispatcher, StoreRegistry, makeStore, nextStamp, stampOrder, type Stamp } from "./runtime";
import type { EventDto } from "./types";

let reported: Error[];
let restoreSink: () => void;

beforeEach(() => {
  reported = [];
  restoreSink = setFailureSink((e) => reported.push(e));
});

afterEach(() => {
  cleanup();
  restoreSink();
});

const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// Gate is a promise the test settles when it chooses.
function gate() {
  let open!: () => void;
  let fail!: (reason: unknown) => void;
  const promise = new Promise<void>((resolve, reject) => {
    open = resolve;
    fail = reject;
  });
  return { promise, open, fail };
}

type Counter = { count: number; label: string; bump: () => void };

function counterStore() {
  return makeStore<Counter>((set) => ({ count: 0, label: "a", bump: () => set((s) => ({ count: s.count + 1 })) }));
}

describe("makeStore setState", () => {
  type Case = { why: string; change: (store: ReturnType<typeof counterStore>) => void; calls: number; state: Partial<Counter> };
  const cases: Case[] = [
    { why: "the installed object itself changes nothing", change: (s) => s.setState(s.getState()), calls: 0, state: { count: 0, label: "a" } },
    {
      why: "a function answering the installed object changes nothing",
      change: (s) => s.setState((current) => current),
      calls: 0,
      state: { count: 0, label: "a" },
    },
    { why: "an object equal in content still installs a new one", change: (s) => s.setState({ count: 0 }), calls: 1, state: { count: 0, label: "a" } },
    { why: "a partial state keeps the members it does not name", change: (s) => s.setState({ count: 5 }), calls: 1, state: { count: 5, label: "a" } },
    { why: "an action's change merges too", change: (s) => s.getState().bump(), calls: 1, state: { count: 1, label: "a" } },
  ];
  for (const c of cases) {
    it(c.why, () => {
      const store = counterStore();
      const before = store.getState();
      const seen: [Counter, Counter][] = [];
      store.subscribe((next, previous) => seen.push([next, previous]));
      c.change(store);
      expect(seen).toHaveLength(c.calls);
      expect(store.getState()).toMatchObject(c.state);
      if (c.calls > 0) {
        expect(store.getState()).not.toBe(before);
        expect(seen[0]).toEqual([store.getState(), before]);
        expect(seen[0]![1]).toBe(before);
      } else {
        expect(store.getState()).toBe(before);
      }
    });
  }

  it("replace installs exactly the given object, as a reset with the initial state does", () => {
    const store = counterStore();
    const initial = store.getInitialState();
    store.setState({ count: 3, label: "b" });
    const exact = { count: 9, label: "z", bump: initial.bump };
    store.setState(exact, true);
    expect(store.getState()).toBe(exact);
    store.setState(initial, true);
    expect(store.getState()).toBe(initial);
  });

  it("keeps a listener subscribed twice once, calls listeners in order, and removes one on request", () => {
    const store = counterStore();
    const calls: string[] = [];
    const first = () => calls.push("first");
    store.subscribe(first);
    store.subscribe(first);
    const off = store.subscribe(() => calls.push("second"));
    store.setState({ count: 1 });
    off();
    store.setState({ count: 2 });
    expect(calls).toEqual(["first", "second", "first"]);
  });

  it("renders a component again when its selected value changes, not for other changes", () => {
    const store = counterStore();
    let renders = 0;
    function Count() {
      renders += 1;
      return createElement("span", null, String(store((s) => s.count)));
    }
    const view = render(createElement(Count));
    expect(view.container.textContent).toBe("0");
    act(() => store.setState({ label: "b" }));
    expect(renders).toBe(1);
    act(() => store.getState().bump());
    expect(view.container.textContent).toBe("1");
    expect(renders).toBe(2);
    view.unmount();
  });
});

describe("StoreRegistry", () => {
  it("coalesces three requests during a pass into exactly one more pass, and all three wait for it", async () => {
    const registry = new StoreRegistry();
    const gates: ReturnType<typeof gate>[] = [];
    registry.register({
      name: "lists",
      reset: () => {},
      refetch: () => {
        const g = gate();
        gates.push(g);
        return g.promise;
      },
    });
    const done: string[] = [];
    const first = registry.resync().then(() => done.push("first"));
    expect(gates).toHaveLength(1);
    const more = [1, 2, 3].map((n) => registry.resync().then(() => done.push(`again ${n}`)));
    gates[0]!.open();
    await settled();
    expect(gates).toHaveLength(2);
    expect(done).toEqual([]);
    gates[1]!.open();
    await Promise.all([first, ...more]);
    expect(gates).toHaveLength(2);
    expect(done.sort()).toEqual(["again 1", "again 2", "again 3", "first"]);
    // Idle again: the next request starts a fresh run.
    const next = registry.resync();
    expect(gates).toHaveLength(3);
    gates[2]!.open();
    await next;
  });

  it("settles stage 0 before stage 1 starts, runs stage 1 together, and a failing stage 0 stops nothing", async () => {
    const registry = new StoreRegistry();
    const started: string[] = [];
    const gates = new Map<string, ReturnType<typeof gate>>();
    const store = (name: string, stage?: number) =>
      registry.register({
        name,
        stage,
        reset: () => {},
        refetch: () => {
          started.push(name);
          const g = gate();
          gates.set(name, g);
          return g.promise;
        },
      });
    store("lists");
    store("session", 0);
    store("messages", 1);
    registry.register({ name: "drafts", reset: () => {} }); // nothing to refetch
    const run = registry.resync();
    await settled();
    expect(started).toEqual(["session"]);
    gates.get("session")!.fail(new Error("session refetch failed"));
    await settled();
    expect(started).toEqual(["session", "lists", "messages"]);
    expect(reported.map((e) => e.message)).toEqual(["session refetch failed"]);
    gates.get("messages")!.open();
    gates.get("lists")!.fail("lists refetch failed");
    await run;
    await settled();
    expect(reported.map((e) => e.message)).toEqual(["session refetch failed", "lists refetch failed"]);
    expect(reported.every((e) => e instanceof Error)).toBe(true);
  });

  it("resets in registration order, flushes together, and forgets a removed registration", async () => {
    const registry = new StoreRegistry();
    const log: string[] = [];
    const flushGates = new Map<string, ReturnType<typeof gate>>();
    const add = (name: string) =>
      registry.register({
        name,
        reset: () => log.push(`reset ${name}`),
        flush: () => {
          log.push(`flush ${name}`);
          const g = gate();
          flushGates.set(name, g);
          return g.promise;
        },
      });
    add("a");
    const removeB = add("b");
    add("c");
    registry.register({
      name: "broken",
      reset: () => {
        throw new Error("reset fault");
      },
    });
    registry.resetAll();
    expect(log).toEqual(["reset a", "reset b", "reset c"]);
    log.length = 0;
    let flushed = false;
    const flushing = registry.flushAll().then(() => {
      flushed = true;
    });
    expect(log).toEqual(["flush a", "flush b", "flush c"]);
    flushGates.get("c")!.open();
    flushGates.get("a")!.fail(new Error("flush fault"));
    await settled();
    expect(flushed).toBe(false);
    flushGates.get("b")!.open();
    await flushing;
    expect(reported.map((e) => e.message)).toEqual(["reset fault", "flush fault"]);
    removeB();
    log.length = 0;
    registry.resetAll();
    expect(log).toEqual(["reset a", "reset c"]);
  });
});

describe("EventDispatcher", () => {
  const friendRemoved: EventDto = { type: "friendRemoved", identity: "c".repeat(64), by: "them" };

  it("turns a resync event into a resync and calls no handler for it", () => {
    let resyncs = 0;
    const dispatcher = new EventDispatcher({
      resync: () => {
        resyncs += 1;
        return Promise.resolve();
      },
    });
    const called: string[] = [];
    dispatcher.on("resync", () => called.push("resync handler"));
    dispatcher.dispatch({ type: "resync" });
    expect(resyncs).toBe(1);
    expect(called).toEqual([]);
    dispatcher.dispatch({ type: "lockRequested" }); // no handlers: dropped
    expect(called).toEqual([]);
  });

  it("calls the handlers of the type in order, reports failures and goes on, from a snapshot", async () => {
    const dispatcher = new EventDispatcher(new StoreRegistry());
    const called: string[] = [];
    let offLast: () => void = () => {};
    dispatcher.on("friendRemoved", (e) => {
      called.push(`first ${e.identity.slice(0, 2)}`);
      offLast(); // removal during dispatch takes effect for the next event
      throw new Error("handler fault");
    });
    dispatcher.on("friendRemoved", () => {
      called.push("second");
      return Promise.reject(new Error("async handler fault"));
    });
    offLast = dispatcher.on("friendRemoved", () => called.push("last"));
    dispatcher.on("friendAccepted", () => called.push("other type"));
    dispatcher.dispatch(friendRemoved);
    expect(called).toEqual(["first cc", "second", "last"]);
    dispatcher.dispatch(friendRemoved);
    expect(called).toEqual(["first cc", "second", "last", "first cc", "second"]);
    await settled();
    expect(reported.map((e) => e.message)).toEqual([
      "handler fault",
      "handler fault",
      "async handler fault",
      "async handler fault",
    ]);
  });
});

describe("stamps", () => {
  const s = (wallMs: number, counter: number, device: string): Stamp => ({ wallMs, counter, device });

  it("orders by wall time, then counter, then device", () => {
    const ordered = [s(1000, 0, "aa"), s(1000, 1, "00"), s(1000, 1, "0a"), s(1000, 1, "0b"), s(1001, 0, "00")];
    for (let i = 0; i < ordered.length; i++) {
      for (let j = 0; j < ordered.length; j++) {
        expect(Math.sign(stampOrder(ordered[i]!, ordered[j]!)), `${i} against ${j}`).toBe(Math.sign(i - j));
      }
    }
    expect(stampOrder(s(5, 2, "ab"), { ...s(5, 2, "ab") })).toBe(0);
  });

  const cases: { why: string; previous: Stamp | null; now: number; next: Stamp }[] = [
    { why: "a clock behind the last stamp counts on", previous: s(5000, 3, "ff"), now: 4999, next: s(5000, 4, "me") },
    { why: "a clock at the last stamp counts on", previous: s(5000, 3, "ff"), now: 5000, next: s(5000, 4, "me") },
    { why: "a clock past it starts a new counter", previous: s(5000, 3, "ff"), now: 5001, next: s(5001, 0, "me") },
    { why: "an empty room takes the clock", previous: null, now: 42, next: s(42, 0, "me") },
  ];
  for (const c of cases) {
    it(c.why, () => {
      const next = nextStamp(c.previous, c.now, "me");
      expect(next).toEqual(c.next);
      if (c.previous !== null) {
        expect(stampOrder(c.previous, next)).toBeLessThan(0);
      }
    });
  }
});
