// Items and messages for the timeline's tests.
import type { MessageDto } from "../../client/types";
import type { TimelineItem } from "./rows";

export const ME = "a".repeat(64);
export const PEER = "c".repeat(64);
export const PEER_2 = "e".repeat(64);
export const ROOM = "1".repeat(32);

export const msgId = (n: number) => n.toString(16).padStart(32, "0");

export function messageOf(id: string, at: number, extra: Partial<MessageDto> = {}): MessageDto {
  return {
    id,
    author: PEER,
    sent: { wallMs: at, counter: 0, device: "d".repeat(32) },
    text: `message ${id}`,
    content: { text: `message ${id}`, gif: null, attachments: [] },
    replyTo: null,
    edited: false,
    emoji: [],
    reactions: [],
    pinned: false,
    delivery: null,
    ...extra,
  };
}

export function messageItem(id: string, at: number): TimelineItem {
  return { kind: "message", id, sentAtMs: at, message: messageOf(id, at) };
}

// NOON is midday of a fixed day, far from any change of day.
export const NOON = Date.UTC(2026, 5, 10, 12, 0, 0);

// messageItems makes `count` messages a second apart, numbered from `from`.
export function messageItems(count: number, from = 0, start = NOON): TimelineItem[] {
  return Array.from({ length: count }, (_, i) => messageItem(msgId(from + i), start + (from + i) * 1000));
}
