// The room view and the direct and group conversation screen.
export { DmScreen, NOT_IN_LIST_TEXT, READING_LISTS_TEXT, type DmScreenProps } from "./dm-screen";
export { EditDialog, type EditDialogProps } from "./edit-dialog";
export { canSaveEdit, filesOf, reactionStep, seeRoute, shownMessages, timelineItems, type RouteWatch, type SystemItem } from "./items";
export { EMPTY_TEXT, NO_FILES_TEXT, READING_TEXT, RoomView, type RoomViewProps } from "./room-view";
