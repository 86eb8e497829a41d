// The screen the main pane shows for each kind of view: home is the
// friends or Trusted friends screen, a conversation its room view, a
// server its channel view, server settings their screen, and a join
// request its waiting page.
import type { Page } from "../../stores/page";
import type { View } from "../../stores/nav";
import { FriendsScreen, TrustedScreen } from "../friends";
import { DmScreen } from "../room/dm-screen";
import { JoinWaitingScreen } from "../servers/join-waiting";
import { ServerAdminScreen, ServerScreen } from "../servers/server-view";
import { ServerSettings } from "../servers/settings/screen";

export function ConversationScreen({ roomId }: { roomId: string }) {
  return <DmScreen roomId={roomId} />;
}

// ScreenFor draws the screen for a view; a kind it does not know shows the
// friends screen.
export function ScreenFor({ page, view }: { page: Page; view: View }) {
  switch (view.kind) {
    case "home":
      return view.page === "trusted" ? <TrustedScreen /> : <FriendsScreen />;
    case "dm":
      return <ConversationScreen roomId={view.roomId} />;
    case "server":
      return <ServerScreen serverId={view.serverId} channelId={view.channelId} />;
    case "serverAdmin":
      return <ServerAdminScreen serverId={view.serverId} settings={(server) => <ServerSettings page={page} view={server} />} />;
    case "joinRequest":
      return <JoinWaitingScreen page={page} requestId={view.requestId} />;
    default:
      return <FriendsScreen />;
  }
}
