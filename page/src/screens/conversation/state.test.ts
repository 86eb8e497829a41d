import { describe, expect, it } from "vitest";
import type { ChannelDto, RoomTransportDto, ServerViewDto } from "../../client/types";
import { formatBytes } from "../../ui/format";
import { overLimitText } from "./composer";
import { fileLimitOf, overLimitOf, placeOf, routeOf, type Place } from "./state";

const channel = (id: string, isPrivate: boolean): ChannelDto =>
  ({ id, name: "general", kind: "text", parent: null, private: isPrivate, permissions: 0, pinned: [] }) as ChannelDto;
const server = (channels: ChannelDto[]): ServerViewDto => ({ id: "s1", name: "Club", channels }) as unknown as ServerViewDto;

const dm: Place = { kind: "dm", peer: "p" };
const pair: Place = { kind: "group", group: { room: "g", name: "g", members: ["a", "b"], active: true, removedBy: null, unreadable: false } };
const three: Place = { kind: "group", group: { room: "g", name: "g", members: ["a", "b", "c"], active: true, removedBy: null, unreadable: false } };
const open: Place = { kind: "channel", server: server([]), channel: channel("c", false) };
const closed: Place = { kind: "channel", server: server([]), channel: channel("c", true) };

const T = {
  relayed: { type: "relayed" },
  direct: { type: "direct" },
  fellBack: { type: "fellBack", capBytes: 52_428_800 },
  private: { type: "private" },
} satisfies Record<string, RoomTransportDto>;

describe("route and file limit", () => {
  it.each([
    { why: "a direct message goes as its transport says, its files through the relay", place: dm, transport: T.direct, route: "direct", limit: 524_288_000 },
    { why: "a fallen-back link keeps its cap", place: dm, transport: T.fellBack, route: "fellBack", limit: 52_428_800 },
    { why: "no transport known is relayed", place: dm, transport: null, route: "relayed", limit: 524_288_000 },
    { why: "a group of two may go direct", place: pair, transport: T.direct, route: "direct", limit: 524_288_000 },
    { why: "a group of three is always relayed", place: three, transport: T.direct, route: "relayed", limit: 524_288_000 },
    { why: "a channel's transport decides its privacy", place: open, transport: T.private, route: "private", limit: 524_288_000 },
    { why: "a private channel's transport can say relayed", place: closed, transport: T.relayed, route: "relayed", limit: 524_288_000 },
    { why: "without a transport the channel's flag decides", place: closed, transport: null, route: "private", limit: 524_288_000 },
    { why: "a channel never goes direct", place: open, transport: T.direct, route: "relayed", limit: 524_288_000 },
  ])("$why", ({ place, transport, route, limit }) => {
    const r = routeOf(place, transport);
    expect(r).toBe(route);
    expect(fileLimitOf(r, transport)).toBe(limit);
  });
});

describe("where a room lives", () => {
  const lists = {
    dms: [{ room: "r1", peer: "p", username: "fay" }],
    groups: [
      { room: "r1", name: "shadow", members: [], active: true, removedBy: null, unreadable: false },
      { room: "r2", name: "left", members: [], active: false, removedBy: null, unreadable: false },
    ],
    servers: [{ info: { server: "s1", name: "Club", active: true, ready: true }, view: server([channel("r3", false)]) }],
  };
  it.each([
    { room: "r1", kind: "dm", why: "a direct message wins over a group of the same id" },
    { room: "r2", kind: "unknown", why: "a group that was left is not a place" },
    { room: "r3", kind: "channel", why: "a channel of a loaded server view" },
    { room: "r9", kind: "unknown", why: "nothing holds it" },
  ])("$why", ({ room, kind }) => {
    expect(placeOf(room, lists).kind).toBe(kind);
  });
});

describe("files over the limit", () => {
  const relayed = { fileLimit: 524_288_000, route: "relayed" as const };
  it.each([
    {
      // Going direct would not help: files still go through the relay.
      why: "one byte over the relay limit offers no way round it",
      size: 524_288_001,
      conv: relayed,
      text: "Too large to send while relayed. Files are limited to 500 MB.",
    },
    {
      why: "a direct route keeps the relay's limit",
      size: 524_288_001,
      conv: { fileLimit: 524_288_000, route: "direct" as const },
      text: "Too large to send while relayed. Files are limited to 500 MB.",
    },
    {
      why: "a fallen-back link names its own cap",
      size: 60 * 1_048_576,
      conv: { fileLimit: 52_428_800, route: "fellBack" as const },
      text: "Too large to send while the direct connection is down. Files are limited to 50 MB. The limit lifts when it returns.",
    },
    { why: "exactly the limit passes", size: 524_288_000, conv: relayed, text: null },
  ])("$why", ({ size, conv, text }) => {
    const over = overLimitOf(size, conv);
    expect(over === null ? null : overLimitText(over)).toBe(text);
  });

  it("writes 500 MB for the relay limit", () => {
    expect(formatBytes(524_288_000)).toBe("500 MB");
  });
});
