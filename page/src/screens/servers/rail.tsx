// The server rail's content: the active servers with their unread counts,
// the pending joins, where the user is, and the create and join buttons.
import { useMemo, useState } from "react";
import type { ServerEntry } from "../../stores/lists";
import type { View } from "../../stores/nav";
import type { Page } from "../../stores/page";
import { ServerRail, type RailServer } from "../../ui/frame/panels";
import { goHome, goToServer, initials, INVITED_SERVER } from "../../ui/helpers";
import { CreateServerDialog, useServerDialogs } from "./dialogs";

// railCurrent: the server of a server or server settings view, the request
// of a waiting page, else home.
export function railCurrent(view: View): string {
  switch (view.kind) {
    case "server":
    case "serverAdmin":
      return view.serverId;
    case "joinRequest":
      return view.requestId;
    default:
      return "home";
  }
}

// railItems: the active servers in list order, named by their view when
// there is one, counting the unread messages of the view's channels.
export function railItems(servers: readonly ServerEntry[], unread: Readonly<Record<string, number>>): RailServer[] {
  return servers
    .filter((s) => s.info.active)
    .map((s) => {
      const name = s.view?.name ?? s.info.name;
      const count = (s.view?.channels ?? []).reduce((sum, c) => sum + (unread[c.id] ?? 0), 0);
      return { id: s.info.server, name, initials: initials(name), picture: null, unread: count > 0, count };
    });
}

export function RailContent({ page, view }: { page: Page; view: View }) {
  const servers = page.lists.store((s) => s.servers);
  const unread = page.lists.store((s) => s.unread);
  const homeUnread = page.lists.store((s) => s.homeUnread);
  const fetching = page.session.store((s) => s.fetching);
  const activeRoom = page.calls((s) => s.active?.room ?? null);
  const requests = page.joinRequests((s) => s.requests);
  const dialogs = useServerDialogs();
  const [creating, setCreating] = useState(false);
  const entries = useMemo(() => railItems(servers, unread), [servers, unread]);
  const pending = useMemo(() => requests.map((r) => ({ id: r.id, name: INVITED_SERVER })), [requests]);
  const callServerId =
    activeRoom === null ? null : (servers.find((s) => s.info.active && s.view?.channels.some((c) => c.id === activeRoom))?.info.server ?? null);
  const pendingIds = new Set(pending.map((p) => p.id));
  return (
    <>
      <ServerRail
        servers={entries}
        current={railCurrent(view)}
        homeUnread={homeUnread}
        pendingInvites={pending}
        callServerId={callServerId}
        onSelect={(to) => {
          if (to === "home") {
            goHome({ nav: page.nav });
          } else if (pendingIds.has(to)) {
            page.nav.getState().go({ kind: "joinRequest", requestId: to });
          } else {
            goToServer({ lists: page.lists.store, nav: page.nav }, to);
          }
        }}
        onCreate={() => setCreating(true)}
        onJoin={() => dialogs.open({ kind: "join" })}
        fetching={fetching}
      />
      {creating && <CreateServerDialog page={page} onClose={() => setCreating(false)} />}
    </>
  );
}
