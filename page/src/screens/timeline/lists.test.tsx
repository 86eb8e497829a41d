import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MessageDto, RoleDto, ServerViewDto } from "../../client/types";
import { ID_A } from "../../testing/page";
import { flush } from "../conversation/testing";
import { ScreensContext } from "../context";
import { makeTestScreens } from "../testing";
import { conversationPeople, memberGroups, pinEntries } from "./lists";
import { PinsList } from "./pins";
import { SearchBar, searchStatus } from "./search";
import { messageOf, msgId, NOON, PEER, PEER_2, ROOM } from "./testing";

const names: Record<string, string> = { [ID_A]: "amy", [PEER]: "fay", [PEER_2]: "gus" };
const nameOf = (id: string) => names[id] ?? id.slice(0, 4);

type T = ReturnType<typeof makeTestScreens>;
let t: T;

beforeEach(() => {
  t = makeTestScreens();
});
afterEach(() => {
  cleanup();
  t.done();
});

// openRoom loads `messages` (oldest first) as the room's messages.
async function openRoom(messages: MessageDto[]) {
  t.host.answer("room_messages", { value: { messages, unreadable: 0 } });
  await act(() => t.registry.resync());
  await act(() => t.page.messages.getState().open(ROOM));
}

const numbered = (count: number, text: (i: number) => string) =>
  Array.from({ length: count }, (_, i) => {
    const words = text(i);
    return messageOf(msgId(i + 1), NOON + i * 60_000, { text: words, content: { text: words, gif: null, attachments: [] } });
  });

async function mountSearch(onJump = vi.fn(), onClose = vi.fn()) {
  render(
    <ScreensContext.Provider value={t.screens}>
      <SearchBar roomId={ROOM} nameOf={nameOf} onJump={onJump} onClose={onClose} />
    </ScreensContext.Provider>,
  );
  await flush();
  return { onJump, onClose, field: screen.getByRole("combobox", { name: "Search this conversation" }) };
}

describe("search bar", () => {
  it.each([
    { query: "  ", total: 0, want: "Searches the messages on this device." },
    { query: " Plan ", total: 0, want: "No messages found for \u201cPlan\u201d." },
    { query: "plan", total: 1, want: "1 match" },
    { query: "plan", total: 100, want: "100 matches" },
    { query: "plan", total: 150, want: "150 matches. The newest 100 are listed." },
    { query: "plan", total: 1234, want: "1,234 matches. The newest 100 are listed." },
  ])("status for $total matches of '$query'", ({ query, total, want }) => {
    expect(searchStatus(query, total)).toBe(want);
  });

  it("lists the newest 100 of 150 matches, newest first, and walks them with the keys, wrapping", async () => {
    await openRoom(numbered(150, (i) => `plan ${i + 1}`));
    const { field, onJump } = await mountSearch();
    expect(document.activeElement).toBe(field);
    await userEvent.type(field, "plan");
    expect(screen.getByText("150 matches. The newest 100 are listed.")).toBeDefined();
    const options = within(screen.getByRole("listbox", { name: "Messages that match" })).getAllByRole("option");
    expect(options).toHaveLength(100);
    expect(options[0]!.textContent).toContain("plan 150");
    expect(options[99]!.textContent).toContain("plan 51");
    expect(field.getAttribute("aria-expanded")).toBe("true");

    await userEvent.keyboard("{ArrowUp}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(51));
    expect(options[99]!.getAttribute("aria-selected")).toBe("true");
    expect(field.getAttribute("aria-activedescendant")).toBe(options[99]!.id);
    await userEvent.keyboard("{ArrowDown}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(150));
    await userEvent.keyboard("{Enter}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(149));
    await userEvent.keyboard("{Shift>}{Enter}{/Shift}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(150));
    await userEvent.keyboard("{Shift>}{Enter}{/Shift}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(51));
  });

  it("counts 1,234 matches with the thousands separator", async () => {
    await openRoom(numbered(1234, () => "same words"));
    const { field } = await mountSearch();
    await userEvent.type(field, "words");
    expect(screen.getByText("1,234 matches. The newest 100 are listed.")).toBeDefined();
  });

  it("starts from the first with Arrow Down, clicks choose without taking the focus, and a new search drops a lost selection", async () => {
    await openRoom(numbered(3, (i) => ["alpha", "alpine", "beta"][i]!));
    const { field, onJump } = await mountSearch();
    await userEvent.type(field, "al");
    await userEvent.keyboard("{ArrowDown}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(2));
    const options = screen.getAllByRole("option");
    await userEvent.click(options[1]!);
    expect(onJump).toHaveBeenLastCalledWith(msgId(1));
    expect(document.activeElement).toBe(field);
    await userEvent.type(field, "pi");
    expect(screen.getAllByRole("option").map((o) => o.getAttribute("aria-selected"))).toEqual(["false"]);
    await userEvent.keyboard("{ArrowUp}");
    expect(onJump).toHaveBeenLastCalledWith(msgId(2));
  });

  it("lists an attachment-only match by the names of its files, as the timeline shows them", async () => {
    const files = [
      { index: 0, name: "report.pdf", safeName: "report.pdf", size: 10, mediaType: "application/pdf", previewable: false },
      // Drawn as sent, the direction override would read "photohs.png".
      { index: 1, name: "photo\u202Egnp.sh", safeName: "photognp.sh", size: 10, mediaType: "text/plain", previewable: false },
    ];
    await openRoom([messageOf(msgId(1), NOON, { text: "", content: { text: "", gif: null, attachments: files } })]);
    const { field } = await mountSearch();
    await userEvent.type(field, "report");
    expect(screen.getByRole("option").textContent).toContain("report.pdf, photognp.sh");
  });

  it("closes on Escape, with or without matches, without the key reaching outer handlers", async () => {
    await openRoom([]);
    const { field, onClose } = await mountSearch();
    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    try {
      fireEvent.keyDown(field, { key: "Escape" });
    } finally {
      document.removeEventListener("keydown", outer);
    }
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
    await userEvent.keyboard("{ArrowDown}");
    expect(screen.queryByRole("listbox")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Close search" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("pins", () => {
  it("leaves out a pinned message outside the loaded window until it is revealed", async () => {
    const all = numbered(150, (i) => `m${i}`).map((m, i) => (i === 0 || i === 140 ? { ...m, pinned: true } : m));
    await openRoom(all);
    const shown = () => t.page.messages.getState().rooms[ROOM]!.messages;
    expect(pinEntries(shown(), ID_A, nameOf).map((p) => p.id)).toEqual([msgId(141)]);
    act(() => t.page.messages.getState().reveal(ROOM, msgId(1)));
    expect(pinEntries(shown(), ID_A, nameOf).map((p) => p.id)).toEqual([msgId(1), msgId(141)]);
  });

  it("draws the entries with a jump and an unpin each, or the empty line", async () => {
    const pins = pinEntries([{ ...messageOf(msgId(1), NOON, { author: ID_A }), pinned: true }], ID_A, nameOf);
    expect(pins[0]).toEqual({ id: msgId(1), author: { name: "amy", own: true }, sentAtMs: NOON, text: `message ${msgId(1)}` });
    const onJump = vi.fn();
    const onUnpin = vi.fn();
    const view = render(<PinsList pins={pins} onJump={onJump} onUnpin={onUnpin} />);
    await userEvent.click(screen.getByRole("button", { name: "Jump to the message from amy" }));
    expect(onJump).toHaveBeenCalledWith(msgId(1));
    await userEvent.click(screen.getByRole("button", { name: "Unpin the message from amy" }));
    expect(onUnpin).toHaveBeenCalledWith(msgId(1));
    view.rerender(<PinsList pins={[]} onJump={onJump} onUnpin={onUnpin} />);
    expect(screen.getByText("Nothing is pinned here yet.")).toBeDefined();
  });
});

describe("member groups", () => {
  const role = (suffix: string, name: string, builtIn: boolean): RoleDto => ({ id: "0".repeat(30) + suffix, name, permissions: 0, builtIn });
  const OWNER = role("01", "Owner", true);
  const ADMIN = role("02", "Admin", true);
  const MEMBER = role("04", "Member", true);
  const CREW = { id: "7".repeat(32), name: "Crew", permissions: 0, builtIn: false };
  const third = "9".repeat(64);
  const server = (members: ServerViewDto["members"]): ServerViewDto => ({
    id: "5".repeat(64),
    name: "club",
    owner: ID_A,
    channels: [],
    roles: [OWNER, ADMIN, CREW, MEMBER],
    members,
    banned: [],
    myPermissions: 0,
    active: true,
    removedBy: null,
  });
  const channelPlace = (members: ServerViewDto["members"]) => ({
    kind: "channel" as const,
    server: server(members),
    channel: { id: "8".repeat(32), name: "general", kind: "text" } as never,
  });
  const summary = (groups: ReturnType<typeof memberGroups>) => groups.map((g) => `${g.role} (${g.count}): ${g.members.map((m) => m.name).join(", ")}`);

  it.each([
    {
      why: "an owner with a custom role only under Owner, two counting roles under the first in role order",
      members: [
        { identity: PEER, roles: [CREW.id, ADMIN.id], permissions: 0 },
        { identity: ID_A, roles: [OWNER.id, CREW.id], permissions: 0 },
        { identity: PEER_2, roles: [CREW.id, MEMBER.id], permissions: 0 },
        { identity: third, roles: [MEMBER.id], permissions: 0 },
      ],
      want: ["Owner (1): amy", "Admin (1): fay", "Crew (1): gus", "Members (1): 9999"],
    },
    {
      why: "empty groups left out",
      members: [{ identity: PEER, roles: [MEMBER.id], permissions: 0 }],
      want: ["Members (1): fay"],
    },
  ])("channel: $why", ({ members, want }) => {
    expect(summary(memberGroups(channelPlace(members), ID_A, nameOf))).toEqual(want);
  });

  it("lists a direct message's user and peer, a group's members, and nothing for an unknown place", () => {
    expect(summary(memberGroups({ kind: "dm", peer: PEER }, ID_A, nameOf))).toEqual(["Members (2): amy, fay"]);
    expect(summary(memberGroups({ kind: "dm", peer: PEER }, null, nameOf))).toEqual(["Members (1): fay"]);
    const group = { room: ROOM, name: "crew", members: [PEER_2, ID_A, PEER], active: true, removedBy: null, unreadable: false };
    expect(summary(memberGroups({ kind: "group", group }, ID_A, nameOf))).toEqual(["Members (3): gus, amy, fay"]);
    expect(memberGroups({ kind: "unknown" }, ID_A, nameOf)).toEqual([]);
  });

  it("names the people of a conversation once each, a server's members only while the members tab is open", () => {
    const messages = [messageOf(msgId(1), NOON, { author: PEER }), messageOf(msgId(2), NOON, { author: PEER })];
    expect(conversationPeople({ kind: "dm", peer: PEER_2 }, messages, false)).toEqual([PEER, PEER_2]);
    const group = { room: ROOM, name: "crew", members: [ID_A, PEER], active: true, removedBy: null, unreadable: false };
    expect(conversationPeople({ kind: "group", group }, messages, false)).toEqual([PEER, ID_A]);
    const place = channelPlace([{ identity: third, roles: [], permissions: 0 }]);
    expect(conversationPeople(place, messages, false)).toEqual([PEER]);
    expect(conversationPeople(place, messages, true)).toEqual([PEER, third]);
  });
});
