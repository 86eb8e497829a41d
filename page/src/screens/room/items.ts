// The rules of the room view that need no drawing: which messages it
// shows, the timeline items with their route-change lines and the line for
// history that did not read, the files of a conversation, when an edit may
// be saved and how a chosen reaction is toggled.
import type { AttachmentDto, EmojiPickDto, MessageDto, TrustStateDto } from "../../client/types";
import { bareName } from "../conversation/emoji";
import type { Route } from "../conversation/state";
import { NO_SENDER, type CopiesNote, type MemberChange, type MissingNote, type UnclearChange } from "../../stores/roomNotes";
import { joinList } from "../../ui/format";
import { reactionView } from "../timeline/reactions";
import { routeChangeLine, type TimelineItem } from "../timeline/rows";

export type SystemItem = Extract<TimelineItem, { kind: "system" }>;

// isDeleted: a message deleted for everyone keeps neither text nor content.
export function isDeleted(message: Pick<MessageDto, "text" | "content">): boolean {
  return message.text === null && message.content === null;
}

export function shownMessages(messages: readonly MessageDto[]): MessageDto[] {
  return messages.filter((m) => !isDeleted(m));
}

// timelineItems merges the shown messages with the system items by time;
// on equal times the message comes first. The sort is stable, so messages
// keep the order the store gave them.
// A message keeps its item while the store keeps the message, so the
// timeline tells what changed between two lists by comparing items alone.
const itemOfMessage = new WeakMap<MessageDto, TimelineItem>();

function messageItemOf(message: MessageDto): TimelineItem {
  let item = itemOfMessage.get(message);
  if (item === undefined) {
    item = { kind: "message", id: message.id, sentAtMs: message.sent.wallMs, message };
    itemOfMessage.set(message, item);
  }
  return item;
}

export function timelineItems(shown: readonly MessageDto[], system: readonly SystemItem[]): TimelineItem[] {
  const items: TimelineItem[] = [...shown.map(messageItemOf), ...system];
  const rank = (item: TimelineItem) => (item.kind === "message" ? 0 : 1);
  return items.sort((a, b) => a.sentAtMs - b.sentAtMs || rank(a) - rank(b));
}

export type RouteWatch = { last: Route | null; system: SystemItem[] };

export const NO_ROUTE_SEEN: RouteWatch = { last: null, system: [] };

// seeRoute takes in the route of a room whose transport is known. The
// first route seen adds no line; each later change adds the line for the
// new route at `atMs`, except a change to a private route.
export function seeRoute(watch: RouteWatch, route: Route, atMs: number): RouteWatch {
  if (watch.last === route) {
    return watch;
  }
  if (watch.last === null) {
    return { last: route, system: watch.system };
  }
  const line = routeChangeLine(route, atMs);
  if (line === null) {
    return { last: route, system: watch.system };
  }
  const item: SystemItem = { kind: "system", id: `route:${watch.system.length}`, sentAtMs: atMs, text: line.text, glyph: line.glyph };
  return { last: route, system: [...watch.system, item] };
}

export const UNREADABLE_TEXT = "Part of this conversation's history could not be read on this device.";

// seeUnreadable takes in how many stored entries the room's latest load
// left out. The first load that left any out adds the one line that says
// so, at `atMs`; a line once there stays, and later loads add no other.
export function seeUnreadable(line: SystemItem | null, unreadable: number, atMs: number): SystemItem | null {
  if (line !== null || unreadable === 0) {
    return line;
  }
  return { kind: "system", id: "unreadable", sentAtMs: atMs, text: UNREADABLE_TEXT, glyph: null };
}

// missingText says that `count` messages of `name` never reached this
// device; with no name, that `count` messages sent after a change to the
// room this device has not read could not be read here.
export function missingText(count: number, name: string | null): string {
  const what = count === 1 ? "1 message" : `${count} messages`;
  return name === null
    ? `${what} sent after a change to this room could not be read on this device.`
    : `${what} from ${name} did not reach this device.`;
}

// missingLines are the timeline's lines for the senders whose messages
// never reached this device, each where the timeline stood when told.
export function missingLines(notes: readonly MissingNote[], nameOf: (id: string) => string): SystemItem[] {
  return notes.map((n) => ({
    kind: "system",
    id: n.id,
    sentAtMs: n.atMs,
    text: missingText(n.count, n.sender === NO_SENDER ? null : nameOf(n.sender)),
    glyph: null,
  }));
}

// copiesText says that `count` messages sent here reached `name` but not
// this identity's other devices.
export function copiesText(count: number, name: string | null): string {
  const what = count === 1 ? "A message you sent here" : `${count} messages you sent here`;
  const them = count === 1 ? "it" : "them";
  return name === null
    ? `${what} could not be copied to your other devices. Read ${them} on this device.`
    : `${what} could not be copied to your other devices. ${name} has ${them}; read ${them} on this device.`;
}

// copiesLine is the timeline's line for the room's messages whose copies
// were given up, where the timeline stood when the first was told.
export function copiesLine(note: CopiesNote, nameOf: (id: string) => string): SystemItem {
  return { kind: "system", id: note.id, sentAtMs: note.atMs, text: copiesText(note.count, note.peer === "" ? null : nameOf(note.peer)), glyph: null };
}

// memberNoteLines say, oldest first, what the room's membership changes
// made (who was added, who was removed) or, for a change found never
// made, what it would have made, then each asked change whose answer left
// open whether it was made.
export function memberNoteLines(changes: readonly MemberChange[], unclear: readonly UnclearChange[], nameOf: (id: string) => string): string[] {
  const names = (ids: readonly string[]) => joinList(ids.map(nameOf));
  const was = (ids: readonly string[]) => (ids.length === 1 ? "was" : "were");
  const lines: string[] = [];
  for (const c of changes) {
    if (!c.made) {
      if (c.added.length > 0) {
        lines.push(`Adding ${names(c.added)} was not made: the relay never took it.`);
      }
      if (c.removed.length > 0) {
        lines.push(`Removing ${names(c.removed)} was not made: the relay never took it.`);
      }
      continue;
    }
    if (c.added.length > 0) {
      lines.push(`${names(c.added)} ${was(c.added)} added.`);
    }
    if (c.removed.length > 0) {
      lines.push(`${names(c.removed)} ${was(c.removed)} removed.`);
    }
  }
  for (const u of unclear) {
    lines.push(`${u.kind === "add" ? "Adding" : "Removing"} ${names(u.identities)} may not have been made: the relay's answer did not come through. What it becomes shows here.`);
  }
  return lines;
}

export type FileEntry = { message: MessageDto; attachment: AttachmentDto };

// filesOf lists every attachment of the shown messages, in message order.
export function filesOf(shown: readonly MessageDto[]): FileEntry[] {
  return shown.flatMap((message) => (message.content?.attachments ?? []).map((attachment) => ({ message, attachment })));
}

// canSaveEdit: the trimmed text holds something and the text changed.
export function canSaveEdit(text: string, current: string): boolean {
  return text.trim() !== "" && text !== current;
}

export type ReactionStep =
  | { kind: "unreact"; emoji: string }
  | { kind: "reactCustom"; pick: EmojiPickDto }
  | { kind: "react"; emoji: string };

// reactionStep decides what choosing the reaction `key` on `message` does:
// taking back this identity's own reaction, adding a custom one by its
// server and bare shortcode, or adding the emoji.
export function reactionStep(message: MessageDto, key: string, me: string | null): ReactionStep {
  const reaction = message.reactions.find((r) => reactionView(r, me).key === key);
  if (reaction !== undefined && me !== null && reaction.by.includes(me)) {
    return { kind: "unreact", emoji: reaction.emoji };
  }
  if (reaction?.custom != null) {
    return { kind: "reactCustom", pick: { server: reaction.custom.server, shortcode: bareName(reaction.emoji) } };
  }
  return { kind: "react", emoji: reaction?.emoji ?? key };
}

// offersRequest: a direct message whose peer has not asked or has asked
// this identity.
export function offersRequest(dm: boolean, trust: TrustStateDto | null): boolean {
  return dm && (trust === "none" || trust === "incomingPending");
}

// isPending: this identity asked and waits for the peer.
export function isPending(trust: TrustStateDto | null): boolean {
  return trust === "outgoingPending" || trust === "awaitingReciprocation";
}
