import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppError, MessageDto, ReactionDto } from "../../client/types";
import { installLayout, type Layout } from "../../testing/layout";
import { ID_A } from "../../testing/page";
import { flush } from "../conversation/testing";
import { ScreensContext } from "../context";
import { makeTestScreens } from "../testing";
import { deliveryLine, GROUP_GREW_TEXT, MessageRow, type MessageRowProps } from "./message";
import { messageOf, NOON, PEER, PEER_2, ROOM } from "./testing";

const PNG = btoa(String.fromCharCode(137, 80, 78, 71, 13, 10, 26, 10, 0, 0));
const names: Record<string, string> = { [ID_A]: "amy", [PEER]: "fay", [PEER_2]: "gus" };
const people = { nameOf: (id: string) => names[id] ?? "someone" };

type T = ReturnType<typeof makeTestScreens>;
let t: T;

beforeEach(async () => {
  t = makeTestScreens();
  t.host.answer("avatar_of", { value: null }).answer("attachment_preview", { value: PNG });
  await act(() => t.registry.resync());
});

afterEach(() => {
  cleanup();
  t.done();
});

function props(message: MessageDto, extra: Partial<MessageRowProps> = {}): MessageRowProps {
  return {
    roomId: ROOM,
    message,
    me: ID_A,
    people,
    replyTo: null,
    newest: false,
    onSeen: vi.fn(),
    onReply: vi.fn(),
    onReact: vi.fn(),
    onEdit: vi.fn(),
    onDelete: vi.fn(),
    onPin: vi.fn(),
    onResend: vi.fn(),
    onDiscard: vi.fn(),
    onJump: vi.fn(),
    onSave: vi.fn(),
    ...extra,
  };
}

async function mount(p: MessageRowProps) {
  const view = render(
    <ScreensContext.Provider value={t.screens}>
      <MessageRow {...p} />
    </ScreensContext.Provider>,
  );
  await flush();
  return {
    ...view,
    rerender: async (next: MessageRowProps) => {
      view.rerender(
        <ScreensContext.Provider value={t.screens}>
          <MessageRow {...next} />
        </ScreensContext.Provider>,
      );
      await flush();
    },
  };
}

const reaction = (emoji: string, by: string[], custom = false): ReactionDto => ({
  emoji,
  by,
  custom: custom ? { server: "5".repeat(64), id: "6".repeat(32), animated: false, sticker: false } : null,
});

describe("message item", () => {
  it("wraps the article named by author and time in a row carrying the message id", async () => {
    const m = messageOf("1".repeat(32), NOON);
    const view = await mount(props(m));
    expect(view.container.querySelector(`[data-message-id="${m.id}"]`)).not.toBeNull();
    const article = screen.getByRole("article");
    expect(article.getAttribute("aria-label")).toMatch(/^fay, \d\d:\d\d$/);
    expect(article.querySelector("time")!.getAttribute("datetime")).toBe(new Date(NOON).toISOString());
  });

  it.each([
    { why: "the user alone", r: reaction("👍", [ID_A]), shown: "👍", name: "thumbs up: 1 reaction, including yours", pressed: "true" },
    { why: "three others", r: reaction("👍", [PEER, PEER_2, "9".repeat(64)]), shown: "👍", name: "thumbs up: 3 reactions", pressed: "false" },
    { why: "a custom emoji", r: reaction("party", [PEER], true), shown: ":party:", name: "party: 1 reaction", pressed: "false" },
    { why: "an emoji outside the set", r: reaction("🦀", [PEER, ID_A]), shown: "🦀", name: "🦀: 2 reactions, including yours", pressed: "true" },
  ])("names a reaction by $why", async ({ r, shown, name, pressed }) => {
    const m = { ...messageOf("1".repeat(32), NOON), reactions: [r] };
    const p = props(m);
    await mount(p);
    const button = screen.getByRole("button", { name });
    expect(button.textContent).toContain(shown);
    expect(button.getAttribute("aria-pressed")).toBe(pressed);
    await userEvent.click(button);
    expect(p.onReact).toHaveBeenCalledWith(m, shown);
    await userEvent.click(screen.getByRole("button", { name: "Add another reaction" }));
    expect(p.onReact).toHaveBeenLastCalledWith(m, null);
  });

  it("quotes the replied message only when it is loaded and not deleted", async () => {
    const target = messageOf("2".repeat(32), NOON - 1000, { author: PEER_2, text: "the plan", content: { text: "the plan", gif: null, attachments: [] } });
    const m = { ...messageOf("1".repeat(32), NOON), replyTo: target.id };
    const p = props(m, { replyTo: target });
    const view = await mount(p);
    const quote = screen.getByRole("button", { name: "Jump to the message from gus" });
    expect(quote.textContent).toContain("the plan");
    await userEvent.click(quote);
    expect(p.onJump).toHaveBeenCalledWith(target.id);

    await view.rerender(props(m, { replyTo: null }));
    expect(screen.queryByRole("button", { name: /^Jump to the message/ })).toBeNull();
    await view.rerender(props(m, { replyTo: { ...target, text: null, content: null } }));
    expect(screen.queryByRole("button", { name: /^Jump to the message/ })).toBeNull();
  });

  it("offers no More actions on another's message", async () => {
    await mount(props(messageOf("1".repeat(32), NOON)));
    const bar = screen.getByRole("group", { name: "Actions for the message from fay" });
    expect(within(bar).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(["Reply to fay", "Add a reaction", "Pin message"]);
  });

  it("opens the extra actions of one's own message with focus on Edit, and Escape closes them without reaching outer handlers", async () => {
    const m = { ...messageOf("1".repeat(32), NOON, { author: ID_A }), pinned: true };
    const p = props(m);
    await mount(p);
    const more = screen.getByRole("button", { name: "More actions" });
    expect(more.getAttribute("aria-expanded")).toBe("false");
    await userEvent.click(more);
    expect(more.getAttribute("aria-expanded")).toBe("true");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Edit message" }));
    const bar = screen.getByRole("group", { name: "Actions for the message from amy" });
    expect(within(bar).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Reply to amy",
      "Add a reaction",
      "Unpin message",
      "Edit message",
      "Delete message",
      "More actions",
    ]);
    expect(document.getElementById(more.getAttribute("aria-controls")!)!.contains(screen.getByRole("button", { name: "Delete message" }))).toBe(true);

    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    try {
      await userEvent.keyboard("{Escape}");
    } finally {
      document.removeEventListener("keydown", outer);
    }
    expect(outer).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Edit message" })).toBeNull();
    expect(document.activeElement).toBe(more);

    await userEvent.click(more);
    await userEvent.click(screen.getByRole("button", { name: "Delete message" }));
    expect(p.onDelete).toHaveBeenCalledWith(m);
    expect(document.activeElement).toBe(screen.getByRole("article"));
    expect(screen.queryByRole("button", { name: "Delete message" })).toBeNull();
  });

  it("closes the extra actions on a press outside the message", async () => {
    await mount(props(messageOf("1".repeat(32), NOON, { author: ID_A })));
    await userEvent.click(screen.getByRole("button", { name: "More actions" }));
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("button", { name: "Edit message" })).toBeNull();
  });

  it("shows the action bar only on hover, focus or open extras", async () => {
    await mount(props(messageOf("1".repeat(32), NOON)));
    const bar = screen.getByRole("group", { name: "Actions for the message from fay" });
    expect(bar.classList.contains("message-actions-hidden")).toBe(true);
    fireEvent.pointerEnter(screen.getByRole("article"));
    expect(bar.classList.contains("message-actions-hidden")).toBe(false);
    expect(screen.getByRole("article").querySelector("time")!.classList.contains("message-time-hidden")).toBe(true);
    fireEvent.pointerLeave(screen.getByRole("article"));
    expect(bar.classList.contains("message-actions-hidden")).toBe(true);
    act(() => screen.getByRole("button", { name: "Reply to fay" }).focus());
    expect(bar.classList.contains("message-actions-hidden")).toBe(false);
  });

  it("shows (edited) alone for an edited message without text", async () => {
    const m = messageOf("1".repeat(32), NOON, { text: "", content: { text: "", gif: null, attachments: [] }, edited: true });
    const view = await mount(props(m));
    const paragraphs = Array.from(view.container.querySelectorAll("p")).map((p) => p.textContent);
    expect(paragraphs).toEqual(["(edited)"]);
  });

  it("shows a card without a picture once its preview fails, and gives the picture back when the row goes", async () => {
    const attachment = { index: 0, name: "holiday photo.png", safeName: "attachment.png", size: 2048, mediaType: "image/png", previewable: true };
    const m = messageOf("1".repeat(32), NOON, { content: { text: "look", gif: null, attachments: [attachment] } });
    const p = props(m);
    const view = await mount(p);
    const card = screen.getByRole("group", { name: "File attachment.png" });
    const picture = within(card).getByRole("img", { name: "attachment.png" });
    expect(card.textContent).toContain("2 KB");
    fireEvent.error(picture);
    expect(within(card).queryByRole("img")).toBeNull();
    expect(screen.getByRole("group", { name: "File attachment.png" })).toBeDefined();
    await userEvent.click(screen.getByRole("button", { name: "Save attachment.png" }));
    expect(p.onSave).toHaveBeenCalledWith(m, attachment);

    const url = picture.getAttribute("src")!;
    expect(t.objectUrls.revoked).not.toContain(url);
    view.unmount();
    expect(t.objectUrls.revoked).toContain(url);
  });
});

describe("GIF", () => {
  it("shows the place of a GIF until it loads, then the picture, and tells the session the relay was reached", async () => {
    const GIF = btoa("GIF89a" + "\0".repeat(8));
    t.host.answer("gif_media", { value: GIF }).hold("gif_media");
    act(() => t.page.session.store.setState({ relayReachable: false }));
    const gif = { id: "g", preview: "/v1/gif/p", media: "/v1/gif/m", width: 10, height: 10 };
    const m = messageOf("1".repeat(32), NOON, { text: "", content: { text: "", gif, attachments: [] } });
    const view = await mount(props(m));
    expect(view.container.querySelector("figure img")).toBeNull();
    expect(view.container.querySelector("figure")!.textContent).toBe("GIFGIFLoaded through your relay");
    expect(t.page.session.store.getState().relayReachable).toBe(false);
    t.host.held("gif_media")[0]!.release();
    await flush();
    expect(within(view.container.querySelector("figure")!).getByRole("img", { name: "GIF" }).tagName).toBe("IMG");
    expect(view.container.querySelector("figcaption")!.textContent).toBe("Loaded through your relay");
    expect(t.argsOf("gif_media")).toEqual([{ gif, preview: false }]);
    expect(t.page.session.store.getState().relayReachable).toBe(true);
  });
});

describe("seen reporting", () => {
  let layout: Layout;
  beforeEach(() => {
    layout = installLayout({ isArea: () => false, area: { width: 600, height: 400 } });
  });
  afterEach(() => layout.uninstall());

  it("reports the newest message seen only while on screen and the document is visible, and again when it is shown", async () => {
    const onSeen = vi.fn();
    const m = messageOf("1".repeat(32), NOON);
    const view = await mount(props(m, { newest: true, onSeen }));
    const row = view.container.querySelector("[data-message-id]")!;
    layout.frame();
    expect(onSeen).not.toHaveBeenCalled();

    layout.setOnScreen(row, true);
    layout.frame();
    expect(onSeen).toHaveBeenCalledTimes(1);

    layout.setDocumentHidden(true);
    layout.setOnScreen(row, false);
    layout.frame();
    layout.setOnScreen(row, true);
    layout.frame();
    expect(onSeen).toHaveBeenCalledTimes(1);
    layout.setDocumentHidden(false);
    expect(onSeen).toHaveBeenCalledTimes(2);
  });

  it("does not watch a message that is not the newest", async () => {
    const onSeen = vi.fn();
    const view = await mount(props(messageOf("1".repeat(32), NOON), { onSeen }));
    layout.setOnScreen(view.container.querySelector("[data-message-id]")!, true);
    layout.frame();
    expect(onSeen).not.toHaveBeenCalled();
  });

  it("reports at once where visibility cannot be watched", async () => {
    layout.uninstall();
    const onSeen = vi.fn();
    const saved = (window as { IntersectionObserver?: unknown }).IntersectionObserver;
    delete (window as { IntersectionObserver?: unknown }).IntersectionObserver;
    try {
      await mount(props(messageOf("1".repeat(32), NOON), { newest: true, onSeen }));
    } finally {
      if (saved !== undefined) {
        (window as { IntersectionObserver?: unknown }).IntersectionObserver = saved;
      }
      layout = installLayout({ isArea: () => false, area: { width: 600, height: 400 } });
    }
    expect(onSeen).toHaveBeenCalledTimes(1);
  });
});

describe("deliveryLine", () => {
  const error = (kind: string, message: string) => ({ code: 7, kind, message, field: null }) as unknown as AppError;
  const rows: [string, MessageDto["delivery"], string | null][] = [
    ["a message that went says nothing", null, null],
    ["one on its way", { failed: false, maybeDelivered: false, deleteRefused: false, error: null }, "Sending…"],
    ["one nobody has", { failed: true, maybeDelivered: false, deleteRefused: false, error: error("no_device_to_reach", "x") }, "Not sent. None of their devices can receive this yet. Try again after they next open Orvane."],
    ["one others may hold", { failed: true, maybeDelivered: true, deleteRefused: false, error: error("no_device_to_reach", "x") }, "Not confirmed. It may have reached them. None of their devices can receive this yet. Try again after they next open Orvane."],
    ["one held back because someone joined", { failed: true, maybeDelivered: false, deleteRefused: false, error: error("invalid_input", "invalid members") }, `Not sent. ${GROUP_GREW_TEXT}`],
  ];
  for (const [why, delivery, want] of rows) {
    it(why, () => {
      expect(deliveryLine({ delivery })).toBe(want);
    });
  }
});
