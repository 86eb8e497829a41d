// The conversation view and what the room view builds on with it.
export { ErrorBlock, ReadingNote, RelayUnreachableStrip, RELAY_UNREACHABLE_TEXT } from "./blocks";
export { Composer, COMPOSER_MAX_HEIGHT, type ComposerAttachment, type ComposerProps } from "./composer";
export { draftKey, draftsOf, EMPTY_DRAFT, type Draft, type DraftFile, type Drafts } from "./drafts";
export type { Notice, SendRecord } from "./sending";
export { useConversation, useConversationOf, type ConversationState, type Place, type Route } from "./state";
export { ConversationView, GIF_SEARCH_DELAY_MS, TOO_LONG_TEXT, type ConversationViewProps, type ReactingTo } from "./view";
