// The unread slice of the lists store: per room, the host's count of
// unread messages (`room_summaries`, counted against the page's read
// markers) joined with the live messages heard since, so that badges move at
// once; the host is asked again only when the local arithmetic cannot be
// exact. Called on the page's thread only.
import type { Facade } from "../client/commands";
import { stampOrder, type EventDispatcher } from "../client/runtime";
import type { AppError, MessageDto, Result, RoomSummaryDto, StampDto } from "../client/types";
import { countedRooms, copyRecord, withEntry, type ListsCore } from "./listsData";
import type { ReadMarker, ReadMarkerCache } from "./readMarkers";

export const SUMMARIES_DELAY_MS = 250;

type Heard = { sent: StampDto; number: number };
type Tracked = { counted: number; to: StampDto | null; heard: Map<string, Heard>; seq: number };

const atOrBefore = (a: StampDto, b: StampDto) => stampOrder(a, b) <= 0;

export type Fetched = {
  answer: Result<RoomSummaryDto[]>;
  noted: Map<string, StampDto | null>;
  since: number;
  seq: number;
  markerError: AppError | null;
};

// UnreadTracker holds, per room, the host's last count with the stamp it
// covers and the live messages heard since, each numbered in the order it
// was heard, so that a summary answer can tell which it already counted.
class UnreadTracker {
  rooms = new Map<string, Tracked>();
  heardCounter = 0;
  summarySeq = 0;

  readonly #markers: ReadMarkerCache;

  constructor(markers: ReadMarkerCache) {
    this.#markers = markers;
  }

  // countOf is the room's unread count: the host's, and what was heard
  // since.
  countOf(room: string): number {
    const entry = this.rooms.get(room);
    return entry === undefined ? 0 : entry.counted + entry.heard.size;
  }

  // forget drops the room's count and what was heard up to `since`, and
  // writes what is left into `unread`.
  forget(room: string, since: number, unread: Record<string, number>): void {
    const entry = this.rooms.get(room);
    if (entry === undefined) {
      if (room in unread) {
        delete unread[room];
      }
      return;
    }
    for (const [id, heard] of entry.heard) {
      if (heard.number <= since) {
        entry.heard.delete(id);
      }
    }
    if (entry.heard.size === 0) {
      this.rooms.delete(room);
      delete unread[room];
    } else {
      entry.counted = 0;
      unread[room] = entry.heard.size;
    }
  }

  // hear counts a live message unless it is the user's own, deleted,
  // already read, covered by the host's count, or heard before.
  hear(identity: string, room: string, message: MessageDto): boolean {
    if (message.author === identity || message.text === null) {
      return false;
    }
    const marker = this.#markers.marker(room);
    if (marker !== null && (message.id === marker.id || atOrBefore(message.sent, marker.sent))) {
      return false;
    }
    const entry = this.rooms.get(room);
    if (entry !== undefined && ((entry.to !== null && atOrBefore(message.sent, entry.to)) || entry.heard.has(message.id))) {
      return false;
    }
    this.heardCounter += 1;
    const tracked = entry ?? { counted: 0, to: null, heard: new Map(), seq: 0 };
    tracked.heard.set(message.id, { sent: message.sent, number: this.heardCounter });
    this.rooms.set(room, tracked);
    return true;
  }

  // markerMoved drops what the marker now covers and answers whether the
  // local count is still exact.
  markerMoved(room: string, marker: ReadMarker): boolean {
    const entry = this.rooms.get(room);
    if (entry === undefined) {
      return true;
    }
    for (const [id, h] of entry.heard) {
      if (atOrBefore(h.sent, marker.sent)) {
        entry.heard.delete(id);
      }
    }
    if (entry.to === null || stampOrder(marker.sent, entry.to) >= 0) {
      entry.counted = 0;
      return true;
    }
    return entry.counted === 0;
  }
}

// repeatingRun runs `once` one run at a time, with one more run when asked
// during a run, and `schedule` asks for a run after `delayMs`, with at most
// one timer waiting.
function repeatingRun(once: () => Promise<void>, delayMs: number) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running: Promise<void> | null = null;
  let again = false;

  const run = (): Promise<void> => {
    if (running !== null) {
      again = true;
      return running;
    }
    const next = (async () => {
      try {
        do {
          again = false;
          await once();
        } while (again);
      } finally {
        running = null;
      }
    })();
    running = next;
    return next;
  };

  const schedule = (): void => {
    if (timer !== null) {
      return;
    }
    timer = setTimeout(() => {
      timer = null;
      void run();
    }, delayMs);
  };

  const cancel = (): void => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    again = false;
  };

  return { run, schedule, cancel };
}

export type UnreadDeps = {
  core: ListsCore;
  commands: Pick<Facade, "roomSummaries">;
  markers: ReadMarkerCache;
  // owner answers the identity the lists now belong to.
  owner(): string | null;
};

// createUnread makes the slice: its actions, the summaries fetch and merge
// that a full refresh uses too, and the summaries refresh.
export function createUnread({ core, commands, markers, owner }: UnreadDeps) {
  const { get, put, gated, active, noteError } = core;
  let summariesGeneration = 0;
  const tracker = new UnreadTracker(markers);

  const fetchSummaries = async (identity: string, rooms: string[]): Promise<Fetched> => {
    const markerError = await markers.load(identity, rooms);
    const dtos = markers.dtos(rooms);
    const noted = new Map<string, StampDto | null>();
    for (const room of rooms) {
      noted.set(room, markers.marker(room)?.sent ?? null);
    }
    const since = tracker.heardCounter;
    tracker.summarySeq += 1;
    const seq = tracker.summarySeq;
    const answer = await commands.roomSummaries(dtos);
    return { answer, noted, since, seq, markerError };
  };

  const merge = (
    fetched: Fetched & { answer: { status: "ok" } },
    prune: boolean,
  ): { unread: Record<string, number>; activity: Record<string, number> } => {
    const current = get();
    const unread = copyRecord(current.unread);
    const activity = copyRecord(current.activity);
    const byRoom = new Map<string, RoomSummaryDto>();
    for (const summary of fetched.answer.data) {
      byRoom.set(summary.roomId, summary);
    }
    const { since, seq } = fetched;
    for (const [room, notedSent] of fetched.noted) {
      const entry = tracker.rooms.get(room);
      if (entry !== undefined && entry.seq > seq) {
        continue;
      }
      const summary = byRoom.get(room);
      if (summary === undefined) {
        tracker.forget(room, since, unread);
        continue;
      }
      const marker = markers.marker(room);
      const last = summary.last?.sent ?? null;
      let counted = summary.unread;
      if (marker !== null && (notedSent === null || stampOrder(marker.sent, notedSent) > 0)) {
        // The user read on while the host counted.
        if (last === null || stampOrder(marker.sent, last) >= 0) {
          counted = 0;
        } else {
          summaries.schedule();
        }
      }
      const heard = entry?.heard ?? new Map<string, Heard>();
      for (const [id, h] of heard) {
        if (h.number <= since || (last !== null && atOrBefore(h.sent, last)) || (marker !== null && atOrBefore(h.sent, marker.sent))) {
          heard.delete(id);
        }
      }
      if (entry === undefined) {
        tracker.rooms.set(room, { counted, to: last, heard, seq });
      } else {
        entry.counted = counted;
        entry.to = last;
        entry.seq = seq;
      }
      unread[room] = counted + heard.size;
      const newest = Math.max(last?.wallMs ?? 0, activity[room] ?? 0);
      if (newest > 0) {
        activity[room] = newest;
      }
    }
    if (prune) {
      for (const room of new Set([...tracker.rooms.keys(), ...Object.keys(unread)])) {
        if (!fetched.noted.has(room)) {
          tracker.forget(room, since, unread);
        }
      }
    }
    return { unread, activity };
  };

  // The summaries refresh: one timer, one run at a time, and one more run
  // when asked during a run.
  const summariesOnce = async (): Promise<void> => {
    const identity = active();
    if (identity === null || identity !== owner()) {
      return;
    }
    const mine = summariesGeneration;
    const fetched = await fetchSummaries(identity, countedRooms(get()));
    if (mine !== summariesGeneration || active() !== identity) {
      return;
    }
    if (fetched.markerError !== null) {
      noteError(fetched.markerError);
    }
    if (fetched.answer.status === "error") {
      noteError(fetched.answer.error);
      return;
    }
    const merged = merge(fetched as Fetched & { answer: { status: "ok" } }, false);
    put({ ...merged, lastRead: markers.lastRead() });
  };

  const summaries = repeatingRun(summariesOnce, SUMMARIES_DELAY_MS);

  const markRead = (room: string, marker: ReadMarker): void => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gated(identity, () => {
      if (!markers.move(identity, room, marker)) {
        return;
      }
      if (!tracker.markerMoved(room, marker)) {
        summaries.schedule();
      }
      put({ lastRead: withEntry(get().lastRead, room, marker.id), unread: withEntry(get().unread, room, tracker.countOf(room)) });
    });
  };

  const noteMessage = (room: string, message: MessageDto): void => {
    const identity = active();
    if (identity === null) {
      return;
    }
    gated(identity, () => {
      const was = get().activity[room] ?? 0;
      const newest = Math.max(was, message.sent.wallMs);
      const counted = tracker.hear(identity, room, message);
      if (!counted && newest === was) {
        return;
      }
      put({
        activity: newest === was ? get().activity : withEntry(get().activity, room, newest),
        ...(counted ? { unread: withEntry(get().unread, room, tracker.countOf(room)) } : {}),
      });
    });
  };

  return {
    actions: { markRead, noteMessage },
    fetchSummaries,
    merge,
    runSummaries: summaries.run,
    // restart forgets what was counted and drops the summaries still on
    // their way, for lists that now belong to another identity or none.
    restart: (): void => {
      tracker.rooms = new Map();
      summariesGeneration += 1;
      summaries.cancel();
    },
    listen: (dispatcher: Pick<EventDispatcher, "on">): void => {
      dispatcher.on("message", (e) => noteMessage(e.room, e.message));
    },
  };
}
