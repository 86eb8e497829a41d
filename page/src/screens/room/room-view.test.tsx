import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MessageDto, RoomTransportDto, TrustStateDto } from "../../client/types";
import { ID_A } from "../../testing/page";
import { UNREADABLE_TEXT } from "./items";
import { EMPTY_TEXT } from "./room-view";
import { attachmentOf, GROUP_ROOM, makeRoomTest, messageOf, msgId, OTHER_ROOM, PEER, ROOM, ROOM_2 } from "./testing";

let t: ReturnType<typeof makeRoomTest>;

beforeEach(() => {
  t = makeRoomTest();
});

afterEach(() => {
  cleanup();
  t.finish();
});

const region = (name: string) => within(screen.getByRole("region", { name }));
const trustCommands = () => t.host.names().filter((n) => n === "request_trusted_friend" || n === "accept_trusted_friend");
const press = (init: KeyboardEventInit) => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
const shortcut = (extra: KeyboardEventInit = {}) => press({ key: "T", code: "KeyT", ctrlKey: true, shiftKey: true, ...extra });
const setTransport = (room: string, transport: RoomTransportDto) =>
  act(() => t.page.trust.setState({ transports: { ...t.page.trust.getState().transports, [room]: transport } }));
const setTrust = (peer: string, state: TrustStateDto) => act(() => t.page.trust.setState({ peers: { ...t.page.trust.getState().peers, [peer]: state } }));

describe("the timeline area and the inspector", () => {
  it("shows a message deleted for everyone nowhere: not in the timeline, the pins or the files", async () => {
    const only = messageOf(1, "only one", {
      author: ID_A,
      pinned: true,
      content: { text: "only one", gif: null, attachments: [attachmentOf(0, "report.pdf", 2048)] },
    });
    t.messagesIn(ROOM, [only]);
    t.host.answer("delete_message", { value: null });
    await t.mount([ROOM]);
    const fay = region("fay");
    expect(fay.getByRole("list", { name: "Messages in fay" })).toBeTruthy();

    fireEvent.click(fay.getByRole("button", { name: "Inspector" }));
    fireEvent.click(fay.getByRole("tab", { name: "Pins" }));
    expect(fay.getByRole("button", { name: "Jump to the message from amy" })).toBeTruthy();
    fireEvent.click(fay.getByRole("tab", { name: "Files" }));
    expect(within(fay.getByRole("list", { name: "Files" })).getByRole("button", { name: "Save report.pdf" })).toBeTruthy();

    fireEvent.click(fay.getByRole("button", { name: "More actions" }));
    fireEvent.click(fay.getByRole("button", { name: "Delete message" }));
    const confirm = screen.getByRole("dialog", { name: "Delete this message?" });
    expect(within(confirm).getByText("It is deleted for everyone in this conversation.")).toBeTruthy();
    fireEvent.click(within(confirm).getByRole("button", { name: "Delete message" }));
    await t.settle();

    expect(t.argsOf("delete_message")).toEqual([{ room: ROOM, message: msgId(1) }]);
    expect(fay.getByText("Nothing has been said here yet.")).toBeTruthy();
    expect(fay.queryByRole("list", { name: "Messages in fay" })).toBeNull();
    expect(fay.getByText("No files have been shared here yet.")).toBeTruthy();
    fireEvent.click(fay.getByRole("tab", { name: "Pins" }));
    expect(fay.getByText("Nothing is pinned here yet.")).toBeTruthy();
  });

  it("adds a line for each later change of route, none for the first transport or a private route", async () => {
    t.messagesIn(ROOM, [messageOf(1, "hello")]);
    await t.mount([ROOM]);
    const fay = region("fay");
    const lines = () => fay.queryAllByText(/^(Connection (went|fell)|Direct link open)/).map((el) => el.textContent);
    expect(lines()).toEqual([]);
    setTransport(ROOM, { type: "direct" });
    await t.settle();
    expect(lines()).toEqual([expect.stringMatching(/^Direct link open since \d\d:\d\d: IP shared, messages still relayed$/)]);
    setTransport(ROOM, { type: "private" });
    await t.settle();
    setTransport(ROOM, { type: "relayed" });
    await t.settle();
    expect(lines()).toEqual([expect.stringMatching(/^Direct link open since /), expect.stringMatching(/^Connection went back to relayed at /)]);
  });
});

describe("the room view's reading states", () => {
  it("says it is reading, then shows a failed read with Try now that reads again", async () => {
    t.host.hold("room_messages");
    await t.mount([ROOM]);
    const fay = region("fay");
    expect(fay.getByText("Reading this conversation.")).toBeTruthy();
    act(() => t.host.held("room_messages")[0]!.release({ error: { code: 1, kind: "relay_unreachable", message: "", field: null } }));
    await t.settle();
    expect(fay.queryByText("Reading this conversation.")).toBeNull();
    fireEvent.click(fay.getAllByRole("button", { name: "Try now" })[0]!);
    await t.settle();
    expect(t.count("room_messages")).toBe(2);
  });

  it("says once, as a quiet line, that part of the history did not read, and shows the rest", async () => {
    t.messagesIn(ROOM, [messageOf(1, "first"), messageOf(2, "second")], 1);
    await t.mount([ROOM]);
    const fay = region("fay");
    const said = () => fay.queryAllByText(UNREADABLE_TEXT);
    expect(said()).toHaveLength(1);
    expect(said()[0]!.closest(".timeline-system")).toBeTruthy();
    expect(fay.getByText("first")).toBeTruthy();
    expect(fay.getByText("second")).toBeTruthy();
    expect(fay.queryByRole("alert")).toBeNull();
    // A later read that tells the same adds no second line.
    t.messagesIn(ROOM, [messageOf(1, "first"), messageOf(2, "second"), messageOf(3, "third")], 1);
    act(() => t.dispatcher.dispatch({ type: "roomChanged", room: ROOM }));
    await t.settle();
    expect(fay.getByText("third")).toBeTruthy();
    expect(said()).toHaveLength(1);
  });

  it("says nothing of unread history when every entry reads, and the line alone when none does", async () => {
    t.messagesIn(ROOM, [messageOf(1, "first")]);
    t.messagesIn(ROOM_2, [], 3);
    await t.mount([ROOM, ROOM_2]);
    expect(region("fay").queryByText(UNREADABLE_TEXT)).toBeNull();
    const gus = region("gus");
    expect(gus.getByText(UNREADABLE_TEXT)).toBeTruthy();
    expect(gus.queryByText(EMPTY_TEXT)).toBeNull();
  });

  it("marks the newest shown message read", async () => {
    const newest = messageOf(2, "newest");
    t.messagesIn(ROOM, [messageOf(1, "older"), newest, { ...messageOf(3, "deleted"), text: null, content: null }]);
    await t.mount([ROOM]);
    const row = (n: number) => document.querySelector(`[data-message-id="${msgId(n)}"]`)!;
    t.layout.setOnScreen(row(1), true);
    await t.settle();
    expect(t.page.lists.store.getState().lastRead[ROOM]).toBeUndefined();
    t.layout.setOnScreen(row(2), true);
    await t.settle();
    expect(t.page.lists.store.getState().lastRead[ROOM]).toBe(newest.id);
  });

  it("reveals and jumps to a search result, and gives focus back to the search tool when closed", async () => {
    t.messagesIn(ROOM, [messageOf(1, "apples"), messageOf(2, "pears")]);
    await t.mount([ROOM]);
    const revealed: string[] = [];
    act(() => t.page.messages.setState({ reveal: (_room: string, id: string) => void revealed.push(id) }));
    const fay = region("fay");
    fireEvent.click(fay.getByRole("button", { name: "Search this conversation" }));
    const field = fay.getByRole("combobox", { name: "Search this conversation" });
    fireEvent.change(field, { target: { value: "apple" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(revealed).toEqual([msgId(1)]);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(fay.queryByRole("combobox")).toBeNull();
    expect(document.activeElement).toBe(fay.getByRole("button", { name: "Search this conversation" }));
  });
});

describe("message actions", () => {
  it("keeps Save edit disabled for the same or blank text and saves the trimmed text", async () => {
    t.messagesIn(ROOM, [messageOf(1, "first draft", { author: ID_A })]);
    t.host.answer("edit_message", { value: null });
    await t.mount([ROOM]);
    const fay = region("fay");
    fireEvent.click(fay.getByRole("button", { name: "More actions" }));
    fireEvent.click(fay.getByRole("button", { name: "Edit message" }));
    const dialog = within(screen.getByRole("dialog", { name: "Edit message" }));
    const field = dialog.getByRole("textbox", { name: "Message text" }) as HTMLTextAreaElement;
    const save = dialog.getByRole("button", { name: "Save edit" }) as HTMLButtonElement;
    expect(field.value).toBe("first draft");
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "   " } });
    expect(save.disabled).toBe(true);
    // Over the limit the dialog says so and keeps the text; trailing spaces
    // are not counted, as they are not saved.
    fireEvent.change(field, { target: { value: "a".repeat(8187) } });
    expect(save.disabled).toBe(true);
    expect(dialog.getByText("This text is longer than 8,186 bytes, so the edit cannot be saved. Shorten it.")).toBeTruthy();
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field, { target: { value: "a".repeat(8186) + "  " } });
    expect(save.disabled).toBe(false);
    expect(dialog.queryByRole("status")).toBeNull();
    fireEvent.change(field, { target: { value: "  second draft  " } });
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await t.settle();
    expect(screen.queryByRole("dialog", { name: "Edit message" })).toBeNull();
    expect(t.argsOf("edit_message")).toEqual([{ room: ROOM, message: msgId(1), text: "second draft" }]);
  });

  it("replies through the draft, toggles reactions, pins, and shows a failure as the conversation's notice", async () => {
    t.messagesIn(ROOM, [messageOf(1, "hello", { reactions: [{ emoji: "👍", by: [ID_A], custom: null }] })]);
    t.host.answer("unreact", { value: null }).answer("pin", { error: { code: 1, kind: "relay_unreachable", message: "", field: null } });
    await t.mount([ROOM]);
    const fay = region("fay");
    fireEvent.click(fay.getByRole("button", { name: "Reply to fay" }));
    expect(fay.getByText("Replying to")).toBeTruthy();
    fireEvent.click(fay.getByRole("button", { name: "thumbs up: 1 reaction, including yours" }));
    await t.settle();
    expect(t.argsOf("unreact")).toEqual([{ room: ROOM, message: msgId(1), emoji: "👍" }]);
    fireEvent.click(fay.getByRole("button", { name: "Pin message" }));
    await t.settle();
    expect(t.count("pin")).toBe(1);
    expect(fay.getAllByRole("alert").some((a) => a.textContent?.includes("relay"))).toBe(true);
  });

  it("opens the reaction picker for a message and gives focus back to its button", async () => {
    t.messagesIn(ROOM, [messageOf(1, "hello")]);
    t.host.answer("react", { value: null });
    await t.mount([ROOM]);
    const fay = region("fay");
    const add = fay.getByRole("button", { name: "Add a reaction" });
    add.focus();
    fireEvent.click(add);
    fireEvent.click(within(screen.getByRole("dialog", { name: "Choose a reaction" })).getByRole("button", { name: "thumbs up" }));
    await t.settle();
    expect(t.argsOf("react")).toMatchObject([{ room: ROOM, message: msgId(1) }]);
    expect(document.activeElement).toBe(add);
  });

  // The picker opens above the composer, over the end of the timeline (the
  // layout double's 400 px area of 60 px rows, then 340 px): here it rises
  // PICKER px above the conversation view's top edge, where the timeline
  // ends.
  const PICKER = 250;
  it.each([
    { which: "the newest message, at the very end", n: 12, moves: true },
    { which: "a message under the picker", n: 10, moves: true },
    { which: "a message already clear of it", n: 7, moves: false },
  ])("opens the reaction picker above the composer and keeps $which in view above it", async ({ n, moves }) => {
    t.messagesIn(ROOM, Array.from({ length: 12 }, (_, i) => messageOf(i + 1, `line ${i + 1}`)));
    t.host.answer("react", { value: null });
    const real = Element.prototype.getBoundingClientRect;
    const boxes = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      if (this.getAttribute("role") === "dialog") {
        return { top: -PICKER, bottom: -8, left: 0, right: 320, width: 320, height: PICKER - 8, x: 0, y: -PICKER, toJSON: () => ({}) } as DOMRect;
      }
      return this.classList.contains("conversation-view") ? ({ top: 0, bottom: 80, left: 0, right: 600, width: 600, height: 80, x: 0, y: 0, toJSON: () => ({}) } as DOMRect) : real.call(this);
    });
    try {
      await t.mount([ROOM]);
      const fay = region("fay");
      const area = document.querySelector(".timeline-scroll")!;
      const list = area.querySelector<HTMLElement>('[role="list"]')!;
      const full = list.style.height;
      const row = () => document.querySelector(`[data-message-id="${msgId(n)}"]`)!.closest<HTMLElement>("[data-index]")!;
      // Where the row stands in the 400 px view.
      const span = () => {
        const start = Number(/translateY\((-?[\d.]+)px\)/.exec(row().style.transform)![1]);
        return { top: start - t.layout.scrollTopOf(area), bottom: start + 60 - t.layout.scrollTopOf(area) };
      };
      const before = t.layout.scrollTopOf(area);
      expect(span().bottom > 400 - PICKER).toBe(moves);

      fireEvent.click(within(row()).getByRole("button", { name: "Add a reaction" }));
      await t.settle();
      const picker = screen.getByRole("dialog", { name: "Choose a reaction" });
      expect(picker.classList.contains("ui-popover-above") && picker.classList.contains("ui-popover-start")).toBe(true);
      expect(within(picker.parentElement!).getByRole("textbox", { name: "Message fay" })).toBeTruthy();
      expect(span().top).toBeGreaterThanOrEqual(0);
      expect(span().bottom).toBeLessThanOrEqual(400 - PICKER);
      if (!moves) {
        expect(t.layout.scrollTopOf(area)).toBe(before);
      }
      // A smaller window leaves it clear too, once the timeline took its size.
      t.layout.setArea({ width: 600, height: 340 });
      act(() => void window.dispatchEvent(new Event("resize")));
      await t.settle();
      expect(span().top).toBeGreaterThanOrEqual(0);
      expect(span().bottom).toBeLessThanOrEqual(340 - PICKER);

      // Once the reaction is chosen the room under the last row goes again.
      fireEvent.click(within(picker).getByRole("button", { name: "thumbs up" }));
      await t.settle();
      expect(t.argsOf("react")).toMatchObject([{ room: ROOM, message: msgId(n) }]);
      expect(screen.queryByRole("dialog", { name: "Choose a reaction" })).toBeNull();
      expect(list.style.height).toBe(full);
      expect(fay.getByText(`line ${n}`)).toBeTruthy();
    } finally {
      boxes.mockRestore();
    }
  });

  it("saves a file under its safe name and shows the saving line", async () => {
    t.messagesIn(ROOM, [messageOf(1, "here", { content: { text: "here", gif: null, attachments: [attachmentOf(0, "report.pdf", 2048)] } })]);
    t.host.answer("download_file", { value: null });
    await t.mount([ROOM]);
    fireEvent.click(region("fay").getByRole("button", { name: "Save report.pdf" }));
    await t.settle();
    expect(t.saves).toEqual(["report.pdf"]);
    expect(t.argsOf("download_file")).toMatchObject([{ room: ROOM, message: msgId(1), attachmentIndex: 0, path: "/home/amy/report.pdf" }]);
    expect(region("fay").getByRole("status").textContent).toMatch(/report\.pdf/);
  });
});

describe("sending from the composer", () => {
  const composer = () => region("fay").getByRole("textbox", { name: "Message fay" }) as HTMLTextAreaElement;
  const send = (text: string) => {
    fireEvent.change(composer(), { target: { value: text } });
    fireEvent.keyDown(composer(), { key: "Enter" });
  };
  // rowsShown reads the timeline as a person would: each message's text and
  // its delivery line.
  const rowsShown = () =>
    Array.from(document.querySelectorAll("[data-message-id]")).map((row) => {
      const text = row.querySelector(".message-text")?.textContent ?? "";
      const line = row.querySelector(".message-delivery")?.textContent;
      return line === undefined ? text : `${text} [${line}]`;
    });
  const refusal = { code: 7, kind: "invalid_input", message: "x", field: null };

  const answers: { why: string; answer: () => { value: string } | { error: typeof refusal }; rows: string[]; composer: string; alert: boolean }[] = [
    {
      why: "the host kept it",
      answer: () => {
        t.messagesIn(ROOM, [messageOf(1, "before"), messageOf(9, "hello", { author: ID_A, sent: { wallMs: 9_999_999_999_999, counter: 0, device: "d".repeat(32) }, delivery: { failed: false, maybeDelivered: false, deleteRefused: false, error: null } })]);
        return { value: msgId(9) };
      },
      rows: ["before", "hello [Sending…]"],
      composer: "",
      alert: false,
    },
    // Refused before anything was kept: the text goes back to be sent again.
    { why: "the host refused it", answer: () => ({ error: refusal }), rows: ["before"], composer: "hello", alert: true },
  ];
  for (const { why, answer, rows, composer: left, alert } of answers) {
    it(`shows "Sending…" from the moment of Enter, then as the host answered: ${why}`, async () => {
      t.messagesIn(ROOM, [messageOf(1, "before")]);
      t.host.hold("send_message");
      await t.mount([ROOM]);
      send("hello");
      await t.settle();
      expect(composer().value).toBe("");
      expect(rowsShown()).toEqual(["before", "hello [Sending…]"]);
      const reply = answer();
      act(() => t.host.held("send_message")[0]!.release(reply));
      await t.settle();
      expect(rowsShown()).toEqual(rows);
      expect(composer().value).toBe(left);
      expect(region("fay").queryAllByRole("alert").some((a) => a.textContent?.includes("Put it back"))).toBe(false);
      expect(region("fay").queryAllByRole("alert").length > 0).toBe(alert);
    });
  }

  it("Enter with the relay gone sends each message on its own, each shown as being sent", async () => {
    t.messagesIn(ROOM, [messageOf(1, "before")]);
    await t.mount([ROOM]);
    act(() => t.page.session.store.getState().noteError({ code: 8, kind: "relay_unreachable", message: "down", field: null }));
    // The host keeps every post and answers at once, relay or not.
    const kept: MessageDto[] = [messageOf(1, "before")];
    t.host.answer("send_message", (args) => {
      const id = msgId(0x20 + kept.length);
      kept.push(messageOf(0x20 + kept.length, args.text as string, { author: ID_A, sent: { wallMs: 9_999_999_999_000 + kept.length, counter: 0, device: "d".repeat(32) }, delivery: { failed: false, maybeDelivered: false, deleteRefused: false, error: null } }));
      t.messagesIn(ROOM, [...kept]);
      return { value: id };
    });
    send("one");
    await t.settle();
    expect(composer().value).toBe("");
    send("two");
    await t.settle();
    expect(composer().value).toBe("");
    expect(t.argsOf("send_message").map((a) => a.text)).toEqual(["one", "two"]);
    expect(rowsShown()).toEqual(["before", "one [Sending…]", "two [Sending…]"]);
    // The alert stays: a kept post says nothing of the relay.
    expect(region("fay").getByText("Not connected to your relay. Messages will not send or arrive until it is back.")).toBeTruthy();
  });

  it("the relay alert goes as soon as the relay answers again, on the first sign of it", async () => {
    t.configure({ relayUrl: "https://relay.test", relayId: "a".repeat(64), sfu: null } as never);
    t.messagesIn(ROOM, [messageOf(1, "before")]);
    await t.mount([ROOM]);
    t.host.answer("probe_relay", { value: { relayId: "a".repeat(64), fingerprint: "aaaa", sfu: null, announcement: null } });
    act(() => t.page.session.store.getState().noteError({ code: 8, kind: "relay_unreachable", message: "down", field: null }));
    const alertText = "Not connected to your relay. Messages will not send or arrive until it is back.";
    expect(region("fay").getByText(alertText)).toBeTruthy();
    t.messagesIn(ROOM, [messageOf(1, "before"), messageOf(2, "back")]);
    act(() => t.dispatcher.dispatch({ type: "roomChanged", room: ROOM }));
    await t.settle();
    expect(t.count("probe_relay")).toBe(1);
    expect(region("fay").queryByText(alertText)).toBeNull();
  });

  it("the relay alert comes with the host's word that a pass or a kept post could not reach the relay, and goes with a pass that did", async () => {
    t.messagesIn(ROOM, [messageOf(1, "before")]);
    await t.mount([ROOM]);
    const alertText = "Not connected to your relay. Messages will not send or arrive until it is back.";
    expect(region("fay").queryByText(alertText)).toBeNull();
    // Only posts are made: each answers at once, kept, and only the host's
    // word tells the page the relay is away.
    const kept: MessageDto[] = [messageOf(1, "before")];
    t.host.answer("send_message", (args) => {
      kept.push(messageOf(0x20 + kept.length, args.text as string, { author: ID_A, sent: { wallMs: 9_999_999_999_000 + kept.length, counter: 0, device: "d".repeat(32) }, delivery: { failed: false, maybeDelivered: false, deleteRefused: false, error: null } }));
      t.messagesIn(ROOM, [...kept]);
      return { value: msgId(0x1f + kept.length) };
    });
    send("one");
    await t.settle();
    expect(region("fay").queryByText(alertText)).toBeNull();
    act(() => t.dispatcher.dispatch({ type: "relayState", reachable: false }));
    expect(region("fay").getByText(alertText)).toBeTruthy();
    send("two");
    await t.settle();
    expect(rowsShown()).toEqual(["before", "one [Sending…]", "two [Sending…]"]);
    expect(region("fay").getByText(alertText)).toBeTruthy();
    act(() => t.dispatcher.dispatch({ type: "relayState", reachable: true }));
    expect(region("fay").queryByText(alertText)).toBeNull();
  });
});

describe("messages the relay has not taken", () => {
  const refused = { code: 17, kind: "no_device_to_reach", message: "none of the recipient's devices can be sent to yet", field: null };
  const refusedText = "None of their devices can receive this yet. Try again after they next open Orvane.";
  const failedOf = (n: number, text: string) => messageOf(n, text, { author: ID_A, delivery: { failed: true, maybeDelivered: false, deleteRefused: false, error: refused } });
  // maybeOf: refused on a resend after an earlier try may have reached the
  // relay, so the friend may hold it.
  const maybeOf = (n: number, text: string) =>
    messageOf(n, text, { author: ID_A, delivery: { failed: true, maybeDelivered: true, deleteRefused: false, error: refused } });
  const log = () => region("fay").getByRole("log", { name: "New messages" });

  it("shows one being sent as such, and a refused one with why and its ways on, each named by the message, for the user's own only", async () => {
    t.messagesIn(ROOM, [
      messageOf(1, "on its way", { author: ID_A, delivery: { failed: false, maybeDelivered: false, deleteRefused: false, error: null } }),
      failedOf(2, "refused  once\nand again"),
      maybeOf(3, "a long message that may well have reached them before the refusal"),
      messageOf(4, "theirs", { delivery: { failed: true, maybeDelivered: false, deleteRefused: false, error: refused } }),
    ]);
    await t.mount([ROOM]);
    const fay = region("fay");
    expect(fay.getAllByText("Sending…")).toHaveLength(1);
    const rows: { group: string; line: string; buttons: string[] }[] = [
      {
        group: "Not sent: “refused once and again”",
        line: `Not sent. ${refusedText}`,
        buttons: ["Send again: “refused once and again”", "Remove: “refused once and again”"],
      },
      {
        // Others may hold it: no removal from this device alone.
        group: "Not confirmed: “a long message that may well have…”",
        line: `Not confirmed. It may have reached them. ${refusedText}`,
        buttons: ["Send again: “a long message that may well have…”", "Delete for everyone: “a long message that may well have…”"],
      },
    ];
    const groups = fay.getAllByRole("group").filter((g) => /^Not (sent|confirmed)/.test(g.getAttribute("aria-label") ?? ""));
    expect(groups.map((g) => g.getAttribute("aria-label"))).toEqual(rows.map((r) => r.group));
    rows.forEach((row, i) => {
      expect(groups[i]!.textContent).toContain(row.line);
      expect(within(groups[i]!).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(row.buttons);
    });
    expect(fay.queryByText(/Not sent\. .*theirs/)).toBeNull();
  });

  it("sends a refused message again under its own id, and shows a refusal that stands as the notice", async () => {
    t.messagesIn(ROOM, [failedOf(1, "refused")]);
    t.host.answer("resend_message", { error: refused });
    await t.mount([ROOM]);
    const fay = region("fay");
    fireEvent.click(fay.getByRole("button", { name: "Send again: “refused”" }));
    await t.settle();
    expect(t.argsOf("resend_message")).toEqual([{ room: ROOM, message: msgId(1) }]);
    expect(fay.getAllByRole("alert").some((a) => a.textContent?.includes(refusedText))).toBe(true);
    expect(fay.getAllByRole("group", { name: "Not sent: “refused”" })).toHaveLength(1);

    // Taken this time: it shows as being sent while the host sends it, and
    // as the host's store then has it; no second message appears.
    t.host.hold("resend_message");
    fireEvent.click(fay.getByRole("button", { name: "Send again: “refused”" }));
    await t.settle();
    expect(t.argsOf("resend_message")).toEqual([
      { room: ROOM, message: msgId(1) },
      { room: ROOM, message: msgId(1) },
    ]);
    expect(fay.queryByRole("group", { name: "Not sent: “refused”" })).toBeNull();
    expect(fay.getByText("Sending…")).toBeTruthy();
    t.messagesIn(ROOM, [messageOf(1, "refused", { author: ID_A })]);
    act(() => t.host.held("resend_message")[0]!.release({ value: null }));
    await t.settle();
    expect(fay.queryByText("Sending…")).toBeNull();
    expect(fay.queryByRole("group", { name: "Not sent: “refused”" })).toBeNull();
    expect(fay.getAllByText("refused")).toHaveLength(1);
  });

  it("removes a refused message only once asked, and keeps it when the host could not", async () => {
    t.messagesIn(ROOM, [messageOf(1, "kept"), failedOf(2, "refused")]);
    t.host.answer("discard_message", { error: { code: 12, kind: "storage", message: "local storage failed", field: null } });
    await t.mount([ROOM]);
    const fay = region("fay");
    const remove = () => fireEvent.click(fay.getByRole("button", { name: "Remove: “refused”" }));
    const confirm = () => screen.getByRole("dialog", { name: "Remove this message?" });

    remove();
    expect(within(confirm()).getByText("It was not sent, so nobody else has it. It is removed from this device only.")).toBeTruthy();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Cancel" }));
    await t.settle();
    expect(screen.queryByRole("dialog", { name: "Remove this message?" })).toBeNull();
    expect(t.count("discard_message")).toBe(0);

    remove();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Remove message" }));
    await t.settle();
    expect(fay.getByText("refused")).toBeTruthy();
    expect(fay.getAllByRole("alert").some((a) => a.textContent?.includes("could not read or write its data"))).toBe(true);

    t.host.answer("discard_message", { value: null });
    remove();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Remove message" }));
    await t.settle();
    expect(t.argsOf("discard_message")).toEqual([
      { room: ROOM, message: msgId(2) },
      { room: ROOM, message: msgId(2) },
    ]);
    expect(fay.queryByText("refused")).toBeNull();
    expect(fay.getByText("kept")).toBeTruthy();
  });

  it("deletes one the friend may hold for everyone, through the delete confirmation, never from this device alone", async () => {
    t.messagesIn(ROOM, [messageOf(1, "kept"), maybeOf(2, "maybe")]);
    // The host ends such a message by deleting it for everyone.
    t.host.answer("discard_message", { value: null });
    await t.mount([ROOM]);
    const fay = region("fay");
    expect(fay.queryByRole("button", { name: /^Remove/ })).toBeNull();
    fireEvent.click(fay.getByRole("button", { name: "Delete for everyone: “maybe”" }));
    const confirm = () => screen.getByRole("dialog", { name: "Delete this message?" });
    expect(within(confirm()).getByText("It is deleted for everyone in this conversation.")).toBeTruthy();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Cancel" }));
    await t.settle();
    expect(t.count("discard_message")).toBe(0);
    fireEvent.click(fay.getByRole("button", { name: "Delete for everyone: “maybe”" }));
    fireEvent.click(within(confirm()).getByRole("button", { name: "Delete message" }));
    await t.settle();
    expect(t.argsOf("discard_message")).toEqual([{ room: ROOM, message: msgId(2) }]);
    expect(fay.queryByText("maybe")).toBeNull();
    expect(fay.getByText("kept")).toBeTruthy();
  });

  it("offers removal from this device, besides deleting for everyone, only once deleting one the friend may hold was refused", async () => {
    const undeletableOf = (n: number, text: string) =>
      messageOf(n, text, { author: ID_A, delivery: { failed: true, maybeDelivered: true, deleteRefused: true, error: refused } });
    t.messagesIn(ROOM, [messageOf(1, "kept"), maybeOf(2, "maybe"), undeletableOf(3, "stuck")]);
    t.host.answer("remove_message_here", { error: { code: 12, kind: "storage", message: "local storage failed", field: null } });
    await t.mount([ROOM]);
    const fay = region("fay");
    expect(within(fay.getByRole("group", { name: "Not confirmed: “maybe”" })).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Send again: “maybe”",
      "Delete for everyone: “maybe”",
    ]);
    const stuck = fay.getByRole("group", { name: "Not confirmed: “stuck”" });
    expect(stuck.textContent).toContain(`Not confirmed. It may have reached them. ${refusedText}`);
    expect(within(stuck).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Send again: “stuck”",
      "Delete for everyone: “stuck”",
      "Remove from this device: “stuck”",
    ]);

    const remove = () => fireEvent.click(fay.getByRole("button", { name: "Remove from this device: “stuck”" }));
    const confirm = () => screen.getByRole("dialog", { name: "Remove this message from this device?" });
    remove();
    expect(
      within(confirm()).getByText("It could not be deleted for everyone, so others may still have it. It is removed from this device only."),
    ).toBeTruthy();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Cancel" }));
    await t.settle();
    expect(t.count("remove_message_here")).toBe(0);

    // The host could not: it stays, and the notice says why.
    remove();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Remove from this device" }));
    await t.settle();
    expect(fay.getByText("stuck")).toBeTruthy();
    expect(fay.getAllByRole("alert").some((a) => a.textContent?.includes("could not read or write its data"))).toBe(true);

    t.host.answer("remove_message_here", { value: null });
    remove();
    fireEvent.click(within(confirm()).getByRole("button", { name: "Remove from this device" }));
    await t.settle();
    expect(t.argsOf("remove_message_here")).toEqual([
      { room: ROOM, message: msgId(3) },
      { room: ROOM, message: msgId(3) },
    ]);
    expect(t.count("discard_message")).toBe(0);
    expect(fay.queryByText("stuck")).toBeNull();
    expect(fay.getByText("maybe")).toBeTruthy();
    expect(fay.getByText("kept")).toBeTruthy();
  });

  // The row changes in place; the timeline's log says it once.
  const changes: { why: string; after: MessageDto; said: string }[] = [
    { why: "refused", after: failedOf(2, "hello"), said: `“hello”: Not sent. ${refusedText}` },
    { why: "refused after it may have reached them", after: maybeOf(2, "hello"), said: `“hello”: Not confirmed. It may have reached them. ${refusedText}` },
    { why: "taken", after: messageOf(2, "hello", { author: ID_A }), said: "" },
  ];
  for (const { why, after, said } of changes) {
    it(`says the end of a send that was being sent: ${why}`, async () => {
      t.messagesIn(ROOM, [messageOf(1, "one"), messageOf(2, "hello", { author: ID_A, delivery: { failed: false, maybeDelivered: false, deleteRefused: false, error: null } })]);
      await t.mount([ROOM]);
      expect(log().textContent).toBe("");
      t.messagesIn(ROOM, [messageOf(1, "one"), after]);
      act(() => t.dispatcher.dispatch({ type: "roomChanged", room: ROOM }));
      await t.settle();
      expect(log().textContent).toBe(said);
      // A later read that changes nothing says nothing more: a word said
      // again would be a new node in the log.
      const spoken = log().firstChild;
      act(() => t.dispatcher.dispatch({ type: "roomChanged", room: ROOM }));
      await t.settle();
      expect(log().firstChild).toBe(spoken);
    });
  }
});

describe("the connection details shortcut", () => {
  it("acts only in the current of two panes, moves focus into the panel and back to the chip", async () => {
    await t.mount([ROOM, ROOM_2], { split: null, inspector: false });
    const gus = region("gus");
    gus.getByRole("textbox", { name: "Message gus" }).focus();
    shortcut();
    const panel = gus.getByRole("dialog", { name: "Connection details" });
    expect(region("fay").queryByRole("dialog", { name: "Connection details" })).toBeNull();
    expect(panel.contains(document.activeElement)).toBe(true);

    shortcut({ repeat: true });
    expect(gus.queryByRole("dialog", { name: "Connection details" })).not.toBeNull();
    shortcut();
    expect(gus.queryByRole("dialog", { name: "Connection details" })).toBeNull();
    expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^Connection:/);
    expect(gus.getByRole("button", { name: /^Connection:/ })).toBe(document.activeElement);
  });

  it("does nothing while a modal dialog is open", async () => {
    t.messagesIn(ROOM, [messageOf(1, "mine", { author: ID_A })]);
    await t.mount([ROOM]);
    const fay = region("fay");
    fireEvent.click(fay.getByRole("button", { name: "More actions" }));
    fireEvent.click(fay.getByRole("button", { name: "Delete message" }));
    shortcut();
    expect(fay.queryByRole("dialog", { name: "Connection details" })).toBeNull();
    fireEvent.click(within(screen.getByRole("dialog", { name: "Delete this message?" })).getByRole("button", { name: "Cancel" }));
    shortcut();
    expect(fay.queryByRole("dialog", { name: "Connection details" })).not.toBeNull();
  });
});

describe("pane commands", () => {
  it("toggles the inspector only where the pane allows one", async () => {
    const first = await t.mount([ROOM]);
    let ran = false;
    act(() => void (ran = t.registry.runOnCurrent("toggleInspector")));
    expect(ran).toBe(true);
    expect(region("fay").getByRole("complementary", { name: "Inspector" })).toBeTruthy();
    expect(region("fay").getByRole("tab", { name: "Members", selected: true })).toBeTruthy();
    act(() => void t.registry.runOnCurrent("toggleInspector"));
    expect(region("fay").queryByRole("complementary", { name: "Inspector" })).toBeNull();
    first.unmount();

    await t.mount([ROOM], { split: null, inspector: false });
    expect(t.registry.runOnCurrent("toggleInspector")).toBe(false);
    expect(region("fay").queryByRole("button", { name: "Inspector" })).toBeNull();
  });
});

describe("Trusted Friend steps", () => {
  it("offers a group no trust actions, and its requestTrust does nothing", async () => {
    await t.mount([GROUP_ROOM]);
    const crew = region("crew");
    fireEvent.click(crew.getByRole("button", { name: /^Connection:/ }));
    const panel = within(crew.getByRole("dialog", { name: "Connection details" }));
    for (const name of ["Request Trusted Friend", "Withdraw request", "Revoke Trusted Friend"]) {
      expect(panel.queryByRole("button", { name })).toBeNull();
    }
    act(() => t.registry.runInRoom(GROUP_ROOM, "requestTrust"));
    expect(screen.queryByRole("dialog", { name: /connect directly/ })).toBeNull();
  });

  it("sends nothing before a share with the box ticked: not from the panel, the palette, Escape or Stay relayed", async () => {
    t.host.answer("request_trusted_friend", { value: "outgoingPending" });
    await t.mount([ROOM]);
    const fay = region("fay");

    fireEvent.click(fay.getByRole("button", { name: /^Connection:/ }));
    fireEvent.click(fay.getByRole("button", { name: "Request Trusted Friend" }));
    let dialog = within(screen.getByRole("dialog", { name: "Connect directly with fay?" }));
    expect((dialog.getByRole("button", { name: "Share my IP with fay" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(dialog.getByRole("button", { name: "Stay relayed" }));
    expect(screen.queryByRole("dialog", { name: "Connect directly with fay?" })).toBeNull();

    act(() => t.registry.runInRoom(ROOM, "requestTrust"));
    dialog = within(screen.getByRole("dialog", { name: "Connect directly with fay?" }));
    expect((dialog.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(screen.queryByRole("dialog", { name: "Connect directly with fay?" })).toBeNull();
    await t.settle();
    expect(trustCommands()).toEqual([]);

    act(() => t.registry.runInRoom(ROOM, "requestTrust"));
    dialog = within(screen.getByRole("dialog", { name: "Connect directly with fay?" }));
    fireEvent.click(dialog.getByRole("checkbox"));
    fireEvent.click(dialog.getByRole("button", { name: "Share my IP with fay" }));
    await t.settle();
    expect(trustCommands()).toEqual(["request_trusted_friend"]);
    expect(screen.queryByRole("dialog", { name: "Connect directly with fay?" })).toBeNull();
  });

  it("answers a request by accepting, withdraws at once and asks before revoking", async () => {
    t.host
      .answer("accept_trusted_friend", { value: "awaitingReciprocation" })
      .answer("revoke_trusted_friend", { value: null })
      .answer("trust_state", { value: "incomingPending" });
    await t.mount([ROOM]);
    const fay = region("fay");
    act(() => t.registry.runInRoom(ROOM, "requestTrust"));
    const dialog = within(screen.getByRole("dialog", { name: "fay wants to connect directly" }));
    fireEvent.click(dialog.getByRole("checkbox"));
    fireEvent.click(dialog.getByRole("button", { name: "Share my IP with fay" }));
    await t.settle();
    expect(trustCommands()).toEqual(["accept_trusted_friend"]);

    setTrust(PEER, "outgoingPending");
    fireEvent.click(fay.getByRole("button", { name: /^Connection:/ }));
    fireEvent.click(fay.getByRole("button", { name: "Withdraw request" }));
    await t.settle();
    expect(t.count("revoke_trusted_friend")).toBe(1);
    expect(screen.queryByRole("dialog", { name: /^Stop connecting/ })).toBeNull();
    fireEvent.click(fay.getByRole("button", { name: /^Connection:/ }));

    setTrust(PEER, "mutual");
    setTransport(ROOM, { type: "direct" });
    await t.settle();
    expect(fay.getByText("Trusted friend")).toBeTruthy();
    fireEvent.click(fay.getByRole("button", { name: /^Connection:/ }));
    fireEvent.click(fay.getByRole("button", { name: "Revoke Trusted Friend" }));
    const confirm = within(screen.getByRole("dialog", { name: "Stop connecting directly with fay?" }));
    fireEvent.click(confirm.getByRole("button", { name: "Stop sharing my IP" }));
    await t.settle();
    expect(t.count("revoke_trusted_friend")).toBe(2);
  });
});

describe("the direct and group conversation screen", () => {
  it("shows a room it does not know, once the lists are read, with a way to the friends", async () => {
    await t.mount([OTHER_ROOM]);
    const pane = region("Conversation");
    expect(pane.getByText("This conversation is not in your list.")).toBeTruthy();
    fireEvent.click(pane.getByRole("button", { name: "Go to Friends" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
  });

  it("leaves a call elsewhere before starting one here, and names a relay without a call server", async () => {
    t.host
      .answer("current_call", { value: OTHER_ROOM })
      .answer("call_participants", { value: [ID_A] })
      .answer("leave_call", { value: null })
      .answer("join_call", { value: null });
    await t.mount([ROOM]);
    const fay = region("fay");
    fireEvent.click(fay.getByRole("button", { name: "Start a call with fay" }));
    await t.settle();
    const names = t.host.names();
    expect(names.indexOf("leave_call")).toBeGreaterThan(-1);
    expect(names.indexOf("leave_call")).toBeLessThan(names.indexOf("join_call"));
    expect(fay.getByRole("region", { name: "fay voice room" })).toBeTruthy();
    // This build's calls carry no audio or video: no route promises a
    // picture quality.
    expect(fay.queryByText("Quality ceiling")).toBeNull();
    setTransport(ROOM, { type: "direct" });
    expect(fay.queryByText("Quality ceiling")).toBeNull();
    expect(fay.queryByText(/fps/)).toBeNull();
    expect(fay.queryByRole("button", { name: "Start a call with fay" })).toBeNull();

    fireEvent.click(fay.getByRole("button", { name: "Leave" }));
    await t.settle();
    t.host.answer("join_call", { error: { code: 2001, kind: "not_configured", message: "", field: null } });
    fireEvent.click(fay.getByRole("button", { name: "Start a call with fay" }));
    await t.settle();
    expect(fay.getByText("Your relay has no call server, so calls cannot start.")).toBeTruthy();
    fireEvent.click(fay.getByRole("button", { name: "Dismiss" }));
    expect(fay.queryByText("Your relay has no call server, so calls cannot start.")).toBeNull();
  });

  it("shows a call the other side started here, with a way to join it", async () => {
    t.host.answer("join_call", { value: null }).answer("call_participants", { value: [PEER, ID_A] });
    await t.mount([ROOM]);
    const fay = region("fay");
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "invited", room: ROOM, from: PEER } }));
    await t.settle();
    const waiting = fay.getByText(/^fay started a call here at \d\d:\d\d\.$/);
    expect(waiting.closest('[role="status"]')).not.toBeNull();
    fireEvent.click(fay.getByRole("button", { name: "Join the call" }));
    await t.settle();
    expect(t.argsOf("join_call")).toEqual([{ room: ROOM }]);
    expect(fay.queryByText(/started a call here/)).toBeNull();
    expect(fay.getByRole("region", { name: "fay voice room" })).toBeTruthy();
  });

  it("takes the call away once nobody is left in it", async () => {
    await t.mount([ROOM]);
    const fay = region("fay");
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "invited", room: ROOM, from: PEER } }));
    await t.settle();
    expect(fay.getByRole("button", { name: "Join the call" })).toBeTruthy();
    act(() => t.dispatcher.dispatch({ type: "call", event: { type: "emptied", room: ROOM } }));
    await t.settle();
    expect(fay.queryByText(/started a call here/)).toBeNull();
    expect(fay.queryByRole("button", { name: "Join the call" })).toBeNull();
    expect(fay.getByRole("button", { name: "Start a call with fay" })).toBeTruthy();
  });
});

describe("the keyboard and a screen reader in the timeline", () => {
  const articles = () => region("fay").getAllByRole("article");
  const stops = () => articles().filter((a) => a.tabIndex === 0).map((a) => a.closest("[data-message-id]")!.getAttribute("data-message-id"));
  const key = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
  const focused = () => document.activeElement!.closest("[data-message-id]")?.getAttribute("data-message-id");

  it("makes the messages one Tab stop that the arrow keys, Home and End move, with hidden actions out of the Tab order", async () => {
    t.messagesIn(ROOM, [messageOf(1, "one"), messageOf(2, "two"), messageOf(3, "three")]);
    await t.mount([ROOM]);
    // The newest message is the stop until another one is focused.
    expect(stops()).toEqual([msgId(3)]);
    const bars = () => region("fay").getAllByRole("group", { name: "Actions for the message from fay", hidden: true });
    expect(bars().map((b) => b.hasAttribute("inert"))).toEqual([true, true, true]);

    act(() => articles()[2]!.focus());
    // The focused message shows its actions, which Tab then reaches.
    expect(bars().map((b) => b.hasAttribute("inert"))).toEqual([true, true, false]);
    for (const [press, want] of [
      ["ArrowUp", msgId(2)],
      ["ArrowUp", msgId(1)],
      ["ArrowUp", msgId(1)],
      ["End", msgId(3)],
      ["Home", msgId(1)],
      ["ArrowDown", msgId(2)],
    ] as const) {
      act(() => void key(press));
      await t.settle();
      expect(focused()).toBe(want);
      expect(stops()).toEqual([want]);
    }
    // A key pressed on a button inside a message moves nothing.
    const reply = region("fay").getAllByRole("button", { name: "Reply to fay" })[1]!;
    act(() => reply.focus());
    act(() => void key("ArrowUp"));
    expect(document.activeElement).toBe(reply);
  });

  it("says a message from someone else when it arrives, and nothing for one's own", async () => {
    t.messagesIn(ROOM, [messageOf(1, "one")]);
    await t.mount([ROOM]);
    const log = () => region("fay").getByRole("log", { name: "New messages" });
    expect(log().textContent).toBe("");
    act(() => t.dispatcher.dispatch({ type: "message", room: ROOM, message: messageOf(2, "are you there?") }));
    await t.settle();
    expect(log().getAttribute("aria-live")).toBe("polite");
    expect(log().textContent).toBe("New message from fay: are you there?");
    act(() => t.dispatcher.dispatch({ type: "message", room: ROOM, message: messageOf(3, "mine", { author: ID_A }) }));
    await t.settle();
    expect(log().textContent).toBe("New message from fay: are you there?");
  });
});
