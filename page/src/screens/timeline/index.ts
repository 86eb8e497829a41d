// The pieces the room view mounts: the timeline and its rows, the message
// row, search, pins, member lists, connection details and the consent
// dialog.
export { ConnectionDetails, ConsentDialog, OFFLINE_TEXT, RELAYED_GROUP_TEXT, RELAYED_TEXT, type ConnectionDetailsProps, type ConsentDialogProps } from "./connection";
export { conversationPeople, memberGroups, pinEntries, type GroupMember, type MemberGroup, type PinEntry } from "./lists";
export { FileCard, GifFigure, MessageRow, type FileCardProps, type MessageRowProps } from "./message";
export { PinsList, type PinsListProps } from "./pins";
export { reactionName, reactionView, type ReactionView } from "./reactions";
export { buildRows, estimateOf, routeChangeLine, type TimelineItem, type TimelineRow } from "./rows";
export { matchText, SearchBar, searchStatus, type SearchBarProps } from "./search";
export { messageText } from "./text";
export { keepsViewStill, SystemLine, Timeline, type JumpRequest, type TimelineProps } from "./timeline";
