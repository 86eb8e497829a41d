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

const ITEM_PREFIX = "item:";
const DAY_PREFIX = "day:";

// listKeyOfItem is the list's key of an item row: the id, or the row key
// for an id that reads as a separator's key or as a prefixed key.
// Only an id whose first letter is "n", "d" or "i" is looked at further.
function listKeyOfItem(id: string): string {
  const first = id.charCodeAt(0);
  const reads =
    (first === 0x6e && id === "new") || (first === 0x64 && id.startsWith(DAY_PREFIX)) || (first === 0x69 && id.startsWith(ITEM_PREFIX));
  return reads ? ITEM_PREFIX + id : id;
}

// A mark is a row that is not an item: a day separator or the marker. Its
// `before` is the index of the item that follows it (the items' length for
// a marker after the last item, which is never made).
type Mark = { before: number; row: TimelineRow };

// TimelineRows are the rows of `items`, worked out as they are asked for.
// Building them only finds the marks (a binary search per local day, and
// the marker's item looked for from the newest end), so a long
// conversation costs no row object until its row is asked for: the list
// asks for every row's key and estimate, but draws only the rows near the
// view. The marker follows the item whose id is `newSinceId` unless that
// item is the last one: nothing is new then.
export class TimelineRows {
  readonly length: number;
  private readonly marks: Mark[];
  // Row indexes of the marks, ascending, and the mark last found, since
  // the list mostly asks for rows in order.
  private readonly markRows: number[];
  private hint = 0;

  constructor(
    readonly items: readonly TimelineItem[],
    newSinceId: string | null,
  ) {
    const marks: Mark[] = [];
    const last = items.length - 1;
    let marker = -1;
    if (newSinceId !== null) {
      for (let i = last - 1; i >= 0; i -= 1) {
        if (items[i]!.id === newSinceId) {
          marker = i;
          break;
        }
      }
    }
    // The items are sorted by time, so each local day's items are found by
    // a binary search for the first item at or after the day's end: the
    // work grows with the number of days, and the items in between are
    // never looked at.
    let day: string | null = null;
    for (let i = 0; i <= last; ) {
      const at = items[i]!.sentAtMs;
      const d = new Date(at);
      const to = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
      const key = dayKey(at);
      if (key !== day) {
        day = key;
        marks.push({ before: i, row: { kind: "day", key: `day:${key}`, atMs: at } });
      }
      let lo = i + 1;
      let hi = last + 1;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (items[mid]!.sentAtMs < to) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (marker >= i && marker < lo) {
        marks.push({ before: marker + 1, row: { kind: "new", key: "new", atMs: items[marker]!.sentAtMs } });
      }
      i = lo;
    }
    this.marks = marks;
    this.markRows = marks.map((m, k) => m.before + k);
    this.length = items.length + marks.length;
  }

  // marksUpTo answers how many marks have a row index at most `index`.
  private marksUpTo(index: number): number {
    const rows = this.markRows;
    const h = this.hint;
    if ((h === 0 || rows[h - 1]! <= index) && (h === rows.length || rows[h]! > index)) {
      return h;
    }
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (rows[mid]! <= index) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    this.hint = lo;
    return lo;
  }

  // at answers the row at `index`, or undefined outside the rows.
  at(index: number): TimelineRow | undefined {
    if (!(index >= 0 && index < this.length)) {
      return undefined;
    }
    const m = this.marksUpTo(index);
    if (m > 0 && this.markRows[m - 1] === index) {
      return this.marks[m - 1]!.row;
    }
    const item = this.items[index - m]!;
    return { kind: "item", key: `item:${item.id}`, item };
  }

  // keyOf answers the key the list knows the row at `index` by (its
  // measured height is stored under it), or the index itself outside the
  // rows. That is the row's key, except that an item row is known by the
  // item's id alone: the list asks for every row's key each time it places
  // the rows, and an id is a string that exists already, with its hash
  // worked out once, where a prefixed key would be a new string per item
  // and pass. The rare id that could pass for another row's key keeps the
  // prefix, so no two rows share a key.
  keyOf(index: number): string | number {
    if (!(index >= 0 && index < this.length)) {
      return index;
    }
    const m = this.marksUpTo(index);
    if (m > 0 && this.markRows[m - 1] === index) {
      return this.marks[m - 1]!.row.key;
    }
    return listKeyOfItem(this.items[index - m]!.id);
  }

  // estimateOf answers the assumed height of the row at `index`.
  estimateOf(index: number): number {
    if (!(index >= 0 && index < this.length)) {
      return ROW_ESTIMATES.message;
    }
    const m = this.marksUpTo(index);
    if (m > 0 && this.markRows[m - 1] === index) {
      return estimateOf(this.marks[m - 1]!.row);
    }
    return this.items[index - m]!.kind === "system" ? ROW_ESTIMATES.system : ROW_ESTIMATES.message;
  }

  // rowOfItem answers the row index of the item at `item`.
  private rowOfItem(item: number): number {
    let lo = 0;
    let hi = this.marks.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.marks[mid]!.before <= item) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return item + lo;
  }

  // indexOfItem answers the row index of the item whose id is `id`, or -1.
  // It looks outwards from the row `near` (the newest row when not given),
  // so finding a row costs its distance from where it was expected.
  indexOfItem(id: string, near = this.length - 1): number {
    const items = this.items;
    const n = items.length;
    if (n === 0) {
      return -1;
    }
    const start = Math.min(Math.max(near - this.marksUpTo(near), 0), n - 1);
    for (let d = 0; start - d >= 0 || start + d < n; d += 1) {
      if (start + d < n && items[start + d]!.id === id) {
        return this.rowOfItem(start + d);
      }
      if (d > 0 && start - d >= 0 && items[start - d]!.id === id) {
        return this.rowOfItem(start - d);
      }
    }
    return -1;
  }

  // indexOfKey answers the row index of the row the list knows by `key`
  // (see keyOf), or -1, looking outwards from `near` as indexOfItem does.
  indexOfKey(key: string, near?: number): number {
    if (key.startsWith(ITEM_PREFIX)) {
      return this.indexOfItem(key.slice(ITEM_PREFIX.length), near);
    }
    if (key !== "new" && !key.startsWith(DAY_PREFIX)) {
      return this.indexOfItem(key, near);
    }
    const m = this.marks.findIndex((mark) => mark.row.key === key);
    return m < 0 ? -1 : this.markRows[m]!;
  }

  // toArray builds every row.
  toArray(): TimelineRow[] {
    return Array.from({ length: this.length }, (_, i) => this.at(i)!);
  }
}

// buildRows makes every row of `items` at once.
export function buildRows(items: readonly TimelineItem[], newSinceId: string | null): TimelineRow[] {
  return new TimelineRows(items, newSinceId).toArray();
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
// or null when the new route gets none. An open peer link shares this
// device's address but carries no message, so its line says both.
export function routeChangeLine(route: Route, atMs: number): { text: string; glyph: Route } | null {
  const at = formatClock(atMs);
  switch (route) {
    case "direct":
      return { text: `Direct link open since ${at}: IP shared, messages still relayed`, glyph: "direct" };
    case "fellBack":
      return { text: `Connection fell back to relay at ${at}`, glyph: "fellBack" };
    case "relayed":
      return { text: `Connection went back to relayed at ${at}`, glyph: "relayed" };
    default:
      return null;
  }
}
