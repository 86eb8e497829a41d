// The changes slice of the messages store: edits, deletions, reactions and
// pins of shown messages. Each change shows once the host took the command,
// and only to the identity that made it. Called on the page's thread only.
import type { Facade } from "../client/commands";
import type { AppError, MessageDto, Result } from "../client/types";
import { MESSAGE_TEXT_MAX_BYTES, utf8Length } from "./limits";
import type { MessagesStoreState } from "./messages";
import { tooLong } from "./messageSending";
import type { RoomWindows } from "./messageWindows";
import type { Session } from "./session";

export type ChangesDeps = {
  commands: Pick<
    Facade,
    "editMessage" | "editMessageWithEmoji" | "deleteMessage" | "react" | "reactWithEmoji" | "unreact" | "pin" | "unpin"
  >;
  session: Pick<Session, "activeIdentity">;
  rooms: RoomWindows;
  noteError(error: AppError): void;
};

type Changes = Pick<MessagesStoreState, "edit" | "remove" | "react" | "reactCustom" | "unreact" | "pin" | "unpin">;

export function createChanges({ commands, session, rooms, noteError }: ChangesDeps): Changes {
  const { windows, loads, publish, loadRoom } = rooms;
  const active = () => session.activeIdentity();

  // patch applies `change` to the message once the host took the command.
  const patch = async (
    room: string,
    id: string,
    call: Promise<Result<null>>,
    change: (message: MessageDto, identity: string) => MessageDto,
  ): Promise<Result<null>> => {
    const caller = active();
    const answer = await call;
    if (answer.status === "error") {
      noteError(answer.error);
      return answer;
    }
    const identity = active();
    const window = windows.get(room);
    // A change made by an identity that is no longer active is not shown
    // under the next one.
    if (identity === null || identity !== caller || window === undefined) {
      return answer;
    }
    const bound = (message: MessageDto) => change(message, identity);
    const meta = loads.get(room);
    if (meta?.buffer != null) {
      meta.patches.push({ id, change: bound });
    }
    let at = window.all.length - 1;
    while (at >= 0 && window.all[at]!.id !== id) {
      at -= 1;
    }
    if (at < 0) {
      return answer;
    }
    const next = bound(window.all[at]!);
    if (next !== window.all[at]) {
      window.all[at] = next;
      publish(room);
    }
    return answer;
  };

  return {
    edit: async (room, message, text, emoji = []) => {
      if (utf8Length(text) > MESSAGE_TEXT_MAX_BYTES) {
        return tooLong();
      }
      const call = emoji.length > 0 ? commands.editMessageWithEmoji(room, message, text, emoji) : commands.editMessage(room, message, text);
      const answer = await patch(room, message, call, (m) => ({
        ...m,
        text,
        content: m.content === null ? { text, gif: null, attachments: [] } : { ...m.content, text },
        edited: true,
      }));
      if (answer.status === "ok" && emoji.length > 0 && windows.has(room)) {
        void loadRoom(room);
      }
      return answer;
    },
    remove: (room, message) => patch(room, message, commands.deleteMessage(room, message), (m) => ({ ...m, text: null, content: null })),
    react: (room, message, emoji) =>
      patch(room, message, commands.react(room, message, emoji), (m, me) => {
        const reaction = m.reactions.find((r) => r.emoji === emoji);
        if (reaction === undefined) {
          return { ...m, reactions: [...m.reactions, { emoji, by: [me], custom: null }] };
        }
        if (reaction.by.includes(me)) {
          return m;
        }
        return { ...m, reactions: m.reactions.map((r) => (r === reaction ? { ...r, by: [...r.by, me] } : r)) };
      }),
    reactCustom: async (room, message, pick) => {
      const answer = await commands.reactWithEmoji(room, message, pick);
      if (answer.status === "error") {
        noteError(answer.error);
      } else if (windows.has(room)) {
        await loadRoom(room);
      }
      return answer;
    },
    unreact: (room, message, emoji) =>
      patch(room, message, commands.unreact(room, message, emoji), (m, me) => {
        if (!m.reactions.some((r) => r.emoji === emoji && r.by.includes(me))) {
          return m;
        }
        const reactions = m.reactions
          .map((r) => (r.emoji === emoji ? { ...r, by: r.by.filter((b) => b !== me) } : r))
          .filter((r) => r.by.length > 0);
        return { ...m, reactions };
      }),
    pin: (room, message) => patch(room, message, commands.pin(room, message), (m) => (m.pinned ? m : { ...m, pinned: true })),
    unpin: (room, message) => patch(room, message, commands.unpin(room, message), (m) => (m.pinned ? { ...m, pinned: false } : m)),
  };
}
