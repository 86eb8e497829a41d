import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppError, AttachmentDto, EmojiPickDto, GifDto, MessageDto, StampDto, UploadDto } from "../client/types";
import { DEVICE, ID_A, ID_B, makeTestPage, profile, settle, unlocked, type TestPage } from "../testing/page";
import { MESSAGE_TEXT_MAX_BYTES } from "./limits";
import { isLocalId, safeName, SENDING } from "./messages";

const ROOM = "c".repeat(32);
const PEER = "e".repeat(32);
const OTHER = "1".repeat(64);
const stamp = (wallMs: number, counter = 0): StampDto => ({ wallMs, counter, device: PEER });
const msgId = (n: number) => n.toString(16).padStart(32, "0");

function message(n: number, extra: Partial<MessageDto> = {}): MessageDto {
  return {
    id: msgId(n),
    author: OTHER,
    sent: stamp(n * 10),
    text: `message ${n}`,
    content: { text: `message ${n}`, gif: null, attachments: [] },
    replyTo: null,
    edited: false,
    emoji: [],
    reactions: [],
    pinned: false,
    delivery: null,
    ...extra,
  };
}
const history = (count: number, from = 0) => Array.from({ length: count }, (_, i) => message(from + i));

let t: TestPage;

beforeEach(async () => {
  vi.useFakeTimers();
  t = makeTestPage();
  await t.registry.resync();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const store = () => t.page.messages.getState();
const view = () => store().rooms[ROOM]!;
const shownIds = () => view().messages.map((m) => m.id);
const live = (m: MessageDto) => t.dispatcher.dispatch({ type: "message", room: ROOM, message: m });

async function opened(messages: MessageDto[], unreadable = 0): Promise<void> {
  t.host.answer("room_messages", { value: { messages, unreadable } });
  await store().open(ROOM);
}

describe("room windows", () => {
  it("250 messages open with the newest 100; two steps back show all 250", async () => {
    await opened(history(250));
    expect(view()).toMatchObject({ hasEarlier: true, loading: false, error: null });
    expect(shownIds()).toEqual(history(100, 150).map((m) => m.id));
    store().loadEarlier(ROOM);
    expect(view().messages).toHaveLength(200);
    store().loadEarlier(ROOM);
    expect(view()).toMatchObject({ hasEarlier: false });
    expect(view().messages).toHaveLength(250);
    expect(t.argsOf("room_transport")).toEqual([{ room: ROOM }]);
  });

  it("a reload after a step back starts at the same message", async () => {
    await opened(history(250));
    store().loadEarlier(ROOM);
    expect(view().messages[0]!.id).toBe(msgId(50));
    t.host.answer("room_messages", { value: { messages: history(270), unreadable: 0 } });
    t.dispatcher.dispatch({ type: "roomChanged", room: ROOM });
    await settle();
    expect(view().messages[0]!.id).toBe(msgId(50));
    expect(view().messages.at(-1)!.id).toBe(msgId(269));
  });

  it("live messages go in at their stamps; one older than all shown stays hidden; a known id changes nothing", async () => {
    await opened(history(250));
    const before = view();
    live(message(1000, { sent: stamp(15) }));
    expect(view().messages).toEqual(before.messages);
    live(message(1001, { sent: stamp(2005) }));
    expect(shownIds().indexOf(msgId(1001))).toBe(shownIds().indexOf(msgId(200)) + 1);
    const after = view();
    live(message(1001, { sent: stamp(2005), text: "changed" }));
    expect(view()).toBe(after);
    store().loadEarlier(ROOM);
    store().loadEarlier(ROOM);
    expect(shownIds().slice(0, 4)).toEqual([msgId(0), msgId(1), msgId(1000), msgId(2)]);
  });

  it("a message that arrives while room_messages is held survives the answer that lacks it", async () => {
    t.host.hold("room_messages");
    const opening = store().open(ROOM);
    await settle();
    expect(view()).toMatchObject({ loading: true, messages: [] });
    live(message(500));
    t.host.held("room_messages")[0]!.release({ value: { messages: history(3), unreadable: 0 } });
    await opening;
    expect(shownIds()).toEqual([msgId(0), msgId(1), msgId(2), msgId(500)]);
  });

  it("reveal shows a hidden message and all after it; a shown one changes nothing", async () => {
    await opened(history(250));
    store().reveal(ROOM, msgId(20));
    expect(view()).toMatchObject({ hasEarlier: true });
    expect(shownIds()).toEqual(history(230, 20).map((m) => m.id));
    const shown = view();
    store().reveal(ROOM, msgId(100));
    store().reveal(ROOM, msgId(9999));
    expect(view()).toBe(shown);
  });

  it("close during a load leaves no view", async () => {
    t.host.hold("room_messages");
    const opening = store().open(ROOM);
    await settle();
    store().close(ROOM);
    t.host.held("room_messages")[0]!.release({ value: { messages: history(3), unreadable: 0 } });
    await opening;
    expect(store().rooms[ROOM]).toBeUndefined();
  });

  it("a failed load keeps what was shown with its error, and opening again retries", async () => {
    await opened(history(2));
    t.host.answer("room_messages", { error: { code: 12, kind: "storage", message: "x", field: null } });
    t.dispatcher.dispatch({ type: "roomChanged", room: ROOM });
    await settle();
    expect(view()).toMatchObject({ error: { kind: "storage" }, loading: false });
    expect(view().messages).toHaveLength(2);
    await opened(history(4));
    expect(view()).toMatchObject({ error: null });
    expect(view().messages).toHaveLength(4);
  });

  it("a load that left stored entries out says how many until a load says otherwise", async () => {
    await opened(history(3), 2);
    expect(view()).toMatchObject({ unreadable: 2, loading: false, error: null });
    expect(shownIds()).toEqual(history(3).map((m) => m.id));
    live(message(7));
    expect(view()).toMatchObject({ unreadable: 2 });
    expect(view().messages).toHaveLength(4);
    store().loadEarlier(ROOM);
    expect(view()).toMatchObject({ unreadable: 2 });
    t.host.answer("room_messages", { error: { code: 12, kind: "storage", message: "x", field: null } });
    t.dispatcher.dispatch({ type: "roomChanged", room: ROOM });
    await settle();
    expect(view()).toMatchObject({ unreadable: 2, error: { kind: "storage" } });
    await opened(history(3), 0);
    expect(view()).toMatchObject({ unreadable: 0, error: null });
  });
});

describe("sending again", () => {
  const refused: AppError = { code: 40, kind: "no_device_to_reach", message: "x", field: null };
  const failed = () => message(1, { author: ID_A, delivery: { failed: true, maybeDelivered: false, deleteRefused: false, error: refused } });
  const taken = () => message(1, { author: ID_A });
  const delivery = () => view().messages[0]!.delivery;

  // The host settles the post and tells of the room before it answers, so
  // the page's reload may run before the answer lands or after it; either
  // way the room ends as the host holds it, never as the guess.
  for (const order of ["the reload runs before the answer", "the answer lands first"] as const) {
    it(`shows it as being sent while it goes, then as the host holds it: ${order}`, async () => {
      await opened([failed()]);
      t.host.hold("resend_message");
      const resent = store().resend(ROOM, msgId(1));
      await settle();
      expect(delivery()).toEqual({ failed: false, maybeDelivered: false, deleteRefused: false, error: null });
      t.host.answer("room_messages", { value: { messages: [taken()], unreadable: 0 } });
      if (order === "the reload runs before the answer") {
        t.dispatcher.dispatch({ type: "roomChanged", room: ROOM });
        await settle();
      }
      t.host.held("resend_message")[0]!.release({ value: null });
      expect(await resent).toEqual({ status: "ok", data: null });
      await settle();
      expect(delivery()).toBeNull();
      expect(view().messages).toHaveLength(1);
    });
  }

  it("shows a refusal again when the host refused it again", async () => {
    await opened([failed()]);
    t.host.answer("resend_message", { error: refused });
    const answer = await store().resend(ROOM, msgId(1));
    await settle();
    expect(answer.status).toBe("error");
    expect(delivery()).toEqual({ failed: true, maybeDelivered: false, deleteRefused: false, error: refused });
  });
});

describe("sending", () => {
  it("refuses a text one byte over the limit before any command, and sends one at it", async () => {
    await opened(history(3));
    // "é" takes two bytes.
    const over = "é" + "a".repeat(MESSAGE_TEXT_MAX_BYTES - 1);
    expect(MESSAGE_TEXT_MAX_BYTES).toBe(8_186);
    await expect(store().send(ROOM, over, null)).resolves.toEqual({
      status: "error",
      error: { code: 7, kind: "invalid_input", message: "the message is longer than 8,186 bytes", field: null },
    });
    await expect(store().edit(ROOM, msgId(1), over)).resolves.toMatchObject({ status: "error" });
    await expect(store().sendContent(ROOM, { text: over, gif: null, uploads: [], emoji: [] }, null)).resolves.toMatchObject({
      status: "error",
    });
    expect(t.count("send_message") + t.count("edit_message") + t.count("send_content")).toBe(0);
    t.host.answer("send_message", { value: msgId(900) });
    await expect(store().send(ROOM, over.slice(0, -1), null)).resolves.toEqual({ status: "ok", data: msgId(900) });
    expect(t.count("send_message")).toBe(1);
  });

  it("the echo carries the next stamp after the newest and moves activity without counting", async () => {
    await opened(history(3));
    vi.setSystemTime(5);
    t.host.answer("send_message", { value: msgId(900) });
    await store().send(ROOM, "hello", msgId(1));
    const echo = view().messages.at(-1)!;
    expect(echo).toMatchObject({
      id: msgId(900),
      author: ID_A,
      sent: { wallMs: 20, counter: 1, device: DEVICE },
      text: "hello",
      content: { text: "hello", gif: null, attachments: [] },
      replyTo: msgId(1),
    });
    const lists = t.page.lists.store.getState();
    expect(lists.activity[ROOM]).toBe(20);
    expect(lists.unread[ROOM] ?? 0).toBe(0);
    // The host's own event for it changes nothing.
    const shown = view();
    live({ ...echo, sent: stamp(21) });
    expect(view()).toBe(shown);
  });

  it("content with uploads echoes attachment records and reloads the room", async () => {
    await opened(history(1));
    const uploads: UploadDto[] = [
      { uploadId: "u1", name: "photo.PNG", size: 10, mediaType: "image/png" },
      { uploadId: "u2", name: "notes", size: 20, mediaType: "text/plain" },
    ];
    t.host.answer("send_content", { value: msgId(901) });
    const reads = t.count("room_messages");
    await store().sendContent(ROOM, { text: "files", gif: null, uploads, emoji: [] }, null);
    expect(t.argsOf("send_content")[0]).toEqual({
      room: ROOM,
      content: { text: "files", gif: null, attachments: ["u1", "u2"], emoji: [] },
      replyTo: null,
    });
    const attachments: AttachmentDto[] = [
      { index: 0, name: "photo.PNG", safeName: "attachment.PNG", size: 10, mediaType: "image/png", previewable: true },
      { index: 1, name: "notes", safeName: "attachment", size: 20, mediaType: "text/plain", previewable: false },
    ];
    expect(view().messages.at(-1)!.content).toEqual({ text: "files", gif: null, attachments });
    await settle();
    expect(t.count("room_messages")).toBe(reads + 1);
  });

  const names: [string, string][] = [
    ["report.pdf", "attachment.pdf"],
    ["archive.tar.gz", "attachment.gz"],
    ["trailing.", "attachment"],
    ["long.abcdefghijklmnop", "attachment"],
    ["sneaky.p/ng", "attachment"],
    ["noextension", "attachment"],
  ];
  for (const [name, want] of names) {
    it(`saves ${name} as ${want}`, () => {
      expect(safeName(name)).toBe(want);
    });
  }
});

describe("a message in flight", () => {
  const kept = (n: number, text: string, extra: Partial<MessageDto> = {}) =>
    message(n, { author: ID_A, text, content: { text, gif: null, attachments: [] }, delivery: SENDING, ...extra });
  const rows = () => view().messages.map((m) => `${isLocalId(m.id) ? "local" : m.id.slice(-2)}:${m.text}${m.delivery === null ? "" : m.delivery.failed ? " (not sent)" : " (sending)"}`);
  const answerSend = (i: number, answer: { value: string } | { error: AppError }) => t.host.held("send_message")[i]!.release(answer);

  it("shows at once as being sent, then keeps its place under the host's id and reads the room", async () => {
    await opened(history(2));
    t.host.hold("send_message");
    const sending = store().send(ROOM, "hello", null);
    await settle();
    expect(rows()).toEqual(["00:message 0", "01:message 1", "local:hello (sending)"]);
    const reads = t.count("room_messages");
    answerSend(0, { value: msgId(9) });
    await sending;
    expect(rows()).toEqual(["00:message 0", "01:message 1", "09:hello (sending)"]);
    await settle();
    expect(t.count("room_messages")).toBe(reads + 1);
  });

  it("a refusal takes the row away and answers the error", async () => {
    await opened(history(1));
    t.host.hold("send_message");
    const sending = store().send(ROOM, "hello", null);
    await settle();
    expect(rows()).toEqual(["00:message 0", "local:hello (sending)"]);
    const refusal: AppError = { code: 7, kind: "invalid_input", message: "x", field: null };
    answerSend(0, { error: refusal });
    await expect(sending).resolves.toEqual({ status: "error", error: refusal });
    expect(rows()).toEqual(["00:message 0"]);
  });

  it("the order is the order sent, whatever order the answers come in", async () => {
    await opened(history(1));
    // The host keeps each post before it answers: its reads hold them.
    const held: MessageDto[] = [];
    t.host.answer("room_messages", () => ({ value: { messages: [message(0), ...held], unreadable: 0 } }));
    t.host.hold("send_message");
    const sends = ["one", "two", "three"].map((text) => store().send(ROOM, text, null));
    await settle();
    held.push(kept(0x11, "one", { sent: stamp(100) }), kept(0x12, "two", { sent: stamp(100, 1) }), kept(0x13, "three", { sent: stamp(100, 2) }));
    expect(rows()).toEqual(["00:message 0", "local:one (sending)", "local:two (sending)", "local:three (sending)"]);
    answerSend(2, { value: msgId(0x13) });
    answerSend(0, { value: msgId(0x11) });
    // The read after those answers holds "two" kept already: that row stands
    // for it in its place.
    await settle();
    expect(rows()).toEqual(["00:message 0", "11:one (sending)", "12:two (sending)", "13:three (sending)"]);
    answerSend(0, { value: msgId(0x12) });
    await Promise.all(sends);
    await settle();
    expect(rows()).toEqual(["00:message 0", "11:one (sending)", "12:two (sending)", "13:three (sending)"]);
  });

  // A load can land while the send is unanswered: the host may already hold
  // the kept row (it keeps before it answers), or not yet.
  const loads: { why: string; host: MessageDto[]; during: string[] }[] = [
    { why: "the host holds the kept row already", host: [message(0), kept(9, "hello")], during: ["00:message 0", "09:hello (sending)"] },
    { why: "the host does not hold it yet", host: [message(0)], during: ["00:message 0", "local:hello (sending)"] },
    {
      why: "the host holds an older message of the same text",
      host: [message(0), kept(5, "hello", { delivery: null })],
      during: ["00:message 0", "05:hello", "local:hello (sending)"],
    },
  ];
  for (const { why, host, during } of loads) {
    it(`a load during the send shows it once: ${why}`, async () => {
      const older = host.filter((m) => m.id === msgId(5));
      await opened([message(0), ...older]);
      t.host.hold("send_message");
      const sending = store().send(ROOM, "hello", null);
      await settle();
      t.host.answer("room_messages", { value: { messages: host, unreadable: 0 } });
      t.dispatcher.dispatch({ type: "roomChanged", room: ROOM });
      await settle();
      expect(rows()).toEqual(during);
      t.host.answer("room_messages", { value: { messages: [...host.filter((m) => m.id !== msgId(9)), kept(9, "hello", { delivery: null })], unreadable: 0 } });
      answerSend(0, { value: msgId(9) });
      await sending;
      await settle();
      expect(rows()).toEqual([...during.filter((r) => !r.endsWith("(sending)")), "09:hello"]);
    });
  }

  it("a send answered after the identity changed shows nothing under the next one", async () => {
    await opened(history(1));
    t.host.hold("send_message");
    const sending = store().send(ROOM, "hello", null);
    await settle();
    t.host.answer("engine_state", { value: unlocked(ID_B) });
    await t.page.session.store.getState().refresh();
    await opened(history(1));
    expect(rows()).toEqual(["00:message 0"]);
    answerSend(0, { value: msgId(9) });
    await sending;
    await settle();
    expect(rows()).toEqual(["00:message 0"]);
  });
});

describe("reloads after an action", () => {
  const pick: EmojiPickDto = { server: "f".repeat(32), shortcode: "wave" };
  const gif: GifDto = { id: "g1", preview: "/gif/p", media: "/gif/m", width: 1, height: 1 };
  // "detached": the room is read again and the action answers before that
  // read does; "awaited": the action answers only once the room is read.
  const rows: [string, string, () => Promise<unknown>, "none" | "detached" | "awaited"][] = [
    ["content with emoji picks", "send_content", () => store().sendContent(ROOM, { text: "hi :wave:", gif: null, uploads: [], emoji: [pick] }, null), "detached"],
    // Every taken send reads the room again: the host says how the post
    // stands, which the page cannot guess.
    ["content with only a GIF", "send_content", () => store().sendContent(ROOM, { text: "", gif, uploads: [], emoji: [] }, null), "detached"],
    ["an edit with emoji picks", "edit_message_with_emoji", () => store().edit(ROOM, msgId(1), "now :wave:", [pick]), "detached"],
    ["a plain edit", "edit_message", () => store().edit(ROOM, msgId(1), "plain"), "none"],
    ["a custom reaction", "react_with_emoji", () => store().reactCustom(ROOM, msgId(1), pick), "awaited"],
  ];
  for (const [why, command, act, reload] of rows) {
    it(`${why}: ${command}, reload ${reload}`, async () => {
      await opened(history(2));
      t.host.answer("send_content", { value: msgId(900) });
      const reads = t.count("room_messages");
      t.host.hold("room_messages");
      let answered = false;
      const acting = act().then(() => {
        answered = true;
      });
      await settle();
      expect(t.count(command)).toBe(1);
      expect(t.count("room_messages") - reads).toBe(reload === "none" ? 0 : 1);
      expect(answered).toBe(reload !== "awaited");
      for (const held of t.host.held("room_messages")) {
        held.release({ value: { messages: history(3), unreadable: 0 } });
      }
      await acting;
      await settle();
      if (reload !== "none") {
        expect(shownIds()).toEqual(history(3).map((m) => m.id));
      }
    });
  }
});

describe("patches", () => {
  it("react with an emoji already used changes nothing; unreact of the last reactor drops the reaction", async () => {
    await opened([message(1, { reactions: [{ emoji: "👍", by: [ID_A], custom: null }] })]);
    const before = view();
    await store().react(ROOM, msgId(1), "👍");
    expect(view()).toBe(before);
    await store().react(ROOM, msgId(1), "🎉");
    expect(view().messages[0]!.reactions).toEqual([
      { emoji: "👍", by: [ID_A], custom: null },
      { emoji: "🎉", by: [ID_A], custom: null },
    ]);
    await store().unreact(ROOM, msgId(1), "👍");
    expect(view().messages[0]!.reactions).toEqual([{ emoji: "🎉", by: [ID_A], custom: null }]);
  });

  it("edit, delete and pin patch the message; a failed command changes nothing", async () => {
    await opened([message(1), message(2, { content: null })]);
    await store().edit(ROOM, msgId(1), "new");
    await store().edit(ROOM, msgId(2), "filled");
    expect(view().messages[0]).toMatchObject({ text: "new", content: { text: "new" }, edited: true });
    expect(view().messages[1]!.content).toEqual({ text: "filled", gif: null, attachments: [] });
    await store().pin(ROOM, msgId(1));
    expect(view().messages[0]!.pinned).toBe(true);
    t.host.answer("delete_message", { error: { code: 7, kind: "invalid_input", message: "x", field: null } });
    await expect(store().remove(ROOM, msgId(1))).resolves.toMatchObject({ status: "error" });
    expect(view().messages[0]!.text).toBe("new");
    t.host.answer("delete_message", { value: null });
    await store().remove(ROOM, msgId(1));
    expect(view().messages[0]).toMatchObject({ text: null, content: null });
  });
});

describe("a reload already in flight", () => {
  // Each case opens the room with message 1, holds the reload a resync or a
  // "roomChanged" starts, acts, then lets the reload answer with the list
  // it read before the action.
  const cases: { name: string; act: () => Promise<unknown>; shown: Partial<MessageDto>[] }[] = [
    {
      name: "a sent message stays",
      act: () => {
        t.host.answer("send_message", { value: msgId(9) });
        return store().send(ROOM, "hello", null);
      },
      shown: [{ id: msgId(1) }, { id: msgId(9), text: "hello", author: ID_A }],
    },
    {
      name: "an edit stays",
      act: () => store().edit(ROOM, msgId(1), "new"),
      shown: [{ id: msgId(1), text: "new", edited: true }],
    },
    { name: "a pin stays", act: () => store().pin(ROOM, msgId(1)), shown: [{ id: msgId(1), pinned: true }] },
    {
      name: "a reaction stays",
      act: () => store().react(ROOM, msgId(1), "🎉"),
      shown: [{ id: msgId(1), reactions: [{ emoji: "🎉", by: [ID_A], custom: null }] }],
    },
    { name: "a delete stays", act: () => store().remove(ROOM, msgId(1)), shown: [{ id: msgId(1), text: null, content: null }] },
  ];
  // A taken send reads the room once more; that read answers with what
  // the host holds by then.
  const later = [message(1), message(9, { author: ID_A, text: "hello", content: { text: "hello", gif: null, attachments: [] } })];
  for (const { name, act, shown } of cases) {
    it(`${name} when the older answer lands`, async () => {
      await opened([message(1)]);
      t.host.hold("room_messages");
      const reload = store().refresh();
      await settle();
      await act();
      const before = view().messages;
      t.host.held("room_messages")[0]!.release({ value: { messages: [message(1)], unreadable: 0 } });
      await settle();
      expect(view().messages).toEqual(before);
      expect(view().messages).toHaveLength(shown.length);
      view().messages.forEach((m, i) => expect(m).toMatchObject(shown[i]!));
      for (const held of t.host.held("room_messages")) {
        held.release({ value: { messages: later, unreadable: 0 } });
      }
      await reload;
    });
  }

  it("an answer that already holds the sent message keeps one copy", async () => {
    await opened([message(1)]);
    t.host.hold("room_messages");
    const reload = store().refresh();
    await settle();
    t.host.answer("send_message", { value: msgId(9) });
    await store().send(ROOM, "hello", null);
    for (let i = 0; i < 2; i += 1) {
      t.host.held("room_messages")[0]!.release({ value: { messages: later, unreadable: 0 } });
      await settle();
      expect(shownIds()).toEqual([msgId(1), msgId(9)]);
    }
    await reload;
  });
});

describe("search", () => {
  it('" Word " finds a lower-case text and an attachment name, and skips deleted messages', async () => {
    const attachment: AttachmentDto = { index: 0, name: "WordList.txt", safeName: "attachment.txt", size: 1, mediaType: "text/plain", previewable: false };
    await opened([
      message(1, { text: "a word here", content: { text: "a word here", gif: null, attachments: [] } }),
      message(2, { text: "", content: { text: "", gif: null, attachments: [attachment] } }),
      message(3, { text: null, content: null }),
      message(4, { text: "nothing", content: { text: "nothing", gif: null, attachments: [] } }),
    ]);
    const found = store().search(ROOM, " Word ");
    expect(found.total).toBe(2);
    expect(found.matches.map((m) => m.id)).toEqual([msgId(2), msgId(1)]);
    expect(store().search(ROOM, "   ")).toEqual({ matches: [], total: 0 });
  });

  it("150 matches give total 150 and the 100 newest", async () => {
    await opened(history(150));
    const found = store().search(ROOM, "MESSAGE");
    expect(found.total).toBe(150);
    expect(found.matches.map((m) => m.id)).toEqual(history(100, 50).reverse().map((m) => m.id));
  });
});

describe("identities", () => {
  it("a refresh for another identity forgets every room", async () => {
    await opened(history(2));
    t.host.answer("engine_state", { value: { type: "unlocked", identity: "b".repeat(64), device: DEVICE, relayRegistered: true, linkedDevice: false } });
    await t.registry.resync();
    expect(store().rooms).toEqual({});
  });

  it("the rooms are forgotten the moment another identity is published, before any refetch", async () => {
    await opened(history(2));
    let roomsWhenB: unknown = "never published";
    const stop = t.page.session.store.subscribe((s) => {
      if (s.me?.identity === ID_B && roomsWhenB === "never published") {
        roomsWhenB = store().rooms;
      }
    });
    t.host.answer("engine_state", { value: unlocked(ID_B) }).answer("signed_profile", { value: profile(ID_B, "bee") });
    await t.page.session.store.getState().refresh();
    stop();
    expect(roomsWhenB).toEqual({});
  });

  it("a send, an edit and a reaction answered after a switch show nothing under the next identity", async () => {
    await opened([message(1)]);
    t.host.hold("send_message").hold("edit_message").hold("react");
    const sending = store().send(ROOM, "from amy", null);
    const editing = store().edit(ROOM, msgId(1), "edited by amy");
    const reacting = store().react(ROOM, msgId(1), "🎉");
    await settle();
    // The switch is published; B opens the same room before A's answers come.
    t.host.answer("engine_state", { value: unlocked(ID_B) }).answer("signed_profile", { value: profile(ID_B, "bee") });
    await t.page.session.store.getState().refresh();
    await opened([message(1)]);
    t.host.held("send_message")[0]!.release({ value: msgId(9) });
    t.host.held("edit_message")[0]!.release({ value: null });
    t.host.held("react")[0]!.release({ value: null });
    await Promise.all([sending, editing, reacting]);
    expect(view().messages).toEqual([message(1)]);
  });
});
