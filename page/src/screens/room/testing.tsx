// Direct and group conversation screens mounted over a whole set of page
// stores and a FakeHost, with a layout double so that the timeline draws
// its rows, a pane registry of their own and a save dialog that answers
// what the test says.
import { act, render } from "@testing-library/react";
import type { AttachmentDto, FriendDto, GroupDto, MessageDto } from "../../client/types";
import { installLayout } from "../../testing/layout";
import { ID_A } from "../../testing/page";
import { PaneContext, PaneRegistry, type PaneContextValue } from "../../ui/workspace";
import { ScreensContext } from "../context";
import { makeTestScreens, settleAll } from "../testing";
import { DmScreen } from "./dm-screen";

export const PEER = "c".repeat(64);
export const PEER_2 = "e".repeat(64);
export const ROOM = "1".repeat(32);
export const ROOM_2 = "2".repeat(32);
export const GROUP_ROOM = "3".repeat(32);
export const OTHER_ROOM = "4".repeat(32);

export const friend = (identity: string, username: string): FriendDto => ({ identity, username, state: "friends" });
export const groupOf = (room: string, members: string[]): GroupDto => ({ room, name: "crew", members, active: true, removedBy: null, unreadable: false });

export const msgId = (n: number) => n.toString(16).padStart(32, "0");

export function messageOf(n: number, text: string, extra: Partial<MessageDto> = {}): MessageDto {
  return {
    id: msgId(n),
    author: PEER,
    sent: { wallMs: 1_000_000 + n * 1000, counter: 0, device: "d".repeat(32) },
    text,
    content: { text, gif: null, attachments: [] },
    replyTo: null,
    edited: false,
    emoji: [],
    reactions: [],
    pinned: false,
    delivery: null,
    ...extra,
  };
}

export const attachmentOf = (index: number, name: string, size: number): AttachmentDto =>
  ({ index, name, safeName: name, size, mediaType: "application/pdf" }) as AttachmentDto;

export function makeRoomTest() {
  const t = makeTestScreens();
  const rooms = new Map<string, { messages: MessageDto[]; unreadable: number }>();
  t.host
    .answer("list_friends", { value: [friend(PEER, "fay"), friend(PEER_2, "gus")] })
    .answer("dm_room", (args) => ({ value: args.friend === PEER ? ROOM : ROOM_2 }))
    .answer("groups", { value: [groupOf(GROUP_ROOM, [ID_A, PEER, PEER_2])] })
    .answer("room_messages", (args) => ({ value: rooms.get(args.room as string) ?? { messages: [], unreadable: 0 } }));
  const layout = installLayout({
    isArea: (el) => el.classList.contains("timeline-scroll"),
    area: { width: 600, height: 400 },
    rowHeight: () => 60,
  });
  const registry = new PaneRegistry();
  const saves: string[] = [];
  const dialog = { path: "/home/amy/report.pdf" as string | null };
  const dialogs = {
    open: async () => null,
    save: async (name: string) => {
      saves.push(name);
      return dialog.path;
    },
  };
  const settle = async () => {
    await settleAll();
    act(() => layout.settle());
  };
  return {
    ...t,
    layout,
    registry,
    saves,
    dialog,
    settle,
    // messagesIn scripts what the host holds for `room`: its messages that
    // read, and how many stored entries do not.
    messagesIn: (room: string, messages: MessageDto[], unreadable = 0) => rooms.set(room, { messages, unreadable }),
    // mount resyncs the stores and shows one screen per room, side by side.
    mount: async (shown: string[], pane: PaneContextValue = { split: null, inspector: true }) => {
      await act(() => t.registry.resync());
      const view = render(
        <ScreensContext.Provider value={t.screens}>
          <PaneContext value={pane}>
            {shown.map((room) => (
              <DmScreen key={room} roomId={room} dialogs={dialogs} registry={registry} />
            ))}
          </PaneContext>
        </ScreensContext.Provider>,
      );
      await settle();
      return view;
    },
    finish: () => {
      layout.uninstall();
      t.done();
    },
  };
}
