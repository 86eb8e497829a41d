// The timeline: one conversation's rows in a virtualized list that keeps
// the newest message in view while the user is at the bottom, keeps what
// the user reads still while rows are measured or added above, and asks
// for earlier messages near the top.
import { useVirtualizer, type VirtualItem, type Virtualizer } from "@tanstack/react-virtual";
import { createContext, memo, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { formatDayLabel } from "../../ui/format";
import { Button } from "../../ui/button";
import { ChevronDown } from "../../ui/icons";
import { RouteGlyph } from "../../ui/route";
import { classes } from "../../ui/tokens";
import type { Route } from "../conversation/state";
import { END_THRESHOLD_PX, LOAD_EARLIER_PX, newSinceLabel, OVERSCAN, TimelineRows, type TimelineItem, type TimelineRow } from "./rows";
import "./timeline.css";

// A jump brings an item into the middle of the view; one with `cover` only
// moves it out from under the view's last `cover` px, which something drawn
// over the timeline hides, and keeps that much room after the last row
// while it stands.
export type JumpRequest = { id: string; cover?: number };

// NEWEST_TEXT names the control that takes a view scrolled away from the
// end back to the newest message.
export const NEWEST_TEXT = "Jump to the newest";

export type TimelineProps = {
  items: readonly TimelineItem[];
  newSinceId: string | null;
  onLoadEarlier?: () => void;
  renderRow: (item: TimelineItem) => ReactNode;
  label?: string;
  jumpTo?: JumpRequest | null;
  // announce words an item that arrived at the end for a screen reader, or
  // answers null for one that needs no word (one's own message).
  announce?: (item: TimelineItem) => string | null;
  // announceChange words a change of an item that stays (the same id before
  // and after), or answers null for one that needs no word.
  announceChange?: (before: TimelineItem, after: TimelineItem) => string | null;
};

// The messages of a timeline are one Tab stop together: the message last
// focused, or else the newest. The arrow keys, Home and End move between
// them. Outside a timeline every message is a stop of its own.
type Roving = { stop: string | null | undefined; onFocus: (id: string) => void };
const RovingContext = createContext<Roving>({ stop: undefined, onFocus: () => {} });

// useRovingStop answers the tab index of the message `id` and what it does
// when it takes focus.
export function useRovingStop(id: string): { tabIndex: number; onFocus: () => void } {
  const roving = useContext(RovingContext);
  return { tabIndex: roving.stop === undefined || roving.stop === id ? 0 : -1, onFocus: () => roving.onFocus(id) };
}

const MOVES = new Set(["ArrowUp", "ArrowDown", "Home", "End"]);

// messageFrom answers the index of the first message among `items` from
// `from` on, walking by `step` (1 or -1), or -1 when there is none. The
// timeline finds messages by walking from where it stands rather than by a
// list of every message id, which a conversation of 100,000 messages would
// build anew at each change of its items.
function messageFrom(items: readonly TimelineItem[], from: number, step: 1 | -1): number {
  for (let i = from; i >= 0 && i < items.length; i += step) {
    if (items[i]!.kind === "message") {
      return i;
    }
  }
  return -1;
}

// itemIndexOf answers the index among `items` of the item `id`, or -1,
// looking from the newest, where the messages a user moves among mostly are.
function itemIndexOf(items: readonly TimelineItem[], id: string): number {
  for (let i = items.length - 1; i >= 0; i -= 1) {
    if (items[i]!.id === id) {
      return i;
    }
  }
  return -1;
}

// distanceFromEnd answers how far the area's view is from the end of its
// content, in pixels.
function distanceFromEnd(el: HTMLElement): number {
  return Math.max(el.scrollHeight - el.clientHeight - el.scrollTop, 0);
}

// changedItems answers the pairs of an item before and after whose id is the
// same and whose item is not, between `before` and `after`. The items that
// both share at either end, the same objects in the same places, are passed
// over without a look-up: a message arriving at the end or earlier ones
// arriving above leave all of them so, and only what lies between is
// matched by id.
function changedItems(before: readonly TimelineItem[], after: readonly TimelineItem[]): Array<[TimelineItem, TimelineItem]> {
  let head = 0;
  const shortest = Math.min(before.length, after.length);
  while (head < shortest && before[head] === after[head]) {
    head += 1;
  }
  let tail = 0;
  while (tail < shortest - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) {
    tail += 1;
  }
  const was = new Map<string, TimelineItem>();
  for (let i = head; i < before.length - tail; i += 1) {
    was.set(before[i]!.id, before[i]!);
  }
  const pairs: Array<[TimelineItem, TimelineItem]> = [];
  if (was.size === 0) {
    return pairs;
  }
  for (let i = head; i < after.length - tail; i += 1) {
    const item = after[i]!;
    const old = was.get(item.id);
    if (old !== undefined && old !== item) {
      pairs.push([old, item]);
    }
  }
  return pairs;
}

// keepsViewStill decides, for a row whose measured height changed while the
// view is not at the end, whether the scroll position moves by the change
// so that what the user sees stays put: a row measured for the first time
// that starts above the top of the view, or a row measured before that lies
// wholly above it while the user is not scrolling upwards. The list calls
// it before it stores the new height, so the size cache still tells a first
// measurement apart.
export function keepsViewStill(item: VirtualItem, _delta: number, instance: Virtualizer<HTMLDivElement, Element>): boolean {
  const top = instance.scrollOffset ?? 0;
  if (!instance.itemSizeCache.has(item.key)) {
    return item.start < top;
  }
  return item.start + item.size <= top && instance.scrollDirection !== "backward";
}

// SystemLine draws a system item: its route glyph and its text, lined up
// with the text of the messages.
export function SystemLine({ text, glyph }: { text: string; glyph: Route | null }) {
  return (
    <p className="timeline-system text-sm text-text-secondary">
      {glyph !== null && <RouteGlyph kind={glyph} size={14} />}
      <span>{text}</span>
    </p>
  );
}

function LabelledSeparator({ label, strong = false }: { label: string; strong?: boolean }) {
  return (
    <div role="separator" aria-label={label} className={classes("timeline-separator", strong && "timeline-separator-strong")}>
      <span className="timeline-separator-line" />
      <span className={classes("text-xs", strong ? "text-text-primary" : "text-text-secondary")}>{label}</span>
      <span className="timeline-separator-line" />
    </div>
  );
}

function rowContent(row: TimelineRow, renderRow: TimelineProps["renderRow"]): ReactNode {
  switch (row.kind) {
    case "day":
      return <LabelledSeparator label={formatDayLabel(row.atMs)} />;
    case "new":
      return <LabelledSeparator label={newSinceLabel(row.atMs)} strong />;
    case "item":
      return renderRow(row.item);
  }
}

type ListRowProps = {
  row: TimelineRow;
  index: number;
  count: number;
  start: number;
  measure: (element: Element | null) => void;
  renderRow: TimelineProps["renderRow"];
};

// ListRow draws one row of the list at its offset.
function ListRow({ row, index, count, start, measure, renderRow }: ListRowProps) {
  return (
    <div
      role="listitem"
      aria-setsize={count}
      aria-posinset={index + 1}
      data-index={index}
      ref={measure}
      className="timeline-row"
      style={{
        transform: `translateY(${start}px)`,
        paddingTop: index === 0 ? 16 : 0,
        paddingBottom: index === count - 1 ? 12 : 4,
      }}
    >
      {rowContent(row, renderRow)}
    </div>
  );
}

// sameListRow tells whether a row would draw as it did. The list draws
// again at every scroll and measurement, mostly with the same rows in the
// same places, and a row left as it was costs nothing. An item row is made
// anew each time it is asked for, so it is the same when it holds the same
// item; a day separator is always drawn again, since its label names the
// year only while it is not the current one.
function sameListRow(a: ListRowProps, b: ListRowProps): boolean {
  if (a.index !== b.index || a.count !== b.count || a.start !== b.start || a.measure !== b.measure || a.renderRow !== b.renderRow) {
    return false;
  }
  const x = a.row;
  const y = b.row;
  switch (x.kind) {
    case "item":
      return y.kind === "item" && x.item === y.item && x.key === y.key;
    case "new":
      return y.kind === "new" && x.atMs === y.atMs;
    case "day":
      return false;
  }
}

const MemoListRow = memo(ListRow, sameListRow);

export function Timeline({ items, newSinceId, onLoadEarlier, renderRow, label = "Messages", jumpTo = null, announce, announceChange }: TimelineProps) {
  const rows = useMemo(() => new TimelineRows(items, newSinceId), [items, newSinceId]);
  const scrollRef = useRef<HTMLDivElement>(null);
  // Both change only with the rows, so the list rebuilds its offsets only
  // when there is something new to place.
  // Rows added above keep the row at the top of the view still, found by
  // its key. A day separator at the top is the one row whose key survives
  // while what follows it changes (earlier messages of the same day go in
  // under it), so there the message below it is what has to stay still.
  const instanceRef = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  const drawnRows = useRef(rows);
  const underSeparator = useRef<{ key: string; near: number; distance: number } | null>(null);
  // A view at the end when the rows change stays there, whatever changed:
  // a message added, the newest one replaced by the host's copy, or rows
  // added above a conversation too short to fill the view.
  const keepEnd = useRef(false);
  if (drawnRows.current !== rows) {
    const before = drawnRows.current;
    drawnRows.current = rows;
    underSeparator.current = null;
    const list = instanceRef.current;
    keepEnd.current = list !== null && list.scrollElement !== null && before.length > 0 && list.isAtEnd();
    if (list !== null && list.scrollElement !== null && before.length > 0 && !keepEnd.current) {
      const offset = list.scrollOffset ?? 0;
      const top = list.getVirtualItemForOffset(offset);
      const next = top === undefined ? undefined : list.measurementsCache[top.index + 1];
      if (top !== undefined && before.at(top.index)?.kind === "day" && next !== undefined) {
        // Rows added above move it down by as many rows as were added.
        underSeparator.current = { key: String(next.key), near: next.index + rows.length - before.length, distance: offset - next.start };
      }
    }
  }
  const getItemKey = useCallback((index: number) => rows.keyOf(index), [rows]);
  const estimateSize = useCallback((index: number) => rows.estimateOf(index), [rows]);
  const virtualizer = useVirtualizer<HTMLDivElement, Element>({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    getItemKey,
    overscan: OVERSCAN,
    paddingEnd: jumpTo?.cover ?? 0,
    scrollPaddingEnd: jumpTo?.cover ?? 0,
    anchorTo: "end",
    followOnAppend: true,
    scrollEndThreshold: END_THRESHOLD_PX,
    useFlushSync: false,
    // The list opens at its end, where the first position takes it anyway,
    // so the first rows drawn and measured are the newest ones rather than
    // the oldest of a long conversation.
    initialOffset: (list) => list.getTotalSize(),
  });
  // The rule is the timeline's own rather than the library's default, so
  // an update of the library cannot change what the user sees move.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = keepsViewStill;
  instanceRef.current = virtualizer;

  useLayoutEffect(() => {
    const anchor = underSeparator.current;
    underSeparator.current = null;
    if (anchor === null) {
      return;
    }
    const index = rows.indexOfKey(anchor.key, anchor.near);
    const row = index < 0 ? undefined : virtualizer.measurementsCache[index];
    if (row !== undefined && Math.abs(row.start + anchor.distance - (virtualizer.scrollOffset ?? 0)) >= 1) {
      virtualizer.scrollToOffset(row.start + anchor.distance);
    }
  }, [rows, virtualizer]);

  const placed = useRef(false);
  useLayoutEffect(() => {
    if (!placed.current && rows.length > 0) {
      placed.current = true;
      virtualizer.scrollToIndex(rows.length - 1, { align: "end" });
    }
  }, [rows, virtualizer]);

  // away: the view is further than the end threshold from the end, so the
  // way back to the newest message shows. atEnd is the same fact as last
  // seen while the area had a height, for an area that had none.
  const [away, setAway] = useState(false);
  const atEnd = useRef(true);
  const seeEnd = useCallback(() => {
    const el = scrollRef.current;
    if (el !== null && el.clientHeight > 0) {
      atEnd.current = distanceFromEnd(el) <= END_THRESHOLD_PX;
      setAway(!atEnd.current);
    }
  }, []);
  useLayoutEffect(() => {
    const stay = keepEnd.current;
    keepEnd.current = false;
    if (stay && !virtualizer.isAtEnd()) {
      virtualizer.scrollToEnd();
    }
  }, [rows, virtualizer]);

  // The area's own height changes with what stands below it: a draft of
  // several lines, a file's chip or the reply line in the composer, a
  // notice. The browser keeps the scroll position, so a view that was at
  // the end would leave it by as much as the area shrank; it is taken back
  // there. The height before the change says where the view was. The
  // list's height changes too without the view moving, as a picture in the
  // newest message loads while the list is still placing a row it was
  // told of: a view that was at the end when last seen goes back there.
  // While a jump with `cover` stands, that jump says where the view is: the
  // room it adds under the last row is not an end to go back to.
  const covering = useRef(false);
  covering.current = jumpTo?.cover !== undefined;
  useEffect(() => {
    const el = scrollRef.current;
    const list = el?.firstElementChild ?? null;
    if (el === null || list === null) {
      return;
    }
    let height = el.clientHeight;
    const observer = new ResizeObserver(() => {
      const next = el.clientHeight;
      const before = height;
      height = next;
      if (next === 0) {
        return;
      }
      const wasAtEnd = before > 0 && next !== before ? el.scrollHeight - before - el.scrollTop <= END_THRESHOLD_PX : atEnd.current;
      // The list is told where the view goes, so that it does not put it
      // back where it last had it, and the position is written at once:
      // the composer grows a line at a time, and the next change must find
      // the view at the end again.
      if (wasAtEnd && !covering.current && distanceFromEnd(el) > END_THRESHOLD_PX) {
        const end = el.scrollHeight - el.clientHeight;
        virtualizer.scrollToOffset(end);
        if (el.scrollTop !== end) {
          el.scrollTop = end;
        }
      }
      seeEnd();
    });
    observer.observe(el);
    observer.observe(list);
    return () => observer.disconnect();
  }, [virtualizer, seeEnd]);

  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  useEffect(() => {
    if (jumpTo === null) {
      return;
    }
    const index = rowsRef.current.indexOfItem(jumpTo.id);
    if (index >= 0) {
      virtualizer.scrollToIndex(index, { align: jumpTo.cover === undefined ? "center" : "auto" });
    }
  }, [jumpTo, virtualizer]);

  const firstId = items[0]?.id ?? null;
  const askedFor = useRef<string | null>(null);
  const checkEarlier = useCallback(() => {
    const el = scrollRef.current;
    if (el === null || firstId === null || onLoadEarlier === undefined || askedFor.current === firstId) {
      return;
    }
    if (el.scrollTop <= LOAD_EARLIER_PX || el.scrollHeight <= el.clientHeight) {
      askedFor.current = firstId;
      onLoadEarlier();
    }
  }, [firstId, onLoadEarlier]);
  useEffect(() => {
    checkEarlier();
  }, [checkEarlier]);
  // The list hears of a scroll after this handler does. Earlier rows shown
  // before it has would be placed against the offset from before the
  // scroll, and the view would jump by as far as it just moved; so a scroll
  // checks in the next frame, once every listener has had it.
  const latestCheck = useRef(checkEarlier);
  latestCheck.current = checkEarlier;
  const scrollFrame = useRef<number | null>(null);
  const onScroll = useCallback(() => {
    seeEnd();
    if (scrollFrame.current === null) {
      scrollFrame.current = requestAnimationFrame(() => {
        scrollFrame.current = null;
        latestCheck.current();
      });
    }
  }, [seeEnd]);
  useEffect(
    () => () => {
      if (scrollFrame.current !== null) {
        cancelAnimationFrame(scrollFrame.current);
      }
    },
    [],
  );

  // The one Tab stop among the messages, and the message to focus once the
  // list has drawn it. The stop is the message last focused, or else the
  // newest; when the list has not drawn that one (the view was scrolled away
  // from it), the drawn message nearest to it, so that Tab never passes over
  // the timeline.
  const [current, setCurrent] = useState<string | null>(null);
  // The message wanted as the stop, and its row: found again only when the
  // items or the message last focused change.
  const wanted = useMemo(() => {
    const at = current === null ? -1 : itemIndexOf(items, current);
    const index = at >= 0 && items[at]!.kind === "message" ? at : messageFrom(items, items.length - 1, -1);
    return index < 0 ? null : { id: items[index]!.id, row: rows.indexOfItem(items[index]!.id) };
  }, [items, rows, current]);
  const drawn = virtualizer.getVirtualItems().flatMap((v) => {
    const row = rows.at(v.index);
    return row?.kind === "item" && row.item.kind === "message" ? [{ id: row.item.id, row: v.index }] : [];
  });
  // The drawn are in row order: a wanted message below them all is nearest
  // to the newest drawn, any other to the oldest.
  const stop =
    wanted === null || drawn.length === 0 || drawn.some((d) => d.id === wanted.id)
      ? (wanted?.id ?? null)
      : wanted.row > drawn.at(-1)!.row
        ? drawn.at(-1)!.id
        : drawn[0]!.id;
  const roving = useMemo<Roving>(() => ({ stop, onFocus: setCurrent }), [stop]);
  const pendingFocus = useRef<string | null>(null);
  useLayoutEffect(() => {
    const id = pendingFocus.current;
    const element = id === null ? null : scrollRef.current?.querySelector<HTMLElement>(`[data-message-id="${id}"] article`);
    if (element != null) {
      pendingFocus.current = null;
      element.focus();
    }
  });
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (!MOVES.has(event.key) || target.tagName !== "ARTICLE") {
      return;
    }
    const at = itemIndexOf(items, target.closest("[data-message-id]")?.getAttribute("data-message-id") ?? "");
    if (at < 0 || items[at]!.kind !== "message") {
      return;
    }
    event.preventDefault();
    const move = {
      ArrowUp: () => messageFrom(items, at - 1, -1),
      ArrowDown: () => messageFrom(items, at + 1, 1),
      Home: () => messageFrom(items, 0, 1),
      End: () => messageFrom(items, items.length - 1, -1),
    }[event.key]!;
    const next = move();
    const id = items[next < 0 ? at : next]!.id;
    setCurrent(id);
    pendingFocus.current = id;
    const index = rows.indexOfItem(id);
    if (index >= 0) {
      virtualizer.scrollToIndex(index, { align: "auto" });
    }
  };

  // What arrived at the end since the last draw is said once, politely.
  // Each arrival is a new node in the log, for a screen reader says what is
  // added to a log: a text equal to the last one, put in its place, would
  // change nothing and go unsaid. It is worked out only when the items
  // change: the callbacks are read as they are then, so a screen that makes
  // them anew at each draw does not have every item walked at each draw.
  const [arrival, setArrival] = useState({ n: 0, text: "" });
  const said = useRef({ announce, announceChange });
  said.current = { announce, announceChange };
  const lastItems = useRef(items);
  useEffect(() => {
    const known = lastItems.current;
    lastItems.current = items;
    if (known === items) {
      return;
    }
    const { announce: arrived, announceChange: changed } = said.current;
    const words: string[] = [];
    if (changed !== undefined) {
      for (const [was, item] of changedItems(known, items)) {
        const word = changed(was, item);
        if (word !== null) {
          words.push(word);
        }
      }
    }
    const before = known.at(-1)?.id ?? null;
    const from = before === null || before === (items.at(-1)?.id ?? null) ? -1 : itemIndexOf(items, before);
    if (arrived !== undefined && from >= 0) {
      for (let i = from + 1; i < items.length; i += 1) {
        const word = arrived(items[i]!);
        if (word !== null) {
          words.push(word);
        }
      }
    }
    if (words.length > 0) {
      setArrival((last) => ({ n: last.n + 1, text: words.join(" ") }));
    }
  }, [items]);

  // The way back takes the view to the end and the focus to the newest
  // message, the timeline's stop, since the control itself goes away.
  const toNewest = () => {
    virtualizer.scrollToEnd();
    const at = messageFrom(items, items.length - 1, -1);
    setCurrent(null);
    pendingFocus.current = at < 0 ? null : items[at]!.id;
  };

  const count = rows.length;
  return (
    <RovingContext value={roving}>
    <div className="timeline-frame">
    <p role="log" aria-live="polite" aria-label="New messages" className="sr-only">
      {arrival.text !== "" && <span key={arrival.n}>{arrival.text}</span>}
    </p>
    <div ref={scrollRef} className="timeline-scroll" onScroll={onScroll} onKeyDown={onKeyDown}>
      <div role="list" aria-label={label} className="timeline-list" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((v) => {
          const row = rows.at(v.index);
          if (row === undefined) {
            return null;
          }
          return <MemoListRow key={v.key} row={row} index={v.index} count={count} start={v.start} measure={virtualizer.measureElement} renderRow={renderRow} />;
        })}
      </div>
    </div>
    {away && count > 0 && (
      <div className="timeline-newest">
        <Button variant="secondary" size="sm" leading={<ChevronDown className="size-icon-row" aria-hidden />} onClick={toNewest}>
          {NEWEST_TEXT}
        </Button>
      </div>
    )}
    </div>
    </RovingContext>
  );
}
