// The conversation view: under a room's timeline, the relay-unreachable
// strip, the notice, the composer with its emoji and GIF popovers, and the
// too-long line. It carries out everything that sends.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { commands as pageCommands, type Facade } from "../../client/commands";
import { attachmentDialogs, type AttachmentDialogs } from "../../client/dialogs";
import { recordText } from "../../client/errors";
import type { EmojiDto, GifDto } from "../../client/types";
import { Button } from "../../ui/button";
import { IconButton } from "../../ui/icon-button";
import { CircleExclamationPoint, X } from "../../ui/icons";
import { Popover } from "../../ui/popover";
import { MESSAGE_TEXT_MAX_BYTES, MESSAGE_TEXT_MAX_WORDS, utf8Length } from "../../stores/limits";
import { gifKey } from "../../stores/media";
import { useScreens } from "../context";
import type { JumpRequest } from "../timeline/timeline";
import { RELAY_UNREACHABLE_TEXT, RelayUnreachableStrip } from "./blocks";
import { Composer, type ComposerAttachment } from "./composer";
import "./conversation.css";
import { draftKey, draftsOf, EMPTY_DRAFT, type Draft } from "./drafts";
import { customEmoji, STANDARD_GROUP, type CustomEmoji, type OfferedServer } from "./emoji";
import { EmojiPicker, GifPicker, gifTitle, type GifEntry } from "./pickers";
import { attach, react, sendGif, sendText, type Notice, type SendDeps } from "./sending";
import { overLimitOf, type ConversationState } from "./state";


// GIF_SEARCH_DELAY_MS is how long the GIF query must stay unchanged before
// it is searched.
export const GIF_SEARCH_DELAY_MS = 300;

// CLEAR_PX is the room kept between a message being reacted to and the top
// of the reaction picker.
const CLEAR_PX = 8;

export const TOO_LONG_TEXT = `This message is longer than ${MESSAGE_TEXT_MAX_WORDS}, so it cannot be sent. Shorten it, or send the text as a file.`;

// ReactingTo is the message whose reaction is being chosen, and the element
// to give focus back to afterwards.
export type ReactingTo = { messageId: string; returnTo: HTMLElement | null };

export type ConversationViewProps = {
  conversation: ConversationState;
  title: string;
  peerName: string | null;
  nameOf: (identity: string) => string;
  reactingTo: ReactingTo | null;
  onReactingDone: () => void;
  // onJump asks the timeline above to keep a message clear of the reaction
  // picker while it is open (null once it closed).
  onJump?: (request: JumpRequest | null) => void;
  notice: Notice | null;
  onNotice: (notice: Notice | null) => void;
  // Stand-ins for tests; the page's own by default.
  commands?: Pick<Facade, "gifSearch" | "serverEmoji">;
  dialogs?: Pick<AttachmentDialogs, "open">;
};

type Picker = "none" | "emoji" | "gif";

// savingText is the progress line of an attachment being saved.
export function savingText(transfer: { name: string; doneBytes: number; totalBytes: number; state: string; error: { kind: string } | null } | undefined): string {
  if (transfer === undefined) {
    return "";
  }
  if (transfer.state === "failed" && transfer.error !== null) {
    return recordText(transfer.error as Parameters<typeof recordText>[0]);
  }
  if (transfer.state === "done") {
    return `Saved ${transfer.name}.`;
  }
  const percent = transfer.totalBytes === 0 ? 0 : Math.floor((transfer.doneBytes * 100) / transfer.totalBytes);
  return `Saving ${transfer.name}: ${percent}%`;
}

function useOfferedServers(conversation: ConversationState): OfferedServer[] {
  const { page } = useScreens();
  const servers = page.lists.store((s) => s.servers);
  const place = conversation.place;
  return useMemo(() => {
    if (place.kind === "channel") {
      return [{ id: place.server.id, name: place.server.name }];
    }
    return servers.filter((s) => s.info.active).map((s) => ({ id: s.info.server, name: s.info.name }));
  }, [place, servers]);
}

// useCustomEmoji loads the custom emoji of `servers` each time `open`
// becomes true and while it stays open whenever the servers change. The
// previous groups stay until every server has answered; answers after the
// popover closed are dropped.
function useCustomEmoji(open: boolean, servers: OfferedServer[], commands: Pick<Facade, "serverEmoji">): CustomEmoji {
  const [custom, setCustom] = useState<CustomEmoji>({ groups: [], picks: {} });
  const serversKey = servers.map((s) => `${s.id}\u0000${s.name}`).join("\u0001");
  const latest = useRef(servers);
  latest.current = servers;
  useEffect(() => {
    if (!open) {
      return undefined;
    }
    let live = true;
    const offered = latest.current;
    void Promise.all(
      offered.map(async (s) => {
        const answer = await commands.serverEmoji(s.id);
        return [s.id, answer.status === "ok" ? answer.data : null] as const;
      }),
    ).then((pairs) => {
      if (!live) {
        return;
      }
      const answers = new Map<string, EmojiDto[]>();
      for (const [id, list] of pairs) {
        if (list !== null) {
          answers.set(id, list);
        }
      }
      setCustom(customEmoji(offered, answers));
    });
    return () => {
      live = false;
    };
  }, [open, serversKey, commands]);
  return custom;
}

export function ConversationView({
  conversation,
  title,
  peerName,
  nameOf,
  reactingTo,
  onReactingDone,
  onJump,
  notice,
  onNotice,
  commands = pageCommands,
  dialogs = attachmentDialogs,
}: ConversationViewProps) {
  const { page } = useScreens();
  const drafts = draftsOf(page.session);
  const room = conversation.roomId;
  const identity = conversation.me?.identity ?? null;
  const key = identity === null ? null : draftKey(identity, room);
  const draft: Draft = drafts((s) => (key === null ? EMPTY_DRAFT : (s.drafts[key] ?? EMPTY_DRAFT)));
  const transfers = page.transfers((s) => s.transfers);
  const relayReachable = page.session.store((s) => s.relayReachable);

  const textArea = useRef<HTMLTextAreaElement | null>(null);
  const emojiButton = useRef<HTMLButtonElement | null>(null);
  const gifButton = useRef<HTMLButtonElement | null>(null);
  const emojiSearch = useRef<HTMLInputElement | null>(null);
  const gifSearch = useRef<HTMLInputElement | null>(null);
  const popoverBox = useRef<HTMLDivElement | null>(null);
  const root = useRef<HTMLDivElement | null>(null);
  const returnFocus = useRef<HTMLElement | null>(null);

  const [picker, setPicker] = useState<Picker>("none");
  const [emojiQuery, setEmojiQuery] = useState("");
  const [gifQuery, setGifQuery] = useState("");
  const [gifResults, setGifResults] = useState<GifDto[]>([]);
  const [searching, setSearching] = useState(false);
  const searchNumber = useRef(0);

  const emojiOpen = picker === "emoji" || reactingTo !== null;
  const gifOpen = picker === "gif" && reactingTo === null;

  // The latest notice setter, for answers that land after a later draw.
  const onNoticeRef = useRef(onNotice);
  onNoticeRef.current = onNotice;

  const deps: SendDeps = {
    room,
    drafts,
    messages: () => page.messages.getState(),
    transfers: () => page.transfers.getState(),
    active: () => page.session.activeIdentity(),
    noteRelayReached: () => page.session.store.getState().noteRelayReached(),
    hintRelay: () => page.relay.hint(),
    setNotice: (n) => onNoticeRef.current(n),
    focusText: () => textArea.current?.focus(),
  };

  useKeepInView(reactingTo?.messageId ?? null, root, popoverBox, onJump);

  const custom = useCustomEmoji(emojiOpen, useOfferedServers(conversation), commands);
  const groups = useMemo(() => [STANDARD_GROUP, ...custom.groups], [custom.groups]);

  // GIF search: a new search number on every change; only the latest
  // number's answer is used.
  useEffect(() => {
    searchNumber.current += 1;
    const mine = searchNumber.current;
    const query = gifQuery.trim();
    if (picker !== "gif" || query === "") {
      setGifResults((r) => (r.length === 0 ? r : []));
      setSearching(false);
      return undefined;
    }
    setSearching(true);
    const timer = setTimeout(() => {
      void commands.gifSearch(query).then((answer) => {
        if (searchNumber.current !== mine) {
          return;
        }
        setSearching(false);
        if (answer.status === "ok") {
          setGifResults(answer.data);
          page.session.store.getState().noteRelayReached();
        } else {
          setGifResults([]);
          page.session.store.getState().noteError(answer.error);
          onNoticeRef.current({ kind: "error", text: recordText(answer.error) });
        }
      });
    }, GIF_SEARCH_DELAY_MS);
    return () => {
      clearTimeout(timer);
      // An answer still on its way belongs to a query that is gone, or to
      // a view that is gone.
      searchNumber.current += 1;
    };
  }, [gifQuery, picker, commands, page.session.store]);

  // Previews are held in the media cache while these results are shown.
  useEffect(() => {
    const releases = gifResults.map((g) => page.media.acquire(gifKey(g, true), page.media.loaders.gif(g, true)));
    return () => releases.forEach((release) => release());
  }, [gifResults, page.media]);
  const mediaItems = page.media.store((s) => s.items);
  const gifEntries: GifEntry[] = gifResults.map((g, i) => {
    const item = mediaItems[gifKey(g, true)];
    return { id: g.id, title: gifTitle(i, gifResults.length), preview: item?.state === "ready" ? item.url : null };
  });

  useEffect(() => {
    if (emojiOpen) {
      emojiSearch.current?.focus();
    }
  }, [emojiOpen]);
  useEffect(() => {
    if (gifOpen) {
      gifSearch.current?.focus();
    }
  }, [gifOpen]);

  // close ends the open popover. Focus moves only when it is nowhere or
  // inside the popover, so a press elsewhere keeps what it focused.
  const close = (after: "text" | "return") => {
    const reacting = reactingTo;
    const focused = document.activeElement;
    const nowhere = focused === null || focused === document.body;
    const inside = focused !== null && popoverBox.current?.contains(focused) === true;
    setPicker("none");
    if (reacting !== null) {
      onReactingDone();
    }
    if (!nowhere && !inside) {
      return;
    }
    if (reacting !== null) {
      reacting.returnTo?.focus();
    } else if (after === "text") {
      textArea.current?.focus();
    } else {
      returnFocus.current?.focus();
    }
  };

  const toggle = (which: "emoji" | "gif") => {
    if (picker === which) {
      close("return");
      return;
    }
    const focused = document.activeElement;
    const button = which === "emoji" ? emojiButton.current : gifButton.current;
    // Switching from the other picker keeps where focus came from before
    // it, not a search field that is about to go.
    const fromPopover = focused !== null && popoverBox.current?.contains(focused) === true;
    if (!fromPopover || returnFocus.current === null) {
      returnFocus.current = focused instanceof HTMLElement && focused !== document.body && !fromPopover ? focused : button;
    }
    setPicker(which);
  };

  const pickEmoji = (pickedKey: string) => {
    const pick = custom.picks[pickedKey];
    setEmojiQuery("");
    if (reactingTo !== null) {
      void react(deps, reactingTo.messageId, pickedKey, pick);
      close("return");
      return;
    }
    if (key !== null) {
      drafts.getState().update(key, (d) => ({
        ...d,
        text: d.text + pickedKey,
        picks:
          pick === undefined || d.picks.some((p) => p.server === pick.server && p.shortcode === pick.shortcode) ? d.picks : [...d.picks, pick],
      }));
    }
    close("text");
  };

  const pickGif = (id: string) => {
    const gif = gifResults.find((g) => g.id === id);
    close("text");
    setGifQuery("");
    if (gif !== undefined) {
      void sendGif(deps, gif);
    }
  };

  const textBytes = utf8Length(draft.text);
  const tooLong = textBytes > MESSAGE_TEXT_MAX_BYTES;

  const attachments: ComposerAttachment[] = draft.files.map((f) => {
    const transfer = f.transfer === null ? undefined : transfers[f.transfer];
    const size = f.upload?.size ?? transfer?.totalBytes ?? 0;
    const item: ComposerAttachment = { id: f.key, name: f.upload?.name ?? f.name, sizeBytes: size };
    if (f.upload === null && transfer !== undefined && transfer.totalBytes > 0) {
      item.progress = { doneBytes: transfer.doneBytes, totalBytes: transfer.totalBytes };
    }
    if (f.upload !== null) {
      const over = overLimitOf(f.upload.size, conversation);
      if (over !== null) {
        item.overLimit = over;
      }
    }
    return item;
  });
  const sendEnabled = !tooLong && draft.files.every((f) => f.upload !== null) && attachments.every((a) => a.overLimit === undefined);

  const replied = draft.replyTo === null ? undefined : conversation.messages.find((m) => m.id === draft.replyTo);
  const replyingTo = replied === undefined ? null : { author: nameOf(replied.author), text: replied.content?.text ?? replied.text ?? "" };

  const showsRelayText =
    conversation.error?.kind === "relay_unreachable" || (notice?.kind === "error" && notice.text === RELAY_UNREACHABLE_TEXT);

  return (
    <div ref={root} className="conversation-view">
      {!relayReachable && !showsRelayText && <RelayUnreachableStrip onRetry={() => page.relay.reprobe()} />}
      {notice !== null && <NoticeLine notice={notice} onDismiss={() => {
        if (notice.kind === "saving") {
          page.transfers.getState().dismiss(notice.transfer);
        }
        onNotice(null);
      }} savingText={notice.kind === "saving" ? savingText(transfers[notice.transfer]) : ""} />}
      <div className="relative">
        <Popover open={emojiOpen} onClose={() => close("return")} label={reactingTo !== null ? "Choose a reaction" : "Choose an emoji"} side="above" align="start">
          <div ref={emojiOpen ? popoverBox : undefined}>
            <EmojiPicker query={emojiQuery} groups={groups} onQuery={setEmojiQuery} onPick={pickEmoji} searchRef={emojiSearch} />
          </div>
        </Popover>
        <Popover open={gifOpen} onClose={() => close("return")} label="Choose a GIF" side="above" align="start">
          <div ref={gifOpen ? popoverBox : undefined}>
            <GifPicker query={gifQuery} results={gifEntries} searching={searching} onQuery={setGifQuery} onPick={pickGif} searchRef={gifSearch} />
          </div>
        </Popover>
        <Composer
          placeholder={`Message ${title}`}
          attachments={attachments}
          replyingTo={replyingTo}
          sendEnabled={sendEnabled}
          draft={draft.text}
          onDraftChange={(text) => {
            if (key !== null) {
              drafts.getState().update(key, (d) => ({ ...d, text }));
            }
          }}
          onSend={(text) => sendText(deps, text)}
          onAttach={() => void attach(deps, dialogs)}
          onGif={() => toggle("gif")}
          onEmoji={() => toggle("emoji")}
          onRemoveAttachment={(id) => {
            if (key !== null) {
              drafts.getState().update(key, (d) => ({ ...d, files: d.files.filter((f) => f.key !== id) }));
            }
          }}
          onCancelReply={() => {
            if (key !== null) {
              drafts.getState().update(key, (d) => ({ ...d, replyTo: null }));
            }
          }}
          textRef={textArea}
          gifButtonRef={gifButton}
          emojiButtonRef={emojiButton}
        />
      </div>
      {tooLong && (
        <p role="status" className="flex items-center gap-2 text-sm text-text-secondary">
          <CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
          {TOO_LONG_TEXT}
        </p>
      )}
    </div>
  );
}

// useKeepInView runs while a reaction to `messageId` is chosen: the picker
// opens above the composer, over the end of the timeline, so the timeline is
// asked to keep the message out from under it, by as much as the picker
// rises above this view's top edge (where the timeline ends). The picker
// grows once the servers' emoji arrive, and the ask follows it; when the
// window changes size the ask is made again once the timeline has taken its
// new size, two frames on.
function useKeepInView(
  messageId: string | null,
  root: RefObject<HTMLDivElement | null>,
  picker: RefObject<HTMLDivElement | null>,
  onJump: ((request: JumpRequest | null) => void) | undefined,
): void {
  const latest = useRef(onJump);
  latest.current = onJump;
  useLayoutEffect(() => {
    const box = picker.current?.parentElement ?? null;
    const view = root.current;
    if (messageId === null || box === null || view === null || latest.current === undefined) {
      return undefined;
    }
    let asked = -1;
    const keep = (again: boolean) => {
      const cover = Math.max(0, Math.ceil(view.getBoundingClientRect().top - box.getBoundingClientRect().top)) + CLEAR_PX;
      if (again || cover !== asked) {
        asked = cover;
        latest.current?.({ id: messageId, cover });
      }
    };
    keep(false);
    const grows = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => keep(false));
    grows?.observe(box);
    let frame: number | null = null;
    const resized = () => {
      if (frame === null) {
        frame = requestAnimationFrame(() => {
          frame = requestAnimationFrame(() => {
            frame = null;
            keep(true);
          });
        });
      }
    };
    window.addEventListener("resize", resized);
    return () => {
      grows?.disconnect();
      window.removeEventListener("resize", resized);
      if (frame !== null) {
        cancelAnimationFrame(frame);
      }
      latest.current?.(null);
    };
  }, [messageId, root, picker]);
}

function NoticeLine({ notice, onDismiss, savingText: progress }: { notice: Notice; onDismiss: () => void; savingText: string }) {
  if (notice.kind === "saving") {
    return (
      <div role="status" className="flex items-center gap-2 text-sm text-text-secondary">
        <span className="flex-1">{progress}</span>
        <IconButton label="Dismiss" icon={X} onClick={onDismiss} />
      </div>
    );
  }
  return (
    <div role="alert" className="flex flex-col gap-2">
      <div className="conversation-alert">
        <CircleExclamationPoint className="size-icon-row text-danger-text" aria-hidden />
        <span className="flex-1 text-sm text-text-primary">{notice.text}</span>
        {notice.unsent !== undefined && (
          <Button variant="quiet" size="sm" onClick={notice.unsent.putBack}>
            Put it back
          </Button>
        )}
        {notice.retry !== undefined && (
          <Button variant="secondary" size="sm" onClick={notice.retry}>
            Try now
          </Button>
        )}
        <IconButton label="Dismiss" icon={X} onClick={onDismiss} />
      </div>
      {notice.unsent !== undefined && <p className="conversation-unsent text-sm text-text-secondary">{notice.unsent.text}</p>}
    </div>
  );
}
