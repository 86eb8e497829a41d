// The timeline's rows: one per item, a day separator before each change of
// local calendar day, and the "New since" marker after the last message the
// user had read. Pure, so the rules are tested without drawing anything.
import type { MessageDto } from "../../client/types";
import { dayKey, formatClock } from "../../ui/format";
import type { Route } from "../conversation/state";

// TimelineItem is what the room view gives the timeline, sorted by
// `sentAtMs` ascending (on equal times a message before a system item).
export type TimelineItem =
  | { kind: "message"; id: string; sentAtMs: number; message: MessageDto }
  | { kind: "system"; id: string; sentAtMs: number; text: string; glyph: Route | null };

export type TimelineRow =
  | { kind: "day"; key: string; atMs: number }
  | { kind: "item"; key: string; item: TimelineItem }
  | { kind: "new"; key: "new"; atMs: number };

// Heights assumed for rows not measured yet.
export const ROW_ESTIMATES = { message: 56, system: 32, day: 36, new: 36 } as const;

export const OVERSCAN = 6;
export const END_THRESHOLD_PX = 8;
export const LOAD_EARLIER_PX = 240;

// buildRows makes the rows of `items`. The marker follows the item whose
// id is `newSinceId` unless that item is the last one: nothing is new then.
export function buildRows(items: readonly TimelineItem[], newSinceId: string | null): TimelineRow[] {
  const rows: TimelineRow[] = [];
  let day: string | null = null;
  // The local day of the previous item as [from, to) in Unix milliseconds,
  // so that only an item outside it needs its calendar day worked out: a
  // long conversation has far fewer days than messages.
  let from = Infinity;
  let to = -Infinity;
  const last = items.length - 1;
  for (let i = 0; i <= last; i += 1) {
    const item = items[i]!;
    const at = item.sentAtMs;
    if (!(at >= from && at < to)) {
      const d = new Date(at);
      from = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
      to = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
      const key = dayKey(at);
      if (key !== day) {
        day = key;
        rows.push({ kind: "day", key: `day:${key}`, atMs: at });
      }
    }
    rows.push({ kind: "item", key: `item:${item.id}`, item });
    if (newSinceId !== null && item.id === newSinceId && i !== last) {
      rows.push({ kind: "new", key: "new", atMs: item.sentAtMs });
    }
  }
  return rows;
}

// estimateOf answers a row's assumed height; a row of a kind this build
// does not know counts as a message.
export function estimateOf(row: TimelineRow | undefined): number {
  switch (row?.kind) {
    case "day":
      return ROW_ESTIMATES.day;
    case "new":
      return ROW_ESTIMATES.new;
    case "item":
      return row.item.kind === "system" ? ROW_ESTIMATES.system : ROW_ESTIMATES.message;
    default:
      return ROW_ESTIMATES.message;
  }
}

// newSinceLabel is the marker's label for the last read message's time.
export function newSinceLabel(atMs: number): string {
  return `New since ${formatClock(atMs)}`;
}

// routeChangeLine is the system line for a change of route seen at `atMs`,
// or null when the new route gets none.
export function routeChangeLine(route: Route, atMs: number): { text: string; glyph: Route } | null {
  const at = formatClock(atMs);
  switch (route) {
    case "direct":
      return { text: `Connection went direct at ${at}`, glyph: "direct" };
    case "fellBack":
      return { text: `Connection fell back to relay at ${at}`, glyph: "fellBack" };
    case "relayed":
      return { text: `Connection went back to relayed at ${at}`, glyph: "relayed" };
    default:
      return null;
  }
}
