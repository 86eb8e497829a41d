// Compile-time checks of the generated bindings: values the host sends must
// type-check, and each `@ts-expect-error` line below must be refused, or
// `tsc` fails because the expected error did not happen.
import type {
  AnnouncementDto,
  AnnouncementLevelDto,
  AppError,
  EngineStateDto,
  EventDto,
  ProfileDto,
  RelayProbeDto,
  RoomSummaryDto,
  SessionDto,
} from "./generated/bindings";
import { makeCommands } from "./generated/bindings";

const identity = "a".repeat(64);
const device = "b".repeat(32);

export const unlocked: EngineStateDto = {
  type: "unlocked",
  identity,
  device,
  relayRegistered: true,
  linkedDevice: false,
};
export const noVault: EngineStateDto = { type: "noVault" };

export const notConfigured: AppError = {
  code: 2001,
  kind: "not_configured",
  message: "no relay is configured yet",
  field: null,
};
export const wrongPassword: AppError = {
  code: 4,
  kind: "wrong_password",
  message: "wrong account name or password",
  field: "password",
};

export const probe: RelayProbeDto = {
  relayId: identity,
  fingerprint: "aaaa aaaa aaaa aaaa",
  sfu: null,
  announcement: { id: "00000000000000ff", text: "hello", level: "warning", postedAtMs: 1 },
};

export const summary: RoomSummaryDto = {
  roomId: device,
  unread: 0,
  last: { id: device, sent: { wallMs: 1, counter: 0, device }, author: identity },
};

export const profile: ProfileDto = {
  identity,
  username: "amy",
  displayName: "Amy",
  avatar: null,
  banner: null,
  theme: [],
  font: null,
};

export const resync: EventDto = { type: "resync" };

// Narrowing on the tag reaches the variant's members.
export function deviceOf(state: EngineStateDto): string | null {
  return state.type === "unlocked" ? state.device : null;
}

// @ts-expect-error: `field` is always present, null when no input is at fault.
export const missingField: AppError = { code: 8, kind: "relay_unreachable", message: "x" };

// @ts-expect-error: levels are the lower-case strings "info" and "warning".
export const capitalised: AnnouncementLevelDto = "Warning";

export const nullUsername: SessionDto = {
  identity,
  device,
  // @ts-expect-error: a member without the nullable mark never takes null.
  username: null,
  online: true,
  passwordAccount: true,
  notice: null,
};

// @ts-expect-error: no engine state has the tag "unknown".
export const unknownState: EngineStateDto = { type: "unknown" };

export const badLevel: AnnouncementDto = {
  id: "0000000000000001",
  text: "x",
  // @ts-expect-error: the level is one of the two strings, not a number.
  level: 1,
  postedAtMs: 0,
};

// The typed commands: each takes its arguments in order and promises its
// result; the wrong argument or result type is refused.
const fakeInvoke = <T>(_command: string, _args?: Record<string, unknown>): Promise<T> =>
  Promise.reject(new Error("no host"));
const commands = makeCommands(fakeInvoke);
export const version: Promise<string> = commands.appVersion();
export const session: Promise<SessionDto> = commands.unlockVault("correct horse");
export const sent: Promise<string> = commands.sendMessage("r".repeat(32), "hi", null);
export const summaries: Promise<RoomSummaryDto[]> = commands.roomSummaries([
  { roomId: "r".repeat(32), sent: { wallMs: 1, counter: 0, device } },
]);
export const tray: Promise<null> = commands.setTrayState(true, false);
export const stored: Promise<string | null> = commands.appStateGet("prefs");
// @ts-expect-error switchIdentity takes an index, not an id
export const badIndex = commands.switchIdentity(identity);
// @ts-expect-error sendMessage needs its reply, null for none
export const noReply = commands.sendMessage("r".repeat(32), "hi");
// @ts-expect-error engineState does not answer a session
export const badResult: Promise<SessionDto> = commands.engineState();
