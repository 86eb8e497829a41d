// The read-marker cache: how far the user has read in each room, kept per
// identity as the "read:" app-state blobs and loaded on demand. The lists
// store counts unread messages against it.
//
// A marker never moves back: a stored marker newer than one set on this
// page meanwhile wins, and an older one changes nothing. Pending writes and
// loads belong to one identity; adopting another forgets them, so nothing
// of one identity is ever written under the next.
import type { Facade } from "../client/commands";
import { stampOrder } from "../client/runtime";
import type { AppError, ReadMarkerDto, StampDto } from "../client/types";
import { AppStateWriter, readAppState, type WriterHost } from "./appState";

export const READ_MARKER_PREFIX = "read:";
export const READ_MARKER_WRITE_DELAY_MS = 500;

// ReadMarker is the last read message of a room: its id and its stamp.
export type ReadMarker = { id: string; sent: StampDto };

const HEX32 = /^[0-9a-f]{32}$/;

const isWhole = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

// isReadMarker is the test a stored marker passes: a lower-case hex id and
// device of 32 characters, and whole numbers the page can hold exactly.
export function isReadMarker(value: unknown): value is ReadMarker {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return false;
  }
  const { id, sent } = value as Record<string, unknown>;
  if (typeof id !== "string" || !HEX32.test(id) || typeof sent !== "object" || sent === null) {
    return false;
  }
  const { wallMs, counter, device } = sent as Record<string, unknown>;
  return isWhole(wallMs) && isWhole(counter) && typeof device === "string" && HEX32.test(device);
}

// newer answers whether `a` is later than `b` in stamp order.
const newer = (a: ReadMarker, b: ReadMarker) => stampOrder(a.sent, b.sent) > 0;

type Load = { done: Promise<AppError | null> };

export type ReadMarkerHost = WriterHost & { commands: Pick<Facade, "appStateGet" | "appStatePut"> };

// ReadMarkerCache holds one identity's markers. A room's entry is its
// marker, null for a room read from storage without one, or missing for a
// room not read yet.
export class ReadMarkerCache {
  readonly #host: ReadMarkerHost;
  readonly #writer: AppStateWriter;
  #identity: string | null = null;
  #markers = new Map<string, ReadMarker | null>();
  #loads = new Map<string, Load>();

  constructor(host: ReadMarkerHost) {
    this.#host = host;
    // A failed marker write is dropped: the next move writes the room again.
    this.#writer = new AppStateWriter(host, READ_MARKER_WRITE_DELAY_MS, () => undefined);
  }

  get identity(): string | null {
    return this.#identity;
  }

  // adopt moves the cache to `identity`, forgetting everything of another.
  adopt(identity: string | null): void {
    if (identity === this.#identity) {
      return;
    }
    this.#identity = identity;
    this.#markers = new Map();
    this.#loads = new Map();
    this.#writer.drop();
  }

  // load reads the markers of the rooms not read yet, one shared read per
  // room, and answers the first failure or null. A room whose read failed
  // stays unread from storage and is read again next time.
  async load(identity: string, rooms: Iterable<string>): Promise<AppError | null> {
    this.adopt(identity);
    const waits: Promise<AppError | null>[] = [];
    for (const room of new Set(rooms)) {
      if (this.#markers.has(room)) {
        continue;
      }
      waits.push(this.#start(room).done);
    }
    const errors = await Promise.all(waits);
    return errors.find((e) => e !== null) ?? null;
  }

  #start(room: string): Load {
    const running = this.#loads.get(room);
    if (running !== undefined) {
      return running;
    }
    const loads = this.#loads;
    const load: Load = {
      done: readAppState(this.#host.commands, READ_MARKER_PREFIX + room, isReadMarker).then((answer) => {
        // Another identity or a newer load took over: this answer is stale.
        if (this.#loads !== loads || loads.get(room) !== load) {
          return null;
        }
        loads.delete(room);
        if (answer.status === "error") {
          return answer.error;
        }
        this.#adopt(room, answer.data);
        return null;
      }),
    };
    loads.set(room, load);
    return load;
  }

  #adopt(room: string, stored: ReadMarker | null): void {
    const local = this.#markers.get(room) ?? null;
    if (local === null) {
      this.#markers.set(room, stored);
      return;
    }
    if (stored === null || !newer(stored, local)) {
      // The marker set on this page is the newest: make sure it lands.
      if (stored === null || newer(local, stored)) {
        this.#queue(room);
      }
      return;
    }
    // A newer marker was stored (by another device, or before a move here
    // was written): it wins, and storage gets it back in case the older
    // move was written meanwhile.
    this.#markers.set(room, stored);
    this.#queue(room);
  }

  // marker is the room's marker, or null.
  marker(room: string): ReadMarker | null {
    return this.#markers.get(room) ?? null;
  }

  // move sets the room's marker when `marker` is newer than the one it
  // holds, queues its write and answers true; otherwise it answers false.
  move(identity: string, room: string, marker: ReadMarker): boolean {
    this.adopt(identity);
    const held = this.#markers.get(room);
    if (held != null && !newer(marker, held)) {
      return false;
    }
    if (held === undefined) {
      // Read what is stored all the same, so that a newer stored marker can
      // still win.
      void this.#start(room).done;
    }
    this.#markers.set(room, { id: marker.id, sent: marker.sent });
    this.#queue(room);
    return true;
  }

  #queue(room: string): void {
    const owner = this.#identity;
    if (owner === null) {
      return;
    }
    const markers = this.#markers;
    this.#writer.put(owner, READ_MARKER_PREFIX + room, () => {
      if (this.#identity !== owner || this.#markers !== markers) {
        return undefined;
      }
      const marker = markers.get(room);
      return marker == null ? undefined : { id: marker.id, sent: { ...marker.sent } };
    });
  }

  // dtos are the markers of `rooms` that have one, as `room_summaries`
  // takes them.
  dtos(rooms: Iterable<string>): ReadMarkerDto[] {
    const out: ReadMarkerDto[] = [];
    for (const room of rooms) {
      const marker = this.#markers.get(room);
      if (marker != null) {
        out.push({ roomId: room, sent: marker.sent });
      }
    }
    return out;
  }

  // lastRead maps every room with a marker to the marker's message id.
  lastRead(): Record<string, string> {
    const out = Object.create(null) as Record<string, string>;
    for (const [room, marker] of this.#markers) {
      if (marker !== null) {
        out[room] = marker.id;
      }
    }
    return out;
  }

  // flush writes the pending markers now.
  flush(): Promise<void> {
    return this.#writer.flush();
  }

  // reset forgets the identity with everything of it.
  reset(): void {
    this.adopt(null);
    this.#writer.drop();
  }
}
