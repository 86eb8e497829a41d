// The home screens mounted over a whole set of page stores and a FakeHost:
// the host holds a friend list the tests change as the real one would.
import { act, render } from "@testing-library/react";
import type { ConsentWarningDto, FriendDto, FriendStateDto, TrustStateDto } from "../../client/types";
import { PaneContext } from "../../ui/workspace";
import { ScreensContext } from "../context";
import { makeTestScreens, settleAll } from "../testing";
import { FriendsScreen } from "./friends-screen";
import { TrustedScreen } from "./trusted-screen";

export const BOB = "b0".repeat(32);
export const CAT = "c0".repeat(32);
export const DAN = "d0".repeat(32);
export const EVE = "e0".repeat(32);

// roomFor: each friend's direct-message room, made from the identity.
export const roomFor = (peer: string) => peer.slice(0, 32);

export const person = (identity: string, username: string, state: FriendStateDto = "friends"): FriendDto => ({ identity, username, state });
export const warning = (peer: string): ConsentWarningDto => ({ peer, exposesIp: true, textKey: "trusted_friend_ip" });

export function makeFriendsTest() {
  const t = makeTestScreens();
  const held = { friends: [] as FriendDto[], trust: {} as Record<string, TrustStateDto>, pending: [] as ConsentWarningDto[] };
  t.host
    .answer("list_friends", () => ({ value: held.friends }))
    .answer("dm_room", (args) => ({ value: roomFor(args.friend as string) }))
    .answer("trust_state", (args) => ({ value: held.trust[args.peer as string] ?? "none" }))
    .answer("pending_trust_requests", () => ({ value: held.pending }))
    .answer("room_transport", { value: { type: "relayed" } });
  return {
    ...t,
    held,
    settle: settleAll,
    // mount resyncs the stores and shows one home screen.
    mount: async (which: "friends" | "trusted") => {
      await act(() => t.registry.resync());
      const view = render(
        <ScreensContext.Provider value={t.screens}>
          <PaneContext value={{ split: null, inspector: false }}>{which === "friends" ? <FriendsScreen /> : <TrustedScreen />}</PaneContext>
        </ScreensContext.Provider>,
      );
      await settleAll();
      return view;
    },
    finish: () => t.done(),
  };
}
