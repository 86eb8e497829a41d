// The servers slice of the lists store: the servers this identity is in
// with their views, the servers it was banned from, and the administration
// of a server (channels, roles, overrides, kicks and bans, adding friends),
// each action reading the server again once the host took it. Called on
// the page's thread only.
import type { Facade } from "../client/commands";
import type { EventDispatcher } from "../client/runtime";
import type { GroupAdditionDto, Result, ServerInfoDto, ServerViewDto } from "../client/types";
import { countedRooms, type BannedFrom, type ListsActions, type ListsCore, type ServerEntry } from "./listsData";

// ServerCommand names the host commands that are also this slice's actions
// of the same name and arguments: each action runs its command and then,
// all but the join, reads the server again.
type ServerCommand =
  | "createServer"
  | "joinServer"
  | "createChannel"
  | "renameChannel"
  | "deleteChannel"
  | "createRole"
  | "setRolePermissions"
  | "assignRole"
  | "unassignRole"
  | "setOverride"
  | "kick"
  | "ban"
  | "unban"
  | "addToServer";

export type ServersDeps = {
  core: ListsCore;
  commands: Pick<Facade, "servers" | "serverState" | ServerCommand>;
  // runSummaries runs the unread summaries refresh now and waits for it.
  runSummaries(): Promise<void>;
  // noteLeftOut records who could not be added to a group or server yet.
  noteLeftOut(identity: string | null, added: GroupAdditionDto): void;
};

type ServerActions = Pick<ListsActions, "dismissBanned" | "refreshServer" | ServerCommand>;

export function createServers({ core, commands, runSummaries, noteLeftOut }: ServersDeps) {
  const { get, put, gated, active, noteError, act } = core;

  const serverEntries = (infos: ServerInfoDto[], views: Map<string, ServerViewDto>, held: ServerEntry[]): ServerEntry[] =>
    infos.map((info) => ({
      info,
      view: views.get(info.server) ?? held.find((s) => s.info.server === info.server)?.view ?? null,
    }));

  // leftActive: the servers `infos` names as left that `held` still had as
  // active. withBans: bannedFrom with those of `left` whose state (in
  // `views`, where it could be read) bans `identity`.
  const leftActive = (infos: ServerInfoDto[], held: ServerEntry[]): ServerInfoDto[] =>
    infos.filter((i) => !i.active && held.some((s) => s.info.server === i.server && s.info.active));
  const withBans = (identity: string, left: ServerInfoDto[], views: Map<string, ServerViewDto>): BannedFrom[] => {
    const known = get().bannedFrom;
    const added = left
      .filter((i) => views.get(i.server)?.banned.includes(identity) === true && !known.some((b) => b.server === i.server))
      .map((i) => ({ server: i.server, name: i.name }));
    return added.length === 0 ? known : [...known, ...added];
  };

  const refreshServer = async (server: string): Promise<Result<ServerInfoDto[]>> => {
    const identity = active();
    const [infos, view] = await Promise.all([commands.servers(), commands.serverState(server)]);
    if (identity === null || active() === null) {
      return infos;
    }
    if (infos.status === "error") {
      noteError(infos.error);
      return infos;
    }
    const counted = new Set(countedRooms(get()));
    const newChannel = view.status === "ok" && view.data.active && view.data.channels.some((c) => !counted.has(c.id));
    const views = new Map<string, ServerViewDto>(view.status === "ok" ? [[server, view.data]] : []);
    gated(identity, () => {
      const left = leftActive(infos.data, get().servers).filter((i) => i.server === server);
      put({ servers: serverEntries(infos.data, views, get().servers), bannedFrom: withBans(identity, left, views) });
    });
    if (newChannel && active() === identity) {
      await runSummaries();
    }
    return infos;
  };

  const thenServer = (server: string) => () => refreshServer(server);

  const actions: ServerActions = {
    dismissBanned: (server) => put({ bannedFrom: get().bannedFrom.filter((b) => b.server !== server) }),
    refreshServer,
    createServer: (name) => act(commands.createServer(name), (server) => refreshServer(server)),
    joinServer: (inviteToken) => act(commands.joinServer(inviteToken), () => undefined),
    createChannel: (server, name, kind, isPrivate, parent) =>
      act(commands.createChannel(server, name, kind, isPrivate, parent), thenServer(server)),
    renameChannel: (server, channel, name) => act(commands.renameChannel(server, channel, name), thenServer(server)),
    deleteChannel: (server, channel) => act(commands.deleteChannel(server, channel), thenServer(server)),
    createRole: (server, name, permissions) => act(commands.createRole(server, name, permissions), thenServer(server)),
    setRolePermissions: (server, role, permissions) =>
      act(commands.setRolePermissions(server, role, permissions), thenServer(server)),
    assignRole: (server, member, role) => act(commands.assignRole(server, member, role), thenServer(server)),
    unassignRole: (server, member, role) => act(commands.unassignRole(server, member, role), thenServer(server)),
    setOverride: (server, channel, role, allow, deny) =>
      act(commands.setOverride(server, channel, role, allow, deny), thenServer(server)),
    kick: (server, member) => act(commands.kick(server, member), thenServer(server)),
    ban: (server, member) => act(commands.ban(server, member), thenServer(server)),
    unban: (server, member) => act(commands.unban(server, member), thenServer(server)),
    addToServer: (server, members) => {
      const identity = active();
      return act(commands.addToServer(server, members), (added) => {
        noteLeftOut(identity, added);
        return refreshServer(server);
      });
    },
  };

  return {
    actions,
    serverEntries,
    leftActive,
    withBans,
    // listen registers the host's server events, in the order the page
    // registers them.
    listen: (dispatcher: Pick<EventDispatcher, "on">): void => {
      dispatcher.on("serverChanged", (e) => refreshServer(e.server));
      dispatcher.on("serverJoinAborted", (e) => refreshServer(e.server));
    },
  };
}
