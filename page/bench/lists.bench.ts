// Applying one `room_summaries` answer of 1,000 rooms to a store of 1,000
// friends (the merge, the one state change and the derived values), by a
// summaries refresh and by a full refresh (which prunes), beside parsing
// the same answer's JSON text in the same run. The goal is at most three
// times the parse.
import { bench, describe } from "vitest";
import type { Facade } from "../src/client/commands";
import { EventDispatcher, StoreRegistry } from "../src/client/runtime";
import type { FriendDto, Result, RoomSummaryDto } from "../src/client/types";
import { createLists } from "../src/stores/lists";
import type { Session } from "../src/stores/session";
import { runs } from "./runs";

const ROOMS = 1_000;
const ME = "a".repeat(64);
const hex = (n: number, width: number) => n.toString(16).padStart(width, "0");

const friends: FriendDto[] = Array.from({ length: ROOMS }, (_, i) => ({ identity: hex(i, 64), username: `f${i}`, state: "friends" }));
const answer: RoomSummaryDto[] = friends.map((_, i) => ({
  roomId: hex(i, 32),
  unread: i % 7,
  last: { id: hex(i + 1, 32), sent: { wallMs: 1_700_000_000_000 + i, counter: 0, device: "e".repeat(32) }, author: hex(i, 64) },
}));
const text = JSON.stringify(answer);

const ok = <T>(data: T): Promise<Result<T>> => Promise.resolve({ status: "ok", data });
const commands = {
  appStateGet: () => ok(null),
  appStatePut: () => ok(null),
  listFriends: () => ok(friends),
  groups: () => ok([]),
  servers: () => ok([]),
  dmRoom: (friend: string) => ok(friend.slice(32)),
  roomSummaries: () => ok(answer),
} as unknown as Facade;

const session = {
  activeIdentity: () => ME,
  busy: () => false,
  // The identity never changes here, so nothing is ever told of a change.
  store: { getState: () => ({ noteError: () => undefined }), subscribe: () => () => undefined },
} as unknown as Session;

const registry = new StoreRegistry();
const lists = createLists({ commands, registry, dispatcher: new EventDispatcher(registry), session });
let ready: Promise<void> | null = null;
const setup = () => (ready ??= lists.store.getState().refresh());

describe("a summaries answer of 1,000 rooms", () => {
  bench(
    "a summaries refresh that applies it",
    async () => {
      await lists.refreshSummaries();
      lists.store.getState().totalUnread;
    },
    { ...runs, setup },
  );

  bench(
    "a full refresh that applies it with prune",
    async () => {
      await lists.store.getState().refresh();
    },
    { ...runs, setup },
  );

  bench(
    "JSON.parse of the answer",
    () => {
      JSON.parse(text);
    },
    runs,
  );
});
