import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeError } from "../../client/errors";
import type { AdminStatsDto, AnnouncementDto } from "../../client/types";
import { ID_A } from "../../testing/page";
import { settleAll } from "../testing";
import { COPIED_MS, CopyButton, uptimeText } from "./admin-blocks";
import { ID_C, button, field, makeSettings, openSettings, press, type, type SettingsTest } from "./testing";

let t: SettingsTest | null = null;
afterEach(() => {
  cleanup();
  t?.done();
  t = null;
  vi.useRealTimers();
});

const STATS: AdminStatsDto = {
  relayVersion: "0.4.1",
  uptimeMs: 3_660_000,
  accounts: 12,
  signedInNow: 3,
  suspended: 1,
  blobs: 4,
  blobBytes: 1_536,
  mailboxMessages: 7,
  groups: 2,
  sfuAddr: null,
  ownerPinned: false,
};

const POSTED: AnnouncementDto = { id: "0123456789abcdef", text: "Relay maintenance tonight", level: "warning", postedAtMs: 1_700_000_000_000 };

const region = (name: string) => screen.getByRole("region", { name });
const found = (username: string) => ({
  identity: ID_C,
  username,
  displayName: username,
  avatar: null,
  banner: null,
  theme: null,
  font: null,
});
const calls = (cmd: string) => t!.host.calls.filter((c) => c.cmd === cmd);
const countOf = (label: string) => screen.getByTestId(`count-${label}`).textContent;

// openAdmin opens the section as the relay's owner; `script` changes the
// host's answers first.
async function openAdmin(script: (s: SettingsTest) => void = () => {}, stats: AdminStatsDto = STATS): Promise<SettingsTest> {
  t = makeSettings((s) => {
    s.host.answer("admin_stats", { value: stats }).answer("admin_suspended", { value: [] });
    s.host.answer("find_user", { value: found("bob") });
    script(s);
  });
  await openSettings(t, "admin");
  return t;
}

describe("uptime text", () => {
  it.each([
    [59_000, "under a minute"],
    [60_000, "1 minute"],
    [61 * 60_000, "1 hour 1 minute"],
    [120 * 60_000, "2 hours"],
    [(24 + 3) * 3_600_000, "1 day 3 hours"],
    [2 * 86_400_000 + 5 * 60_000, "2 days"],
  ])("%d ms reads %s", (ms, want) => {
    expect(uptimeText(ms)).toBe(want);
  });
});

describe("admin overview", () => {
  it("shows the counts with the byte size, Not set, the uptime and the pin note", async () => {
    await openAdmin();
    expect(within(screen.getByRole("list", { name: "Relay counts" })).getAllByRole("listitem")).toHaveLength(9);
    expect(countOf("Files held")).toBe("4 (1.5 KB)");
    expect(countOf("Voice server")).toBe("Not set");
    expect(countOf("Running for")).toBe("1 hour 1 minute");
    expect(region("Owner key").textContent).toContain(`Pin your owner key: set ORVANE_OWNER=${ID_A} on the relay.`);
    expect(screen.getByText(/The relay keeps no record of when each account was last active/)).toBeTruthy();
  });

  it("shows no pin note once the owner is pinned, and the voice server in monospace", async () => {
    await openAdmin(() => {}, { ...STATS, ownerPinned: true, sfuAddr: "127.0.0.1:7000" });
    expect(region("Owner key").textContent).not.toContain("Pin your owner key");
    expect(screen.getByTestId("count-Voice server").querySelector("code")?.textContent).toBe("127.0.0.1:7000");
  });

  it("keeps the last counts beside the alert after a failed Refresh, and Try now reads again", async () => {
    await openAdmin();
    t!.host.answer("admin_stats", { error: makeError("relay_unreachable") });
    await press("Refresh");
    const overview = region("Overview");
    expect(within(overview).getByRole("alert").textContent).toContain("Not connected to your relay.");
    expect(countOf("Accounts")).toBe("12");
    t!.host.answer("admin_stats", { value: { ...STATS, accounts: 13 } });
    fireEvent.click(within(overview).getByRole("button", { name: "Try now" }));
    await settleAll();
    expect(within(overview).queryByRole("alert")).toBeNull();
    expect(countOf("Accounts")).toBe("13");
  });

  it("disables Refresh while reading", async () => {
    await openAdmin();
    t!.host.hold("admin_stats");
    await press("Refresh");
    expect(button("Refresh").disabled).toBe(true);
    t!.host.held("admin_stats")[0].release({ value: STATS });
    await settleAll();
    expect(button("Refresh").disabled).toBe(false);
  });
});

describe("admin suspended accounts", () => {
  it("needs three characters after one @ and suspends the name without it", async () => {
    await openAdmin();
    type("Username", "@ab");
    expect(button("Suspend").disabled).toBe(true);
    type("Username", " @abc ");
    expect(button("Suspend").disabled).toBe(false);
    await press("Suspend");
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("Suspend abc?");
    expect(dialog.textContent).toContain("abc is signed out on every device and cannot sign in or be found until you lift the suspension.");
    await press("Suspend abc");
    expect(calls("admin_set_suspended").map((c) => c.args)).toEqual([{ username: "abc", suspended: true }]);
  });

  it("refuses the own username in other case without a dialog or a command", async () => {
    await openAdmin();
    type("Username", "@AMY");
    await press("Suspend");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(region("Suspended accounts").textContent).toContain("You cannot suspend your own account.");
    expect(calls("admin_set_suspended")).toHaveLength(0);
  });

  it("looks the name up before asking, and asks nothing about a name no account has", async () => {
    await openAdmin((s) => s.host.answer("find_user", { value: null }));
    type("Username", "anobody");
    await press("Suspend");
    expect(calls("find_user").map((c) => c.args)).toEqual([{ username: "anobody" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(within(region("Suspended accounts")).getByRole("status").textContent).toBe("No account is called anobody.");
    expect(calls("admin_set_suspended")).toHaveLength(0);
  });

  it("shows a failed look-up and asks nothing", async () => {
    await openAdmin((s) => s.host.answer("find_user", { error: makeError("relay_unreachable") }));
    type("Username", "bob");
    await press("Suspend");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(calls("admin_set_suspended")).toHaveLength(0);
    expect(within(region("Suspended accounts")).getByRole("alert")).toBeTruthy();
  });

  it("Cancel sends nothing", async () => {
    await openAdmin();
    type("Username", "bob");
    await press("Suspend");
    await press("Cancel");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(calls("admin_set_suspended")).toHaveLength(0);
  });

  it.each([
    ["relay_not_found", "No account is called bob."],
    ["relay_invalid_request", "You cannot suspend your own account."],
  ] as const)("words %s in the message line and keeps the text", async (kind, want) => {
    await openAdmin((s) => s.host.answer("admin_set_suspended", { error: makeError(kind) }));
    type("Username", "bob");
    await press("Suspend");
    await press("Suspend bob");
    expect(within(region("Suspended accounts")).getByRole("status").textContent).toBe(want);
    expect(within(region("Suspended accounts")).queryByRole("alert")).toBeNull();
    expect(field("Username").value).toBe("bob");
  });

  it("takes the suspension's line away once the owner posts or clears an announcement", async () => {
    await openAdmin((s) => s.host.answer("admin_set_announcement", { value: POSTED }));
    const line = () => within(region("Suspended accounts")).queryByRole("status")?.textContent ?? null;
    t!.host.answer("admin_suspended", { value: [{ identity: ID_C, username: "bob" }] });
    type("Username", "bob");
    await press("Suspend");
    await press("Suspend bob");
    expect(line()).toBe("bob is suspended.");
    type("Text", "maintenance at noon");
    await press("Post announcement");
    expect(line()).toBeNull();
    await press("Lift the suspension of bob");
    expect(line()).toBe("bob can sign in again.");
    await press("Clear announcement");
    expect(line()).toBeNull();
  });

  it("after a suspension empties the field, says so and reads the list again; lift says so too", async () => {
    await openAdmin();
    expect(screen.getByText("No account is suspended.")).toBeTruthy();
    t!.host.answer("admin_suspended", { value: [{ identity: ID_C, username: "bob" }] });
    type("Username", "bob");
    await press("Suspend");
    await press("Suspend bob");
    expect(screen.getByText("bob is suspended.")).toBeTruthy();
    expect(field("Username").value).toBe("");
    expect(calls("admin_suspended")).toHaveLength(2);
    const list = screen.getByRole("list", { name: "Suspended accounts" });
    expect(within(list).getByText("bob")).toBeTruthy();

    t!.host.answer("admin_suspended", { value: [] });
    await press("Lift the suspension of bob");
    expect(calls("admin_set_suspended").map((c) => c.args)).toEqual([
      { username: "bob", suspended: true },
      { username: "bob", suspended: false },
    ]);
    expect(screen.getByText("bob can sign in again.")).toBeTruthy();
    expect(screen.getByText("No account is suspended.")).toBeTruthy();
  });

  it("reads the counts again after a suspension", async () => {
    await openAdmin();
    expect(countOf("Suspended")).toBe("1");
    const before = calls("admin_stats").length;
    t!.host.answer("admin_stats", { value: { ...STATS, suspended: 2 } });
    type("Username", "bob");
    await press("Suspend");
    await press("Suspend bob");
    expect(countOf("Suspended")).toBe("2");
    expect(calls("admin_stats")).toHaveLength(before + 1);
  });

  it("shows a row without a username as its identity prefix, without a lift button", async () => {
    await openAdmin((s) => s.host.answer("admin_suspended", { value: [{ identity: ID_C, username: null }] }));
    const row = within(screen.getByRole("list", { name: "Suspended accounts" })).getByRole("listitem");
    expect(row.textContent).toBe(`${"c".repeat(16)}…`);
    expect(row.querySelector("code")).not.toBeNull();
    expect(within(row).queryByRole("button")).toBeNull();
  });

  it("keeps any other failure in the list's alert, whose Try now reads again", async () => {
    await openAdmin((s) => s.host.answer("admin_suspended", { error: makeError("relay_unreachable") }));
    const block = region("Suspended accounts");
    expect(within(block).queryByText("Reading the suspended accounts")).toBeNull();
    t!.host.answer("admin_suspended", { value: [] });
    fireEvent.click(within(block).getByRole("button", { name: "Try now" }));
    await settleAll();
    expect(within(block).queryByRole("alert")).toBeNull();
    expect(within(block).getByText("No account is suspended.")).toBeTruthy();
  });
});

describe("admin announcement", () => {
  const counter = () => document.getElementById("announcement-count") as HTMLElement;

  it("counts code points: 280 emoji can be posted, 281 cannot and the counter turns primary", async () => {
    await openAdmin();
    expect(field("Text").getAttribute("aria-describedby")).toBe("announcement-count");
    type("Text", "😀".repeat(280));
    expect(counter().textContent).toBe("280 of 280 characters");
    expect(counter().className).toContain("text-text-muted");
    expect(button("Post announcement").disabled).toBe(false);
    type("Text", "😀".repeat(281));
    expect(counter().textContent).toBe("281 of 280 characters");
    expect(counter().className).toContain("text-text-primary");
    expect(button("Post announcement").disabled).toBe(true);
  });

  it("posts the text untrimmed with its level, shows it and clears it", async () => {
    await openAdmin((s) => s.host.answer("admin_set_announcement", { value: POSTED }));
    type("Text", "   ");
    expect(button("Post announcement").disabled).toBe(true);
    type("Text", "  hi");
    fireEvent.change(screen.getByLabelText("Shown as"), { target: { value: "warning" } });
    await press("Post announcement");
    expect(calls("admin_set_announcement").map((c) => c.args)).toEqual([{ text: "  hi", level: "warning" }]);
    expect(field("Text").value).toBe("");
    expect(t!.page.relay.announcement.getState().current).toEqual(POSTED);
    expect(screen.getByText("Showing now, as a warning")).toBeTruthy();
    expect(screen.getByTestId("announcement-now").textContent).toBe(POSTED.text);

    await press("Clear announcement");
    expect(calls("admin_clear_announcement")).toHaveLength(1);
    expect(t!.page.relay.announcement.getState().current).toBeNull();
    expect(screen.queryByText(/Showing now/)).toBeNull();
  });

  it("reads an information announcement as Showing now", async () => {
    await openAdmin();
    act(() => t!.page.relay.announcement.getState().set({ ...POSTED, level: "info" }));
    expect(screen.getByText("Showing now")).toBeTruthy();
  });
});

describe("admin errors", () => {
  // Every block words the relay's refusal of a non-owner as such. The owner
  // check's own read succeeds, so the section is open when the block fails.
  it.each([
    [
      "Overview",
      (s: SettingsTest) => {
        let n = 0;
        s.host.answer("admin_stats", () => (n++ === 0 ? { value: STATS } : { error: makeError("relay_seat_limit") }));
      },
      async () => {},
    ],
    ["Suspended accounts", (s: SettingsTest) => s.host.answer("admin_suspended", { error: makeError("relay_seat_limit") }), async () => {}],
    [
      "Suspended accounts",
      (s: SettingsTest) => s.host.answer("admin_set_suspended", { error: makeError("relay_seat_limit") }),
      async () => {
        type("Username", "bob");
        await press("Suspend");
        await press("Suspend bob");
      },
    ],
    [
      "Announcement",
      (s: SettingsTest) => s.host.answer("admin_set_announcement", { error: makeError("relay_seat_limit") }),
      async () => {
        type("Text", "hello");
        await press("Post announcement");
      },
    ],
    [
      "Announcement",
      (s: SettingsTest) => s.host.answer("admin_clear_announcement", { error: makeError("relay_seat_limit") }),
      async () => {
        act(() => t!.page.relay.announcement.getState().set(POSTED));
        await press("Clear announcement");
      },
    ],
  ])("%s shows the owner text for relay_seat_limit", async (block, script, act_) => {
    await openAdmin((s) => script(s));
    await act_();
    expect(within(region(block)).getByRole("alert").textContent).toContain("Only the relay's owner can do this, and the relay does not take this identity as its owner. Check ORVANE_OWNER on the relay.");
  });
});

describe("copy button", () => {
  it("reads Copied for 2,000 ms, then Copy; a failure shows the clipboard line until the next success", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn<(text: string) => Promise<void>>().mockRejectedValueOnce(new Error("denied")).mockResolvedValue(undefined);
    render(<CopyButton text="key" name="Copy owner key" clipboard={{ writeText }} />);
    const copy = screen.getByRole("button", { name: "Copy owner key" });
    await act(async () => {
      fireEvent.click(copy);
    });
    expect(screen.getByRole("alert").textContent).toBe("Orvane could not reach the clipboard. Select the text and copy it yourself.");
    expect(copy.textContent).toBe("Copy");

    await act(async () => {
      fireEvent.click(copy);
    });
    expect(writeText).toHaveBeenLastCalledWith("key");
    expect(copy.textContent).toBe("Copied");
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(copy.textContent).toBe("Copied");
    act(() => vi.advanceTimersByTime(1));
    expect(copy.textContent).toBe("Copy");
  });
});
