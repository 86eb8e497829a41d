// The room view: the screen around one conversation of any kind. It puts
// the header, search, timeline, conversation view and inspector together
// and owns what happens between them: the rows the timeline gets, the lines
// that record a change of route, the actions on a message, the connection
// details with their shortcut, and the Trusted Friend steps of a direct
// message. Each of those concerns is a hook of room-hooks.ts, and the
// dialogs they open are in room-dialogs.tsx.
import { useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import type { Facade } from "../../client/commands";
import { attachmentDialogs, type AttachmentDialogs } from "../../client/dialogs";
import type { AttachmentDto, MessageDto } from "../../client/types";
import { RELAY_FILE_MAX_MB } from "../../stores/limits";
import { isLocalId } from "../../stores/messages";
import { NO_SENDER, type MemberChange, type MissingNote, type UnclearChange } from "../../stores/roomNotes";
import { Inspector, RoomHeader, type HeaderTool, type InspectorTab, type RoleGroup } from "../../ui/frame/header";
import { usePictures, useNames } from "../../ui/helpers";
import { isApplePlatform, shortcutLabel } from "../../ui/shortcuts";
import { panes as pageRegistry, usePaneContext, useRegisterPane, type PaneRegistry } from "../../ui/workspace";
import { useScreens } from "../context";
import { ErrorBlock, ReadingNote } from "../conversation/blocks";
import { draftKey, draftsOf } from "../conversation/drafts";
import { useConversation, type ConversationState } from "../conversation/state";
import { ConversationView } from "../conversation/view";
import { ConnectionDetails } from "../timeline/connection";
import { conversationPeople, memberGroups, pinEntries } from "../timeline/lists";
import { deliveryNews, FileCard, MessageRow } from "../timeline/message";
import { PinsList } from "../timeline/pins";
import type { TimelineItem } from "../timeline/rows";
import { SearchBar } from "../timeline/search";
import { messageText } from "../timeline/text";
import { SystemLine, Timeline, type JumpRequest } from "../timeline/timeline";
import { copiesLine, filesOf, isPending, memberNoteLines, missingLines, offersRequest } from "./items";
import { MessageDialogs, TrustDialogs } from "./room-dialogs";
import { useAnswers, useConnectionDetails, useFocusAfter, useMessageActions, useTimelineItems, useTrustSteps } from "./room-hooks";
import "./room.css";

export const READING_TEXT = "Reading this conversation.";
export const EMPTY_TEXT = "Nothing has been said here yet.";
export const NO_FILES_TEXT = "No files have been shared here yet.";

export type RoomViewProps = {
  roomId: string;
  crumbs: readonly string[];
  actions?: ReactNode;
  above?: ReactNode;
  members?: readonly RoleGroup[];
  // Stand-ins for tests; the page's own by default.
  dialogs?: AttachmentDialogs;
  commands?: Pick<Facade, "gifSearch" | "serverEmoji">;
  registry?: PaneRegistry;
  userAgent?: string;
};

// RoomView starts afresh for every room: nothing one room's view holds
// belongs to another.
export function RoomView(props: RoomViewProps) {
  return <RoomViewOf key={props.roomId} {...props} />;
}

function RoomViewOf({ roomId, crumbs, actions, above, members, dialogs = attachmentDialogs, commands, registry = pageRegistry, userAgent }: RoomViewProps) {
  const { page } = useScreens();
  const conversation = useConversation(roomId);
  const pane = usePaneContext();
  const title = crumbs[crumbs.length - 1] ?? "";
  const relayReachable = page.session.store((s) => s.relayReachable);
  const friends = page.lists.store((s) => s.friends);
  const apple = isApplePlatform(userAgent);

  const [element, setElement] = useState<HTMLElement | null>(null);
  const [tab, setTab] = useState<InspectorTab | null>(null);
  const [presenceNote, setPresenceNote] = useState(true);
  const [jump, setJump] = useState<JumpRequest | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);

  const { place, route, trust } = conversation;
  const dm = place.kind === "dm";
  const me = conversation.me?.identity ?? null;
  const offline = !relayReachable && route !== "direct";

  const notes = useRoomNotes(roomId);
  const people = useMemo(
    () => [...conversationPeople(place, conversation.messages, tab === "members"), ...notes.people],
    [place, conversation.messages, tab, notes.people],
  );
  const { nameOf } = useNames(page, people);
  const told = useMemo(
    () => [...missingLines(notes.missing, nameOf), ...(notes.copies === null ? [] : [copiesLine(notes.copies, nameOf)])],
    [notes.missing, notes.copies, nameOf],
  );
  const memberNotes = useMemo(() => memberNoteLines(notes.changes, notes.unclear, nameOf), [notes.changes, notes.unclear, nameOf]);
  const { shown, items, newest } = useTimelineItems(conversation, told);
  const peerName = place.kind === "dm" ? (friends.find((f) => f.identity === place.peer)?.username ?? title) : title;

  const { notice, setNotice, handle, handlePost } = useAnswers(page);
  const focusAfter = useFocusAfter(element);
  const { detailsOpen, setDetailsOpen, closeDetails } = useConnectionDetails({ element, apple, registry, focusAfter });
  const steps = useTrustSteps({ page, conversation, element, setDetailsOpen, handle, setNotice });
  const acts = useMessageActions({ page, roomId, me, element, dialogs, handlePost, setNotice });
  const { messages } = acts;

  const toggleInspector = () => setTab((t) => (t === null ? "members" : null));

  useRegisterPane(
    element,
    roomId,
    pane.inspector ? { toggleInspector, requestTrust: steps.openConsent } : { requestTrust: steps.openConsent },
    registry,
  );

  const closeSearch = () => {
    setSearchOpen(false);
    focusAfter.current = "search";
  };

  const onTool = (tool: HeaderTool) => {
    switch (tool) {
      case "search":
        if (searchOpen) {
          closeSearch();
        } else {
          setSearchOpen(true);
        }
        return;
      case "split":
        pane.split?.toggle();
        return;
      case "inspector":
        toggleInspector();
        return;
    }
  };

  const jumpTo = useCallback((id: string) => setJump({ id }), []);

  // What a row does is read when it is done, so the rows are drawn anew
  // only when what they show changes, not at every draw of the room view.
  const rowActions = useRef({ conversation, acts, messages, handlePost });
  rowActions.current = { conversation, acts, messages, handlePost };
  const newestId = newest?.id ?? null;
  const renderRow = useCallback(
    (item: TimelineItem) => {
      if (item.kind === "system") {
        return <SystemLine text={item.text} glyph={item.glyph} />;
      }
      const message = item.message;
      const replied = message.replyTo === null ? null : (shown.find((m) => m.id === message.replyTo) ?? null);
      const run = () => rowActions.current;
      return (
        <MessageRow
          roomId={roomId}
          message={message}
          me={me}
          people={{ nameOf }}
          replyTo={replied}
          newest={message.id === newestId}
          // A message not yet answered for has no id the read marker may keep;
          // its row is seen again under the host's id.
          onSeen={() => {
            if (!isLocalId(message.id)) {
              run().conversation.markRead({ id: message.id, sent: message.sent });
            }
          }}
          onReply={(m) => {
            if (me !== null) {
              draftsOf(page.session)
                .getState()
                .update(draftKey(me, roomId), (d) => ({ ...d, replyTo: m.id }));
            }
          }}
          onReact={(m, emoji) => run().acts.onReact(m, emoji)}
          onEdit={(m) => run().acts.setEditing(m)}
          onDelete={(m) => run().acts.setDeleting(m)}
          onResend={(m) => void run().messages().resend(roomId, m.id).then(run().handlePost)}
          onDiscard={(m) => run().acts.setDiscarding(m)}
          onPin={(m) => {
            const { messages: store, handlePost: told } = run();
            void (m.pinned ? store().unpin(roomId, m.id) : store().pin(roomId, m.id)).then(told);
          }}
          onJump={jumpTo}
          onSave={(m, a) => void run().acts.onSave(m, a)}
        />
      );
    },
    [shown, roomId, me, nameOf, newestId, page, jumpTo],
  );

  // New arrivals are announced, and a message of the user's that stops
  // being sent and fails is said as an arrival is: the row changes in
  // place, where nobody looking elsewhere would see it.
  const announce = useCallback(
    (item: TimelineItem): string | null => {
      if (item.kind === "system") {
        return null;
      }
      if (item.message.author === me) {
        // One's own message is said only when it did not go.
        return item.message.delivery?.failed === true ? deliveryNews(item.message) : null;
      }
      const text = messageText(item.message);
      return text === "" ? `New message from ${nameOf(item.message.author)}.` : `New message from ${nameOf(item.message.author)}: ${text}`;
    },
    [me, nameOf],
  );
  const announceChange = useCallback(
    (before: TimelineItem, after: TimelineItem): string | null => {
      if (before.kind !== "message" || after.kind !== "message" || after.message.author !== me) {
        return null;
      }
      return before.message.delivery?.failed !== true && after.message.delivery?.failed === true ? deliveryNews(after.message) : null;
    },
    [me],
  );

  const tools: HeaderTool[] = ["search"];
  if (pane.split !== null) {
    tools.push("split");
  }
  if (pane.inspector) {
    tools.push("inspector");
  }

  const linked = route === "direct" || route === "fellBack";
  const pending = isPending(trust);
  const details = (
    <ConnectionDetails
      state={route}
      offline={offline}
      peerName={peerName}
      encryption={dm ? "olm" : "mls"}
      group={place.kind === "group"}
      pending={pending}
      relayFileLimitMb={RELAY_FILE_MAX_MB}
      shortcut={shortcutLabel("T", true, apple)}
      onRequest={offersRequest(dm, trust) ? steps.openConsent : undefined}
      onWithdraw={dm && pending ? () => void steps.withdraw() : undefined}
      onRevoke={dm && linked ? steps.askRevoke : undefined}
    />
  );

  const groups = useMemberGroups(conversation, members, nameOf);
  const pins = useMemo(() => pinEntries(shown, me, nameOf), [shown, me, nameOf]);
  const files = useMemo(() => filesOf(shown), [shown]);

  return (
    <section ref={setElement} aria-label={title} className="frame-pane">
      <RoomHeader
        crumbs={crumbs}
        route={route}
        offline={offline}
        trustedChip={trust === "mutual"}
        tools={tools}
        inspectorOpen={tab !== null}
        splitOpen={pane.split?.open ?? false}
        searchOpen={searchOpen}
        transport={details}
        routeOpen={detailsOpen}
        onRoute={() => setDetailsOpen((open) => !open)}
        onRouteClose={closeDetails}
        onTool={onTool}
        actions={actions}
      />
      <div className="room-body">
        <div className="room-column">
          {searchOpen && (
            <SearchBar
              roomId={roomId}
              nameOf={nameOf}
              onJump={(id) => {
                messages().reveal(roomId, id);
                jumpTo(id);
              }}
              onClose={closeSearch}
            />
          )}
          {above}
          {shown.length > 0 && conversation.error !== null && (
            <div className="room-above">
              <ErrorBlock error={conversation.error} onRetry={conversation.retry} />
            </div>
          )}
          <div className="room-timeline">
            {timelineArea({ conversation, shown: shown.length, items, jump, title, renderRow, announce, announceChange })}
          </div>
          <ConversationView
            conversation={conversation}
            title={title}
            peerName={dm ? peerName : null}
            nameOf={nameOf}
            reactingTo={acts.reactingTo}
            onReactingDone={acts.doneReacting}
            onJump={setJump}
            notice={notice}
            onNotice={setNotice}
            dialogs={dialogs}
            commands={commands}
          />
        </div>
        {pane.inspector && tab !== null && (
          <Inspector
            tab={tab}
            onTab={setTab}
            members={groups}
            memberNotes={memberNotes}
            presenceNote={presenceNote}
            onDismissPresenceNote={() => setPresenceNote(false)}
            pins={<PinsList pins={pins} onJump={jumpTo} onUnpin={(id) => void messages().unpin(roomId, id).then(handlePost)} />}
            files={<FilesList files={files} onSave={(message, attachment) => void acts.onSave(message, attachment)} />}
            encryption={{ mode: { kind: dm ? "olm" : "mls" } }}
          />
        )}
      </div>
      <TrustDialogs peerName={peerName} steps={steps} />
      <MessageDialogs roomId={roomId} actions={acts} handlePost={handlePost} />
    </section>
  );
}

// timelineArea is what the timeline's place shows: the failure or the
// reading note while nothing is shown, the empty note, else the timeline.
function timelineArea(input: {
  conversation: ConversationState;
  shown: number;
  items: TimelineItem[];
  jump: JumpRequest | null;
  title: string;
  renderRow: (item: TimelineItem) => ReactNode;
  announce: (item: TimelineItem) => string | null;
  announceChange: (before: TimelineItem, after: TimelineItem) => string | null;
}): ReactNode {
  const { conversation, shown, items, jump, title, renderRow, announce, announceChange } = input;
  if (shown === 0 && conversation.error !== null) {
    return (
      <div className="room-placeholder">
        <ErrorBlock error={conversation.error} onRetry={conversation.retry} />
      </div>
    );
  }
  if (shown === 0 && conversation.loading) {
    return (
      <div className="room-placeholder">
        <ReadingNote text={READING_TEXT} />
      </div>
    );
  }
  if (items.length === 0) {
    return (
      <div className="room-placeholder">
        <ReadingNote text={EMPTY_TEXT} />
      </div>
    );
  }
  return (
    <Timeline
      items={items}
      newSinceId={conversation.newSinceId}
      jumpTo={jump}
      label={`Messages in ${title}`}
      renderRow={renderRow}
      announce={announce}
      announceChange={announceChange}
      onLoadEarlier={conversation.hasEarlier ? conversation.loadEarlier : undefined}
    />
  );
}

// FilesList lists the files shared in the room, for the inspector.
function FilesList({ files, onSave }: { files: ReturnType<typeof filesOf>; onSave: (message: MessageDto, attachment: AttachmentDto) => void }) {
  if (files.length === 0) {
    return <p className="m-0 text-sm text-text-secondary">{NO_FILES_TEXT}</p>;
  }
  return (
    <ul aria-label="Files" className="room-files">
      {files.map(({ message, attachment }) => (
        <li key={`${message.id}:${attachment.index}`}>
          <FileCard name={attachment.safeName} size={attachment.size} onSave={() => onSave(message, attachment)} />
        </li>
      ))}
    </ul>
  );
}

const NO_MISSING: readonly MissingNote[] = [];
const NO_CHANGES: readonly MemberChange[] = [];
const NO_UNCLEAR: readonly UnclearChange[] = [];

// useRoomNotes: what the host told of the room that its loads do not
// answer (room notes store), and everyone those notes name.
function useRoomNotes(roomId: string) {
  const { page } = useScreens();
  const missing = page.roomNotes((s) => s.missing[roomId] ?? NO_MISSING);
  const changes = page.roomNotes((s) => s.changes[roomId] ?? NO_CHANGES);
  const unclear = page.roomNotes((s) => s.unclear[roomId] ?? NO_UNCLEAR);
  const copies = page.roomNotes((s) => s.copies[roomId] ?? null);
  const people = useMemo(
    () => [
      ...missing.flatMap((n) => (n.sender === NO_SENDER ? [] : [n.sender])),
      ...changes.flatMap((c) => [...c.added, ...c.removed]),
      ...unclear.flatMap((u) => u.identities),
      ...(copies === null || copies.peer === "" ? [] : [copies.peer]),
    ],
    [missing, changes, unclear, copies],
  );
  return { missing, changes, unclear, copies, people };
}

// useMemberGroups: the groups the screen gave, else the default ones for
// the place, with each member's picture once it is loaded.
function useMemberGroups(conversation: ConversationState, given: readonly RoleGroup[] | undefined, nameOf: (id: string) => string): readonly RoleGroup[] {
  const { page } = useScreens();
  const me = conversation.me?.identity ?? null;
  const defaults = useMemo(() => (given === undefined ? memberGroups(conversation.place, me, nameOf) : []), [given, conversation.place, me, nameOf]);
  const ids = useMemo(() => defaults.flatMap((g) => g.members.map((m) => m.id)), [defaults]);
  const pictures = usePictures(page, ids);
  return useMemo(
    () => given ?? defaults.map((g) => ({ ...g, members: g.members.map((m) => ({ ...m, avatar: pictures[m.id] ?? null })) })),
    [given, defaults, pictures],
  );
}
