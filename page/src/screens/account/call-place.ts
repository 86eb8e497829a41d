// Where the active call is, for the user panel: the room's name, what it
// belongs to, and the view that opens it.
import type { ListsStoreState } from "../../stores/lists";
import type { View } from "../../stores/nav";

export type CallPlace = { room: string; server: string; view: View };

// callPlace names the call's room from the lists: a server channel, a
// friend's direct messages or a group; a room the page does not know is
// "Call" in "Orvane" and opens Friends.
export function callPlace(room: string, lists: Pick<ListsStoreState, "servers" | "dms" | "groups">): CallPlace {
  for (const entry of lists.servers) {
    const channel = entry.view?.channels.find((c) => c.id === room);
    if (entry.view !== null && channel !== undefined) {
      const server = entry.view.name !== "" ? entry.view.name : entry.info.name;
      return { room: channel.name, server, view: { kind: "server", serverId: entry.info.server, channelId: channel.id } };
    }
  }
  const dm = lists.dms.find((d) => d.room === room);
  if (dm !== undefined) {
    return { room: dm.username, server: "Direct message", view: { kind: "dm", roomId: room } };
  }
  const group = lists.groups.find((g) => g.room === room);
  if (group !== undefined) {
    return { room: group.name, server: "Group", view: { kind: "dm", roomId: room } };
  }
  return { room: "Call", server: "Orvane", view: { kind: "home", page: "friends" } };
}
