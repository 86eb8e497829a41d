import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RoleDto } from "../../../client/types";
import { ID_A } from "../../../testing/page";
import { ADMIN_ROLE, BUILTIN_ROLES, channel, MEMBER_ROLE, OWNER_ROLE, serverInfo, serverView } from "../../../testing/servers";
import { leftOutText } from "../../room/left-out";
import { BOB, makeServersTest, S1, S2, TEXT, VOICE } from "../testing";

// Each test draws the whole page several times over.
vi.setConfig({ testTimeout: 30_000 });

const HELPERS = "e".repeat(32);
const MODS = "f".repeat(32);
const custom = (id: string, name: string, permissions: number): RoleDto => ({ id, name, permissions, builtIn: false });

let t: ReturnType<typeof makeServersTest>;

beforeEach(() => {
  t = makeServersTest();
  t.host.answer("server_emoji", { value: [] });
});

afterEach(() => {
  cleanup();
  t.done();
});

const refused = { error: { code: 18, kind: "not_permitted", message: "", field: null } };

// open shows the settings of "Night Owls", owned by bob, with this
// identity holding `mine`.
async function open(mine: number, extra: Parameters<typeof serverView>[3] = {}) {
  t.held.infos = [serverInfo(S1, "Night Owls")];
  t.held.views[S1] = serverView(S1, "Night Owls", BOB, {
    channels: [channel(TEXT, "general", "text", { permissions: 3 }), channel(VOICE, "Stage", "screen")],
    roles: [...BUILTIN_ROLES, custom(HELPERS, "Helpers", 7), custom(MODS, "Mods", 71)],
    members: [
      { identity: BOB, roles: [OWNER_ROLE, MEMBER_ROLE], permissions: 255 },
      { identity: ID_A, roles: [HELPERS, MEMBER_ROLE], permissions: mine },
      { identity: "9".repeat(64), roles: [MEMBER_ROLE], permissions: 7 },
    ],
    myPermissions: mine,
    ...extra,
  });
  await t.show();
  await t.go({ kind: "serverAdmin", serverId: S1 });
  return t.region("Night Owls settings");
}

const tab = async (name: string) => {
  fireEvent.click(screen.getByRole("tab", { name }));
  await t.settle();
};

describe("the screen", () => {
  it("has its crumbs, tabs and a close button back to the server", async () => {
    const s = await open(255);
    expect(s.getAllByRole("tab").map((b) => b.id)).toEqual(["admin-tab-Channels", "admin-tab-Roles", "admin-tab-Members", "admin-tab-Invites", "admin-tab-Emoji"]);
    expect(s.getByRole("tab", { name: "Channels" }).getAttribute("aria-selected")).toBe("true");
    expect(s.getByRole("status").textContent).toBe("");
    fireEvent.click(s.getByRole("button", { name: "Close server settings" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: S1, channelId: TEXT });
  });
});

describe("channels", () => {
  it.each<{ chosen: string; kind: string; isPrivate: boolean }>([
    { chosen: "private", kind: "text", isPrivate: true },
    { chosen: "voice", kind: "voice", isPrivate: false },
  ])("creates a $chosen channel, clearing the name and keeping the kind for the next", async ({ chosen, kind, isPrivate }) => {
    const s = await open(255);
    fireEvent.change(s.getByLabelText("Channel name"), { target: { value: " secrets " } });
    fireEvent.change(s.getByLabelText("Kind"), { target: { value: chosen } });
    fireEvent.click(s.getByRole("button", { name: "Create channel" }));
    expect((s.getByLabelText("Channel name") as HTMLInputElement).value).toBe("");
    expect((s.getByLabelText("Kind") as HTMLSelectElement).value).toBe(chosen);
    await t.settle();
    expect(t.argsOf("create_channel")).toEqual([{ server: S1, name: "secrets", kind, isPrivate, parent: null }]);
    expect(within(s.getByRole("listitem", { name: "Stage" })).getByText("Voice")).toBeTruthy();
    fireEvent.change(s.getByLabelText("Channel name"), { target: { value: "next" } });
    fireEvent.click(s.getByRole("button", { name: "Create channel" }));
    await t.settle();
    expect((s.getByLabelText("Kind") as HTMLSelectElement).value).toBe(chosen);
    expect(t.argsOf("create_channel")[1]).toEqual({ server: S1, name: "next", kind, isPrivate, parent: null });
  });

  it("offers no controls without Manage channels", async () => {
    const s = await open(7);
    expect(s.getByText("Your roles here do not let you manage channels.")).toBeTruthy();
    expect(s.queryByLabelText("Channel name")).toBeNull();
    expect(s.queryByRole("button", { name: /^Edit overrides for|^Delete / })).toBeNull();
  });

  it("shows a refused change in the action alert until dismissed", async () => {
    t.host.answer("delete_channel", refused);
    const s = await open(255);
    fireEvent.click(s.getByRole("button", { name: "Delete general" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete general" }));
    await t.settle();
    expect(s.getByRole("alert").textContent).toContain("This server's roles do not allow you to do that. Someone with the right role can.");
    fireEvent.click(s.getByRole("button", { name: "Dismiss" }));
    expect(s.queryByRole("alert")).toBeNull();
  });
});

describe("the overrides dialog", () => {
  it("offers Allow only for what I can do there, keeps each role's choice and saves it", async () => {
    const s = await open(31);
    fireEvent.click(s.getByRole("button", { name: "Edit overrides for general" }));
    const d = within(screen.getByRole("dialog"));
    // Admin, Moderator and Mods grant what I lack: not offered.
    expect(within(d.getByLabelText("Role")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Member", "Helpers"]);
    const allowOf = (label: string) => within(d.getByLabelText(label)).getByRole("option", { name: "Allow" }) as HTMLOptionElement;
    const denyOf = (label: string) => within(d.getByLabelText(label)).getByRole("option", { name: "Deny" }) as HTMLOptionElement;
    expect([allowOf("Write").disabled, allowOf("Stream").disabled, denyOf("Stream").disabled]).toEqual([false, true, false]);

    fireEvent.change(d.getByLabelText("Write"), { target: { value: "allow" } });
    fireEvent.change(d.getByLabelText("Write"), { target: { value: "deny" } });
    fireEvent.change(d.getByLabelText("Role"), { target: { value: HELPERS } });
    expect((d.getByLabelText("Write") as HTMLSelectElement).value).toBe("inherit");
    fireEvent.change(d.getByLabelText("Role"), { target: { value: MEMBER_ROLE } });
    expect((d.getByLabelText("Write") as HTMLSelectElement).value).toBe("deny");
    fireEvent.click(d.getByRole("button", { name: "Save override for Member" }));
    await t.settle();
    expect(t.argsOf("set_override")).toEqual([{ server: S1, channel: TEXT, role: MEMBER_ROLE, allow: 0, deny: 2 }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("saves all Inherit as nothing allowed and nothing denied", async () => {
    const s = await open(255, { owner: ID_A });
    fireEvent.click(s.getByRole("button", { name: "Edit overrides for general" }));
    const d = within(screen.getByRole("dialog"));
    fireEvent.click(d.getByRole("button", { name: "Save override for Admin" }));
    await t.settle();
    expect(t.argsOf("set_override")).toEqual([{ server: S1, channel: TEXT, role: ADMIN_ROLE, allow: 0, deny: 0 }]);
  });
});

describe("roles", () => {
  it("sends the role's bits with the ticked bit added or the cleared one removed", async () => {
    await open(255, { owner: ID_A });
    await tab("Roles");
    const helpers = within(screen.getByRole("region", { name: "Helpers" }));
    fireEvent.click(helpers.getByRole("checkbox", { name: "Helpers: Kick" }));
    await t.settle();
    fireEvent.click(helpers.getByRole("checkbox", { name: "Helpers: Write" }));
    await t.settle();
    expect(t.argsOf("set_role_permissions").map((a) => a.permissions)).toEqual([71, 5]);
    const admin = within(screen.getByRole("region", { name: "Admin" }));
    expect(admin.getByText("Built in")).toBeTruthy();
    expect((admin.getByRole("checkbox", { name: "Admin: Read" }) as HTMLInputElement).disabled).toBe(true);
    // A box that cannot change reads as locked; one that can does not.
    expect(admin.getByRole("checkbox", { name: "Admin: Read" }).closest("label")!.classList.contains("is-locked")).toBe(true);
    expect(helpers.getByRole("checkbox", { name: "Helpers: Kick" }).closest("label")!.classList.contains("is-locked")).toBe(false);
  });

  it("marks a role that grants more than mine and creates a role with 7", async () => {
    await open(31);
    await tab("Roles");
    const mods = within(screen.getByRole("region", { name: "Mods" }));
    expect(mods.getByText("Grants more than your roles")).toBeTruthy();
    expect((mods.getByRole("checkbox", { name: "Mods: Read" }) as HTMLInputElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Role name"), { target: { value: "Night shift" } });
    fireEvent.click(screen.getByRole("button", { name: "Create role" }));
    await t.settle();
    expect(t.argsOf("create_role")).toEqual([{ server: S1, name: "Night shift", permissions: 7 }]);
  });
});

describe("members", () => {
  it("never offers Kick or Ban on my own row, no Roles for the owner, and shows a refused kick", async () => {
    t.host.answer("kick", refused);
    await open(255 - 2);
    await tab("Members");
    const rows = within(screen.getByRole("tabpanel")).getAllByRole("listitem");
    const mine = within(rows.find((r) => r.textContent?.includes("(you)"))!);
    expect(mine.queryByRole("button", { name: /^Kick|^Ban/ })).toBeNull();
    const owner = within(rows[0]!);
    expect(owner.getByText("Owner")).toBeTruthy();
    expect(owner.queryByRole("button", { name: /^Roles for/ })).toBeNull();
    const other = within(rows[2]!);
    expect(other.getByText("No role")).toBeTruthy();
    fireEvent.click(other.getByRole("button", { name: /^Kick / }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: /^Kick / }));
    await t.settle();
    expect(screen.getByRole("alert").textContent).toContain("This server's roles do not allow you to do that. Someone with the right role can.");
  });

  it("gives a role through the member's roles popover", async () => {
    await open(255, { owner: ID_A });
    await tab("Members");
    const other = within(within(screen.getByRole("tabpanel")).getAllByRole("listitem")[2]!);
    fireEvent.click(other.getByRole("button", { name: /^Roles for / }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("checkbox", { name: "Helpers" }));
    await t.settle();
    expect(t.argsOf("assign_role")).toEqual([{ server: S1, member: "9".repeat(64), role: HELPERS }]);
  });
});

describe("friends left out of the server", () => {
  it("are named on the Members tab from the add's answer, for this server only, until dismissed", async () => {
    const CAROL = "c".repeat(64);
    const DAN = "d".repeat(64);
    t.held.friends = [...t.held.friends, { identity: CAROL, username: "carol", state: "friends" }, { identity: DAN, username: "dan", state: "friends" }];
    // Each friend's own direct room.
    t.host.answer("dm_room", (args) => ({ value: (args.friend as string).slice(0, 32) }));
    const lists = () => t.page.lists.store.getState();
    const note = () => within(screen.getByRole("tabpanel")).queryByRole("status", { name: "Not added yet" });
    await open(255);
    await tab("Members");
    expect(note()).toBeNull();

    t.host.answer("add_to_server", { value: { room: S2, leftOut: [CAROL] } });
    await act(() => lists().addToServer(S2, [CAROL]));
    await t.settle();
    expect(note(), "another server's answer").toBeNull();

    t.host.answer("add_to_server", { value: { room: S1, leftOut: [CAROL, DAN] } });
    const answer = await act(() => lists().addToServer(S1, [BOB, CAROL, DAN]));
    await t.settle();
    expect(answer).toEqual({ status: "ok", data: { room: S1, leftOut: [CAROL, DAN] } });
    expect(note()?.textContent).toContain(leftOutText(["carol", "dan"]));

    t.host.answer("add_to_server", { value: { room: S1, leftOut: [DAN] } });
    await act(() => lists().addToServer(S1, [CAROL, DAN]));
    await t.settle();
    expect(note()?.textContent, "a later answer replaces the note").toContain(leftOutText(["dan"]));

    fireEvent.click(within(note()!).getByRole("button", { name: "Dismiss" }));
    expect(note()).toBeNull();
    expect(lists().leftOut).toEqual([{ room: S2, identities: [CAROL] }]);
    t.host.answer("add_to_server", { value: { room: S2, leftOut: [] } });
    await act(() => lists().addToServer(S2, [CAROL]));
    expect(lists().leftOut, "an add that reached everyone clears its server's note").toEqual([]);
  });
});

describe("invites", () => {
  it("lists this server's saved invites, expired ones too, and forgets one without asking the host", async () => {
    await open(32);
    act(() =>
      t.page.saved.setState({
        invites: [
          { token: "abc", server: S1, expiresAtMs: 1_000, maxUses: null },
          { token: "def", server: S1, expiresAtMs: 2_000, maxUses: 1 },
          { token: "ghi", server: S1, expiresAtMs: 3_000, maxUses: 5 },
        ],
      }),
    );
    await tab("Invites");
    const abc = within(screen.getByRole("listitem", { name: "1a47 e90b" }));
    expect(abc.getByText(/^Expires 1 January · No use limit$/)).toBeTruthy();
    expect(screen.getByText(/· Up to 1 use$/)).toBeTruthy();
    expect(screen.getByText(/· Up to 5 uses$/)).toBeTruthy();
    const before = t.host.calls.length;
    fireEvent.click(abc.getByRole("button", { name: "Forget invite 1a47 e90b" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Forget invite 1a47 e90b" }));
    await t.settle();
    expect(screen.queryByRole("listitem", { name: "1a47 e90b" })).toBeNull();
    expect(t.host.calls.slice(before).filter((c) => c.cmd !== "app_state_put")).toEqual([]);
  });
});

describe("emoji", () => {
  it("says a failed read with the block, removes at once and refreshes even after an error, with no add control", async () => {
    t.host.answer("server_emoji", { error: { code: 8, kind: "relay_unreachable", message: "", field: null } });
    const s = await open(255);
    await tab("Emoji");
    expect(s.getByText("The emoji could not be read.")).toBeTruthy();
    t.host.answer("server_emoji", { value: [{ id: "e1", name: "owl", animated: false, sticker: false, blob: "0".repeat(64) }] });
    fireEvent.click(s.getByRole("button", { name: "Try now" }));
    await t.settle();
    expect(s.getByText(":owl:")).toBeTruthy();
    expect(s.queryByRole("button", { name: /add/i })).toBeNull();
    t.host.answer("remove_emoji", refused);
    const refreshes = t.count("server_state");
    fireEvent.click(s.getByRole("button", { name: "Remove :owl:" }));
    await t.settle();
    expect(t.argsOf("remove_emoji")).toEqual([{ server: S1, emoji: "e1" }]);
    expect(t.count("server_state")).toBe(refreshes + 1);
    expect(s.getByRole("alert").textContent).toContain("This server's roles do not allow you to do that.");
  });
});
