import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { errorText, makeError } from "../../client/errors";
import type { GifDto } from "../../client/types";
import { ID_A, RELAY_ID, RELAY_URL } from "../../testing/page";
import { EMPTY_DRAFT, type Draft } from "./drafts";
import { GIF_HINT_TEXT, GIF_UNREADABLE_TEXT } from "./pickers";
import { flush, GROUP_ROOM, makeConversationTest, message, PEER, ROOM, ROOM_2, upload } from "./testing";

let t: ReturnType<typeof makeConversationTest>;
beforeEach(() => {
  t = makeConversationTest();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  t.done();
});

// jsdom lays nothing out: a text area here is 20 px per line of text.
beforeAll(() => {
  Object.defineProperty(HTMLTextAreaElement.prototype, "scrollHeight", {
    configurable: true,
    get(this: HTMLTextAreaElement) {
      return 20 * (this.value.split("\n").length + 1);
    },
  });
});

const box = () => screen.getByRole("textbox", { name: "Message fay" }) as HTMLTextAreaElement;
const sendButton = () => screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
// enter presses Enter in the text area and answers whether its default ran.
const press = (key: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(box(), { key, ...init });
const M1 = "7".repeat(32);
const FAR = "8".repeat(32);
const done = (id: string, size: number, key = `k-${id}`) => ({ key, name: "report.pdf", transfer: null, upload: upload(id, size) });
const withFiles = (...files: Draft["files"]) => (d: Draft): Draft => ({ ...d, files });
const relayDown = makeError("relay_unreachable", null);

describe("the composer", () => {
  it("sends nothing and adds no line on Enter with an empty text", async () => {
    await t.mount();
    type("   ");
    expect(press("Enter")).toBe(false);
    await flush();
    expect(t.count("send_message") + t.count("send_content")).toBe(0);
    expect(box().value).toBe("   ");
    expect(sendButton().disabled).toBe(true);
  });

  it("sends an empty text with one uploaded attachment when only spaces are typed", async () => {
    await t.mount();
    t.setDraft(withFiles(done("u1", 10)));
    type("   ");
    expect(sendButton().disabled).toBe(false);
    press("Enter");
    await flush();
    expect(t.argsOf("send_content")).toEqual([{ room: ROOM, content: { text: "", gif: null, attachments: ["u1"], emoji: [] }, replyTo: null }]);
    expect(t.draftOf()).toEqual(EMPTY_DRAFT);
    expect(box().value).toBe("");
  });

  it("sends the trimmed text on Enter, leaves Shift+Enter and a composing Enter alone", async () => {
    await t.mount();
    type("  hello  ");
    expect(press("Enter", { shiftKey: true })).toBe(true);
    expect(press("Enter", { isComposing: true })).toBe(true);
    // The Enter that commits an input method's candidate, as WebKit sends it
    // after the composition ended.
    expect(press("Enter", { keyCode: 229 })).toBe(true);
    expect(t.count("send_message")).toBe(0);
    press("Enter");
    await flush();
    expect(t.argsOf("send_message")).toEqual([{ room: ROOM, text: "hello", replyTo: null }]);
  });

  it("lets Escape through without a reply, and cancels a shown reply with it", async () => {
    t.host.answer("room_messages", { value: { messages: [message(M1, "first words")], unreadable: 0 } });
    await t.mount();
    expect(press("Escape")).toBe(true);
    t.setDraft((d) => ({ ...d, replyTo: M1 }));
    expect(screen.getByText("Replying to")).toBeTruthy();
    expect(screen.getByText("first words")).toBeTruthy();
    expect(press("Escape")).toBe(false);
    expect(screen.queryByText("Replying to")).toBeNull();
    expect(t.draftOf().replyTo).toBeNull();
  });

  it("grows with its text and stops at 200 px", async () => {
    await t.mount();
    type("one");
    expect(box().style.height).toBe("40px");
    type("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");
    expect(box().style.height).toBe("200px");
    type("short again");
    expect(box().style.height).toBe("40px");
  });

  it("shows the focus outline only for keyboard focus", async () => {
    await t.mount();
    const composer = box().closest("[data-focus]")!;
    fireEvent.focus(box());
    expect(composer.getAttribute("data-focus")).toBe("keyboard");
    fireEvent.blur(box());
    fireEvent.pointerDown(box());
    fireEvent.focus(box());
    expect(composer.getAttribute("data-focus")).toBe("pointer");
    fireEvent.blur(box());
    expect(composer.getAttribute("data-focus")).toBe("none");
  });
});

describe("drafts in the view", () => {
  it("keeps text, reply and files when the room is left and opened again", async () => {
    t.host.answer("room_messages", { value: { messages: [message(M1, "first words")], unreadable: 0 } });
    await t.mount();
    type("unfinished");
    t.setDraft((d) => ({ ...d, replyTo: M1, files: [done("u1", 2048)] }));
    act(() => t.controls.setRoom(ROOM_2));
    await flush();
    expect(screen.getByRole("textbox", { name: "Message gus" })).toBeTruthy();
    expect(screen.queryByText("unfinished")).toBeNull();
    act(() => t.controls.setRoom(ROOM));
    await flush();
    expect(box().value).toBe("unfinished");
    expect(screen.getByText("first words")).toBeTruthy();
    expect(screen.getByRole("group", { name: "report.pdf" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove report.pdf" })).toBeTruthy();
  });

  it("opens the room in the messages store while shown and closes it afterwards", async () => {
    await t.mount();
    expect(t.page.messages.getState().rooms[ROOM]).toBeDefined();
    act(() => t.controls.setRoom(null));
    expect(t.page.messages.getState().rooms[ROOM]).toBeUndefined();
  });
});

describe("the text limit", () => {
  it.each([
    { why: "exactly the limit", text: "a".repeat(8186), sendable: true },
    { why: "one byte over through a two-byte character", text: "a".repeat(8185) + "é", sendable: false },
    { why: "spaces count as typed, though trimming would fit", text: "a".repeat(8184) + "   ", sendable: false },
  ])("$why", async ({ text, sendable }) => {
    await t.mount();
    type(text);
    expect(
      screen.queryByText("This message is longer than 8,186 bytes, so it cannot be sent. Shorten it, or send the text as a file.") === null,
    ).toBe(sendable);
    expect(sendButton().disabled).toBe(!sendable);
    press("Enter");
    await flush();
    expect(t.count("send_message")).toBe(sendable ? 1 : 0);
    // A text too long stays as written.
    expect(box().value).toBe(sendable ? "" : text);
  });
});

describe("retry and put back", () => {
  it("puts the text back after relay_unreachable, offers Try now only, and a good retry empties it", async () => {
    await t.mount();
    t.host.answer("send_message", { error: relayDown });
    type("hello");
    press("Enter");
    await flush();
    expect(box().value).toBe("hello");
    const alert = screen.getByText(errorText("relay_unreachable")).closest("[role=alert]") as HTMLElement;
    expect(within(alert).queryByRole("button", { name: "Put it back" })).toBeNull();
    // The strip would say the same: only the notice shows it.
    expect(screen.getAllByText(errorText("relay_unreachable"))).toHaveLength(1);
    t.host.answer("send_message", { value: "f".repeat(32) });
    fireEvent.click(within(alert).getByRole("button", { name: "Try now" }));
    await flush();
    expect(t.argsOf("send_message")).toHaveLength(2);
    expect(box().value).toBe("");
    expect(t.controls.notice).toBeNull();
  });

  it("keeps a newly typed text after a failure, and Put it back joins both", async () => {
    await t.mount();
    t.host.hold("send_message");
    type("first");
    press("Enter");
    type("second");
    act(() => t.host.held("send_message")[0]!.release({ error: makeError("relay_payload_too_large") }));
    await flush();
    expect(box().value).toBe("second");
    const alert = screen.getByText(errorText("relay_payload_too_large")).closest("[role=alert]") as HTMLElement;
    expect(within(alert).queryByRole("button", { name: "Try now" })).toBeNull();
    expect(within(alert).getByText("first")).toBeTruthy();
    fireEvent.click(within(alert).getByRole("button", { name: "Put it back" }));
    expect(box().value).toBe("second\nfirst");
    expect(document.activeElement).toBe(box());
    expect(t.controls.notice).toBeNull();
  });

  it("removes only the sent files when the restored text changed before the retry", async () => {
    await t.mount();
    t.setDraft(withFiles(done("u1", 10)));
    t.host.answer("send_content", { error: relayDown });
    type("look");
    press("Enter");
    await flush();
    expect(t.draftOf().files.map((f) => f.upload?.uploadId)).toEqual(["u1"]);
    type("look again");
    t.setDraft((d) => ({ ...d, files: [...d.files, done("u2", 20)] }));
    t.host.answer("send_content", { value: "f".repeat(32) });
    fireEvent.click(screen.getByRole("button", { name: "Try now" }));
    await flush();
    expect(t.argsOf("send_content").at(-1)).toMatchObject({ content: { text: "look", attachments: ["u1"] } });
    expect(t.draftOf().text).toBe("look again");
    expect(t.draftOf().files.map((f) => f.upload?.uploadId)).toEqual(["u2"]);
  });

  it("changes nothing when the answer comes after an identity switch", async () => {
    await t.mount();
    t.host.hold("send_message");
    type("hello");
    press("Enter");
    t.host.answer("engine_state", { value: { type: "unlocked", identity: "b".repeat(64), device: "d".repeat(32), relayRegistered: true, linkedDevice: false } });
    await act(() => t.page.session.store.getState().refresh());
    act(() => t.host.held("send_message")[0]!.release({ error: relayDown }));
    await flush();
    expect(t.draftOf(ROOM, ID_A)).toEqual(EMPTY_DRAFT);
    expect(t.controls.notice).toBeNull();
  });
});

describe("files and their limits", () => {
  const attachOne = async (size: number) => {
    t.host.answer("plugin:dialog|open", { value: "C:\\files\\report.pdf" });
    t.host.answer("upload_file", { value: upload("u1", size) });
    fireEvent.click(screen.getByRole("button", { name: "Attach a file" }));
    await flush();
  };
  it.each([
    {
      why: "one byte over the relay limit",
      size: 524_288_001,
      line: "Too large to send while relayed. Files are limited to 500 MB.",
    },
    { why: "exactly the relay limit", size: 524_288_000, line: null },
    // Files go through the relay on a direct link too.
    {
      why: "a direct route keeps the relay's limit",
      size: 524_288_001,
      transport: { type: "direct" },
      line: "Too large to send while relayed. Files are limited to 500 MB.",
    },
    {
      why: "a fallen-back route has the transport's cap",
      size: 60 * 1_048_576,
      transport: { type: "fellBack", capBytes: 52_428_800 },
      line: "Too large to send while the direct connection is down. Files are limited to 50 MB. The limit lifts when it returns.",
    },
    {
      why: "a group of three is relayed even with a direct transport",
      room: GROUP_ROOM,
      size: 524_288_001,
      transport: { type: "direct" },
      line: "Too large to send while relayed. Files are limited to 500 MB.",
    },
  ])("$why", async ({ size, transport, line, room }) => {
    if (transport !== undefined) {
      t.host.answer("room_transport", { value: transport });
    }
    await t.mount(room ?? ROOM);
    await attachOne(size);
    const chip = screen.getByRole("group", { name: "report.pdf" });
    expect(chip.textContent).toContain(line ?? "report.pdf");
    if (line === null) {
      expect(chip.textContent).not.toContain("Too large");
    }
    expect(sendButton().disabled).toBe(line !== null);
  });

  it("shows how much has been sent of how much while uploading, then dismisses the transfer", async () => {
    await t.mount();
    t.host.answer("plugin:dialog|open", { value: "/home/amy/big.iso" });
    t.host.hold("upload_file");
    fireEvent.click(screen.getByRole("button", { name: "Attach a file" }));
    await flush();
    const transfer = t.argsOf("upload_file")[0]!.transferId as string;
    expect(t.argsOf("upload_file")[0]!.path).toBe("/home/amy/big.iso");
    act(() => t.dispatcher.dispatch({ type: "transferProgress", transfer, doneBytes: 4_194_287, totalBytes: 3 * 4_194_287 }));
    const chip = screen.getByRole("group", { name: "big.iso" });
    const bar = within(chip).getByRole("progressbar", { name: "Sent" });
    expect([bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuemax")]).toEqual(["4194287", String(3 * 4_194_287)]);
    expect(chip.textContent).toContain("4 of 12 MB sent");
    expect(chip.textContent).not.toContain("chunk");
    type("with the file");
    expect(sendButton().disabled).toBe(true);
    act(() => t.host.held("upload_file")[0]!.release({ value: upload("u9", 3 * 4_194_287, "big.iso") }));
    await flush();
    expect(t.page.transfers.getState().transfers).toEqual({});
    expect(screen.getByRole("group", { name: "big.iso" }).textContent).toContain("12 MB");
    expect(sendButton().disabled).toBe(false);
  });

  it("removes the entry of a failed upload and shows why", async () => {
    await t.mount();
    t.host.answer("plugin:dialog|open", { value: "/home/amy/a.txt" });
    t.host.answer("upload_file", { error: makeError("io") });
    fireEvent.click(screen.getByRole("button", { name: "Attach a file" }));
    await flush();
    expect(screen.queryByRole("group", { name: "a.txt" })).toBeNull();
    expect(t.draftOf().files).toEqual([]);
    expect(screen.getByRole("alert").textContent).toContain(errorText("io"));
    expect(within(screen.getByRole("alert")).queryByRole("button", { name: "Try now" })).toBeNull();
  });

  it("says why an upload the relay was not reached for failed, and tries the same file again on Try now", async () => {
    await t.mount();
    t.host.answer("plugin:dialog|open", { value: "/home/amy/a.txt" });
    t.host.answer("upload_file", { error: makeError("relay_unreachable") });
    fireEvent.click(screen.getByRole("button", { name: "Attach a file" }));
    await flush();
    expect(t.draftOf().files).toEqual([]);
    const alert = screen.getAllByRole("alert").find((a) => a.textContent?.includes(errorText("relay_unreachable")));
    expect(alert).toBeTruthy();

    t.host.answer("upload_file", { value: upload("u2", 6, "a.txt") });
    fireEvent.click(within(alert!).getByRole("button", { name: "Try now" }));
    await flush();
    expect(t.argsOf("upload_file").map((a) => a.path)).toEqual(["/home/amy/a.txt", "/home/amy/a.txt"]);
    expect(t.count("plugin:dialog|open")).toBe(1);
    expect(t.draftOf().files.map((f) => f.upload?.uploadId ?? null)).toEqual(["u2"]);
    expect(screen.getByRole("group", { name: "a.txt" })).toBeTruthy();
    expect(screen.queryAllByRole("alert").some((a) => a.textContent?.includes(errorText("relay_unreachable")))).toBe(false);
  });

  it.each([
    { why: "a cancelled dialog", answer: { value: null } },
    { why: "a dialog that could not be shown", answer: { text: "no dialog" } },
  ])("attaches nothing after $why", async ({ answer }) => {
    await t.mount();
    t.host.answer("plugin:dialog|open", answer);
    fireEvent.click(screen.getByRole("button", { name: "Attach a file" }));
    await flush();
    expect(t.count("upload_file")).toBe(0);
    expect(t.controls.notice).toBeNull();
  });

  it("drops a chip with its Remove button", async () => {
    await t.mount();
    t.setDraft(withFiles(done("u1", 10)));
    fireEvent.click(screen.getByRole("button", { name: "Remove report.pdf" }));
    expect(t.draftOf().files).toEqual([]);
  });
});

describe("replies", () => {
  it("sends a reply whose target is outside the window without a line", async () => {
    t.host.answer("room_messages", { value: { messages: [message(M1, "in view")], unreadable: 0 } });
    await t.mount();
    t.setDraft((d) => ({ ...d, replyTo: FAR }));
    expect(screen.queryByText("Replying to")).toBeNull();
    type("answer");
    press("Enter");
    await flush();
    expect(t.argsOf("send_message")).toEqual([{ room: ROOM, text: "answer", replyTo: FAR }]);
  });
});

describe("the relay strip", () => {
  it("shows while the relay is unreachable, and Try now re-probes once until it ends", async () => {
    t.configure({ relayUrl: RELAY_URL, relayId: RELAY_ID, sfu: null } as never);
    await t.mount();
    expect(screen.queryByText(errorText("relay_unreachable"))).toBeNull();
    act(() => t.page.session.store.setState({ relayReachable: false }));
    const strip = screen.getByText(errorText("relay_unreachable")).closest("[role=alert]") as HTMLElement;
    t.host.hold("probe_relay");
    const tryNow = within(strip).getByRole("button", { name: "Try now" }) as HTMLButtonElement;
    fireEvent.click(tryNow);
    await flush();
    expect(tryNow.disabled).toBe(true);
    fireEvent.click(tryNow);
    expect(t.count("probe_relay")).toBe(1);
    act(() => t.host.held("probe_relay")[0]!.release({ value: { relayId: RELAY_ID, sfu: null } }));
    await flush();
    expect(screen.queryByText(errorText("relay_unreachable"))).toBeNull();
  });
});

const gif = (id: string): GifDto => ({ id, preview: `/gif/${id}/p`, media: `/gif/${id}/m`, width: 10, height: 10 });

describe("the pickers", () => {
  it("searches GIFs once, 300 ms after the last character, and an empty query clears at once", async () => {
    await t.mount();
    t.host.answer("gif_search", { value: [gif("g1"), gif("g2")] });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Choose a GIF" }));
    const dialog = screen.getByRole("dialog", { name: "Choose a GIF" });
    const search = within(dialog).getByRole("searchbox", { name: "Search GIFs" });
    expect(document.activeElement).toBe(search);
    for (const query of ["c", "ca", "cat"]) {
      fireEvent.change(search, { target: { value: query } });
      act(() => vi.advanceTimersByTime(200));
    }
    expect(t.count("gif_search")).toBe(0);
    expect(within(dialog).getByText("Waiting for your relay")).toBeTruthy();
    act(() => vi.advanceTimersByTime(100));
    await flush();
    expect(t.argsOf("gif_search")).toEqual([{ query: "cat" }]);
    expect(within(dialog).getByRole("button", { name: "GIF 2 of 2" })).toBeTruthy();
    expect(t.argsOf("gif_media")).toHaveLength(2);
    fireEvent.change(search, { target: { value: "  " } });
    expect(within(dialog).queryByRole("button", { name: "GIF 1 of 2" })).toBeNull();
    expect(within(dialog).queryByText("Waiting for your relay")).toBeNull();
    act(() => vi.advanceTimersByTime(1000));
    expect(t.count("gif_search")).toBe(1);
  });

  it("says what to type before a search, and shows a preview the web view cannot draw as its title, not a broken picture", async () => {
    await t.mount();
    t.host.answer("gif_search", { value: [gif("g1"), gif("g2")] }).answer("gif_media", { value: btoa("GIF89a" + "\0".repeat(8)) });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Choose a GIF" }));
    const dialog = screen.getByRole("dialog", { name: "Choose a GIF" });
    expect(within(dialog).getByText(GIF_HINT_TEXT)).toBeTruthy();
    fireEvent.change(within(dialog).getByRole("searchbox", { name: "Search GIFs" }), { target: { value: "cat" } });
    expect(within(dialog).queryByText(GIF_HINT_TEXT)).toBeNull();
    act(() => vi.advanceTimersByTime(300));
    await flush();
    const tile = (name: string) => within(dialog).getByRole("button", { name });
    await flush();
    fireEvent.error(tile("GIF 1 of 2").querySelector("img")!);
    expect(tile("GIF 1 of 2").querySelector("img")).toBeNull();
    expect(tile("GIF 1 of 2").textContent).toBe(`GIF 1 of 2${GIF_UNREADABLE_TEXT}`);
    expect(tile("GIF 2 of 2").querySelector("img")).not.toBeNull();
    fireEvent.click(tile("GIF 1 of 2"));
    await flush();
    expect(t.argsOf("send_content")).toHaveLength(1);
  });

  it("sends a picked GIF as its own message with the draft's reply and keeps the text", async () => {
    t.host.answer("room_messages", { value: { messages: [message(M1, "in view")], unreadable: 0 } });
    await t.mount();
    t.host.answer("gif_search", { value: [gif("g1")] });
    type("still typing");
    t.setDraft((d) => ({ ...d, replyTo: M1 }));
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Choose a GIF" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search GIFs" }), { target: { value: "cat" } });
    act(() => vi.advanceTimersByTime(300));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "GIF 1 of 1" }));
    await flush();
    expect(t.argsOf("send_content")).toEqual([{ room: ROOM, content: { text: "", gif: gif("g1"), attachments: [], emoji: [] }, replyTo: M1 }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(box());
    expect(t.draftOf().text).toBe("still typing");
    expect(t.draftOf().replyTo).toBeNull();
  });

  it("turns an open GIF picker into the reaction picker, and closes both after the reaction", async () => {
    t.host.answer("room_messages", { value: { messages: [message(M1, "in view")], unreadable: 0 } });
    await t.mount();
    fireEvent.click(screen.getByRole("button", { name: "Choose a GIF" }));
    expect(screen.getByRole("dialog", { name: "Choose a GIF" })).toBeTruthy();
    const origin = screen.getByRole("button", { name: "Attach a file" });
    act(() => t.controls.setReactingTo({ messageId: M1, returnTo: origin }));
    expect(screen.queryByRole("dialog", { name: "Choose a GIF" })).toBeNull();
    const picker = screen.getByRole("dialog", { name: "Choose a reaction" });
    fireEvent.click(within(picker).getByRole("button", { name: "thumbs up" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.controls.reactingDone).toBe(1);
    expect(document.activeElement).toBe(origin);
    await flush();
    expect(t.argsOf("react")).toEqual([{ room: ROOM, message: M1, emoji: "👍" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("toggles the emoji picker, finds nothing for a stranger query, and gives focus back on Escape", async () => {
    await t.mount();
    const button = screen.getByRole("button", { name: "Choose an emoji" });
    button.focus();
    fireEvent.click(button);
    const dialog = screen.getByRole("dialog", { name: "Choose an emoji" });
    fireEvent.change(within(dialog).getByRole("searchbox", { name: "Search emoji" }), { target: { value: " zebra " } });
    expect(within(dialog).getByText("No emoji found for “zebra”.")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    // The query survives closing.
    expect((screen.getByRole("searchbox", { name: "Search emoji" }) as HTMLInputElement).value).toBe(" zebra ");
    fireEvent.click(button);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("adds a custom emoji and its pick to the draft, and sends the pick only while the text holds it", async () => {
    t.host
      .answer("servers", {
        value: [
          { server: "s1", name: "First", active: true, ready: true },
          { server: "s2", name: "Second", active: true, ready: true },
        ],
      })
      .answer("server_state", { value: null })
      .answer("server_emoji", (args) => ({
        value: [{ id: `${args.server}-p`, name: args.server === "s1" ? ":party:" : "party", animated: false, sticker: false, blob: "00" }],
      }));
    await t.mount();
    type("let's ");
    fireEvent.click(screen.getByRole("button", { name: "Choose an emoji" }));
    await flush();
    expect(t.argsOf("server_emoji")).toEqual([{ server: "s1" }, { server: "s2" }]);
    const dialog = screen.getByRole("dialog", { name: "Choose an emoji" });
    expect(within(dialog).getByRole("region", { name: "Second" })).toBeTruthy();
    fireEvent.click(within(within(dialog).getByRole("region", { name: "Second" })).getByRole("button", { name: "party" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(box());
    expect(t.draftOf().text).toBe("let's :party:");
    expect(t.draftOf().picks).toEqual([{ server: "s1", shortcode: "party" }]);
    press("Enter");
    await flush();
    expect(t.argsOf("send_content")).toEqual([
      { room: ROOM, content: { text: "let's :party:", gif: null, attachments: [], emoji: [{ server: "s1", shortcode: "party" }] }, replyTo: null },
    ]);
    t.setDraft((d) => ({ ...d, text: "no emoji left", picks: [{ server: "s1", shortcode: "party" }] }));
    press("Enter");
    await flush();
    expect(t.argsOf("send_message")).toEqual([{ room: ROOM, text: "no emoji left", replyTo: null }]);
  });

  it("reacts with a custom emoji by its pick", async () => {
    t.host
      .answer("servers", { value: [{ server: "s1", name: "First", active: true, ready: true }] })
      .answer("server_state", { value: null })
      .answer("server_emoji", { value: [{ id: "e", name: "wave", animated: false, sticker: false, blob: "00" }] });
    await t.mount();
    act(() => t.controls.setReactingTo({ messageId: M1, returnTo: null }));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog", { name: "Choose a reaction" })).getByRole("button", { name: "wave" }));
    await flush();
    expect(t.argsOf("react_with_emoji")).toEqual([{ room: ROOM, message: M1, emoji: { server: "s1", shortcode: "wave" } }]);
    expect(t.argsOf("react")).toEqual([]);
  });
});


describe("the conversation state", () => {
  it("reads the read position once per room and identity", async () => {
    await t.mount();
    const before = t.controls.conversation!.newSinceId;
    act(() => t.page.lists.store.setState({ lastRead: { [ROOM]: M1 } }));
    expect(t.controls.conversation!.newSinceId).toBe(before);
    act(() => t.controls.setRoom(ROOM_2));
    act(() => t.controls.setRoom(ROOM));
    expect(t.controls.conversation!.newSinceId).toBe(M1);
  });

  it("places a direct message with its peer and a relayed route", async () => {
    await t.mount();
    expect(t.controls.conversation).toMatchObject({ roomId: ROOM, place: { kind: "dm", peer: PEER }, route: "relayed", fileLimit: 524_288_000, trust: "none" });
  });
});

describe("the notice", () => {
  it.each([
    { why: "an unknown transfer", transfer: null, text: "" },
    { why: "a running one", transfer: { state: "running", doneBytes: 1, totalBytes: 3, error: null }, text: "Saving photo.jpg: 33%" },
    { why: "one whose size is not known yet", transfer: { state: "running", doneBytes: 0, totalBytes: 0, error: null }, text: "Saving photo.jpg: 0%" },
    { why: "a finished one", transfer: { state: "done", doneBytes: 3, totalBytes: 3, error: null }, text: "Saved photo.jpg." },
    { why: "a failed one", transfer: { state: "failed", doneBytes: 1, totalBytes: 3, error: makeError("io") }, text: errorText("io") },
  ])("shows the saving progress of $why, and Dismiss drops the transfer", async ({ transfer, text }) => {
    await t.mount();
    const id = "t".repeat(32);
    if (transfer !== null) {
      act(() => t.page.transfers.setState({ transfers: { [id]: { direction: "download", name: "photo.jpg", ...transfer } as never } }));
    }
    act(() => t.controls.setNotice({ kind: "saving", transfer: id }));
    const line = screen.getByRole("status");
    expect(line.textContent).toBe(text);
    fireEvent.click(within(line).getByRole("button", { name: "Dismiss" }));
    expect(t.controls.notice).toBeNull();
    expect(t.page.transfers.getState().transfers).toEqual({});
  });

  it("keeps a long unsent text scrollable under the error", async () => {
    await t.mount();
    act(() => t.controls.setNotice({ kind: "error", text: "It failed.", unsent: { text: "line one\nline two", putBack: () => undefined } }));
    const unsent = screen.getByText((_, el) => el?.classList.contains("conversation-unsent") === true);
    expect(unsent.textContent).toBe("line one\nline two");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failed GIF search as the notice with no results", async () => {
    await t.mount();
    t.host.answer("gif_search", { error: makeError("relay_rate_limited") });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Choose a GIF" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search GIFs" }), { target: { value: "cat" } });
    act(() => vi.advanceTimersByTime(300));
    await flush();
    expect(t.controls.notice).toEqual({ kind: "error", text: errorText("relay_rate_limited") });
    expect(screen.getByText("No GIFs found for “cat”.")).toBeTruthy();
  });
});

describe("custom emoji loads", () => {
  it("ignores answers that come after the picker closed", async () => {
    t.host
      .answer("servers", { value: [{ server: "s1", name: "First", active: true, ready: true }] })
      .answer("server_state", { value: null })
      .answer("server_emoji", { value: [{ id: "e", name: "wave", animated: false, sticker: false, blob: "00" }] })
      .hold("server_emoji");
    await t.mount();
    const button = screen.getByRole("button", { name: "Choose an emoji" });
    fireEvent.click(button);
    fireEvent.click(button);
    act(() => t.host.held("server_emoji")[0]!.release());
    await flush();
    fireEvent.click(button);
    expect(screen.queryByRole("region", { name: "First" })).toBeNull();
    act(() => t.host.held("server_emoji")[0]!.release());
    await flush();
    expect(screen.getByRole("region", { name: "First" })).toBeTruthy();
  });
});

describe("switching pickers", () => {
  it("goes from the emoji picker to the GIF picker and back to where focus came from", async () => {
    await t.mount();
    box().focus();
    fireEvent.click(screen.getByRole("button", { name: "Choose an emoji" }));
    expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search emoji" }));
    fireEvent.click(screen.getByRole("button", { name: "Choose a GIF" }));
    expect(screen.queryByRole("dialog", { name: "Choose an emoji" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search GIFs" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(box());
  });
});

describe("a text channel", () => {
  it("offers only its own server's emoji, under the server view's name", async () => {
    const CHANNEL = "4".repeat(32);
    t.host
      .answer("servers", {
        value: [
          { server: "s1", name: "listed name", active: true, ready: true },
          { server: "s2", name: "Other", active: true, ready: true },
        ],
      })
      .answer("server_state", (args) => ({
        value:
          args.server === "s1"
            ? {
                id: "s1",
                name: "Climbing club",
                owner: PEER,
                channels: [{ id: CHANNEL, name: "general", kind: "text", parent: null, private: true, permissions: 0, pinned: [] }],
                roles: [],
                members: [],
                banned: [],
                myPermissions: 0,
                active: true,
              }
            : null,
      }))
      .answer("room_transport", { value: null })
      .answer("server_emoji", { value: [{ id: "e", name: "wave", animated: false, sticker: false, blob: "00" }] });
    await t.mount(CHANNEL);
    expect(t.controls.conversation).toMatchObject({ place: { kind: "channel" }, route: "private", fileLimit: 524_288_000 });
    fireEvent.click(screen.getByRole("button", { name: "Choose an emoji" }));
    await flush();
    expect(t.argsOf("server_emoji")).toEqual([{ server: "s1" }]);
    expect(screen.getByRole("region", { name: "Climbing club" })).toBeTruthy();
  });
});
