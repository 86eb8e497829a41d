// The friends slice of the lists store: the friend list with its requests,
// the direct-message room of each friend, and who left the list from their
// side. Called on the page's thread only.
import type { Facade } from "../client/commands";
import type { EventDispatcher } from "../client/runtime";
import type { AppError, FriendDto, Result } from "../client/types";
import type { DmEntry, GivenUp, ListsActions, ListsCore, Parted } from "./listsData";

export type FriendsDeps = {
  core: ListsCore;
  commands: Pick<Facade, "listFriends" | "dmRoom" | "sendFriendRequest" | "acceptFriendRequest" | "removeFriend">;
  // runSummaries runs the unread summaries refresh now and waits for it.
  runSummaries(): Promise<void>;
};

export function createFriends({ core, commands, runSummaries }: FriendsDeps) {
  const { get, put, gated, active, noteError, act } = core;

  // dmEntries derives the direct-message entries of `friends`, asking the
  // host for the rooms not known yet; the first failure is handed back
  // and that friend left out.
  const dmEntries = async (friends: FriendDto[], known: DmEntry[]): Promise<{ dms: DmEntry[]; error: AppError | null }> => {
    const byPeer = new Map(known.map((d) => [d.peer, d.room]));
    const rooms = await Promise.all(
      friends
        .filter((f) => f.state === "friends")
        .map(async (f): Promise<{ friend: FriendDto; room: Result<string> }> => {
          const room = byPeer.get(f.identity);
          return { friend: f, room: room !== undefined ? { status: "ok", data: room } : await commands.dmRoom(f.identity) };
        }),
    );
    let error: AppError | null = null;
    const dms: DmEntry[] = [];
    for (const { friend, room } of rooms) {
      if (room.status === "error") {
        error ??= room.error;
        continue;
      }
      dms.push({ room: room.data, peer: friend.identity, username: friend.username });
    }
    return { dms, error };
  };

  const reloadFriends = async (): Promise<void> => {
    const identity = active();
    if (identity === null) {
      return;
    }
    const answer = await commands.listFriends();
    if (answer.status === "error") {
      noteError(answer.error);
      return;
    }
    const before = new Set(get().dms.map((d) => d.room));
    const { dms, error } = await dmEntries(answer.data, get().dms);
    if (error !== null) {
      noteError(error);
    }
    gated(identity, () => put({ friends: answer.data, dms }));
    if (dms.some((d) => !before.has(d.room)) && active() === identity) {
      await runSummaries();
    }
  };

  const actions: Pick<ListsActions, "dismissParted" | "dismissGivenUp" | "sendFriendRequest" | "acceptFriendRequest" | "removeFriend"> = {
    dismissParted: (identity) => put({ parted: get().parted.filter((p) => p.identity !== identity) }),
    dismissGivenUp: (identity) => put({ givenUp: get().givenUp.filter((g) => g.identity !== identity) }),
    sendFriendRequest: (username) => {
      const identity = active();
      return act(commands.sendFriendRequest(username), (friend) => {
        if (identity === null) {
          return;
        }
        gated(identity, () => {
          const friends = get().friends;
          const at = friends.findIndex((f) => f.identity === friend.identity);
          put({ friends: at < 0 ? [...friends, friend] : friends.map((f, i) => (i === at ? friend : f)) });
        });
      });
    },
    acceptFriendRequest: (identity) => act(commands.acceptFriendRequest(identity), reloadFriends),
    removeFriend: async (identity) => {
      const answer = await commands.removeFriend(identity);
      if (answer.status === "error") {
        noteError(answer.error);
      }
      // What the host now holds is shown whatever the answer.
      await reloadFriends();
      return answer;
    },
  };

  return {
    actions,
    dmEntries,
    reloadFriends,
    // listen registers the host's friend events, in the order the page
    // registers them.
    listen: (dispatcher: Pick<EventDispatcher, "on">): void => {
      dispatcher.on("friendRequest", (e) => {
        const identity = active();
        if (identity === null) {
          return;
        }
        gated(identity, () => {
          const friends = get().friends;
          if (friends.some((f) => f.identity === e.from && f.state === "friends")) {
            return;
          }
          const entry: FriendDto = { identity: e.from, username: e.username, state: "incomingPending" };
          const at = friends.findIndex((f) => f.identity === e.from);
          put({ friends: at < 0 ? [...friends, entry] : friends.map((f, i) => (i === at ? entry : f)) });
        });
      });
      dispatcher.on("friendAccepted", () => reloadFriends());
      // A friend's new username is the friend list's: read it again.
      dispatcher.on("profileChanged", (e) => {
        if (get().friends.some((f) => f.identity === e.identity)) {
          void reloadFriends();
        }
      });
      // A friend step given up is told on the friends screen; a message's
      // copy given up is the room's (stores/roomNotes.ts).
      dispatcher.on("stepGivenUp", (e) => {
        const identity = active();
        if (identity === null || e.step === "ownCopy" || e.identity === "") {
          return;
        }
        const step = e.step;
        gated(identity, () => {
          const note: GivenUp = { identity: e.identity, username: e.username, step, undone: e.undone };
          put({ givenUp: [...get().givenUp.filter((g) => g.identity !== e.identity), note] });
        });
      });
      dispatcher.on("friendRemoved", (e) => {
        const identity = active();
        if (identity === null) {
          return;
        }
        gated(identity, () => {
          const { friends, dms, parted } = get();
          if (friends.some((f) => f.identity === e.identity) || dms.some((d) => d.peer === e.identity)) {
            // Only the other person's act is told: a request this identity sent
            // that they take away was declined, a friendship they take away was
            // ended. A request to this identity that goes away was withdrawn,
            // and what this identity did itself, here or on another of its
            // devices, needs no word.
            const held = friends.find((f) => f.identity === e.identity);
            const how: Parted["how"] | null =
              e.by !== "them" ? null : held?.state === "outgoingPending" ? "declined" : held?.state === "friends" ? "ended" : null;
            const told = how === null ? parted : [...parted.filter((p) => p.identity !== e.identity), { identity: e.identity, username: held!.username, how }];
            put({ friends: friends.filter((f) => f.identity !== e.identity), dms: dms.filter((d) => d.peer !== e.identity), parted: told });
          }
        });
      });
    },
  };
}
