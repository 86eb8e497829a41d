import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { flushSync } from "react-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installLayout, type Layout } from "../../testing/layout";
import { LOAD_EARLIER_PX, type TimelineItem } from "./rows";
import { messageItem, messageItems, messageOf, msgId, NOON } from "./testing";
import { NEWEST_TEXT, Timeline, useRovingStop, type JumpRequest, type TimelineProps } from "./timeline";

const AREA = { width: 600, height: 400 };
let layout: Layout;
// Drawn heights by item id; other item rows are 50 px, separators 30 px.
let heights: Map<string, number>;

beforeEach(() => {
  heights = new Map();
  layout = installLayout({
    isArea: (el) => el.classList.contains("timeline-scroll"),
    area: AREA,
    rowHeight: (el) => {
      const id = el.querySelector("[data-id]")?.getAttribute("data-id");
      return id == null ? 30 : (heights.get(id) ?? 50);
    },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  layout.uninstall();
});

const renderRow = (item: TimelineItem) => <div data-id={item.id}>{item.kind === "message" ? item.message.text : item.text}</div>;

function mount(props: Partial<TimelineProps> & { items: TimelineItem[] }) {
  const all: TimelineProps = { newSinceId: null, renderRow, ...props };
  const view = render(<Timeline {...all} />);
  layout.settle();
  const area = view.container.querySelector<HTMLElement>(".timeline-scroll")!;
  return {
    area,
    rerender(next: Partial<TimelineProps>) {
      Object.assign(all, next);
      view.rerender(<Timeline {...all} />);
      layout.settle();
    },
  };
}

const listItems = (area: HTMLElement) => Array.from(area.querySelectorAll<HTMLElement>('[role="listitem"]'));
const offsetOf = (row: HTMLElement) => Number(/translateY\((-?[\d.]+)px\)/.exec(row.style.transform)![1]);

// topRow names the item row under the top edge of the view and how far
// into it the view starts.
function topRow(area: HTMLElement): { id: string | null; into: number } {
  const top = area.scrollTop;
  for (const row of listItems(area)) {
    const start = offsetOf(row);
    if (start <= top && top < start + row.offsetHeight) {
      return { id: row.querySelector("[data-id]")?.getAttribute("data-id") ?? null, into: top - start };
    }
  }
  throw new Error("no row at the top of the view");
}

const shown = (area: HTMLElement, id: string) => {
  const row = area.querySelector(`[data-id="${id}"]`)?.closest<HTMLElement>('[role="listitem"]');
  if (!row) {
    return false;
  }
  const start = offsetOf(row);
  return start >= area.scrollTop && start + row.offsetHeight <= area.scrollTop + AREA.height;
};

describe("timeline", () => {
  it("builds a bounded window of rows for 100,000 messages, at the bottom, the middle and the top", () => {
    const { area } = mount({ items: messageItems(100_000) });
    expect(listItems(area).length).toBeLessThanOrEqual(60);
    expect(area.scrollTop).toBe(layout.maxScrollOf(area));
    expect(shown(area, msgId(99_999))).toBe(true);

    layout.scroll(area, Math.round(area.scrollHeight / 2));
    layout.settle();
    expect(listItems(area).length).toBeLessThanOrEqual(60);
    expect(listItems(area).length).toBeGreaterThan(0);

    layout.scroll(area, 0);
    layout.settle();
    expect(listItems(area).length).toBeLessThanOrEqual(60);
    expect(area.querySelector(`[data-id="${msgId(0)}"]`)).not.toBeNull();
  });

  it("draws the newest rows first, never the oldest of a long conversation", () => {
    const drawn = new Set<string>();
    mount({ items: messageItems(1000), renderRow: (item) => (drawn.add(item.id), renderRow(item)) });
    expect(drawn.has(msgId(999))).toBe(true);
    expect(drawn.has(msgId(0))).toBe(false);
    expect(drawn.size).toBeLessThanOrEqual(60);
  });

  it("states the set size, the position and the paddings of each row", () => {
    const { area } = mount({ items: messageItems(3), label: "Messages in crew" });
    expect(area.querySelector('[role="list"]')!.getAttribute("aria-label")).toBe("Messages in crew");
    const rows = listItems(area);
    expect(rows.map((r) => [r.getAttribute("aria-setsize"), r.getAttribute("aria-posinset"), r.getAttribute("data-index")])).toEqual([
      ["4", "1", "0"],
      ["4", "2", "1"],
      ["4", "3", "2"],
      ["4", "4", "3"],
    ]);
    expect(rows.map((r) => [r.style.paddingTop, r.style.paddingBottom])).toEqual([
      ["16px", "4px"],
      ["0px", "4px"],
      ["0px", "4px"],
      ["0px", "12px"],
    ]);
  });

  it("draws a row again when its item changes, and the last row's padding and every set size when a message is added", () => {
    const items = messageItems(3);
    const t = mount({ items });
    const at = items[1]!.sentAtMs;
    const edited: TimelineItem = { kind: "message", id: msgId(1), sentAtMs: at, message: messageOf(msgId(1), at, { text: "edited text" }) };
    t.rerender({ items: [items[0]!, edited, items[2]!] });
    expect(t.area.querySelector(`[data-id="${msgId(1)}"]`)!.textContent).toBe("edited text");

    t.rerender({ items: [items[0]!, edited, items[2]!, messageItem(msgId(3), NOON + 3_000)] });
    const rows = listItems(t.area);
    expect(rows.map((r) => r.getAttribute("aria-setsize"))).toEqual(["5", "5", "5", "5", "5"]);
    expect(rows.map((r) => r.style.paddingBottom)).toEqual(["4px", "4px", "4px", "4px", "12px"]);
  });

  it("scrolls an appended message into view at the bottom, and leaves a view scrolled up alone", () => {
    const items = messageItems(40);
    const t = mount({ items });
    const grown = [...items, messageItem(msgId(40), NOON + 40_000)];
    t.rerender({ items: grown });
    expect(t.area.scrollTop).toBe(layout.maxScrollOf(t.area));
    expect(shown(t.area, msgId(40))).toBe(true);

    layout.scroll(t.area, t.area.scrollTop - 9);
    layout.settle();
    const before = topRow(t.area);
    const scrolled = t.area.scrollTop;
    t.rerender({ items: [...grown, messageItem(msgId(41), NOON + 41_000)] });
    expect(t.area.scrollTop).toBe(scrolled);
    expect(topRow(t.area)).toEqual(before);
    expect(shown(t.area, msgId(41))).toBe(false);
  });

  it("keeps the top row in place when a row above the view grows by 200 px", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const t = mount({ items: messageItems(60) });
    layout.scroll(t.area, t.area.scrollTop - 600);
    layout.settle();
    // The user's scroll has ended: the list hears it once scroll events stop.
    act(() => vi.advanceTimersByTime(500));
    const before = topRow(t.area);
    // A row drawn above the view (in the overscan) whose picture finished.
    const above = listItems(t.area).find((r) => offsetOf(r) + r.offsetHeight <= t.area.scrollTop && r.querySelector("[data-id]"))!;
    const id = above.querySelector("[data-id]")!.getAttribute("data-id")!;
    heights.set(id, 250);
    layout.settle();
    expect(above.offsetHeight).toBe(250);
    expect(topRow(t.area)).toEqual(before);
  });

  it("stays at the end when a row grows while the view is within 8 px of it", () => {
    const t = mount({ items: messageItems(40) });
    layout.scroll(t.area, t.area.scrollTop - 8);
    layout.settle();
    const before = t.area.scrollTop;
    // The newest message's picture finished: the position grows with it.
    heights.set(msgId(39), 150);
    layout.settle();
    expect(t.area.scrollTop).toBe(before + 100);
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(8);
  });

  // The area shrinks as the composer below it grows: a draft of four lines,
  // a file's chip, the reply line.
  it.each([
    { why: "a draft of four lines", by: 60 },
    { why: "the reply line", by: 32 },
    { why: "a picture's chip", by: 116 },
    { why: "a chip and a long draft", by: 386 },
  ])("keeps the newest message in view when the area shrinks by $by px for $why, and after the next message", ({ by }) => {
    const items = messageItems(40);
    const t = mount({ items });
    layout.setArea({ width: AREA.width, height: AREA.height - by });
    layout.settle();
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);
    const sent = [...items, messageItem(msgId(40), NOON + 40_000)];
    t.rerender({ items: sent });
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);
    const row = t.area.querySelector(`[data-id="${msgId(40)}"]`)!.closest<HTMLElement>('[role="listitem"]')!;
    expect(offsetOf(row) + row.offsetHeight).toBeLessThanOrEqual(t.area.scrollTop + AREA.height - by);
    // The composer is empty again: the area grows back and the view is
    // still at the end.
    layout.setArea(AREA);
    layout.settle();
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);
    expect(shown(t.area, msgId(40))).toBe(true);
  });

  it("stays at the end within 8 px of it when the area shrinks, and leaves a view further up where it was", () => {
    const t = mount({ items: messageItems(40) });
    layout.scroll(t.area, t.area.scrollTop - 8);
    layout.settle();
    layout.setArea({ width: AREA.width, height: AREA.height - 100 });
    layout.settle();
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);

    layout.setArea(AREA);
    layout.settle();
    layout.scroll(t.area, t.area.scrollTop - 9);
    layout.settle();
    const before = topRow(t.area);
    const scrolled = t.area.scrollTop;
    layout.setArea({ width: AREA.width, height: AREA.height - 100 });
    layout.settle();
    expect(t.area.scrollTop).toBe(scrolled);
    expect(topRow(t.area)).toEqual(before);
  });

  it("stays at the end when the rows change under a view there without a new last row", () => {
    const all = messageItems(60);
    // A conversation that fills less than the view, then its earlier
    // messages: what was newest stays in view, at the bottom.
    const t = mount({ items: all.slice(-3) });
    t.rerender({ items: all });
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);
    expect(shown(t.area, msgId(59))).toBe(true);
    // The newest message is taller once it is sent and shows its mark.
    heights.set(msgId(59), 120);
    t.rerender({ items: [...all.slice(0, -1), { ...all.at(-1)! }] });
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);
    expect(shown(t.area, msgId(59))).toBe(true);
  });

  it("shows the way back to the newest only away from the end, and it takes the view and the focus there", () => {
    function Row({ item }: { item: TimelineItem }) {
      const stop = useRovingStop(item.id);
      return (
        <div data-message-id={item.id}>
          <article data-id={item.id} tabIndex={stop.tabIndex} onFocus={stop.onFocus}>
            {item.id}
          </article>
        </div>
      );
    }
    const items = messageItems(200);
    const t = mount({ items, renderRow: (item) => <Row item={item} /> });
    expect(screen.queryByRole("button", { name: NEWEST_TEXT })).toBeNull();
    layout.scroll(t.area, t.area.scrollTop - 8);
    layout.settle();
    expect(screen.queryByRole("button", { name: NEWEST_TEXT })).toBeNull();
    layout.scroll(t.area, t.area.scrollTop - 1);
    layout.settle();
    expect(screen.getByRole("button", { name: NEWEST_TEXT })).toBeDefined();

    // Far up, a message arrives: the view stays, the way back stays.
    layout.scroll(t.area, 0);
    layout.settle();
    const grown = [...items, messageItem(msgId(200), NOON + 200_000)];
    t.rerender({ items: grown });
    expect(t.area.scrollTop).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: NEWEST_TEXT }));
    layout.settle();
    expect(layout.maxScrollOf(t.area) - t.area.scrollTop).toBe(0);
    expect(shown(t.area, msgId(200))).toBe(true);
    expect(document.activeElement?.getAttribute("data-id")).toBe(msgId(200));
    expect(screen.queryByRole("button", { name: NEWEST_TEXT })).toBeNull();
  });

  it("keeps the top message in place when 100 earlier messages are added while at the top", () => {
    const onLoadEarlier = vi.fn();
    const later = messageItems(50, 100);
    const t = mount({ items: later, onLoadEarlier });
    // At the very top the view starts inside the day's separator.
    layout.scroll(t.area, 0);
    layout.settle();
    expect(onLoadEarlier).toHaveBeenCalledTimes(1);
    const first = t.area.querySelector(`[data-id="${msgId(100)}"]`)!.closest<HTMLElement>('[role="listitem"]')!;
    const seen = offsetOf(first) - t.area.scrollTop;
    t.rerender({ items: [...messageItems(100, 0), ...later] });
    const moved = t.area.querySelector(`[data-id="${msgId(100)}"]`)!.closest<HTMLElement>('[role="listitem"]')!;
    expect(offsetOf(moved) - t.area.scrollTop).toBe(seen);
    expect(t.area.scrollTop).toBeGreaterThan(4000);
  });

  it("keeps the top message in place when earlier messages are added while it is at the top", () => {
    const later = messageItems(50, 100);
    const t = mount({ items: later, onLoadEarlier: () => undefined });
    layout.scroll(t.area, 120);
    layout.settle();
    const before = topRow(t.area);
    expect(before.id).not.toBeNull();
    t.rerender({ items: [...messageItems(100, 0), ...later] });
    expect(topRow(t.area)).toEqual(before);
  });

  it("keeps the view still when the earlier messages come in while the scroll that asked for them is heard", () => {
    const later = messageItems(50, 100);
    const earlier = messageItems(100, 0);
    // The room already holds the earlier messages, so they are shown at
    // once, before every listener has heard the scroll.
    function Revealing() {
      const [items, setItems] = useState(later);
      return <Timeline items={items} newSinceId={null} renderRow={renderRow} onLoadEarlier={() => flushSync(() => setItems([...earlier, ...later]))} />;
    }
    const view = render(<Revealing />);
    layout.settle();
    const area = view.container.querySelector<HTMLElement>(".timeline-scroll")!;
    const rowOf = (id: string) => area.querySelector(`[data-id="${id}"]`)!.closest<HTMLElement>('[role="listitem"]')!;
    layout.scroll(area, LOAD_EARLIER_PX + 300);
    layout.settle();
    const { id } = topRow(area);
    expect(id).not.toBeNull();
    const from = area.scrollTop;
    const seen = offsetOf(rowOf(id!)) - from;
    layout.scroll(area, LOAD_EARLIER_PX);
    layout.settle();
    expect(Number(listItems(area)[0]!.getAttribute("aria-setsize"))).toBeGreaterThan(later.length + 1);
    // It moved down by as far as the view scrolled up, and no further.
    expect(offsetOf(rowOf(id!)) - area.scrollTop).toBe(seen + from - LOAD_EARLIER_PX);
  });

  it("asks for earlier messages once per first item while the rows do not fill the view", () => {
    const onLoadEarlier = vi.fn();
    const t = mount({ items: messageItems(2, 10), onLoadEarlier });
    expect(onLoadEarlier).toHaveBeenCalledTimes(1);
    t.rerender({ items: [...messageItems(2, 10)] });
    layout.scroll(t.area, 0);
    expect(onLoadEarlier).toHaveBeenCalledTimes(1);
    t.rerender({ items: messageItems(4, 8) });
    expect(onLoadEarlier).toHaveBeenCalledTimes(2);
  });

  it("does not ask for earlier messages while far from the top", () => {
    const onLoadEarlier = vi.fn();
    const t = mount({ items: messageItems(200), onLoadEarlier });
    layout.scroll(t.area, t.area.scrollTop - 300);
    layout.settle();
    expect(onLoadEarlier).not.toHaveBeenCalled();
    layout.scroll(t.area, 240);
    expect(onLoadEarlier).toHaveBeenCalledTimes(1);
  });

  it("centres a jump target and ignores one outside the items", () => {
    const items = messageItems(500);
    const t = mount({ items, jumpTo: null });
    const bottom = t.area.scrollTop;
    t.rerender({ jumpTo: { id: "f".repeat(32) } satisfies JumpRequest });
    expect(t.area.scrollTop).toBe(bottom);

    t.rerender({ jumpTo: { id: msgId(100) } });
    const row = t.area.querySelector(`[data-id="${msgId(100)}"]`)!.closest<HTMLElement>('[role="listitem"]')!;
    const middle = offsetOf(row) + row.offsetHeight / 2;
    expect(Math.abs(middle - (t.area.scrollTop + AREA.height / 2))).toBeLessThanOrEqual(1);
  });

  it("takes the first position once: a timeline that fills later starts at the bottom, scrolled up it stays", () => {
    const t = mount({ items: [] });
    t.rerender({ items: messageItems(100) });
    expect(t.area.scrollTop).toBe(layout.maxScrollOf(t.area));
    layout.scroll(t.area, 1000);
    layout.settle();
    const before = t.area.scrollTop;
    t.rerender({ items: [...messageItems(100)] });
    expect(t.area.scrollTop).toBe(before);
  });

  it("draws the day separator, the marker and system lines", () => {
    const items: TimelineItem[] = [
      messageItem("a", NOON),
      { kind: "system", id: "s", sentAtMs: NOON + 1, text: "Direct link open since 12:00: IP shared, messages still relayed", glyph: "direct" },
    ];
    const t = mount({
      items,
      newSinceId: "a",
      renderRow: (item) => (item.kind === "system" ? <span data-id={item.id}>{item.text}</span> : renderRow(item)),
    });
    const separators = Array.from(t.area.querySelectorAll('[role="separator"]')).map((s) => s.getAttribute("aria-label"));
    expect(separators).toHaveLength(2);
    expect(separators[1]).toMatch(/^New since \d\d:\d\d$/);
    act(() => undefined);
  });
});

describe("timeline for the keyboard and a screen reader", () => {
  it("says every arrival, a second one with the same words too", async () => {
    const items = messageItems(5);
    const t = mount({ items, announce: () => "ok" });
    const log = t.area.parentElement!.querySelector<HTMLElement>('[role="log"]')!;
    // A screen reader says what is added to a log; count what is.
    const said: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        for (const node of Array.from(r.addedNodes)) {
          said.push(node.textContent ?? "");
        }
      }
    });
    watch.observe(log, { childList: true, subtree: true, characterData: true });
    t.rerender({ items: [...items, messageItem(msgId(5), NOON + 5_000)] });
    t.rerender({ items: [...items, messageItem(msgId(5), NOON + 5_000), messageItem(msgId(6), NOON + 6_000)] });
    await Promise.resolve();
    watch.disconnect();
    expect({ said, shown: log.textContent }).toEqual({ said: ["ok", "ok"], shown: "ok" });
  });

  it("reads a bounded number of items at a draw with new callbacks, however many there are", () => {
    let reads = 0;
    const items = new Proxy(messageItems(10_000), {
      get(target, key, receiver) {
        if (typeof key === "string" && /^\d+$/.test(key)) {
          reads += 1;
        }
        return Reflect.get(target, key, receiver);
      },
    });
    const callbacks = () => ({ renderRow: (item: TimelineItem) => renderRow(item), announce: () => "new", announceChange: () => "changed", onLoadEarlier: () => undefined });
    const t = mount({ items, ...callbacks() });
    reads = 0;
    t.rerender(callbacks());
    t.rerender(callbacks());
    // The drawn rows and a few around them, never the room.
    expect(reads).toBeLessThan(300);
  });

  it("looks only at the items that changed, whatever callbacks each draw brings", () => {
    const items = messageItems(1000);
    const changed = vi.fn((_: TimelineItem, after: TimelineItem) => (after.kind === "message" ? `changed ${after.id}` : null));
    const arrived = vi.fn(() => null);
    const t = mount({ items, announceChange: (a, b) => changed(a, b), announce: () => arrived() });
    // Drawn again with the same items and new callbacks: nothing to say.
    t.rerender({ announceChange: (a, b) => changed(a, b), announce: () => arrived() });
    t.rerender({ announceChange: (a, b) => changed(a, b), announce: () => arrived() });
    expect(changed).not.toHaveBeenCalled();
    expect(arrived).not.toHaveBeenCalled();
    // One message changes and one arrives: each is looked at once.
    const edited = messageItem(msgId(500), items[500]!.sentAtMs);
    const next = [...items.slice(0, 500), edited, ...items.slice(501), messageItem(msgId(1000), NOON + 1_000_000)];
    t.rerender({ items: next, announceChange: (a, b) => changed(a, b), announce: () => arrived() });
    expect(changed.mock.calls.map(([, after]) => after.id)).toEqual([msgId(500)]);
    expect(arrived).toHaveBeenCalledTimes(1);
    const log = t.area.parentElement!.querySelector<HTMLElement>('[role="log"]')!;
    expect(log.textContent).toBe(`changed ${msgId(500)}`);
  });

  function Row({ item }: { item: TimelineItem }) {
    const stop = useRovingStop(item.id);
    return (
      <article data-id={item.id} tabIndex={stop.tabIndex} onFocus={stop.onFocus}>
        {item.id}
      </article>
    );
  }
  // stops names the drawn messages that Tab reaches.
  const stops = (area: HTMLElement) => Array.from(area.querySelectorAll<HTMLElement>('article[tabindex="0"]')).map((a) => a.dataset.id);

  it("keeps one Tab stop among the drawn messages wherever the view is scrolled, and comes back to the chosen one", () => {
    const items = messageItems(300);
    const t = mount({ items, renderRow: (item) => <Row item={item} /> });
    expect(stops(t.area)).toEqual([msgId(299)]);

    // Scrolled far up, the newest is not drawn: the stop is the drawn
    // message nearest to it.
    layout.scroll(t.area, 0);
    layout.settle();
    const drawn = Array.from(t.area.querySelectorAll<HTMLElement>("article")).map((a) => a.dataset.id);
    expect(drawn).not.toContain(msgId(299));
    expect(stops(t.area)).toEqual([drawn.at(-1)]);

    // One chosen there stays the stop; scrolled away below it, the stop is
    // the drawn message nearest to it, and back up it is the chosen one.
    act(() => t.area.querySelector<HTMLElement>(`[data-id="${msgId(2)}"]`)!.focus());
    expect(stops(t.area)).toEqual([msgId(2)]);
    layout.scroll(t.area, layout.maxScrollOf(t.area));
    layout.settle();
    const below = Array.from(t.area.querySelectorAll<HTMLElement>("article")).map((a) => a.dataset.id);
    expect(below).not.toContain(msgId(2));
    expect(stops(t.area)).toEqual([below[0]]);
    layout.scroll(t.area, 0);
    layout.settle();
    expect(stops(t.area)).toEqual([msgId(2)]);
  });
});
