// Everything a conversation sends: text, text with files and custom emoji,
// GIFs and reactions, with the retry and the put-back of a failed message,
// and attaching a file by uploading it first.
//
// Sends, uploads and reactions run side by side. Each step that changes a
// draft reads the drafts store at that moment and writes under the identity
// and room it began with, so a result that lands after the user moved on
// changes the right draft; one that lands after an identity switch changes
// nothing at all.
import type { AttachmentDialogs } from "../../client/dialogs";
import { recordText } from "../../client/errors";
import type { EmojiPickDto, GifDto, Result, UploadDto } from "../../client/types";
import { MESSAGE_TEXT_MAX_BYTES, utf8Length } from "../../stores/limits";
import type { MessagesStoreState } from "../../stores/messages";
import { fileName, type TransfersStoreState } from "../../stores/transfers";
import { draftKey, EMPTY_DRAFT, nextFileKey, type Draft, type DraftFile, type Drafts } from "./drafts";

// Notice is the one line above the composer: a save in progress, or a
// failure with what can be done about it.
export type Notice =
  | { kind: "saving"; transfer: string }
  | { kind: "error"; text: string; retry?: () => void; unsent?: { text: string; putBack: () => void } };

// SendRecord is an outgoing message, kept so that it can be sent again or
// put back into the draft.
export type SendRecord = {
  identity: string;
  text: string;
  replyTo: string | null;
  files: DraftFile[];
  picks: EmojiPickDto[];
};

export type SendDeps = {
  room: string;
  drafts: Drafts;
  messages: () => Pick<MessagesStoreState, "send" | "sendContent" | "react" | "reactCustom">;
  transfers: () => Pick<TransfersStoreState, "upload" | "dismiss">;
  // active is the unlocked identity, or null.
  active: () => string | null;
  // noteRelayReached is told of an answer only the relay could give (an
  // upload); hintRelay of one the host gives with the relay gone too (a
  // post it kept), which only asks the relay again.
  noteRelayReached: () => void;
  hintRelay: () => void;
  setNotice: (notice: Notice | null) => void;
  focusText: () => void;
};

const samePick = (a: EmojiPickDto, b: EmojiPickDto) => a.server === b.server && a.shortcode === b.shortcode;

const uploadsOf = (files: readonly DraftFile[]): UploadDto[] => files.flatMap((f) => (f.upload === null ? [] : [f.upload]));

const errorNotice = (answer: Result<unknown> & { status: "error" }): Notice => ({ kind: "error", text: recordText(answer.error) });

// sendText sends what the composer handed over (already trimmed) with the
// current draft's reply, finished files and the picks the text still uses.
// The draft is emptied before the send starts, so the next message can be
// typed at once.
export function sendText(deps: SendDeps, text: string): void {
  const identity = deps.active();
  if (identity === null || utf8Length(text) > MESSAGE_TEXT_MAX_BYTES) {
    return;
  }
  const key = draftKey(identity, deps.room);
  const draft = deps.drafts.getState().read(key);
  deps.drafts.getState().update(key, () => EMPTY_DRAFT);
  const record: SendRecord = {
    identity,
    text,
    replyTo: draft.replyTo,
    files: draft.files.filter((f) => f.upload !== null),
    // A custom emoji deleted from the text again is not sent with it.
    picks: draft.picks.filter((p) => text.includes(`:${p.shortcode}:`)),
  };
  void deliver(deps, record, false);
}

// deliver sends `record`, as a first attempt or as a retry.
export async function deliver(deps: SendDeps, record: SendRecord, retry: boolean): Promise<void> {
  deps.setNotice(null);
  if (deps.active() !== record.identity) {
    return;
  }
  const key = draftKey(record.identity, deps.room);
  const uploads = uploadsOf(record.files);
  const messages = deps.messages();
  const answer =
    uploads.length > 0 || record.picks.length > 0
      ? await messages.sendContent(deps.room, { text: record.text, gif: null, uploads, emoji: record.picks }, record.replyTo)
      : await messages.send(deps.room, record.text, record.replyTo);
  if (deps.active() !== record.identity) {
    return;
  }
  const drafts = deps.drafts.getState();
  if (answer.status === "ok") {
    deps.hintRelay();
    if (retry) {
      const sent = new Set(uploads.map((u) => u.uploadId));
      drafts.update(key, (d) => {
        const files = d.files.filter((f) => f.upload === null || !sent.has(f.upload.uploadId));
        // The restored text went out as it stands: it leaves the draft too.
        // A text the user changed since stays.
        if (d.text === record.text && d.replyTo === record.replyTo) {
          return { text: "", replyTo: null, files, picks: [] };
        }
        return { ...d, files };
      });
    }
    return;
  }
  const now = drafts.read(key);
  if (!retry && now.text === "" && now.files.length === 0) {
    drafts.update(key, () => ({ text: record.text, replyTo: record.replyTo, files: record.files, picks: record.picks }));
  }
  const differs = deps.drafts.getState().read(key).text !== record.text;
  deps.setNotice({
    kind: "error",
    text: recordText(answer.error),
    ...(answer.error.kind === "relay_unreachable" ? { retry: () => void deliver(deps, record, true) } : {}),
    ...(differs ? { unsent: { text: record.text, putBack: () => putBack(deps, record) } } : {}),
  });
}

// putBack joins a failed message to what the draft holds now.
export function putBack(deps: SendDeps, record: SendRecord): void {
  deps.setNotice(null);
  if (deps.active() !== record.identity) {
    return;
  }
  deps.drafts.getState().update(draftKey(record.identity, deps.room), (d): Draft => ({
    text: d.text === "" ? record.text : `${d.text}\n${record.text}`,
    replyTo: d.replyTo ?? record.replyTo,
    files: [...d.files, ...record.files.filter((f) => !d.files.some((g) => g.key === f.key))],
    picks: [...d.picks, ...record.picks.filter((p) => !d.picks.some((q) => samePick(p, q)))],
  }));
  deps.focusText();
}

// attach asks for one file and uploads it into the draft. The file is held
// against the size limit only once uploaded, since the route may change
// while it uploads.
export async function attach(deps: SendDeps, dialogs: Pick<AttachmentDialogs, "open">): Promise<void> {
  const path = await dialogs.open();
  if (path === null) {
    return;
  }
  await attachPath(deps, path);
}

// attachPath uploads the chosen file at `path` into the draft. An upload the
// relay could not be reached for offers to try the same file again, as a
// send does: the host keeps the file chosen then.
export async function attachPath(deps: SendDeps, path: string): Promise<void> {
  const identity = deps.active();
  if (identity === null) {
    return;
  }
  const key = draftKey(identity, deps.room);
  const fileKey = nextFileKey();
  const change = (edit: (f: DraftFile) => DraftFile | null) =>
    deps.drafts.getState().update(key, (d) => ({
      ...d,
      files: d.files.flatMap((f) => {
        if (f.key !== fileKey) {
          return [f];
        }
        const next = edit(f);
        return next === null ? [] : [next];
      }),
    }));
  deps.drafts.getState().update(key, (d) => ({ ...d, files: [...d.files, { key: fileKey, name: fileName(path), transfer: null, upload: null }] }));
  let transfer: string | null = null;
  const answer = await deps.transfers().upload(path, (id) => {
    transfer = id;
    if (deps.active() === identity) {
      change((f) => ({ ...f, transfer: id }));
    }
  });
  if (transfer !== null) {
    deps.transfers().dismiss(transfer);
  }
  if (deps.active() !== identity) {
    return;
  }
  if (answer.status === "ok") {
    deps.noteRelayReached();
    change((f) => ({ ...f, transfer: null, upload: answer.data }));
    return;
  }
  change(() => null);
  deps.setNotice({
    ...errorNotice(answer),
    ...(answer.error.kind === "relay_unreachable"
      ? {
          retry: () => {
            deps.setNotice(null);
            void attachPath(deps, path);
          },
        }
      : {}),
  });
}

// sendGif sends a picked GIF as a message of its own, replying to what the
// draft replies to; the draft's text and files stay.
export async function sendGif(deps: SendDeps, gif: GifDto): Promise<void> {
  const identity = deps.active();
  if (identity === null) {
    return;
  }
  const key = draftKey(identity, deps.room);
  const replyTo = deps.drafts.getState().read(key).replyTo;
  const answer = await deps.messages().sendContent(deps.room, { text: "", gif, uploads: [], emoji: [] }, replyTo);
  if (deps.active() !== identity) {
    return;
  }
  if (answer.status === "error") {
    deps.setNotice(errorNotice(answer));
    return;
  }
  deps.hintRelay();
  deps.drafts.getState().update(key, (d) => (d.replyTo === null ? d : { ...d, replyTo: null }));
}

// react reacts to `message` with `key`: a custom key by its pick, any other
// by the key itself.
export async function react(deps: SendDeps, message: string, key: string, pick: EmojiPickDto | undefined): Promise<void> {
  const identity = deps.active();
  if (identity === null) {
    return;
  }
  const messages = deps.messages();
  const answer = pick !== undefined ? await messages.reactCustom(deps.room, message, pick) : await messages.react(deps.room, message, key);
  if (deps.active() !== identity) {
    return;
  }
  if (answer.status === "error") {
    deps.setNotice(errorNotice(answer));
    return;
  }
  deps.hintRelay();
}
