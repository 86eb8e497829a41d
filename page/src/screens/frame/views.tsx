// The screen the main pane shows for each kind of view. Home is the friends
// or Trusted friends screen, a conversation its room view; until their own
// screens exist, the others are the room header with the one crumb naming
// where the user is, offering the split tool its pane allows.
import type { ReactNode } from "react";
import type { Page } from "../../stores/page";
import type { View } from "../../stores/nav";
import { usePaneContext } from "../../ui/workspace";
import { FriendsScreen, TrustedScreen } from "../friends";
import { DmScreen } from "../room/dm-screen";
import { RoomHeader, type HeaderTool } from "./header";

function Pane({ label, children }: { label: string; children: ReactNode }) {
  return (
    <section aria-label={label} className="frame-pane">
      {children}
    </section>
  );
}

// paneTools: split when the pane offers it, then the inspector when the
// pane allows it.
function usePaneTools(inspector: boolean): { tools: HeaderTool[]; splitOpen: boolean; onTool: (tool: HeaderTool) => void } {
  const pane = usePaneContext();
  const tools: HeaderTool[] = [];
  if (pane.split !== null) {
    tools.push("split");
  }
  if (inspector && pane.inspector) {
    tools.push("inspector");
  }
  return {
    tools,
    splitOpen: pane.split?.open ?? false,
    onTool: (tool) => {
      if (tool === "split") {
        pane.split?.toggle();
      }
    },
  };
}

export function ConversationScreen({ roomId }: { roomId: string }) {
  return <DmScreen roomId={roomId} />;
}

export function ChannelScreen({ page, serverId, channelId }: { page: Page; serverId: string; channelId: string | null }) {
  const entry = page.lists.store((s) => s.servers.find((x) => x.info.server === serverId) ?? null);
  const channel = entry?.view?.channels.find((c) => c.id === channelId) ?? null;
  const title = channel?.name ?? entry?.view?.name ?? entry?.info.name ?? "";
  const { tools, splitOpen, onTool } = usePaneTools(false);
  return (
    <Pane label={title}>
      <RoomHeader crumbs={[title]} tools={tools} splitOpen={splitOpen} onTool={onTool} />
    </Pane>
  );
}

export function ServerSettingsScreen() {
  return (
    <Pane label="Server settings">
      <RoomHeader crumbs={["Server settings"]} />
    </Pane>
  );
}

export function JoinWaitingScreen() {
  return (
    <Pane label="Invited server">
      <RoomHeader crumbs={["Invited server"]} />
    </Pane>
  );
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
      return <ChannelScreen page={page} serverId={view.serverId} channelId={view.channelId} />;
    case "serverAdmin":
      return <ServerSettingsScreen />;
    case "joinRequest":
      return <JoinWaitingScreen />;
    default:
      return <FriendsScreen />;
  }
}
