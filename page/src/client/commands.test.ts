import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CALL_MEDIA, MESSAGE_TEXT_MAX_BYTES } from "../stores/limits";
import { hostFiles } from "../testing/host-files";
import { FakeHost, type Answer } from "../testing/fake-host";
import { EventStream, makeCommandLayer, makeFacade, normaliseError, type Facade } from "./commands";
import { setFailureSink } from "./report";
import { invoke } from "./shell";
import type { AppError, EventDto } from "./types";

let host: FakeHost;
let facade: Facade;
let reported: Error[];
let restoreSink: () => void;

beforeEach(() => {
  host = new FakeHost().install();
  facade = makeFacade(makeCommandLayer(invoke));
  reported = [];
  restoreSink = setFailureSink((e) => reported.push(e));
});

afterEach(() => {
  restoreSink();
  FakeHost.uninstall();
});

const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("facade errors", () => {
  const wrongPassword = { code: 4, kind: "wrong_password", message: "wrong account name or password", field: "password" };
  const cases: { why: string; answer: Answer; error: AppError }[] = [
    { why: "a host record arrives unchanged", answer: { error: wrongPassword }, error: wrongPassword as AppError },
    {
      why: "a field the host never names becomes null",
      answer: { error: { code: 7, kind: "invalid_input", message: "too big", field: "avatar" } },
      error: { code: 7, kind: "invalid_input", message: "too big", field: null },
    },
    {
      why: "a missing field counts as null",
      answer: { error: { code: 8, kind: "relay_unreachable", message: "down" } },
      error: { code: 8, kind: "relay_unreachable", message: "down", field: null },
    },
    {
      why: "a message that is not a text becomes empty",
      answer: { error: { code: 8, kind: "relay_unreachable", message: 5, field: null } },
      error: { code: 8, kind: "relay_unreachable", message: "", field: null },
    },
    {
      why: "an unknown kind passes through",
      answer: { error: { code: 1099, kind: "relay_something_new", message: "x", field: "code" } },
      error: { code: 1099, kind: "relay_something_new", message: "x", field: "code" },
    },
    {
      why: "the shell's plain text of a bad argument becomes internal",
      answer: { text: "invalid args `x` for command `unlock_vault`: command unlock_vault missing required key x" },
      error: {
        code: 14,
        kind: "internal",
        message: "invalid args `x` for command `unlock_vault`: command unlock_vault missing required key x",
        field: null,
      },
    },
    {
      why: "a code written as text is not a record",
      answer: { error: { code: "4", kind: "wrong_password", message: "m", field: "password" } },
      error: { code: 14, kind: "internal", message: '{"code":"4","kind":"wrong_password","message":"m","field":"password"}', field: null },
    },
    {
      why: "a kind that is not a text is not a record",
      answer: { error: { code: 4, kind: 4, message: "m", field: null } },
      error: { code: 14, kind: "internal", message: '{"code":4,"kind":4,"message":"m","field":null}', field: null },
    },
    {
      why: "a thrown exception becomes internal with its name and message",
      answer: { throws: new TypeError("post is not a function") },
      error: { code: 14, kind: "internal", message: "TypeError: post is not a function", field: null },
    },
    {
      why: "a null failure becomes internal",
      answer: { error: null },
      error: { code: 14, kind: "internal", message: "null", field: null },
    },
  ];
  for (const c of cases) {
    it(c.why, async () => {
      host.answer("unlock_vault", c.answer);
      await expect(facade.unlockVault("pw")).resolves.toEqual({ status: "error", error: c.error });
    });
  }

  it("a rejected exception after the call started becomes internal too", async () => {
    host.hold("sign_out");
    const answer = facade.signOut();
    host.held()[0]!.release({ throws: new RangeError("bridge broke") });
    await expect(answer).resolves.toEqual({
      status: "error",
      error: { code: 14, kind: "internal", message: "RangeError: bridge broke", field: null },
    });
  });

  it("normalises any value, keeping the member order of the record", () => {
    expect(Object.keys(normaliseError({ field: "code", message: "m", kind: "link_failed", code: 20 }))).toEqual([
      "code",
      "kind",
      "message",
      "field",
    ]);
    expect(normaliseError(undefined)).toEqual({ code: 14, kind: "internal", message: "undefined", field: null });
  });

  it("passes success on with its data", async () => {
    const session = { identity: "a".repeat(64), device: "b".repeat(32), username: "amy", online: true, passwordAccount: true, notice: null };
    host.answer("unlock_vault", { value: session });
    await expect(facade.unlockVault("pw")).resolves.toEqual({ status: "ok", data: session });
    await expect(facade.lockSession()).resolves.toEqual({ status: "ok", data: null });
  });
});

describe("the command layer", () => {
  it("lets exceptions through but carries host failures untouched", async () => {
    const layer = makeCommandLayer(invoke);
    host.answer("list_friends", { error: { code: "x" } });
    await expect(layer.listFriends()).resolves.toEqual({ status: "error", error: { code: "x" } });
    host.answer("list_friends", { throws: new TypeError("broken") });
    await expect(layer.listFriends()).rejects.toBeInstanceOf(TypeError);
  });
});

describe("the bare calls", () => {
  it("appVersion and setTrayState answer bare and fail as the invoke fails", async () => {
    host.answer("app_version", { value: "0.1.0" });
    await expect(facade.appVersion()).resolves.toBe("0.1.0");
    await expect(facade.setTrayState(true, false)).resolves.toBeNull();
    expect(host.calls.at(-1)).toEqual({ cmd: "set_tray_state", args: { unread: true, locked: false } });

    const text = "invalid args `unread` for command `set_tray_state`: invalid type: integer `1`, expected a boolean";
    host.answer("set_tray_state", { text });
    await expect(facade.setTrayState(true, true)).rejects.toBe(text);
    const record = { code: 14, kind: "internal", message: "x", field: null };
    host.answer("app_version", { error: record });
    await expect(facade.appVersion()).rejects.toEqual(record);
  });

  it("outside the shell they reject, and every other operation resolves to internal", async () => {
    FakeHost.uninstall();
    await expect(facade.appVersion()).rejects.toBeInstanceOf(Error);
    await expect(facade.setTrayState(false, false)).rejects.toBeInstanceOf(Error);
    const operations = Object.entries(facade as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>).filter(
      ([name]) => name !== "appVersion" && name !== "setTrayState",
    );
    expect(operations).toHaveLength(105);
    for (const [name, operation] of operations) {
      const answer = (await operation("a", "b", "c", "d", "e")) as { status: string; error: AppError };
      expect({ name, status: answer.status, kind: answer.error.kind, code: answer.error.code }).toEqual({
        name,
        status: "error",
        kind: "internal",
        code: 14,
      });
    }
  });
});

// The page's command table: each facade operation with its argument keys in
// parameter order. The command's name is the operation's in snake_case.
const TABLE = `
getConfig; saveConfig config; appVersion; engineState; signUp accountName username password;
signIn accountName password; unlockVault password; lockSession; signOut; panicWipe;
changePassword oldPassword newPassword; resetPasswordWithPhrase accountName recoveryPhrase newPassword;
adoptAccountPassword password; chooseAccountName accountName password;
pendingRecoveryPhrase; confirmRecoveryPhrase; listIdentities; createIdentity username; switchIdentity index; listDevices; revokeDevice device;
startDeviceLink identities; completeDeviceLink; cancelDeviceLink; linkDevice code newPassword;
signedProfile; changeUsername newUsername; setDisplayName name; subscribeEvents channel;
sendFriendRequest username; acceptFriendRequest identity; removeFriend identity; listFriends;
findUser username; dmRoom friend; roomMessages room; sendMessage room text replyTo;
editMessage room message text; deleteMessage room message; resendMessage room message; discardMessage room message; removeMessageHere room message; react room message emoji;
unreact room message emoji; pin room message; unpin room message; createGroupDm members name;
addToGroup room members; removeFromGroup room members; leaveGroup room; groupMembers room; groups;
createServer name; servers; serverState server; createChannel server name kind isPrivate parent;
renameChannel server channel name; deleteChannel server channel; createRole server name permissions;
setRolePermissions server role permissions; assignRole server member role; unassignRole server member role;
setOverride server channel role allow deny; kick server member; ban server member; unban server member;
addToServer server members; createInvite server expiresAtMs maxUses; joinServer inviteToken;
addEmoji server name animated sticker blob; removeEmoji server emoji; serverEmoji server;
requestTrustedFriend peer; pendingTrustRequests; acceptTrustedFriend peer; revokeTrustedFriend peer;
trustState peer; connectTrustedFriend peer; startCall room; joinCall room; leaveCall room;
setVoiceState room muted deafened speaking; callParticipants; currentCall; setTrayState unread locked;
probeRelay url; adminStats; adminSetSuspended username suspended; adminSuspended;
adminSetAnnouncement text level; adminClearAnnouncement; profileOf identity; avatarOf identity;
setAvatar path; gifSearch query; gifMedia gif preview; sendContent room content replyTo;
editMessageWithEmoji room message text emoji; reactWithEmoji room message emoji; roomTransport room;
roomSummaries markers; uploadFile path transferId;
downloadFile room message attachmentIndex path transferId; attachmentPreview room message attachmentIndex;
appStateGet key; appStatePut key value; appStateDelete key;
`;

type Row = { operation: string; command: string; keys: string[] };

const snake = (name: string) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const expected: Row[] = TABLE.split(";")
  .map((row) => row.trim().split(/\s+/))
  .filter((words) => words[0] !== "")
  .map(([operation, ...keys]) => ({ operation: operation!, command: snake(operation!), keys }));

// called invokes every facade operation with distinct placeholder values
// and answers what reached the host: each command with its argument keys,
// in the order of the values they carry.
async function called(): Promise<Row[]> {
  const rows: Row[] = [];
  for (const [operation, call] of Object.entries(facade as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)) {
    // More values than any command takes; a command uses the first of them.
    const values = Array.from({ length: 6 }, (_, i) => `value ${i}`);
    const before = host.calls.length;
    await call(...values);
    expect(host.calls.length).toBe(before + 1);
    const { cmd, args } = host.calls[before]!;
    const used = values.filter((v) => Object.values(args).includes(v));
    expect(used).toEqual(values.slice(0, used.length));
    expect(Object.keys(args)).toHaveLength(used.length);
    const keys = used.map((v) => Object.keys(args).find((k) => args[k] === v)!);
    rows.push({ operation, command: cmd, keys });
  }
  return rows;
}

const nodeFs = async () => {
  const fsName: string = "node:fs/promises";
  return (await import(/* @vite-ignore */ fsName)) as { readFile(path: string, encoding: "utf8"): Promise<string> };
};

describe("the command table", () => {
  it("has one operation per command, in order, each building its exact argument object", async () => {
    expect(expected).toHaveLength(107);
    expect(await called()).toEqual(expected);
  });

  // The host writes its command catalogue as JSON, a list of
  // {"name": command, "args": [argument keys in order]}.
  it("equals the host's command catalogue", async () => {
    const fs = await nodeFs();
    const entries = JSON.parse(await fs.readFile((await hostFiles()).catalogue, "utf8")) as { name: string; args: string[] }[];
    const rows = await called();
    expect(rows.map((r) => ({ name: r.command, args: r.keys }))).toEqual(entries.map((e) => ({ name: e.name, args: e.args })));
  });
});

describe("the host's limits", () => {
  // The host writes the limits the page applies before it calls, and what
  // its calls carry, as a JSON object.
  it.each([
    { what: "the longest message text", page: MESSAGE_TEXT_MAX_BYTES as unknown, key: "messageTextMaxBytes" },
    { what: "whether a call carries audio and video", page: CALL_MEDIA as unknown, key: "callMedia" },
  ])("agrees with the host on $what", async ({ page, key }) => {
    const fs = await nodeFs();
    const host = JSON.parse(await fs.readFile((await hostFiles()).limits, "utf8")) as Record<string, unknown>;
    expect(host[key]).toBeDefined();
    expect(page).toBe(host[key]);
  });
});

describe("the event stream", () => {
  const friendRemoved: EventDto = { type: "friendRemoved", identity: "c".repeat(64), by: "them" };

  it("opens once for listeners that come during the opening; both hear the one resync and later events", async () => {
    host.hold("subscribe_events");
    const stream = new EventStream(facade);
    const a: EventDto[] = [];
    const b: EventDto[] = [];
    stream.subscribe((e) => a.push(e));
    expect(stream.state).toBe("opening");
    stream.subscribe((e) => b.push(e));
    await settled();
    expect(host.names()).toEqual(["subscribe_events"]);
    const [call] = host.held();
    call!.release({ value: null });
    await settled();
    expect(stream.state).toBe("open");
    host.send(FakeHost.channelOf(call!), 0, friendRemoved);
    expect(a).toEqual([{ type: "resync" }, friendRemoved]);
    expect(b).toEqual(a);
  });

  it("an error answer closes it again with no resync, and the next listener tries again", async () => {
    host.answer("subscribe_events", { error: { code: 14, kind: "internal", message: "no", field: null } });
    const stream = new EventStream(facade);
    const heard: EventDto[] = [];
    stream.subscribe((e) => heard.push(e));
    await settled();
    expect(stream.state).toBe("closed");
    expect(heard).toEqual([]);
    expect(host.isRegistered(FakeHost.channelOf(host.calls[0]!))).toBe(false);

    host.answer("subscribe_events", { value: null });
    stream.subscribe((e) => heard.push(e));
    await settled();
    expect(host.names()).toEqual(["subscribe_events", "subscribe_events"]);
    expect(stream.state).toBe("open");
    // The first listener is still subscribed and hears this opening's resync.
    expect(heard).toEqual([{ type: "resync" }, { type: "resync" }]);
  });

  it("outside the shell an opening fails quietly and leaves it closed", async () => {
    FakeHost.uninstall();
    const stream = new EventStream(facade);
    stream.subscribe(() => {});
    await settled();
    expect(stream.state).toBe("closed");
  });

  it("once open it stays open: unsubscribing everyone keeps it, and a later listener needs no new opening", async () => {
    const stream = new EventStream(facade);
    const first: EventDto[] = [];
    const off = stream.subscribe((e) => first.push(e));
    await settled();
    off();
    off(); // a second removal changes nothing
    expect(stream.state).toBe("open");
    const later: EventDto[] = [];
    stream.subscribe((e) => later.push(e));
    host.send(FakeHost.channelOf(host.calls[0]!), 0, friendRemoved);
    expect(host.names()).toEqual(["subscribe_events"]);
    expect(first).toEqual([{ type: "resync" }]);
    expect(later).toEqual([friendRemoved]);
  });

  it("calls a function subscribed twice twice, and a throwing listener does not stop the others", async () => {
    const stream = new EventStream(facade);
    const heard: string[] = [];
    const twice = (e: EventDto) => heard.push(`twice ${e.type}`);
    stream.subscribe(() => {
      throw new Error("listener fault");
    });
    stream.subscribe(twice);
    const off = stream.subscribe(twice);
    await settled();
    expect(heard).toEqual(["twice resync", "twice resync"]);
    expect(reported.map((e) => e.message)).toEqual(["listener fault"]);
    off();
    host.send(FakeHost.channelOf(host.calls[0]!), 0, friendRemoved);
    expect(heard).toEqual(["twice resync", "twice resync", "twice friendRemoved"]);
  });
});
