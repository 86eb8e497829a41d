import { describe, expect, it } from "vitest";
import type { View } from "../../stores/nav";
import type { SessionState } from "../../stores/session";
import { startGate, type GateScreen } from "./gate";

const home: View = { kind: "home", page: "friends" };
const auth = (mode: string): View => ({ kind: "auth", mode });

type Row = [why: string, state: SessionState, view: View, phrase: boolean, foreign: boolean, want: GateScreen | null];

const rows: Row[] = [
  ["unknown shows the unlock route (its start check)", "unknown", home, false, false, { screen: "auth", mode: "unlock" }],
  ["unknown keeps a pinned mode", "unknown", auth("signIn"), false, false, { screen: "auth", mode: "signIn" }],
  ["no relay: relay connection", "notConfigured", home, false, false, { screen: "relay" }],
  ["no relay even with an auth view", "notConfigured", auth("create"), false, false, { screen: "relay" }],
  ["foreign relay and no account: relay connection, not create", "noVault", home, false, true, { screen: "relay" }],
  ["no account on the built-in relay: create", "noVault", home, false, false, { screen: "auth", mode: "create" }],
  ["no account, sign in chosen", "noVault", auth("signIn"), false, false, { screen: "auth", mode: "signIn" }],
  ["account on the device: unlock", "locked", home, false, false, { screen: "auth", mode: "unlock" }],
  ["locked with a foreign relay still unlocks", "locked", home, false, true, { screen: "auth", mode: "unlock" }],
  ["locked keeps a chosen way in", "locked", auth("forgot"), false, false, { screen: "auth", mode: "forgot" }],
  ["locked with a phrase held: unlock first", "locked", home, true, false, { screen: "auth", mode: "unlock" }],
  ["unlocked with a phrase held: phrase step", "unlocked", home, true, false, { screen: "phrase" }],
  ["unlocked with a phrase held beats a pinned mode", "unlocked", auth("create"), true, false, { screen: "phrase" }],
  ["unlocked on a pinned form keeps the form", "unlocked", auth("create"), false, false, { screen: "auth", mode: "create" }],
  ["unlocked: the app shell", "unlocked", home, false, false, null],
  ["unlocked on a conversation: the app shell", "unlocked", { kind: "dm", roomId: "r" }, false, true, null],
];

describe("start gate", () => {
  it.each(rows)("%s", (_why, state, view, phraseHeld, foreignRelay, want) => {
    expect(startGate({ state, view, phraseHeld, foreignRelay })).toEqual(want);
  });
});
