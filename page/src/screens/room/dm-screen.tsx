// The direct and group conversation screen: finds the conversation in the
// lists, shows its room view with the call controls above the timeline,
// and opens the direct link to a Trusted friend on its own, saying why
// while it cannot.
import { useState, type ReactNode } from "react";
import type { AttachmentDialogs } from "../../client/dialogs";
import { invitationWaiting } from "../../stores/limits";
import { Button } from "../../ui/button";
import { ErrorAlert } from "../../ui/blocks";
import { callErrorText, qualityLine } from "../../ui/frame/call-text";
import { RoomHeader } from "../../ui/frame/header";
import { CallPanel, type CallParticipant } from "../../ui/frame/panels";
import { RemovalNote } from "../../ui/frame/removal-note";
import { groupTitle, useNames, usePictures } from "../../ui/helpers";
import { IconButton } from "../../ui/icon-button";
import { CircleExclamationPoint, Phone } from "../../ui/icons";
import type { PaneRegistry } from "../../ui/workspace";
import { useScreens } from "../context";
import { ReadingNote } from "../conversation/blocks";
import { LeftOutNote } from "./left-out";
import { linkFailureNote, linkFailureText, linkFailureTitle, useDirectLink, type LinkFailure } from "./direct-link";
import { formatClock } from "../../ui/format";
import { RoomView } from "./room-view";
import "./room.css";

export const NOT_IN_LIST_TEXT = "This conversation is not in your list.";
export const READING_LISTS_TEXT = "Reading your conversations.";

export type DmScreenProps = {
  roomId: string;
  // Stand-ins for tests; the page's own by default.
  dialogs?: AttachmentDialogs;
  registry?: PaneRegistry;
};

export function DmScreen({ roomId, dialogs, registry }: DmScreenProps) {
  const { page } = useScreens();
  const dm = page.lists.store((s) => s.dms.find((d) => d.room === roomId) ?? null);
  const group = page.lists.store((s) => (dm === null ? (s.groups.find((g) => g.room === roomId && g.active) ?? null) : null));
  const removed = page.lists.store((s) =>
    dm === null && group === null ? (s.groups.find((g) => g.room === roomId && !g.active && g.removedBy !== null) ?? null) : null,
  );
  const unreadable = page.lists.store((s) => (dm === null && group === null ? s.groups.some((g) => g.room === roomId && g.unreadable) : false));
  const { nameOf } = useNames(page, group?.members ?? (removed?.removedBy ? [removed.removedBy] : []));
  const peer = dm?.peer ?? null;
  const linkFailure = useDirectLink(peer, roomId);

  if (removed !== null && removed.removedBy !== null) {
    return <RemovedFromGroup headline={removedFromGroupText(removed.name, nameOf(removed.removedBy))} />;
  }
  if (unreadable) {
    return <UnreadableGroup />;
  }
  if (dm === null && group === null) {
    return <NotInList />;
  }
  const title = dm !== null ? dm.username : groupTitle(group!, nameOf);
  return <Conversation roomId={roomId} title={title} linkFailure={linkFailure} dialogs={dialogs} registry={registry} />;
}

// removedFromGroupText says who took this identity out of a group; a left
// group keeps no member list, so a group without a name is "a group".
export function removedFromGroupText(groupName: string, by: string): string {
  return `${by} removed you from ${groupName !== "" ? groupName : "a group"}.`;
}

export const REMOVED_FROM_GROUP_NOTE = "You no longer get its messages. Someone still in it can add you again.";

// RemovedFromGroup stands for a group conversation another member took
// this identity out of: who did it, and what that means.
function RemovedFromGroup({ headline }: { headline: string }) {
  return (
    <section aria-label="Conversation" className="frame-pane">
      <RoomHeader crumbs={[]} />
      <div className="p-4">
        <RemovalNote removal={{ headline, note: REMOVED_FROM_GROUP_NOTE }} />
      </div>
    </section>
  );
}

export const UNREADABLE_GROUP_TEXT = "What this device kept of this group is damaged and could not be read.";
export const UNREADABLE_GROUP_NOTE =
  "Its messages do not reach this device and you cannot post here. Ask someone in the group to remove you and add you again.";

// UnreadableGroup stands for a group conversation whose copy on this
// device is damaged: it cannot be read or written here until a member
// brings this identity in again, which only they can do.
function UnreadableGroup() {
  return (
    <section aria-label="Conversation" className="frame-pane">
      <RoomHeader crumbs={[]} />
      <div className="p-4">
        <RemovalNote removal={{ headline: UNREADABLE_GROUP_TEXT, note: UNREADABLE_GROUP_NOTE }} />
      </div>
    </section>
  );
}

function NotInList() {
  const { page } = useScreens();
  const loaded = page.lists.store((s) => s.loaded);
  const error = page.lists.store((s) => s.error);
  let body: ReactNode;
  if (loaded) {
    body = (
      <div className="flex flex-col items-start gap-3">
        <p className="m-0 text-sm text-text-secondary">{NOT_IN_LIST_TEXT}</p>
        <Button variant="secondary" onClick={() => page.nav.getState().go({ kind: "home", page: "friends" })}>
          Go to Friends
        </Button>
      </div>
    );
  } else if (error !== null) {
    body = <ErrorAlert error={error} onRetry={() => void page.lists.store.getState().refresh()} />;
  } else {
    body = <ReadingNote text={READING_LISTS_TEXT} />;
  }
  return (
    <section aria-label="Conversation" className="frame-pane">
      <RoomHeader crumbs={[]} />
      <div className="p-4">{body}</div>
    </section>
  );
}

type ConversationProps = {
  roomId: string;
  title: string;
  linkFailure: LinkFailure | null;
  dialogs?: AttachmentDialogs;
  registry?: PaneRegistry;
};

function Conversation({ roomId, title, linkFailure, dialogs, registry }: ConversationProps) {
  const { page } = useScreens();
  const here = page.calls((s) => s.active?.room === roomId);
  const joining = page.calls((s) => s.joining === roomId);
  const invitation = page.calls((s) => s.invites[roomId] ?? null);
  const leftOut = page.lists.store((s) => s.leftOut.some((l) => l.room === roomId));
  const { nameOf } = useNames(page, invitation === null ? [] : [invitation.from]);
  const [callError, setCallError] = useState<string | null>(null);
  // A call someone started here in the last hour, which this device has
  // not joined.
  const waiting = invitationWaiting(invitation, Date.now(), here, joining) ? invitation : null;

  const start = async () => {
    setCallError(null);
    const answer = await page.calls.getState().join(roomId);
    if (answer.status === "error") {
      setCallError(callErrorText(answer.error));
    }
  };

  const actions =
    here || joining ? undefined : <IconButton label={`Start a call with ${title}`} icon={Phone} onClick={() => void start()} />;

  const above =
    callError === null && !joining && !here && waiting === null && linkFailure === null && !leftOut ? undefined : (
      <>
        {leftOut && <LeftOutNote room={roomId} />}
        {linkFailure !== null && (
          <div className="room-above">
            <div role="status" aria-label="Direct connection" className="frame-note flex flex-col items-start gap-1">
              <span className="text-sm font-semibold text-text-primary">{linkFailureTitle(title)}</span>
              <span className="text-sm text-text-secondary">{linkFailureText(title, linkFailure)}</span>
              <span className="text-sm text-text-secondary">{linkFailureNote(title)}</span>
            </div>
          </div>
        )}
        {waiting !== null && (
          <div className="room-above">
            <div role="status" className="frame-note flex flex-col items-start gap-2">
              <span className="text-sm font-semibold text-text-primary">{`${nameOf(waiting.from)} started a call here at ${formatClock(waiting.atMs)}.`}</span>
              <Button variant="primary" size="sm" leading={<Phone className="size-icon-row" aria-hidden />} onClick={() => void start()}>
                Join the call
              </Button>
            </div>
          </div>
        )}
        {callError !== null && (
          <div className="room-above">
            <div role="alert" className="conversation-alert">
              <CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
              <span className="flex-1 text-sm text-text-primary">{callError}</span>
              <Button variant="quiet" size="sm" onClick={() => setCallError(null)}>
                Dismiss
              </Button>
            </div>
          </div>
        )}
        {joining && (
          <div className="room-above">
            <div role="status" className="frame-note flex flex-col items-start gap-2">
              <span className="text-sm font-semibold text-text-primary">Connecting to the call</span>
              <span className="text-sm text-text-secondary">Waiting for your relay's call server to answer.</span>
              <Button variant="secondary" size="sm" onClick={() => void page.calls.getState().leave()}>
                Cancel the call
              </Button>
            </div>
          </div>
        )}
        {here && (
          <div className="room-above-fill">
            <RoomCall roomId={roomId} title={title} />
          </div>
        )}
      </>
    );

  return <RoomView roomId={roomId} crumbs={[title]} actions={actions} above={above} dialogs={dialogs} registry={registry} />;
}

// RoomCall is the call panel of this room: this identity first, then the
// others as the call reports them.
function RoomCall({ roomId, title }: { roomId: string; title: string }) {
  const { page } = useScreens();
  const me = page.session.store((s) => (s.state === "unlocked" ? s.me : null));
  const participants = page.calls((s) => s.participants);
  const muted = page.calls((s) => s.muted);
  const deafened = page.calls((s) => s.deafened);
  const transport = page.trust((s) => s.transports[roomId] ?? null);
  const others = Object.keys(participants).filter((id) => id !== me?.identity);
  const { nameOf } = useNames(page, others);
  const pictures = usePictures(page, others);
  const list: CallParticipant[] = [];
  if (me !== null) {
    list.push({ id: me.identity, name: me.username, avatar: null, speaking: false, muted, you: true });
  }
  for (const id of others) {
    const voice = participants[id]!;
    list.push({ id, name: nameOf(id), avatar: pictures[id] ?? null, speaking: voice.speaking, muted: voice.muted, you: false });
  }
  const calls = () => page.calls.getState();
  return (
    <CallPanel
      room={title}
      participants={list}
      quality={qualityLine(transport?.type ?? null)}
      deafened={deafened}
      onMute={() => void calls().setMuted(!calls().muted)}
      onDeafen={() => void calls().setDeafened(!calls().deafened)}
      onLeave={() => void calls().leave()}
    />
  );
}
