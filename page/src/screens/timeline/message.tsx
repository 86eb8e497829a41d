// One message of the timeline: avatar, author, time, the quoted message it
// answers, its text, files, GIF, pinned mark and reactions, with an action
// bar on hover or focus, and seen reporting for the newest message.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { FALLBACK_TEXT, recordText } from "../../client/errors";
import type { AttachmentDto, DeliveryDto, GifDto, MessageDto } from "../../client/types";
import { attachmentKey, offersPreview } from "../../stores/media";
import { isLocalId, maybeDelivered } from "../../stores/messages";
import { Avatar } from "../../ui/avatar";
import { Button } from "../../ui/button";
import { formatBytes, formatClock, formatFullDate } from "../../ui/format";
import { IconButton } from "../../ui/icon-button";
import { Download, Ellipsis, FaceSlightlySmilingPlus, File, Pencil, Pin, PinOff, Reply, Trash } from "../../ui/icons";
import { useElementId } from "../../ui/ids";
import { classes } from "../../ui/tokens";
import { useScreens } from "../context";
import { reactionName, reactionView } from "./reactions";
import { messageExcerpt, messageText } from "./text";
import { useRovingStop } from "./timeline";
import "./message.css";

export type MessageRowProps = {
  roomId: string;
  message: MessageDto;
  me: string | null;
  people: { nameOf(id: string): string };
  replyTo: MessageDto | null;
  newest: boolean;
  onSeen: () => void;
  onReply: (message: MessageDto) => void;
  onReact: (message: MessageDto, key: string | null) => void;
  onEdit: (message: MessageDto) => void;
  onDelete: (message: MessageDto) => void;
  // onResend and onDiscard act on a message of the user's the relay refused;
  // onDiscard is offered only for one nobody else can hold, or one that
  // could not be deleted for everyone, and the room view asks before it
  // removes anything.
  onResend: (message: MessageDto) => void;
  onDiscard: (message: MessageDto) => void;
  onPin: (message: MessageDto) => void;
  onJump: (id: string) => void;
  onSave: (message: MessageDto, attachment: AttachmentDto) => void;
};


export type FileCardProps = {
  name: string;
  size: number;
  preview?: string | null;
  onSave?: () => void;
};

// FileCard shows one attachment. A preview that fails to load is forgotten
// until a different address is given.
export function FileCard({ name, size, preview = null, onSave }: FileCardProps) {
  const [failed, setFailed] = useState<string | null>(null);
  const shown = preview !== null && preview !== failed ? preview : null;
  return (
    <div role="group" aria-label={`File ${name}`} className="message-file">
      {shown !== null && <img className="message-file-preview" src={shown} alt={name} onError={() => setFailed(shown)} />}
      <div className="message-file-line">
        <File className="size-icon-row shrink-0" aria-hidden />
        <span className="message-file-name text-sm">{name}</span>
        <span className="text-xs text-text-muted">{formatBytes(size)}</span>
        {onSave !== undefined && <IconButton label={`Save ${name}`} icon={Download} onClick={onSave} />}
      </div>
    </div>
  );
}

function AttachmentCard({ roomId, message, attachment, onSave }: { roomId: string; message: MessageDto; attachment: AttachmentDto; onSave: () => void }) {
  const { page } = useScreens();
  const previewed = offersPreview(attachment);
  const item = page.media.useMedia(
    previewed ? attachmentKey(roomId, message.id, attachment.index) : null,
    page.media.loaders.attachment(roomId, message.id, attachment.index),
  );
  return <FileCard name={attachment.safeName} size={attachment.size} preview={item?.state === "ready" ? item.url : null} onSave={onSave} />;
}

// GifFigure draws a GIF, or its place while it loads.
export function GifFigure({ src }: { src: string | null }) {
  return (
    <figure className="message-gif">
      {src !== null ? (
        <div className="message-gif-box">
          <img src={src} alt="GIF" className="message-gif-picture" />
          <span className="message-gif-tag text-2xs">GIF</span>
        </div>
      ) : (
        <div className="message-gif-box message-gif-empty">
          <span className="message-gif-tag text-2xs">GIF</span>
          <span className="text-sm text-text-secondary">GIF</span>
        </div>
      )}
      <figcaption className="text-xs text-text-muted">Loaded through your relay</figcaption>
    </figure>
  );
}

function MessageGif({ gif }: { gif: GifDto }) {
  const { page } = useScreens();
  const item = page.media.useGif(gif, false);
  const ready = item?.state === "ready" ? item.url : null;
  useEffect(() => {
    if (ready !== null) {
      page.session.store.getState().noteRelayReached();
    }
  }, [page, ready]);
  return <GifFigure src={ready} />;
}

// useSeen calls `onSeen` whenever the element is on screen while the
// document is visible; where neither can be watched, at once.
function useSeen(target: RefObject<HTMLElement | null>, active: boolean, onSeen: () => void) {
  const latest = useRef(onSeen);
  latest.current = onSeen;
  useEffect(() => {
    const el = target.current;
    if (!active || el === null) {
      return undefined;
    }
    if (typeof IntersectionObserver === "undefined" || typeof document.visibilityState !== "string") {
      latest.current();
      return undefined;
    }
    let onScreen = false;
    const check = () => {
      if (onScreen && document.visibilityState === "visible") {
        latest.current();
      }
    };
    const observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        onScreen = entry.isIntersecting;
      }
      check();
    });
    observer.observe(el);
    document.addEventListener("visibilitychange", check);
    return () => {
      observer.disconnect();
      document.removeEventListener("visibilitychange", check);
    };
  }, [target, active]);
}

// NOT_SENT_TEXT starts the line of a message nobody else has; MAYBE_SENT_TEXT
// that of one whose last try was refused after an earlier one may have
// reached the relay, so the others may hold it.
export const NOT_SENT_TEXT = "Not sent.";
export const MAYBE_SENT_TEXT = "Not confirmed. It may have reached them.";

// GROUP_GREW_TEXT is why a post was held back: someone joined the room
// after it was written, and a post never reaches anyone who was not there
// when it was sent. The host names that refusal by its input "members".
export const GROUP_GREW_TEXT = "Someone joined since you wrote it, so it was held back. Send again to send it to everyone there now.";

function deliveryReason(error: NonNullable<DeliveryDto["error"]>): string {
  if (error.kind === "invalid_input" && error.message === "invalid members") return GROUP_GREW_TEXT;
  return recordText(error);
}

// deliveryLine is what the row says of a message of the user's the relay
// has not taken, or null for one that went.
export function deliveryLine(message: Pick<MessageDto, "delivery">): string | null {
  const delivery = message.delivery;
  if (delivery === null) {
    return null;
  }
  if (!delivery.failed) {
    return "Sending…";
  }
  const reason = delivery.error === null ? FALLBACK_TEXT : deliveryReason(delivery.error);
  return `${maybeDelivered(delivery) ? MAYBE_SENT_TEXT : NOT_SENT_TEXT} ${reason}`;
}

// deliveryNews is what the timeline says aloud of a message of the user's
// that did not go: which one, and why.
export function deliveryNews(message: Pick<MessageDto, "delivery" | "text" | "content">): string | null {
  const line = deliveryLine(message);
  return line === null ? null : `${messageExcerpt(message)}: ${line}`;
}

// Delivery tells how far a message of the user's got while the relay has
// not confirmed it: still being sent, or refused with the reason and the
// ways on. Each button names the message, since several may be waiting. A
// message others may hold is not removed from this device alone, which
// would leave the two sides apart for good: it is deleted for everyone;
// only once that was refused may it also be removed from this device.
function Delivery({ message, onResend, onDiscard, onDelete }: { message: MessageDto; onResend: () => void; onDiscard: () => void; onDelete: () => void }) {
  const line = deliveryLine(message);
  if (line === null || message.delivery === null) {
    return null;
  }
  if (!message.delivery.failed) {
    return <p className="message-delivery text-xs text-text-muted">{line}</p>;
  }
  const excerpt = messageExcerpt(message);
  const maybe = maybeDelivered(message.delivery);
  return (
    <div role="group" aria-label={`${maybe ? "Not confirmed" : "Not sent"}: ${excerpt}`} className="message-delivery message-delivery-failed text-xs">
      <span>{line}</span>
      <Button variant="secondary" size="sm" aria-label={`Send again: ${excerpt}`} onClick={onResend}>
        Send again
      </Button>
      {maybe ? (
        <>
          <Button variant="quiet" size="sm" aria-label={`Delete for everyone: ${excerpt}`} onClick={onDelete}>
            Delete for everyone
          </Button>
          {message.delivery.deleteRefused && (
            <Button variant="quiet" size="sm" aria-label={`Remove from this device: ${excerpt}`} onClick={onDiscard}>
              Remove from this device
            </Button>
          )}
        </>
      ) : (
        <Button variant="quiet" size="sm" aria-label={`Remove: ${excerpt}`} onClick={onDiscard}>
          Remove
        </Button>
      )}
    </div>
  );
}

function Reactions({ message, me, onReact }: { message: MessageDto; me: string | null; onReact: MessageRowProps["onReact"] }) {
  return (
    <div className="message-reactions">
      {message.reactions.map((r) => {
        const view = reactionView(r, me);
        return (
          <button
            key={view.key}
            type="button"
            aria-pressed={view.mine}
            aria-label={reactionName(view)}
            className={classes("message-reaction text-xs", view.mine && "message-reaction-mine")}
            onClick={() => onReact(message, view.key)}
          >
            <span aria-hidden>{view.key}</span>
            <span className={classes(view.mine && "font-semibold")}>{view.count}</span>
          </button>
        );
      })}
      <IconButton label="Add another reaction" icon={FaceSlightlySmilingPlus} onClick={() => onReact(message, null)} />
    </div>
  );
}

export function MessageRow(props: MessageRowProps) {
  const { roomId, message, me, people, replyTo, newest, onSeen } = props;
  const { page } = useScreens();
  const name = people.nameOf(message.author);
  const own = me !== null && message.author === me;
  const at = message.sent.wallMs;
  const clock = formatClock(at);
  const text = messageText(message);
  const avatar = page.media.useAvatar(message.author);

  const rowRef = useRef<HTMLDivElement>(null);
  const articleRef = useRef<HTMLElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);
  const editRef = useRef<HTMLButtonElement>(null);
  const extrasId = useElementId("message-extras-");
  const [hover, setHover] = useState(false);
  const [focusInside, setFocusInside] = useState(false);
  const [extras, setExtras] = useState(false);
  const barShown = hover || focusInside || extras;
  const roving = useRovingStop(message.id);

  useSeen(rowRef, newest, onSeen);

  useEffect(() => {
    if (extras) {
      editRef.current?.focus();
    }
  }, [extras]);

  useEffect(() => {
    if (!extras) {
      return undefined;
    }
    const onPress = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || !rowRef.current?.contains(event.target)) {
        setExtras(false);
      }
    };
    document.addEventListener("pointerdown", onPress);
    return () => document.removeEventListener("pointerdown", onPress);
  }, [extras]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape" && extras) {
      event.preventDefault();
      event.stopPropagation();
      setExtras(false);
      moreRef.current?.focus();
    }
  };

  const finish = (action: (m: MessageDto) => void) => () => {
    articleRef.current?.focus();
    setExtras(false);
    action(message);
  };

  let quote: ReactNode = null;
  if (replyTo !== null && replyTo.content !== null) {
    const quoted = people.nameOf(replyTo.author);
    quote = (
      <button type="button" className="message-quote text-xs" aria-label={`Jump to the message from ${quoted}`} onClick={() => props.onJump(replyTo.id)}>
        <Reply className="size-icon-row shrink-0" aria-hidden />
        <span className="font-semibold">{quoted}</span>
        <span className="message-quote-text text-text-secondary">{replyTo.content.text}</span>
      </button>
    );
  }

  return (
    <div ref={rowRef} data-message-id={message.id} className="message-row">
      <article
        ref={articleRef}
        tabIndex={roving.tabIndex}
        aria-label={`${name}, ${clock}`}
        className="message-item"
        onPointerEnter={() => setHover(true)}
        onPointerLeave={() => setHover(false)}
        onFocus={() => {
          setFocusInside(true);
          roving.onFocus();
        }}
        onBlur={(event) => {
          if (!(event.relatedTarget instanceof Node) || !event.currentTarget.contains(event.relatedTarget)) {
            setFocusInside(false);
            setExtras(false);
          }
        }}
        onKeyDown={onKeyDown}
      >
        <Avatar name={name} src={avatar?.state === "ready" ? avatar.url : null} size={24} own={own} />
        <div className="message-body">
          <span className="message-author text-sm font-semibold">{name}</span>
          {quote}
          {text !== "" ? (
            <p className="message-text text-base">
              {text}
              {message.edited && <span className="message-edited text-xs text-text-muted">(edited)</span>}
            </p>
          ) : (
            message.edited && <p className="message-edited text-xs text-text-muted">(edited)</p>
          )}
          {message.content?.attachments.map((a) => (
            <AttachmentCard key={a.index} roomId={roomId} message={message} attachment={a} onSave={() => props.onSave(message, a)} />
          ))}
          {message.content?.gif != null && <MessageGif gif={message.content.gif} />}
          {message.pinned && (
            <p className="message-pinned text-xs text-text-muted">
              <Pin className="size-icon-row" aria-hidden />
              Pinned
            </p>
          )}
          {message.reactions.length > 0 && <Reactions message={message} me={me} onReact={props.onReact} />}
          {own && (
            <Delivery
              message={message}
              onResend={() => props.onResend(message)}
              onDiscard={() => props.onDiscard(message)}
              onDelete={() => props.onDelete(message)}
            />
          )}
        </div>
        <time
          dateTime={new Date(at).toISOString()}
          title={formatFullDate(at)}
          className={classes("message-time text-xs text-text-muted", barShown && "message-time-hidden")}
        >
          {clock}
        </time>
        {/* A message the host has not answered for has no id it knows yet:
            nothing can act on it until it has. */}
        {!isLocalId(message.id) && (
          <div role="group" aria-label={`Actions for the message from ${name}`} className={classes("message-actions", !barShown && "message-actions-hidden")} inert={!barShown}>
            <IconButton label={`Reply to ${name}`} icon={Reply} onClick={() => props.onReply(message)} />
            <IconButton label="Add a reaction" icon={FaceSlightlySmilingPlus} onClick={() => props.onReact(message, null)} />
            <IconButton
              label={message.pinned ? "Unpin message" : "Pin message"}
              icon={message.pinned ? PinOff : Pin}
              onClick={() => props.onPin(message)}
            />
            {own && (
              <>
                <span id={extrasId} className="message-extras">
                  {extras && (
                    <>
                      <IconButton ref={editRef} label="Edit message" icon={Pencil} onClick={finish(props.onEdit)} />
                      <IconButton label="Delete message" icon={Trash} onClick={finish(props.onDelete)} />
                    </>
                  )}
                </span>
                <IconButton
                  ref={moreRef}
                  label="More actions"
                  icon={Ellipsis}
                  aria-expanded={extras}
                  aria-controls={extrasId}
                  onClick={() => setExtras((open) => !open)}
                />
              </>
            )}
          </div>
        )}
      </article>
    </div>
  );
}
