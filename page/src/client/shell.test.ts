import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost } from "../testing/fake-host";
import { setFailureSink } from "./report";
import { Channel, Resource, inShell, invoke } from "./shell";

let host: FakeHost;
let reported: Error[];
let restoreSink: () => void;

beforeEach(() => {
  host = new FakeHost().install();
  reported = [];
  restoreSink = setFailureSink((e) => reported.push(e));
});

afterEach(() => {
  restoreSink();
  FakeHost.uninstall();
});

// Reports are handed on after the current step; one microtask turn later
// they have all arrived.
const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("invoke", () => {
  it("sends an empty object for a command without arguments and answers the value", async () => {
    host.answer("app_version", { value: "0.1.0" });
    await expect(invoke("app_version")).resolves.toBe("0.1.0");
    expect(host.calls).toEqual([{ cmd: "app_version", args: {} }]);
  });

  it("fails with the value the host failed the call with", async () => {
    const record = { code: 3, kind: "locked", message: "the vault is locked", field: null };
    host.answer("list_friends", { error: record });
    await expect(invoke("list_friends")).rejects.toEqual(record);
  });

  it("fails with an exception outside the shell, and the flag says so", async () => {
    expect(inShell()).toBe(true);
    FakeHost.uninstall();
    expect(inShell()).toBe(false);
    await expect(invoke("app_version")).rejects.toBeInstanceOf(Error);
  });
});

describe("Channel", () => {
  it("crosses as its callback reference", async () => {
    const channel = new Channel();
    await invoke("subscribe_events", { channel });
    expect(host.calls[0]!.args).toEqual({ channel: { __orvaneChannel: channel.id } });
  });

  // Each case sends raw records in the given order and checks what the
  // handler saw and whether the callback is still registered.
  const cases: { why: string; records: ([number, string] | [number, "end"])[]; delivered: string[]; registered: boolean }[] = [
    { why: "in order", records: [[0, "a"], [1, "b"]], delivered: ["a", "b"], registered: true },
    { why: "early ones are held until their turn", records: [[1, "b"], [2, "c"], [0, "a"]], delivered: ["a", "b", "c"], registered: true },
    { why: "a gap holds everything after it", records: [[1, "b"], [2, "c"]], delivered: [], registered: true },
    { why: "the end marker in turn unregisters", records: [[0, "a"], [1, "end"]], delivered: ["a"], registered: false },
    {
      why: "an early end marker waits for the missing message",
      records: [[0, "a"], [1, "b"], [3, "end"]],
      delivered: ["a", "b"],
      registered: true,
    },
    {
      why: "the missing message arrives after the end marker, then it unregisters",
      records: [[0, "a"], [1, "b"], [3, "end"], [2, "c"]],
      delivered: ["a", "b", "c"],
      registered: false,
    },
    { why: "a repeated index is not delivered twice", records: [[0, "a"], [0, "x"], [1, "b"]], delivered: ["a", "b"], registered: true },
  ];
  for (const c of cases) {
    it(c.why, () => {
      const seen: string[] = [];
      const channel = new Channel<string>((m) => seen.push(m));
      for (const [index, what] of c.records) {
        if (what === "end") {
          host.end(channel.id, index);
        } else {
          host.send(channel.id, index, what);
        }
      }
      expect(seen).toEqual(c.delivered);
      expect(host.isRegistered(channel.id)).toBe(c.registered);
    });
  }

  it("delivers to the handler set at the time, and reports a throwing one without stopping", async () => {
    const first: number[] = [];
    const second: number[] = [];
    const channel = new Channel<number>();
    host.send(channel.id, 0, 0); // no handler yet: dropped quietly
    channel.onmessage = (m) => {
      first.push(m);
      if (m === 1) throw new Error("handler fault");
    };
    host.send(channel.id, 2, 2);
    host.send(channel.id, 1, 1);
    channel.onmessage = (m) => second.push(m);
    host.send(channel.id, 3, 3);
    expect(first).toEqual([1, 2]);
    expect(second).toEqual([3]);
    expect(reported).toEqual([]); // not within the delivery itself
    await settled();
    expect(reported.map((e) => e.message)).toEqual(["handler fault"]);
  });
});

describe("Resource", () => {
  it("close asks the host to drop the resource and waits for the answer", async () => {
    host.hold("plugin:resources|close");
    let closed = false;
    const closing = new Resource(7).close().then(() => {
      closed = true;
    });
    await settled();
    expect(closed).toBe(false);
    expect(host.calls).toEqual([{ cmd: "plugin:resources|close", args: { rid: 7 } }]);
    host.held()[0]!.release({ value: null });
    await closing;
    expect(closed).toBe(true);
  });
});
