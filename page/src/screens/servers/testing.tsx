// The server screens inside the whole page over a FakeHost whose server
// list and server states the tests change as the host would.
import { act, screen, within } from "@testing-library/react";
import type { FriendDto, ServerInfoDto, ServerViewDto } from "../../client/types";
import type { View } from "../../stores/nav";
import { makeTestScreens, settleAll } from "../testing";

export const BOB = "b0".repeat(32);
export const S1 = "1".repeat(64);
export const S2 = "2".repeat(64);
export const S3 = "3".repeat(64);
export const TEXT = "7".repeat(32);
export const TEXT_2 = "6".repeat(32);
export const VOICE = "8".repeat(32);
export const DM_ROOM = "d1".repeat(16);

export function makeServersTest() {
  const t = makeTestScreens();
  const held = {
    infos: [] as ServerInfoDto[],
    views: {} as Record<string, ServerViewDto>,
    friends: [{ identity: BOB, username: "bob", state: "friends" }] as FriendDto[],
  };
  t.host
    .answer("list_friends", () => ({ value: held.friends }))
    .answer("dm_room", { value: DM_ROOM })
    .answer("servers", () => ({ value: held.infos }))
    .answer("server_state", (args) => {
      const view = held.views[args.server as string];
      return view === undefined ? { error: { code: 1, kind: "not_found", message: "", field: null } } : { value: view };
    })
    .answer("room_messages", { value: { messages: [], unreadable: 0 } });
  return {
    ...t,
    held,
    settle: settleAll,
    go: async (view: View) => {
      act(() => t.page.nav.getState().go(view));
      await settleAll();
    },
    // refreshServer lets the page read one server again, as its event would.
    refreshServer: async (server: string) => {
      await act(() => t.page.lists.store.getState().refreshServer(server));
      await settleAll();
    },
    rail: () => within(screen.getByRole("navigation", { name: "Servers" })),
    sidebar: () => within(document.querySelector<HTMLElement>(".frame-sidebar")!),
    region: (name: string) => within(screen.getByRole("region", { name })),
  };
}
