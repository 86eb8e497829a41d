// The emoji the pickers offer: the fixed standard set and the custom emoji
// of the user's servers, and the picker's filter.
import type { EmojiDto, EmojiPickDto } from "../../client/types";

export type EmojiEntry = { key: string; label: string; src?: string };
export type EmojiGroup = { id: string; label: string; emoji: EmojiEntry[] };

// The standard set, in the order the picker shows it. The red heart carries
// the emoji variation selector so that it draws as a picture, not a glyph.
export const STANDARD_EMOJI: readonly EmojiEntry[] = [
  { key: "👍", label: "thumbs up" },
  { key: "👎", label: "thumbs down" },
  { key: "\u2764\uFE0F", label: "red heart" },
  { key: "😂", label: "face with tears of joy" },
  { key: "😅", label: "grinning face with sweat" },
  { key: "🙂", label: "slightly smiling face" },
  { key: "😮", label: "face with open mouth" },
  { key: "😢", label: "crying face" },
  { key: "🤔", label: "thinking face" },
  { key: "😎", label: "smiling face with sunglasses" },
  { key: "🙏", label: "folded hands" },
  { key: "🙌", label: "raising hands" },
  { key: "👋", label: "waving hand" },
  { key: "👀", label: "eyes" },
  { key: "🔥", label: "fire" },
  { key: "🎉", label: "party popper" },
  { key: "✅", label: "check mark button" },
  { key: "💯", label: "hundred points" },
  { key: "⭐", label: "star" },
  { key: "☕", label: "hot beverage" },
];

export const STANDARD_GROUP: EmojiGroup = { id: "standard", label: "Emoji", emoji: [...STANDARD_EMOJI] };

// filterGroups keeps the entries whose label contains the trimmed,
// lower-cased query, or whose key is the query itself; groups left empty
// are dropped.
export function filterGroups(groups: readonly EmojiGroup[], query: string): EmojiGroup[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") {
    return groups.filter((g) => g.emoji.length > 0);
  }
  return groups
    .map((g) => ({ ...g, emoji: g.emoji.filter((e) => e.label.toLowerCase().includes(needle) || e.key === needle) }))
    .filter((g) => g.emoji.length > 0);
}

// bareName is a custom emoji's name without the colons around it.
export function bareName(name: string): string {
  return name.replace(/^:+/, "").replace(/:+$/, "");
}

// customKey is the key a custom emoji is written as in a message's text.
export function customKey(name: string): string {
  return `:${bareName(name)}:`;
}

export type OfferedServer = { id: string; name: string };

export type CustomEmoji = { groups: EmojiGroup[]; picks: Record<string, EmojiPickDto> };

// customEmoji makes one group per offered server that has emoji (stickers
// are not offered), in the servers' order; a key's pick is taken from the
// first server that has it. A server without an answer contributes nothing.
export function customEmoji(servers: readonly OfferedServer[], answers: ReadonlyMap<string, readonly EmojiDto[]>): CustomEmoji {
  const groups: EmojiGroup[] = [];
  const picks: Record<string, EmojiPickDto> = {};
  for (const server of servers) {
    const entries: EmojiEntry[] = [];
    const seen = new Set<string>();
    for (const emoji of answers.get(server.id) ?? []) {
      if (emoji.sticker) {
        continue;
      }
      const key = customKey(emoji.name);
      if (seen.has(key)) {
        continue;
      }
      seen.add(key);
      const label = bareName(emoji.name);
      entries.push({ key, label });
      if (!Object.prototype.hasOwnProperty.call(picks, key)) {
        picks[key] = { server: server.id, shortcode: label };
      }
    }
    if (entries.length > 0) {
      groups.push({ id: server.id, label: server.name, emoji: entries });
    }
  }
  return { groups, picks };
}
