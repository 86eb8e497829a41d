// The groups slice of the lists store: the groups this identity is in, and
// the friends who could not be brought into a group or a server yet. Called
// on the page's thread only.
import type { Facade } from "../client/commands";
import type { EventDispatcher } from "../client/runtime";
import type { GroupAdditionDto, Result } from "../client/types";
import type { UnclearChange } from "./roomNotes";
import type { ListsActions, ListsCore } from "./listsData";

export type GroupsDeps = {
  core: ListsCore;
  commands: Pick<Facade, "groups" | "createGroupDm" | "addToGroup" | "removeFromGroup" | "leaveGroup">;
  // runSummaries runs the unread summaries refresh now and waits for it.
  runSummaries(): Promise<void>;
  // askChange hears of an addition or removal as it is asked for; the
  // function it returns hears whether the answer left open whether it was
  // made.
  askChange?: (room: string, change: UnclearChange) => (unclear: boolean) => void;
};

// isUnclear: an answer after which the change may still be made (the
// host keeps its commit until the relay's stream shows what became of it).
function isUnclear(answer: Result<unknown>): boolean {
  return answer.status === "error" && answer.error.kind === "relay_unreachable";
}

export function createGroups({ core, commands, runSummaries, askChange }: GroupsDeps) {
  const { get, put, gated, active, noteError, act } = core;

  const reloadGroups = async (): Promise<void> => {
    const identity = active();
    if (identity === null) {
      return;
    }
    const answer = await commands.groups();
    if (answer.status === "error") {
      noteError(answer.error);
      return;
    }
    const before = new Set(get().groups.map((g) => g.room));
    gated(identity, () => put({ groups: answer.data }));
    if (answer.data.some((g) => g.active && !before.has(g.room)) && active() === identity) {
      await runSummaries();
    }
  };

  // noteLeftOut records who was left out of the group or server, for this
  // identity only: the room's latest answer replaces its earlier one.
  const noteLeftOut = (identity: string | null, added: GroupAdditionDto): void => {
    if (identity !== null && active() === identity) {
      const others = get().leftOut.filter((l) => l.room !== added.room);
      put({ leftOut: added.leftOut.length === 0 ? others : [...others, { room: added.room, identities: added.leftOut }] });
    }
  };
  // thenGroup notes who was left out of the group, then reloads the groups.
  const thenGroup = (identity: string | null) => (added: GroupAdditionDto) => {
    noteLeftOut(identity, added);
    return reloadGroups();
  };

  const actions: Pick<ListsActions, "dismissLeftOut" | "createGroup" | "addToGroup" | "removeFromGroup" | "leaveGroup"> = {
    dismissLeftOut: (room) => put({ leftOut: get().leftOut.filter((l) => l.room !== room) }),
    createGroup: (members, name) => act(commands.createGroupDm(members, name), thenGroup(active())),
    addToGroup: async (room, members) => {
      const asked = askChange?.(room, { kind: "add", identities: members });
      const answer = await act(commands.addToGroup(room, members), thenGroup(active()));
      asked?.(isUnclear(answer));
      return answer;
    },
    removeFromGroup: async (room, members) => {
      const asked = askChange?.(room, { kind: "remove", identities: members });
      const answer = await act(commands.removeFromGroup(room, members), reloadGroups);
      asked?.(isUnclear(answer));
      return answer;
    },
    leaveGroup: (room) => act(commands.leaveGroup(room), reloadGroups),
  };

  return {
    actions,
    noteLeftOut,
    // listen registers the host's group events, in the order the page
    // registers them.
    listen: (dispatcher: Pick<EventDispatcher, "on">): void => {
      dispatcher.on("roomChanged", (e) => (get().groups.some((g) => g.room === e.room) ? reloadGroups() : undefined));
      dispatcher.on("groupMembersChanged", () => reloadGroups());
    },
  };
}
