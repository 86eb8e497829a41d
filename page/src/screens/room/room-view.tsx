// The room view: the screen around one conversation of any kind. It puts
// the header, search, timeline, conversation view and inspector together
// and owns what happens between them: the rows the timeline gets, the lines
// that record a change of route, the actions on a message, the connection
// details with their shortcut, and the Trusted Friend steps of a direct
// message.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Facade } from "../../client/commands";
import { attachmentDialogs, type AttachmentDialogs } from "../../client/dialogs";
import { recordText } from "../../client/errors";
import type { AttachmentDto, MessageDto, Result } from "../../client/types";
import { RELAY_FILE_MAX_MB } from "../../stores/limits";
import { isLocalId, maybeDelivered } from "../../stores/messages";
import { ConfirmDialog } from "../../ui/blocks";
import { usePictures, useNames } from "../../ui/helpers";
import { isApplePlatform, isConnectionDetailsKey, modalOpen, shortcutLabel } from "../../ui/shortcuts";
import { panes as pageRegistry, usePaneContext, useRegisterPane, type PaneRegistry } from "../../ui/workspace";
import { useScreens } from "../context";
import { ErrorBlock, ReadingNote } from "../conversation/blocks";
import { draftKey, draftsOf } from "../conversation/drafts";
import type { Notice } from "../conversation/sending";
import { useConversation, type ConversationState } from "../conversation/state";
import { ConversationView, type ReactingTo } from "../conversation/view";
import { Inspector, RoomHeader, type HeaderTool, type InspectorTab, type RoleGroup } from "../frame/header";
import { ConnectionDetails, ConsentDialog } from "../timeline/connection";
import { conversationPeople, memberGroups, pinEntries } from "../timeline/lists";
import { deliveryNews, FileCard, MessageRow } from "../timeline/message";
import { PinsList } from "../timeline/pins";
import { SearchBar } from "../timeline/search";
import { messageText } from "../timeline/text";
import { SystemLine, Timeline, type JumpRequest } from "../timeline/timeline";
import type { TimelineItem } from "../timeline/rows";
import { EditDialog } from "./edit-dialog";
import {
  filesOf,
  isPending,
  NO_ROUTE_SEEN,
  offersRequest,
  reactionStep,
  seeRoute,
  seeUnreadable,
  shownMessages,
  timelineItems,
  type RouteWatch,
  type SystemItem,
} from "./items";
import "./room.css";

export const READING_TEXT = "Reading this conversation.";
export const EMPTY_TEXT = "Nothing has been said here yet.";
export const NO_FILES_TEXT = "No files have been shared here yet.";
export const RELAY_FILE_LIMIT_MB = RELAY_FILE_MAX_MB;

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

type TrustStep = { kind: "consent"; mode: "asking" | "answering" } | { kind: "revoke" };

// RoomView starts afresh for every room: nothing one room's view holds
// belongs to another.
export function RoomView(props: RoomViewProps) {
  return <RoomViewOf key={props.roomId} {...props} />;
}

const CHIP_SELECTOR = 'button[aria-label^="Connection:"]';
const FOCUSABLE = "button:not([disabled]), a[href], input:not([disabled])";

const nowhereFocused = () => document.activeElement === null || document.activeElement === document.body;

function RoomViewOf({ roomId, crumbs, actions, above, members, dialogs = attachmentDialogs, commands, registry = pageRegistry, userAgent }: RoomViewProps) {
  const { page } = useScreens();
  const conversation = useConversation(roomId);
  const pane = usePaneContext();
  const title = crumbs[crumbs.length - 1] ?? "";
  const relayReachable = page.session.store((s) => s.relayReachable);
  const friends = page.lists.store((s) => s.friends);
  const apple = isApplePlatform(userAgent);

  const [element, setElement] = useState<HTMLElement | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [tab, setTab] = useState<InspectorTab | null>(null);
  const [presenceNote, setPresenceNote] = useState(true);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [reactingTo, setReactingTo] = useState<ReactingTo | null>(null);
  const [editing, setEditing] = useState<MessageDto | null>(null);
  const [deleting, setDeleting] = useState<MessageDto | null>(null);
  const [discarding, setDiscarding] = useState<MessageDto | null>(null);
  const [jump, setJump] = useState<JumpRequest | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [watch, setWatch] = useState<RouteWatch>(NO_ROUTE_SEEN);
  const [unreadableLine, setUnreadableLine] = useState<SystemItem | null>(null);
  const [trustStep, setTrustStep] = useState<TrustStep | null>(null);
  const [sending, setSending] = useState(false);

  const { place, route, transport, trust } = conversation;
  const dm = place.kind === "dm";
  const me = conversation.me?.identity ?? null;
  const offline = !relayReachable && route !== "direct";

  // A route seen for the first time sets where the lines start; each later
  // change is one line at the time it was seen.
  useEffect(() => {
    if (transport !== null) {
      setWatch((w) => seeRoute(w, route, Date.now()));
    }
  }, [transport, route]);

  // History that did not read on this device is said once, where the
  // timeline stood when a load first told of it.
  const unreadable = conversation.unreadable;
  useEffect(() => {
    setUnreadableLine((line) => seeUnreadable(line, unreadable, Date.now()));
  }, [unreadable]);

  const shown = useMemo(() => shownMessages(conversation.messages), [conversation.messages]);
  const system = useMemo(() => (unreadableLine === null ? watch.system : [...watch.system, unreadableLine]), [watch.system, unreadableLine]);
  const items = useMemo(() => timelineItems(shown, system), [shown, system]);
  const newest = shown.length === 0 ? null : shown[shown.length - 1]!;

  const people = useMemo(() => conversationPeople(place, conversation.messages, tab === "members"), [place, conversation.messages, tab]);
  const { nameOf } = useNames(page, people);
  const peerName = place.kind === "dm" ? (friends.find((f) => f.identity === place.peer)?.username ?? title) : title;

  // Store answers land after later draws; the setters never change, but the
  // notice handler reads the session at the moment the answer lands.
  const handle = useCallback(
    (answer: Result<unknown>) => {
      if (answer.status === "error") {
        setNotice({ kind: "error", text: recordText(answer.error) });
      } else {
        page.session.store.getState().noteRelayReached();
      }
    },
    [page],
  );
  // handlePost takes the answer of a post (a reaction, pin, edit, delete or
  // resend): the host keeps a post and answers with the relay gone too, so
  // its success only asks the relay again.
  const handlePost = useCallback(
    (answer: Result<unknown>) => {
      if (answer.status === "error") {
        setNotice({ kind: "error", text: recordText(answer.error) });
      } else {
        page.relay.hint();
      }
    },
    [page],
  );
  const messages = () => page.messages.getState();

  // Focus moves after the draw that changed what is on screen.
  const focusAfter = useRef<"details" | "chip" | "search" | null>(null);
  useLayoutEffect(() => {
    const wanted = focusAfter.current;
    focusAfter.current = null;
    if (wanted === null || element === null) {
      return;
    }
    if (wanted === "details") {
      const panel = element.querySelector<HTMLElement>('[role="dialog"][aria-label="Connection details"]');
      if (panel !== null) {
        const first = panel.querySelector<HTMLElement>(FOCUSABLE);
        if (first !== null) {
          first.focus();
        } else {
          panel.tabIndex = -1;
          panel.focus();
        }
      }
    } else if (wanted === "chip") {
      if (nowhereFocused()) {
        element.querySelector<HTMLElement>(CHIP_SELECTOR)?.focus();
      }
    } else {
      element.querySelector<HTMLElement>('header button[aria-label="Search this conversation"]')?.focus();
    }
  });

  const closeDetails = () => {
    setDetailsOpen(false);
    focusAfter.current = "chip";
  };

  // The shortcut is heard before anything in the page sees the key, and only
  // by the pane the user is in.
  const toggleByKey = useRef<() => void>(() => {});
  toggleByKey.current = () => {
    if (detailsOpen) {
      closeDetails();
    } else {
      setDetailsOpen(true);
      focusAfter.current = "details";
    }
  };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isConnectionDetailsKey(event, apple) || event.repeat || modalOpen(document) || !registry.isCurrent(element)) {
        return;
      }
      event.preventDefault();
      toggleByKey.current();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [apple, element, registry]);

  const openConsent = () => {
    if (!offersRequest(dm, trust)) {
      return;
    }
    element?.querySelector<HTMLElement>(CHIP_SELECTOR)?.focus();
    setDetailsOpen(false);
    setTrustStep({ kind: "consent", mode: trust === "incomingPending" ? "answering" : "asking" });
  };

  const toggleInspector = () => setTab((t) => (t === null ? "members" : null));

  useRegisterPane(element, roomId, pane.inspector ? { toggleInspector, requestTrust: openConsent } : { requestTrust: openConsent }, registry);

  const share = async (mode: "asking" | "answering") => {
    if (place.kind !== "dm") {
      return;
    }
    setSending(true);
    const trustStore = page.trust.getState();
    const answer = mode === "answering" ? await trustStore.accept(place.peer) : await trustStore.request(place.peer);
    setSending(false);
    setTrustStep(null);
    handle(answer);
  };

  const withdraw = async () => {
    if (place.kind !== "dm") {
      return;
    }
    const answer = await page.trust.getState().revoke(place.peer);
    if (answer.status === "error") {
      setNotice({ kind: "error", text: recordText(answer.error) });
    }
  };

  const revoke = async () => {
    setTrustStep(null);
    await withdraw();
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

  const closeSearch = () => {
    setSearchOpen(false);
    focusAfter.current = "search";
  };

  const onReact = (message: MessageDto, key: string | null) => {
    if (key === null) {
      const focused = document.activeElement;
      const fallback = element?.querySelector<HTMLElement>(`[data-message-id="${message.id}"] button[aria-label="Add a reaction"]`) ?? null;
      const returnTo = focused instanceof HTMLElement && focused !== document.body ? focused : fallback;
      setReactingTo({ messageId: message.id, returnTo });
      return;
    }
    const step = reactionStep(message, key, me);
    const store = messages();
    const answer =
      step.kind === "unreact"
        ? store.unreact(roomId, message.id, step.emoji)
        : step.kind === "reactCustom"
          ? store.reactCustom(roomId, message.id, step.pick)
          : store.react(roomId, message.id, step.emoji);
    void answer.then(handlePost);
  };

  const onSave = async (message: MessageDto, attachment: AttachmentDto) => {
    const path = await dialogs.save(attachment.safeName);
    if (path === null) {
      return;
    }
    let started = false;
    const answer = await page.transfers.getState().download(roomId, message.id, attachment.index, path, (transfer) => {
      started = true;
      setNotice({ kind: "saving", transfer });
    });
    // A transfer that started reports its own failure in the saving line.
    if (answer.status === "error" && !started) {
      setNotice({ kind: "error", text: recordText(answer.error) });
    }
  };

  const jumpTo = (id: string) => setJump({ id });

  const announce = (item: TimelineItem): string | null => {
    if (item.kind === "system") {
      return null;
    }
    if (item.message.author === me) {
      // One's own message is said only when it did not go.
      return item.message.delivery?.failed === true ? deliveryNews(item.message) : null;
    }
    const text = messageText(item.message);
    return text === "" ? `New message from ${nameOf(item.message.author)}.` : `New message from ${nameOf(item.message.author)}: ${text}`;
  };

  // A message of the user's that stops being sent and fails is said, as an
  // arrival is: the row changes in place, where nobody looking elsewhere
  // would see it.
  const announceChange = (before: TimelineItem, after: TimelineItem): string | null => {
    if (before.kind !== "message" || after.kind !== "message" || after.message.author !== me) {
      return null;
    }
    return before.message.delivery?.failed !== true && after.message.delivery?.failed === true ? deliveryNews(after.message) : null;
  };

  const renderRow = (item: TimelineItem) => {
    if (item.kind === "system") {
      return <SystemLine text={item.text} glyph={item.glyph} />;
    }
    const message = item.message;
    const replied = message.replyTo === null ? null : (shown.find((m) => m.id === message.replyTo) ?? null);
    return (
      <MessageRow
        roomId={roomId}
        message={message}
        me={me}
        people={{ nameOf }}
        replyTo={replied}
        newest={message.id === newest?.id}
        // A message not yet answered for has no id the read marker may keep;
        // its row is seen again under the host's id.
        onSeen={() => {
          if (!isLocalId(message.id)) {
            conversation.markRead({ id: message.id, sent: message.sent });
          }
        }}
        onReply={(m) => {
          if (me !== null) {
            draftsOf(page.session)
              .getState()
              .update(draftKey(me, roomId), (d) => ({ ...d, replyTo: m.id }));
          }
        }}
        onReact={onReact}
        onEdit={setEditing}
        onDelete={setDeleting}
        onResend={(m) => void messages().resend(roomId, m.id).then(handlePost)}
        onDiscard={setDiscarding}
        onPin={(m) => void (m.pinned ? messages().unpin(roomId, m.id) : messages().pin(roomId, m.id)).then(handlePost)}
        onJump={jumpTo}
        onSave={(m, a) => void onSave(m, a)}
      />
    );
  };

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
      relayFileLimitMb={RELAY_FILE_LIMIT_MB}
      shortcut={shortcutLabel("T", true, apple)}
      onRequest={offersRequest(dm, trust) ? openConsent : undefined}
      onWithdraw={dm && pending ? () => void withdraw() : undefined}
      onRevoke={
        dm && linked
          ? () => {
              element?.querySelector<HTMLElement>(CHIP_SELECTOR)?.focus();
              setDetailsOpen(false);
              setTrustStep({ kind: "revoke" });
            }
          : undefined
      }
    />
  );

  const groups = useMemberGroups(conversation, members, nameOf);
  const pins = useMemo(() => pinEntries(shown, me, nameOf), [shown, me, nameOf]);
  const files = useMemo(() => filesOf(shown), [shown]);

  let area: ReactNode;
  if (shown.length === 0 && conversation.error !== null) {
    area = (
      <div className="room-placeholder">
        <ErrorBlock error={conversation.error} onRetry={conversation.retry} />
      </div>
    );
  } else if (shown.length === 0 && conversation.loading) {
    area = (
      <div className="room-placeholder">
        <ReadingNote text={READING_TEXT} />
      </div>
    );
  } else if (items.length === 0) {
    area = (
      <div className="room-placeholder">
        <ReadingNote text={EMPTY_TEXT} />
      </div>
    );
  } else {
    area = (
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
          <div className="room-timeline">{area}</div>
          <ConversationView
            conversation={conversation}
            title={title}
            peerName={dm ? peerName : null}
            nameOf={nameOf}
            reactingTo={reactingTo}
            onReactingDone={() => setReactingTo(null)}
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
            presenceNote={presenceNote}
            onDismissPresenceNote={() => setPresenceNote(false)}
            pins={<PinsList pins={pins} onJump={jumpTo} onUnpin={(id) => void messages().unpin(roomId, id).then(handlePost)} />}
            files={
              files.length === 0 ? (
                <p className="m-0 text-sm text-text-secondary">{NO_FILES_TEXT}</p>
              ) : (
                <ul aria-label="Files" className="room-files">
                  {files.map(({ message, attachment }) => (
                    <li key={`${message.id}:${attachment.index}`}>
                      <FileCard name={attachment.safeName} size={attachment.size} onSave={() => void onSave(message, attachment)} />
                    </li>
                  ))}
                </ul>
              )
            }
            encryption={{ mode: { kind: dm ? "olm" : "mls" } }}
          />
        )}
      </div>
      {trustStep?.kind === "consent" && (
        <ConsentDialog peer={peerName} mode={trustStep.mode} sending={sending} onStay={() => setTrustStep(null)} onShare={() => void share(trustStep.mode)} />
      )}
      {trustStep?.kind === "revoke" && (
        <ConfirmDialog
          tone="danger"
          title={`Stop connecting directly with ${peerName}?`}
          body={`This conversation goes back to relayed now. ${peerName} stops getting your address, but keeps the last one they saw.`}
          confirmLabel="Stop sharing my IP"
          onConfirm={() => void revoke()}
          onCancel={() => setTrustStep(null)}
        />
      )}
      {editing !== null && (
        <EditDialog
          current={messageText(editing)}
          onCancel={() => setEditing(null)}
          onSave={(text) => {
            const target = editing;
            setEditing(null);
            void messages().edit(roomId, target.id, text).then(handlePost);
          }}
        />
      )}
      {deleting !== null && (
        <ConfirmDialog
          title="Delete this message?"
          body="It is deleted for everyone in this conversation."
          confirmLabel="Delete message"
          onConfirm={() => {
            const target = deleting;
            setDeleting(null);
            // A refused message others may hold is still the host's to end:
            // it deletes it for everyone and stops keeping it, in one step.
            const kept = target.delivery?.failed === true && maybeDelivered(target.delivery);
            void (kept ? messages().discard(roomId, target.id) : messages().remove(roomId, target.id)).then(handlePost);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
      {discarding !== null && (
        <ConfirmDialog
          title="Remove this message?"
          body="It was not sent, so nobody else has it. It is removed from this device only."
          confirmLabel="Remove message"
          onConfirm={() => {
            const target = discarding;
            setDiscarding(null);
            void messages().discard(roomId, target.id).then(handlePost);
          }}
          onCancel={() => setDiscarding(null)}
        />
      )}
    </section>
  );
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
