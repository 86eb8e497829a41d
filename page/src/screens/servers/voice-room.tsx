// The voice room: where a channel call is joined, watched and left. This
// build carries no audio or video; the call panel says so.
import { useEffect, useRef, useState } from "react";
import type { AppError, ChannelDto, ServerViewDto } from "../../client/types";
import { invitationWaiting, RELAY_FILE_MAX_MB } from "../../stores/limits";
import type { ServerEntry } from "../../stores/lists";
import type { Page } from "../../stores/page";
import { Button, icons } from "../../ui";
import { formatClock } from "../../ui/format";
import { callErrorText, qualityLine } from "../../ui/frame/call-text";
import { RoomHeader, type HeaderTool } from "../../ui/frame/header";
import { CallPanel, type CallParticipant } from "../../ui/frame/panels";
import { hasPermission, STREAM, useNames, usePictures } from "../../ui/helpers";
import { isApplePlatform, isConnectionDetailsKey, modalOpen, shortcutLabel } from "../../ui/shortcuts";
import { panes as pageRegistry, usePaneContext, useRegisterPane, type PaneRegistry } from "../../ui/workspace";
import { RelayUnreachableStrip } from "../conversation/blocks";
import { ConnectionDetails } from "../timeline/connection";

export const NO_STREAM_RIGHT = "Your roles here do not let you join calls in this room.";
export const ANOTHER_CONVERSATION = "another conversation";
const NO_COMMANDS = {};

// roomName: the name of the server channel with that room id in any
// server, else "another conversation".
export function roomName(servers: readonly ServerEntry[], room: string): string {
  for (const s of servers) {
    const channel = s.view?.channels.find((c) => c.id === room);
    if (channel !== undefined) {
      return channel.name;
    }
  }
  return ANOTHER_CONVERSATION;
}

// idleLines: what the room says before joining, in order.
export function idleLines(input: {
  invitation: { name: string; atMs: number } | null;
  now: number;
  inCallElsewhere: string | null;
  connectingElsewhere: string | null;
  joinMuted: boolean;
  joinDeafened: boolean;
}): string[] {
  const lines: string[] = [];
  if (input.invitation !== null && invitationWaiting(input.invitation, input.now, false, false)) {
    lines.push(`${input.invitation.name} started a call here at ${formatClock(input.invitation.atMs)}.`);
  }
  lines.push("Who is here shows once you join.");
  if (input.inCallElsewhere !== null) {
    lines.push(`You are in a call in ${input.inCallElsewhere}. Joining this room leaves it.`);
  }
  if (input.connectingElsewhere !== null) {
    lines.push(`A call in ${input.connectingElsewhere} is still connecting. Joining this room calls it off.`);
  }
  if (input.joinDeafened) {
    lines.push("You join deafened.");
  } else if (input.joinMuted) {
    lines.push("You join muted.");
  }
  return lines;
}

export type VoiceRoomProps = {
  page: Page;
  server: ServerViewDto;
  channel: ChannelDto;
  // Stand-ins for tests; the page's own by default.
  registry?: PaneRegistry;
  userAgent?: string;
  now?: () => number;
};

export function VoiceRoom(props: VoiceRoomProps) {
  return <VoiceRoomOf key={props.channel.id} {...props} />;
}

function VoiceRoomOf({ page, server, channel, registry = pageRegistry, userAgent, now = Date.now }: VoiceRoomProps) {
  const room = channel.id;
  const pane = usePaneContext();
  const apple = isApplePlatform(userAgent);
  const relayReachable = page.session.store((s) => s.relayReachable);
  const active = page.calls((s) => s.active);
  const joining = page.calls((s) => s.joining);
  const invitation = page.calls((s) => s.invites[room] ?? null);
  const servers = page.lists.store((s) => s.servers);
  const joinMuted = page.prefs((s) => s.joinMuted);
  const joinDeafened = page.prefs((s) => s.joinDeafened);
  const [element, setElement] = useState<HTMLElement | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [joinError, setJoinError] = useState<AppError | null>(null);
  const { nameOf } = useNames(page, invitation === null ? [] : [invitation.from]);

  useRegisterPane(element, room, NO_COMMANDS, registry);
  const toggle = useRef(() => {});
  toggle.current = () => setDetailsOpen((o) => !o);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isConnectionDetailsKey(event, apple) || event.repeat || modalOpen(document) || !registry.isCurrent(element)) {
        return;
      }
      event.preventDefault();
      toggle.current();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [apple, element, registry]);

  const join = async () => {
    setJoinError(null);
    const answer = await page.calls.getState().join(room);
    if (answer.status === "error") {
      setJoinError(answer.error);
    } else if (page.calls.getState().active?.room === room) {
      page.session.store.getState().noteRelayReached();
    }
  };

  const route = channel.private ? "private" : "relayed";
  const offline = !relayReachable;
  const tools: HeaderTool[] = pane.split !== null ? ["split"] : [];
  const canStream = hasPermission(channel.permissions, STREAM);

  let body;
  if (active?.room === room) {
    body = <InCall page={page} channelName={channel.name} />;
  } else if (joining === room) {
    body = (
      <div className="flex flex-col items-start gap-3 p-6">
        <div role="status" className="flex flex-col gap-1">
          <span className="text-sm font-semibold text-text-primary">Connecting to the call</span>
          <span className="text-sm text-text-secondary">Waiting for your relay's call server to answer.</span>
        </div>
        <Button variant="secondary" onClick={() => void page.calls.getState().leave()}>
          Cancel the call
        </Button>
        <div className="flex gap-2">
          <Button variant="secondary" disabled leading={<icons.Mic className="size-icon-row" aria-hidden />}>
            Mute
          </Button>
          <Button variant="secondary" disabled leading={<icons.Headphones className="size-icon-row" aria-hidden />}>
            Deafen
          </Button>
        </div>
        <p className="m-0 text-sm text-text-secondary">Mute and deafen work once you are in the call.</p>
      </div>
    );
  } else {
    const lines = idleLines({
      invitation: invitation === null ? null : { name: nameOf(invitation.from), atMs: invitation.atMs },
      now: now(),
      inCallElsewhere: active !== null && active.room !== room ? roomName(servers, active.room) : null,
      connectingElsewhere: joining !== null && joining !== room ? roomName(servers, joining) : null,
      joinMuted,
      joinDeafened,
    });
    body = (
      <div className="flex flex-col items-start gap-3 p-6">
        {lines.map((line) => (
          <p key={line} className="m-0 text-sm text-text-secondary">
            {line}
          </p>
        ))}
        <Button variant="primary" size="lg" disabled={!canStream} onClick={() => void join()}>
          {`Join ${channel.name}`}
        </Button>
        {!canStream && <p className="m-0 text-sm text-text-secondary">{NO_STREAM_RIGHT}</p>}
      </div>
    );
  }

  return (
    <section ref={setElement} aria-label={`${channel.name}, ${server.name}`} className="frame-pane">
      <RoomHeader
        crumbs={[server.name, channel.name]}
        route={route}
        offline={offline}
        tools={tools}
        splitOpen={pane.split?.open ?? false}
        onTool={(t) => (t === "split" ? pane.split?.toggle() : undefined)}
        routeOpen={detailsOpen}
        onRoute={() => setDetailsOpen((o) => !o)}
        onRouteClose={() => setDetailsOpen(false)}
        transport={
          <ConnectionDetails
            state={route}
            offline={offline}
            peerName={channel.name}
            encryption="mls"
            relayFileLimitMb={RELAY_FILE_MAX_MB}
            shortcut={shortcutLabel("T", true, apple)}
          />
        }
      />
      {joinError !== null &&
        (joinError.kind === "relay_unreachable" ? (
          !relayReachable && (
            <div className="room-above">
              <RelayUnreachableStrip onRetry={join} />
            </div>
          )
        ) : (
          <div className="room-above">
            <div role="alert" className="conversation-alert">
              <icons.CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
              <span className="flex-1 text-sm text-text-primary">{callErrorText(joinError)}</span>
              <Button variant="quiet" size="sm" onClick={() => setJoinError(null)}>
                Dismiss
              </Button>
            </div>
          </div>
        ))}
      <div className="server-voice-body">{body}</div>
    </section>
  );
}

function InCall({ page, channelName }: { page: Page; channelName: string }) {
  const me = page.session.store((s) => (s.state === "unlocked" ? s.me : null));
  const participants = page.calls((s) => s.participants);
  const muted = page.calls((s) => s.muted);
  const deafened = page.calls((s) => s.deafened);
  const others = Object.keys(participants).filter((id) => id !== me?.identity);
  const { nameOf } = useNames(page, others);
  const pictures = usePictures(page, me === null ? others : [...others, me.identity]);
  const list: CallParticipant[] = others.map((id) => {
    const voice = participants[id]!;
    return { id, name: nameOf(id), avatar: pictures[id] ?? null, speaking: voice.speaking, muted: voice.muted, you: false };
  });
  if (me !== null) {
    list.push({ id: me.identity, name: me.username, avatar: pictures[me.identity] ?? null, speaking: false, muted, you: true });
  }
  const calls = () => page.calls.getState();
  return (
    <CallPanel
      room={channelName}
      participants={list}
      quality={qualityLine(null)}
      deafened={deafened}
      onMute={() => void calls().setMuted(!calls().muted)}
      onDeafen={() => void calls().setDeafened(!calls().deafened)}
      onLeave={() => void calls().leave()}
    />
  );
}
