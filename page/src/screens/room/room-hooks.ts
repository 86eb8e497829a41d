// The room view's state, one concern per hook: the timeline's items with
// their route and unreadable-history lines, the notice a failed action
// leaves, focus that moves after a draw, the connection details and their
// shortcut, the Trusted Friend steps of a direct message, and the actions
// on a message. Each is called once per draw of the room view, in the
// order the view calls them.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import type { AttachmentDialogs } from "../../client/dialogs";
import { recordText } from "../../client/errors";
import type { AttachmentDto, MessageDto, Result } from "../../client/types";
import type { Page } from "../../stores/page";
import { isConnectionDetailsKey, modalOpen } from "../../ui/shortcuts";
import type { PaneRegistry } from "../../ui/workspace";
import type { Notice } from "../conversation/sending";
import type { ConversationState } from "../conversation/state";
import type { ReactingTo } from "../conversation/view";
import { NO_ROUTE_SEEN, offersRequest, reactionStep, seeRoute, seeUnreadable, shownMessages, timelineItems, type RouteWatch, type SystemItem } from "./items";

export const CHIP_SELECTOR = 'button[aria-label^="Connection:"]';
const FOCUSABLE = "button:not([disabled]), a[href], input:not([disabled])";

const nowhereFocused = () => document.activeElement === null || document.activeElement === document.body;

const NO_LINES: readonly SystemItem[] = [];

// useTimelineItems: the messages shown and the timeline's items, with a line
// for each change of route, one for history that did not read here, and
// the lines the host told (`told`).
export function useTimelineItems(conversation: ConversationState, told: readonly SystemItem[] = NO_LINES) {
  const [watch, setWatch] = useState<RouteWatch>(NO_ROUTE_SEEN);
  const [unreadableLine, setUnreadableLine] = useState<SystemItem | null>(null);
  const { route, transport } = conversation;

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
  const system = useMemo(
    () => [...watch.system, ...(unreadableLine === null ? [] : [unreadableLine]), ...told],
    [watch.system, unreadableLine, told],
  );
  const items = useMemo(() => timelineItems(shown, system), [shown, system]);
  const newest = shown.length === 0 ? null : shown[shown.length - 1]!;
  return { shown, items, newest };
}

// useAnswers: the notice line, and the handlers that put a failed answer in
// it.
export function useAnswers(page: Page) {
  const [notice, setNotice] = useState<Notice | null>(null);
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
  return { notice, setNotice, handle, handlePost };
}

export type FocusTarget = "details" | "chip" | "search";

// useFocusAfter: where focus moves after the draw that changed what is on
// screen; the view sets the ref's target before it changes its state.
export function useFocusAfter(element: HTMLElement | null): MutableRefObject<FocusTarget | null> {
  const focusAfter = useRef<FocusTarget | null>(null);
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
  return focusAfter;
}

// useConnectionDetails: whether the connection details are open, and their
// shortcut, heard before anything in the page sees the key and only by the
// pane the user is in.
export function useConnectionDetails(input: {
  element: HTMLElement | null;
  apple: boolean;
  registry: PaneRegistry;
  focusAfter: MutableRefObject<FocusTarget | null>;
}) {
  const { element, apple, registry, focusAfter } = input;
  const [detailsOpen, setDetailsOpen] = useState(false);

  const closeDetails = () => {
    setDetailsOpen(false);
    focusAfter.current = "chip";
  };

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

  return { detailsOpen, setDetailsOpen, closeDetails };
}

export type TrustStep = { kind: "consent"; mode: "asking" | "answering" } | { kind: "revoke" };

// useTrustSteps: the Trusted Friend steps of a direct message: asking or
// answering, withdrawing a request, and stopping a direct connection. Each
// step starts from the connection chip, which takes focus back.
export function useTrustSteps(input: {
  page: Page;
  conversation: ConversationState;
  element: HTMLElement | null;
  setDetailsOpen: (open: boolean) => void;
  handle: (answer: Result<unknown>) => void;
  setNotice: (notice: Notice | null) => void;
}) {
  const { page, conversation, element, setDetailsOpen, handle, setNotice } = input;
  const { place, trust } = conversation;
  const dm = place.kind === "dm";
  const [trustStep, setTrustStep] = useState<TrustStep | null>(null);
  const [sending, setSending] = useState(false);

  const fromChip = (step: TrustStep) => {
    element?.querySelector<HTMLElement>(CHIP_SELECTOR)?.focus();
    setDetailsOpen(false);
    setTrustStep(step);
  };

  const openConsent = () => {
    if (!offersRequest(dm, trust)) {
      return;
    }
    fromChip({ kind: "consent", mode: trust === "incomingPending" ? "answering" : "asking" });
  };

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

  return {
    trustStep,
    sending,
    openConsent,
    askRevoke: () => fromChip({ kind: "revoke" }),
    share,
    withdraw,
    revoke,
    stay: () => setTrustStep(null),
  };
}

// useMessageActions: the actions on one message of the timeline, and the
// message each of its dialogs is open for.
export function useMessageActions(input: {
  page: Page;
  roomId: string;
  me: string | null;
  element: HTMLElement | null;
  dialogs: AttachmentDialogs;
  handlePost: (answer: Result<unknown>) => void;
  setNotice: (notice: Notice | null) => void;
}) {
  const { page, roomId, me, element, dialogs, handlePost, setNotice } = input;
  const [reactingTo, setReactingTo] = useState<ReactingTo | null>(null);
  const [editing, setEditing] = useState<MessageDto | null>(null);
  const [deleting, setDeleting] = useState<MessageDto | null>(null);
  const [discarding, setDiscarding] = useState<MessageDto | null>(null);
  const messages = () => page.messages.getState();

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

  return {
    messages,
    reactingTo,
    doneReacting: () => setReactingTo(null),
    onReact,
    onSave,
    editing,
    setEditing,
    deleting,
    setDeleting,
    discarding,
    setDiscarding,
  };
}
