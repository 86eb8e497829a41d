// How a reaction is shown and named: its key (the emoji, or a custom
// emoji's name between colons), its label, its count and whether the user
// is among those who reacted.
import type { ReactionDto } from "../../client/types";
import { bareName, customKey, STANDARD_EMOJI } from "../conversation/emoji";

export type ReactionView = { key: string; label: string; count: number; mine: boolean };

const plain = (emoji: string) => emoji.replace(/\uFE0F/g, "");

// standardLabel is an emoji's name in the standard set, or the emoji
// itself; a variation selector does not make it another emoji.
export function standardLabel(emoji: string): string {
  return STANDARD_EMOJI.find((e) => plain(e.key) === plain(emoji))?.label ?? emoji;
}

export function reactionView(reaction: ReactionDto, me: string | null): ReactionView {
  const custom = reaction.custom !== null;
  return {
    key: custom ? customKey(reaction.emoji) : reaction.emoji,
    label: custom ? bareName(reaction.emoji) : standardLabel(reaction.emoji),
    count: reaction.by.length,
    mine: me !== null && reaction.by.includes(me),
  };
}

// reactionName: "thumbs up: 1 reaction, including yours".
export function reactionName(view: ReactionView): string {
  const noun = view.count === 1 ? "reaction" : "reactions";
  return `${view.label}: ${view.count} ${noun}${view.mine ? ", including yours" : ""}`;
}
