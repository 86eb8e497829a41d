// The panes of server views: the loader that waits for a server's state,
// the channel view that routes to a text channel's room view or a voice
// room, and the plain server page for servers without channels and for
// channels that are gone.
import { useEffect, useRef, type ReactNode } from "react";
import type { ServerViewDto } from "../../client/types";
import { Button } from "../../ui";
import { RoomHeader } from "../../ui/frame/header";
import { RemovalNote } from "../../ui/frame/removal-note";
import { channelToOpen, goToServer, hasPermission, isStage, MANAGE_CHANNELS } from "../../ui/helpers";
import { useScreens } from "../context";
import { ErrorBlock, ReadingNote } from "../conversation/blocks";
import { RoomView } from "../room/room-view";
import { CATCHING_UP, NOT_IN_LIST, READING_SERVER, useRemoval } from "./sidebar";
import { VoiceRoom } from "./voice-room";
import "./servers.css";

export const NO_CHANNEL_HERE = "This channel is not in your list.";
export const ASK_FOR_CHANNELS = "Someone whose role manages channels can add one.";

function Region({ label, children }: { label: string; children: ReactNode }) {
  return (
    <section aria-label={label} className="frame-pane">
      {children}
    </section>
  );
}

// ServerLoader shows `children` with the server's view once it is listed
// and read; until then it says why not.
export function ServerLoader({ serverId, label, children }: { serverId: string; label: string; children: (view: ServerViewDto) => ReactNode }) {
  const { page } = useScreens();
  const entry = page.lists.store((s) => s.servers.find((x) => x.info.server === serverId && x.info.active) ?? null);
  const left = page.lists.store((s) => (entry === null ? (s.servers.find((x) => x.info.server === serverId && !x.info.active) ?? null) : null));
  const removal = useRemoval(page, left?.view ?? null);
  const loaded = page.lists.store((s) => s.loaded);
  const error = page.lists.store((s) => s.error);
  if (entry?.view != null) {
    return <>{children(entry.view)}</>;
  }
  let body: ReactNode;
  if (entry !== null) {
    body =
      error !== null ? (
        <ErrorBlock error={error} onRetry={() => void page.lists.store.getState().refreshServer(serverId)} />
      ) : (
        <ReadingNote text={entry.info.ready ? READING_SERVER : CATCHING_UP} />
      );
  } else if (error !== null) {
    body = <ErrorBlock error={error} onRetry={() => void page.lists.store.getState().refresh()} />;
  } else if (loaded) {
    body = (
      <div className="flex flex-col items-start gap-3">
        {removal === null ? <p className="m-0 text-sm text-text-secondary">{NOT_IN_LIST}</p> : <RemovalNote removal={removal} />}
        <Button variant="secondary" onClick={() => page.nav.getState().go({ kind: "home", page: "friends" })}>
          Go to Friends
        </Button>
      </div>
    );
  } else {
    body = <ReadingNote text={READING_SERVER} />;
  }
  return (
    <Region label={entry?.info.name ?? label}>
      <RoomHeader crumbs={[]} />
      <div className="p-4">{body}</div>
    </Region>
  );
}

export function ServerScreen({ serverId, channelId }: { serverId: string; channelId: string | null }) {
  return (
    <ServerLoader serverId={serverId} label="Channel">
      {(view) => <ChannelView key={serverId} view={view} channelId={channelId ?? ""} />}
    </ServerLoader>
  );
}

// ServerAdminScreen holds the server settings screen for one server.
export function ServerAdminScreen({ serverId, settings }: { serverId: string; settings: (view: ServerViewDto) => ReactNode }) {
  return (
    <ServerLoader serverId={serverId} label="Server settings">
      {(view) => <ServerKeyed key={serverId}>{settings(view)}</ServerKeyed>}
    </ServerLoader>
  );
}

// ServerKeyed only carries the key that starts its content afresh for
// each server.
function ServerKeyed({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

function PlainServerPage({ name, children }: { name: string; children: ReactNode }) {
  return (
    <Region label={name}>
      <RoomHeader crumbs={[name]} />
      <div className="flex flex-col items-start gap-3 p-6">{children}</div>
    </Region>
  );
}

function ChannelView({ view, channelId }: { view: ServerViewDto; channelId: string }) {
  const { page } = useScreens();
  const sent = useRef(false);
  const choosing = channelId === "" && view.channels.length > 0;
  useEffect(() => {
    if (!choosing || sent.current) {
      return;
    }
    sent.current = true;
    const { history, view: current, go } = page.nav.getState();
    go({ kind: "server", serverId: view.id, channelId: channelToOpen(view, [...history, current]) });
  }, [choosing, page, view]);
  if (choosing) {
    return null;
  }
  const channel = view.channels.find((c) => c.id === channelId) ?? null;
  if (channel !== null) {
    if (isStage(channel)) {
      return <VoiceRoom page={page} server={view} channel={channel} />;
    }
    return <RoomView roomId={channel.id} crumbs={[view.name, channel.name]} />;
  }
  if (view.channels.length === 0) {
    return (
      <PlainServerPage name={view.name}>
        <p className="m-0 text-sm text-text-secondary">{`${view.name} has no channels yet.`}</p>
        {hasPermission(view.myPermissions, MANAGE_CHANNELS) ? (
          <Button variant="secondary" onClick={() => page.nav.getState().go({ kind: "serverAdmin", serverId: view.id })}>
            Open server settings
          </Button>
        ) : (
          <p className="m-0 text-sm text-text-secondary">{ASK_FOR_CHANNELS}</p>
        )}
      </PlainServerPage>
    );
  }
  return (
    <PlainServerPage name={view.name}>
      <p className="m-0 text-sm text-text-secondary">{NO_CHANNEL_HERE}</p>
      <Button variant="secondary" onClick={() => goToServer({ lists: page.lists.store, nav: page.nav }, view.id)}>
        {`Go to ${view.name}`}
      </Button>
    </PlainServerPage>
  );
}
