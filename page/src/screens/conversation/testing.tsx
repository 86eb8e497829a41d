// A conversation view mounted over a whole set of page stores and a
// FakeHost, as the room view would mount it: a conversation state of one
// room, the notice held beside it and the reaction mode driven from
// outside.
import { act, render } from "@testing-library/react";
import { useState } from "react";
import type { FriendDto, GroupDto, MessageDto, UploadDto } from "../../client/types";
import { ID_A } from "../../testing/page";
import { ScreensContext } from "../context";
import { makeTestScreens } from "../testing";
import { draftKey, draftsOf, type Draft } from "./drafts";
import type { Notice } from "./sending";
import { useConversation, type ConversationState } from "./state";
import { ConversationView, type ReactingTo } from "./view";

export const PEER = "c".repeat(64);
export const PEER_2 = "e".repeat(64);
export const ROOM = "1".repeat(32);
export const ROOM_2 = "2".repeat(32);
export const GROUP_ROOM = "3".repeat(32);

export const friend = (identity: string, username: string): FriendDto => ({ identity, username, state: "friends" });
export const groupOf = (room: string, members: string[]): GroupDto => ({ room, name: "crew", members, active: true, removedBy: null, unreadable: false });

export function message(id: string, text: string, author = PEER): MessageDto {
  return {
    id,
    author,
    sent: { wallMs: 1, counter: 0, device: "d".repeat(32) },
    text,
    content: { text, gif: null, attachments: [] },
    replyTo: null,
    edited: false,
    emoji: [],
    reactions: [],
    pinned: false,
    delivery: null,
  };
}

export const upload = (id: string, size: number, name = "report.pdf"): UploadDto => ({ uploadId: id, name, size, mediaType: "application/pdf" });

// flush runs every promise chain that waits on no timer, inside act.
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 200; i += 1) {
      await Promise.resolve();
    }
  });
}

export type Controls = {
  conversation: ConversationState | null;
  notice: Notice | null;
  setNotice(n: Notice | null): void;
  reactingTo: ReactingTo | null;
  reactingDone: number;
  setRoom(room: string | null): void;
  setReactingTo(r: ReactingTo | null): void;
};

// makeConversationTest builds the stores over a fake host whose lists hold
// a direct-message room with the friend "fay" (ROOM), one with "gus"
// (ROOM_2), and a group of three (GROUP_ROOM).
export function makeConversationTest() {
  const t = makeTestScreens();
  t.host
    .answer("list_friends", { value: [friend(PEER, "fay"), friend(PEER_2, "gus")] })
    .answer("dm_room", (args) => ({ value: args.friend === PEER ? ROOM : ROOM_2 }))
    .answer("groups", { value: [groupOf(GROUP_ROOM, [ID_A, PEER, PEER_2])] })
    .answer("room_messages", { value: { messages: [], unreadable: 0 } })
    .answer("send_message", { value: "f".repeat(32) })
    .answer("send_content", { value: "f".repeat(32) });
  const controls: Controls = {
    conversation: null,
    notice: null,
    setNotice: () => undefined,
    reactingTo: null,
    reactingDone: 0,
    setRoom: () => undefined,
    setReactingTo: () => undefined,
  };

  function Conversation({ room, reactingTo, setReactingTo }: { room: string; reactingTo: ReactingTo | null; setReactingTo(r: ReactingTo | null): void }) {
    const conversation = useConversation(room);
    const [notice, setNotice] = useState<Notice | null>(null);
    controls.conversation = conversation;
    controls.notice = notice;
    controls.setNotice = setNotice;
    return (
      <ConversationView
        conversation={conversation}
        title={room === GROUP_ROOM ? "crew" : room === ROOM ? "fay" : "gus"}
        peerName={room === ROOM ? "fay" : room === ROOM_2 ? "gus" : null}
        nameOf={(id) => (id === PEER ? "fay" : id === PEER_2 ? "gus" : "amy")}
        reactingTo={reactingTo}
        onReactingDone={() => {
          controls.reactingDone += 1;
          setReactingTo(null);
        }}
        notice={notice}
        onNotice={setNotice}
      />
    );
  }

  function Harness({ first }: { first: string }) {
    const [room, setRoom] = useState<string | null>(first);
    const [reactingTo, setReactingTo] = useState<ReactingTo | null>(null);
    controls.setRoom = setRoom;
    controls.setReactingTo = setReactingTo;
    controls.reactingTo = reactingTo;
    return (
      <ScreensContext.Provider value={t.screens}>
        {room !== null && <Conversation key={room} room={room} reactingTo={reactingTo} setReactingTo={setReactingTo} />}
      </ScreensContext.Provider>
    );
  }

  const drafts = () => draftsOf(t.page.session);
  return {
    ...t,
    controls,
    drafts,
    draftOf: (room = ROOM, identity = ID_A): Draft => drafts().getState().read(draftKey(identity, room)),
    setDraft: (change: (d: Draft) => Draft, room = ROOM, identity = ID_A) => act(() => drafts().getState().update(draftKey(identity, room), change)),
    // mount resyncs the stores and mounts the view of `room`.
    mount: async (room = ROOM) => {
      await act(() => t.registry.resync());
      const view = render(<Harness first={room} />);
      await flush();
      return view;
    },
  };
}
