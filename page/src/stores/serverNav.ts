// Opening a server: at the channel last visited there while it still
// exists, else its first text channel. Kept with the stores so a store can
// open a server without reaching up into the UI helpers.
import type { ServerViewDto } from "../client/types";
import type { ListsStoreState } from "./lists";
import type { NavStoreState, View } from "./nav";
import { isStage } from "./workspace";

// channelToOpen: the newest still-existing channel visited in this server,
// else its first text channel, else its first channel; "" without a view.
export function channelToOpen(view: ServerViewDto | null, views: readonly View[]): string {
  if (view === null) {
    return "";
  }
  const present = new Set(view.channels.map((c) => c.id));
  for (let i = views.length - 1; i >= 0; i -= 1) {
    const v = views[i];
    if (v.kind === "server" && v.serverId === view.id && v.channelId !== null && present.has(v.channelId)) {
      return v.channelId;
    }
  }
  const text = view.channels.find((c) => !isStage(c));
  return (text ?? view.channels[0])?.id ?? "";
}

type ListsRead = { getState(): Pick<ListsStoreState, "servers"> };
type NavAccess = { getState(): Pick<NavStoreState, "view" | "history" | "go"> };

// goToServer opens the server at the channel channelToOpen picks.
export function goToServer(deps: { lists: ListsRead; nav: NavAccess }, serverId: string): void {
  const entry = deps.lists.getState().servers.find((s) => s.info.server === serverId);
  const { history, view, go } = deps.nav.getState();
  const channelId = channelToOpen(entry?.view ?? null, [...history, view]);
  go({ kind: "server", serverId, channelId });
}

