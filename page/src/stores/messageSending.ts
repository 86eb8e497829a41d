// The sending slice of the messages store: a message the user sends shows
// at once under a local id, "Sending…", until the host answers; a failed
// one can be sent again or discarded. Called on the page's thread only.
import type { Facade } from "../client/commands";
import { makeError } from "../client/errors";
import { nextStamp } from "../client/runtime";
import type { AppError, AttachmentDto, ContentDto, DeliveryDto, MessageDto, Result, UploadDto } from "../client/types";
import { MESSAGE_TEXT_MAX_BYTES, MESSAGE_TOO_LONG, utf8Length } from "./limits";
import type { MessagesStoreState } from "./messages";
import { insertInOrder, type RoomWindows, type Unanswered } from "./messageWindows";
import type { Session } from "./session";

// SENDING is how a message of the user's stands from the moment it is sent
// until the host says otherwise.
export const SENDING: DeliveryDto = { failed: false, maybeDelivered: false, deleteRefused: false, error: null };

// maybeDelivered answers whether an earlier try of a message may have
// reached the relay, so that others may hold it although the last try was
// refused.
export function maybeDelivered(delivery: DeliveryDto | null): boolean {
  return delivery?.maybeDelivered === true;
}

// LOCAL_ID_PREFIX starts the id of a message shown before the host answered
// its send; host ids are hex, so the two never meet.
export const LOCAL_ID_PREFIX = "sending:";
export const isLocalId = (id: string): boolean => id.startsWith(LOCAL_ID_PREFIX);

// The picture types the page can preview.
export const PREVIEWABLE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];

// safeName is the name an attachment is saved under by default: only its
// extension, when it has a short plain one, is kept from what the sender
// chose.
export function safeName(name: string): string {
  const ext = /\.([A-Za-z0-9]{1,15})$/.exec(name);
  return ext === null ? "attachment" : `attachment.${ext[1]}`;
}

export function attachmentRecords(uploads: UploadDto[]): AttachmentDto[] {
  return uploads.map((u, index) => ({
    index,
    name: u.name,
    safeName: safeName(u.name),
    size: u.size,
    mediaType: u.mediaType,
    previewable: PREVIEWABLE_TYPES.includes(u.mediaType),
  }));
}

export const tooLong = (): Result<never> => ({
  status: "error",
  error: makeError("invalid_input", null, MESSAGE_TOO_LONG),
});

export type SendingDeps = {
  commands: Pick<Facade, "sendMessage" | "sendContent" | "resendMessage" | "discardMessage" | "removeMessageHere">;
  session: Pick<Session, "activeIdentity" | "store">;
  rooms: RoomWindows;
  lists: { noteMessage(room: string, message: MessageDto): void };
  noteError(error: AppError): void;
  now: () => number;
};

type Sending = Pick<MessagesStoreState, "send" | "sendContent" | "resend" | "discard" | "removeHere">;

export function createSending({ commands, session, rooms, lists, noteError, now }: SendingDeps): Sending {
  const { windows, loads, unanswered, publish, loadRoom } = rooms;
  const active = () => session.activeIdentity();
  let localCount = 0;

  // begin shows a message the user is sending as "Sending…" at once, under
  // a local id, after everything the room holds.
  const begin = (room: string, content: ContentDto, replyTo: string | null): Unanswered | null => {
    const me = session.store.getState().me;
    if (me === null) {
      return null;
    }
    const window = windows.get(room);
    localCount += 1;
    const entry: Unanswered = {
      message: {
        id: `${LOCAL_ID_PREFIX}${localCount}`,
        author: me.identity,
        sent: nextStamp(window?.all.at(-1)?.sent, now(), me.device),
        text: content.text,
        content,
        replyTo,
        edited: false,
        emoji: [],
        reactions: [],
        pinned: false,
        delivery: SENDING,
      },
      twin: null,
    };
    unanswered.set(room, [...(unanswered.get(room) ?? []), entry]);
    if (window !== undefined && insertInOrder(window, entry.message)) {
      publish(room);
    }
    return entry;
  };

  // settle ends an unanswered send. Refused, its row goes (the composer
  // gets the text back); taken, the row keeps its place under the host's
  // id, still "Sending…", and a read of the room says how it stands now.
  // A row the host already showed under that id stands for it instead.
  const settle = (room: string, entry: Unanswered | null, caller: string | null, answer: Result<string>): void => {
    if (entry === null) {
      return;
    }
    const left = (unanswered.get(room) ?? []).filter((e) => e !== entry);
    if (left.length > 0) {
      unanswered.set(room, left);
    } else {
      unanswered.delete(room);
    }
    if (active() !== caller) {
      return;
    }
    const local = entry.message.id;
    const window = windows.get(room);
    const at = window?.all.findIndex((m) => m.id === local) ?? -1;
    const drop = () => {
      if (window !== undefined && at >= 0) {
        window.all.splice(at, 1);
        window.ids.delete(local);
        if (at < window.first) {
          window.first -= 1;
        }
        publish(room);
      }
    };
    if (answer.status === "error") {
      drop();
      return;
    }
    const message: MessageDto = { ...entry.message, id: answer.data };
    loads.get(room)?.buffer?.push(message);
    if (window !== undefined) {
      if (window.ids.has(message.id)) {
        drop();
      } else if (at >= 0) {
        window.all[at] = message;
        window.ids.delete(local);
        window.ids.add(message.id);
        publish(room);
      } else if (insertInOrder(window, message)) {
        publish(room);
      }
      void loadRoom(room);
    }
    lists.noteMessage(room, message);
  };

  // dropFailed runs the host's removal of a failed message and, once it
  // answers, takes the message out of the room's window.
  const dropFailed = async (room: string, message: string, removal: () => Promise<Result<null>>): Promise<Result<null>> => {
    const caller = active();
    const answer = await removal();
    if (answer.status === "error") {
      noteError(answer.error);
      return answer;
    }
    const window = windows.get(room);
    const at = window?.all.findIndex((m) => m.id === message) ?? -1;
    if (active() === caller && window !== undefined && at >= 0) {
      window.all.splice(at, 1);
      window.ids.delete(message);
      if (at < window.first) {
        window.first -= 1;
      }
      publish(room);
    }
    return answer;
  };

  return {
    send: async (room, text, replyTo) => {
      if (utf8Length(text) > MESSAGE_TEXT_MAX_BYTES) {
        return tooLong();
      }
      const caller = active();
      const entry = begin(room, { text, gif: null, attachments: [] }, replyTo);
      const answer = await commands.sendMessage(room, text, replyTo);
      if (answer.status === "error") {
        noteError(answer.error);
      }
      settle(room, entry, caller, answer);
      return answer;
    },
    sendContent: async (room, content, replyTo) => {
      if (utf8Length(content.text) > MESSAGE_TEXT_MAX_BYTES) {
        return tooLong();
      }
      const caller = active();
      const entry = begin(room, { text: content.text, gif: content.gif, attachments: attachmentRecords(content.uploads) }, replyTo);
      const answer = await commands.sendContent(
        room,
        { text: content.text, gif: content.gif, attachments: content.uploads.map((u) => u.uploadId), emoji: content.emoji },
        replyTo,
      );
      if (answer.status === "error") {
        noteError(answer.error);
      }
      // The read that follows a taken send also brings the attachments' and
      // emoji's final form.
      settle(room, entry, caller, answer);
      return answer;
    },
    // A message sent again shows as being sent while the host sends it. How
    // it ended (taken, still open, refused again) is only in the host's
    // store, which it changes before it answers and tells of while it runs:
    // a read of the room after the answer says it, and a load that ran
    // during the call is not overlaid with a guess.
    resend: async (room, message) => {
      const caller = active();
      const window = windows.get(room);
      const at = window?.all.findIndex((m) => m.id === message) ?? -1;
      if (window !== undefined && at >= 0) {
        window.all[at] = { ...window.all[at]!, delivery: SENDING };
        publish(room);
      }
      const answer = await commands.resendMessage(room, message);
      if (answer.status === "error") {
        noteError(answer.error);
      }
      if (active() === caller && windows.has(room)) {
        await loadRoom(room);
      }
      return answer;
    },
    discard: (room, message) => dropFailed(room, message, () => commands.discardMessage(room, message)),
    removeHere: (room, message) => dropFailed(room, message, () => commands.removeMessageHere(room, message)),
  };
}
