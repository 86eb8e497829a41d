// The composer: the text box at the bottom of a conversation, with the
// reply line, the attachment chips, the pickers' buttons and "Send". It
// holds only its focus-ring state and, when no draft is handed in, its own
// text; everything it sends goes out through its callbacks.
import { useLayoutEffect, useRef, useState, type KeyboardEvent, type Ref } from "react";
import { Button } from "../../ui/button";
import { formatByteProgress, formatBytes } from "../../ui/format";
import { IconButton } from "../../ui/icon-button";
import { CircleExclamationPoint, FaceSlightlySmiling, File, Paperclip, X } from "../../ui/icons";
import { classes } from "../../ui/tokens";
import type { OverLimit } from "./state";
import { isComposingKey } from "../../ui/composing";

// COMPOSER_MAX_HEIGHT is how tall the text area grows before it scrolls.
export const COMPOSER_MAX_HEIGHT = 200;

export type ComposerAttachment = {
  id: string;
  name: string;
  sizeBytes: number;
  // progress: how much of the file has gone out so far, while it uploads.
  progress?: { doneBytes: number; totalBytes: number };
  overLimit?: OverLimit;
};

export type ComposerProps = {
  placeholder: string;
  attachments: ComposerAttachment[];
  replyingTo: { author: string; text: string } | null;
  sendEnabled: boolean;
  draft?: string;
  onDraftChange?: (text: string) => void;
  onSend: (text: string) => void;
  onAttach: () => void;
  onGif: () => void;
  onEmoji: () => void;
  onRemoveAttachment: (id: string) => void;
  onCancelReply: () => void;
  textRef?: Ref<HTMLTextAreaElement>;
  gifButtonRef?: Ref<HTMLButtonElement>;
  emojiButtonRef?: Ref<HTMLButtonElement>;
};

// overLimitText is the line a chip shows for a file too large to send now.
export function overLimitText(over: OverLimit): string {
  return [over.reason, `Files are limited to ${formatBytes(over.limitBytes)}.`, over.remedy].filter((part) => part !== "").join(" ");
}

// sentText is an upload's progress line: what went out so far, of how much.
export function sentText({ doneBytes, totalBytes }: { doneBytes: number; totalBytes: number }): string {
  return `${formatByteProgress(Math.min(doneBytes, totalBytes), totalBytes)} sent`;
}

function AttachmentChip({ attachment, onRemove }: { attachment: ComposerAttachment; onRemove: () => void }) {
  const { name, sizeBytes, progress, overLimit } = attachment;
  return (
    <div role="group" aria-label={name} className="conversation-chip">
      <div className="flex items-center gap-2 min-w-0">
        <File className="size-icon-row" aria-hidden />
        <span className="truncate text-sm text-text-primary min-w-0 flex-1">{name}</span>
        <span className="text-xs text-text-muted whitespace-nowrap">{formatBytes(sizeBytes)}</span>
        <IconButton label={`Remove ${name}`} icon={X} onClick={onRemove} />
      </div>
      {progress !== undefined && overLimit === undefined && (
        <div className="flex flex-col gap-1">
          {progress.totalBytes > 0 && (
            <div
              role="progressbar"
              aria-label="Sent"
              aria-valuemin={0}
              aria-valuemax={progress.totalBytes}
              aria-valuenow={progress.doneBytes}
              aria-valuetext={sentText(progress)}
              className="conversation-chip-bar"
            >
              <div className="conversation-chip-fill" style={{ width: `${(progress.doneBytes / progress.totalBytes) * 100}%` }} />
            </div>
          )}
          <span className="text-xs text-text-secondary tabular-nums">{sentText(progress)}</span>
        </div>
      )}
      {overLimit !== undefined && (
        <p className="flex items-start gap-2 text-xs text-danger-text">
          <CircleExclamationPoint className="size-icon-row" aria-hidden />
          <span>{overLimitText(overLimit)}</span>
        </p>
      )}
    </div>
  );
}

export function Composer({
  placeholder,
  attachments,
  replyingTo,
  sendEnabled,
  draft,
  onDraftChange,
  onSend,
  onAttach,
  onGif,
  onEmoji,
  onRemoveAttachment,
  onCancelReply,
  textRef,
  gifButtonRef,
  emojiButtonRef,
}: ComposerProps) {
  const [ownText, setOwnText] = useState("");
  const text = draft ?? ownText;
  const [ring, setRing] = useState<"none" | "keyboard" | "pointer">("none");
  const pointerPressed = useRef(false);
  const area = useRef<HTMLTextAreaElement | null>(null);

  const setText = (next: string) => {
    if (draft === undefined) {
      setOwnText(next);
    }
    onDraftChange?.(next);
  };

  // The height follows the content up to the cap; resetting first lets
  // the box shrink again when text is removed. While the box is reset to
  // be measured the composer keeps the height it had: were it to shrink
  // for that moment, the timeline above it would grow, and the browser
  // would pull a view at the timeline's end back by as much, for good.
  useLayoutEffect(() => {
    const el = area.current;
    if (el === null) {
      return;
    }
    const box = el.parentElement;
    const kept = box?.style.minHeight ?? "";
    if (box !== null) {
      box.style.minHeight = `${box.offsetHeight}px`;
    }
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
    if (box !== null) {
      box.style.minHeight = kept;
    }
  }, [text]);

  const trimmed = text.trim();
  const canSend = sendEnabled && (trimmed !== "" || attachments.length > 0);

  const send = () => {
    if (!canSend) {
      return;
    }
    onSend(trimmed);
    setText("");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      if (isComposingKey(event)) {
        return;
      }
      event.preventDefault();
      send();
      return;
    }
    if (event.key === "Escape" && replyingTo !== null) {
      event.preventDefault();
      onCancelReply();
    }
  };

  const setArea = (el: HTMLTextAreaElement | null) => {
    area.current = el;
    if (typeof textRef === "function") {
      textRef(el);
    } else if (textRef != null) {
      (textRef as { current: HTMLTextAreaElement | null }).current = el;
    }
  };

  return (
    <div
      className={classes("conversation-composer", ring === "keyboard" && "conversation-composer-ring", ring === "pointer" && "conversation-composer-pressed")}
      data-focus={ring}
      onPointerDownCapture={() => {
        pointerPressed.current = true;
      }}
    >
      {replyingTo !== null && (
        <div className="flex items-center gap-2 text-xs text-text-secondary min-w-0">
          <span className="whitespace-nowrap">Replying to</span>
          <span className="font-semibold text-text-primary whitespace-nowrap">{replyingTo.author}</span>
          <span className="truncate min-w-0 flex-1">{replyingTo.text}</span>
          <IconButton label="Cancel reply" icon={X} onClick={onCancelReply} />
        </div>
      )}
      {attachments.length > 0 && (
        <div className="flex flex-col gap-2">
          {attachments.map((a) => (
            <AttachmentChip key={a.id} attachment={a} onRemove={() => onRemoveAttachment(a.id)} />
          ))}
        </div>
      )}
      <textarea
        ref={setArea}
        rows={1}
        className="conversation-text"
        placeholder={placeholder}
        aria-label={placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        onFocus={() => {
          setRing(pointerPressed.current ? "pointer" : "keyboard");
          pointerPressed.current = false;
        }}
        onBlur={() => {
          setRing("none");
          pointerPressed.current = false;
        }}
      />
      <div className="flex items-center gap-1">
        <IconButton label="Attach a file" icon={Paperclip} onClick={onAttach} />
        <Button ref={gifButtonRef} variant="quiet" size="sm" aria-label="Choose a GIF" onClick={onGif}>
          GIF
        </Button>
        <IconButton ref={emojiButtonRef} label="Choose an emoji" icon={FaceSlightlySmiling} onClick={onEmoji} />
        <div className="flex-1" />
        <Button variant="primary" size="sm" disabled={!canSend} onClick={send}>
          Send
        </Button>
      </div>
    </div>
  );
}
