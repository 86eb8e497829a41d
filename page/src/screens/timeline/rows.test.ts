import { beforeAll, describe, expect, it } from "vitest";
import { formatClock } from "../../ui/format";
import { buildRows, estimateOf, routeChangeLine, TimelineRows, type TimelineItem } from "./rows";
import { messageItem, NOON } from "./testing";
import { keepsViewStill } from "./timeline";

beforeAll(() => {
  // Local days are the point here, so the zone is fixed.
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Europe/London";
});

const system = (id: string, at: number): TimelineItem => ({ kind: "system", id, sentAtMs: at, text: "line", glyph: null });
const keys = (items: TimelineItem[], newSince: string | null = null) => buildRows(items, newSince).map((r) => r.key);

describe("timeline rows", () => {
  it("puts one day separator at the top of a single day", () => {
    const items = [messageItem("a", NOON), messageItem("b", NOON + 60_000), messageItem("c", NOON + 3_600_000)];
    const built = keys(items);
    expect(built.filter((k) => k.startsWith("day:"))).toHaveLength(1);
    expect(built[0]).toBe("day:2026-5-10");
    expect(built.slice(1)).toEqual(["item:a", "item:b", "item:c"]);
  });

  it("separates two messages a minute apart around local midnight", () => {
    // 23:59:30 and 00:00:30 in London summer time (UTC+1).
    const before = new Date(2026, 5, 10, 23, 59, 30).getTime();
    expect(new Date(before).getUTCHours()).toBe(22);
    const built = keys([messageItem("a", before), messageItem("b", before + 60_000)]);
    expect(built).toEqual(["day:2026-5-10", "item:a", "day:2026-5-11", "item:b"]);
  });

  it.each([
    { why: "last read is the newest: nothing is new", newSince: "c", want: ["day:2026-5-10", "item:a", "item:b", "item:c"] },
    { why: "marker right after the last read", newSince: "a", want: ["day:2026-5-10", "item:a", "new", "item:b", "item:c"] },
    { why: "unknown id: no marker", newSince: "zz", want: ["day:2026-5-10", "item:a", "item:b", "item:c"] },
  ])("$why", ({ newSince, want }) => {
    expect(keys([messageItem("a", NOON), messageItem("b", NOON + 1), messageItem("c", NOON + 2)], newSince)).toEqual(want);
  });

  it("shows the marker between the last read message and a following system item", () => {
    expect(keys([messageItem("a", NOON), system("s", NOON + 1)], "a")).toEqual(["day:2026-5-10", "item:a", "new", "item:s"]);
  });

  it("estimates rows by kind, an unknown row as a message", () => {
    const rows = buildRows([messageItem("a", NOON), system("s", NOON + 1)], "a");
    expect(rows.map(estimateOf)).toEqual([36, 56, 36, 32]);
    expect(estimateOf(undefined)).toBe(56);
  });

  it.each([
    { route: "direct", text: `Direct link open since ${formatClock(NOON)}: IP shared, messages still relayed`, glyph: "direct" },
    { route: "fellBack", text: `Connection fell back to relay at ${formatClock(NOON)}`, glyph: "fellBack" },
    { route: "relayed", text: `Connection went back to relayed at ${formatClock(NOON)}`, glyph: "relayed" },
  ] as const)("route change to $route", ({ route, text, glyph }) => {
    expect(routeChangeLine(route, NOON)).toEqual({ text, glyph });
  });

  it("adds no line for a private route", () => {
    expect(routeChangeLine("private", NOON)).toBeNull();
  });
});

describe("rows asked for one at a time", () => {
  const at = (day: number, hour: number, minute = 0) => new Date(2026, 2, day, hour, minute).getTime();
  // 28 to 30 March 2026: the clocks in London go forward early on the 29th.
  // Made when a test runs, once the zone is set.
  const days = (): TimelineItem[] => [
    messageItem("a", at(28, 9)),
    messageItem("b", at(28, 23, 59)),
    system("s", at(29, 0, 30)),
    messageItem("c", at(29, 1, 30)),
    messageItem("d", at(29, 23)),
    messageItem("e", at(30, 0, 1)),
    messageItem("f", at(30, 8)),
  ];
  const cases = [
    { why: "days around a change of clocks", count: 7, newSince: null },
    { why: "the marker at the end of a day", count: 7, newSince: "b" },
    { why: "the marker after a system item", count: 7, newSince: "s" },
    { why: "the marker within a day", count: 7, newSince: "c" },
    { why: "the marker on the last item", count: 7, newSince: "f" },
    { why: "one item", count: 1, newSince: "a" },
    { why: "no items", count: 0, newSince: null },
  ];

  it("puts a separator before the first item of each local day", () => {
    expect(keys(days(), "b")).toEqual(["day:2026-2-28", "item:a", "item:b", "new", "day:2026-2-29", "item:s", "item:c", "item:d", "day:2026-2-30", "item:e", "item:f"]);
  });

  it.each(cases)("answers each row's key, estimate and index alike, in any order: $why", ({ count, newSince }) => {
    const items = days().slice(0, count);
    const rows = new TimelineRows(items, newSince);
    const all = rows.toArray();
    expect(all).toHaveLength(rows.length);
    // Backwards first, then forwards, so that no answer depends on the
    // order the rows are asked for.
    const order = [...all.keys()].reverse().concat([...all.keys()]);
    for (const i of order) {
      const row = all[i]!;
      expect(rows.at(i)).toEqual(row);
      // The list knows an item row by the item's id.
      expect(rows.keyOf(i)).toBe(row.kind === "item" ? row.item.id : row.key);
      expect(rows.estimateOf(i)).toBe(estimateOf(row));
      expect(rows.indexOfKey(String(rows.keyOf(i)))).toBe(i);
      expect(rows.indexOfKey(String(rows.keyOf(i)), 0)).toBe(i);
    }
    for (const item of items) {
      expect(all[rows.indexOfItem(item.id)]).toEqual({ kind: "item", key: `item:${item.id}`, item });
    }
    expect([rows.at(-1), rows.at(rows.length)]).toEqual([undefined, undefined]);
    expect([rows.keyOf(rows.length), rows.estimateOf(rows.length)]).toEqual([rows.length, 56]);
    expect([rows.indexOfItem("zz"), rows.indexOfKey("zz"), rows.indexOfKey("item:zz"), rows.indexOfKey("day:1999-0-1")]).toEqual([-1, -1, -1, -1]);
  });

  it("keeps the list's keys apart for ids that read as the other rows' keys", () => {
    const odd = ["new", "day:2026-5-10", "item:new", "item:x", "x"].map((id, i) => messageItem(id, NOON + i));
    const rows = new TimelineRows(odd, "item:x");
    const listKeys = Array.from({ length: rows.length }, (_, i) => rows.keyOf(i));
    expect(listKeys).toEqual(["day:2026-5-10", "item:new", "item:day:2026-5-10", "item:item:new", "item:item:x", "new", "x"]);
    listKeys.forEach((key, i) => expect(rows.indexOfKey(String(key))).toBe(i));
  });
});

describe("keeping the view still when a row's height changes", () => {
  const instance = (measured: boolean, direction: "forward" | "backward" | null) =>
    ({ scrollOffset: 1000, scrollDirection: direction, itemSizeCache: new Map(measured ? [["item:x", 50]] : []) }) as never;
  const row = (start: number, size: number) => ({ key: "item:x", index: 3, start, size, end: start + size, lane: 0 });

  it.each([
    { why: "first measurement above the top", measured: false, start: 900, size: 200, direction: null, moves: true },
    { why: "first measurement at the top", measured: false, start: 1000, size: 50, direction: null, moves: false },
    { why: "measured before, wholly above", measured: true, start: 900, size: 100, direction: "forward", moves: true },
    { why: "measured before, wholly above, while scrolling up", measured: true, start: 900, size: 100, direction: "backward", moves: false },
    { why: "measured before, across the top edge", measured: true, start: 960, size: 100, direction: null, moves: false },
    { why: "measured before, below the top", measured: true, start: 1200, size: 50, direction: null, moves: false },
  ] as const)("$why", ({ measured, start, size, direction, moves }) => {
    expect(keepsViewStill(row(start, size), 200, instance(measured, direction))).toBe(moves);
  });
});
