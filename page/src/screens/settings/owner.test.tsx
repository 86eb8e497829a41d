import { act, cleanup, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError } from "../../client/errors";
import type { AdminStatsDto } from "../../client/types";
import { ID_A, ID_B } from "../../testing/page";
import { settleAll } from "../testing";
import { answerSwitchToBee, makeSettings, openSettings, press, type, type SettingsTest } from "./testing";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  t.done();
});

const STATS: AdminStatsDto = {
  relayVersion: "0.4.1",
  uptimeMs: 0,
  accounts: 1,
  signedInNow: 1,
  suspended: 0,
  blobs: 0,
  blobBytes: 0,
  mailboxMessages: 0,
  groups: 0,
  sfuAddr: null,
  ownerPinned: true,
};

const nav = () => screen.getByRole("navigation", { name: "Settings" });
const ownerGroup = () => within(nav()).queryByRole("heading", { name: "Owner" });
const asked = () => t.host.calls.filter((c) => c.cmd === "admin_stats").length;

// reopen leaves settings and opens them again at `section`.
async function reopen(section: string): Promise<void> {
  act(() => t.page.nav.getState().go({ kind: "home", page: "friends" }));
  await settleAll();
  act(() => t.page.nav.getState().go({ kind: "settings", section }));
  await settleAll();
}

describe("owner check", () => {
  it("an answer lists the Owner group with Admin, and an admin view shows the section once answered", async () => {
    t = makeSettings((s) => s.host.hold("admin_stats"));
    await openSettings(t, "admin");
    expect(ownerGroup()).toBeNull();
    expect(screen.getByTestId("settings-section-label").textContent).toBe("Sign-in and recovery");
    expect(t.page.nav.getState().view).toEqual({ kind: "settings", section: "admin" });
    t.host.held("admin_stats")[0].release({ value: STATS });
    await settleAll();
    expect(ownerGroup()).not.toBeNull();
    expect(within(nav()).getByRole("button", { name: "Admin" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("region", { name: "Owner key" })).toBeTruthy();
    // The section's own read came after the check's.
    for (const held of t.host.held("admin_stats")) {
      held.release({ value: STATS });
    }
    await settleAll();
  });

  it("relay_seat_limit hides the group and is kept for the page load", async () => {
    t = makeSettings((s) => s.host.answer("admin_stats", { error: makeError("relay_seat_limit") }));
    await openSettings(t, "account");
    expect(ownerGroup()).toBeNull();
    await reopen("admin");
    expect(ownerGroup()).toBeNull();
    expect(screen.queryByRole("region", { name: "Owner key" })).toBeNull();
    expect(asked()).toBe(1);
  });

  it("any other failure is not kept: the next opening asks again", async () => {
    t = makeSettings((s) => s.host.answer("admin_stats", { error: makeError("relay_unreachable") }));
    await openSettings(t, "account");
    expect(ownerGroup()).toBeNull();
    expect(asked()).toBe(1);
    t.host.answer("admin_stats", { value: STATS });
    await reopen("account");
    expect(asked()).toBe(2);
    expect(ownerGroup()).not.toBeNull();
    // Kept now: a third opening asks nothing.
    await reopen("account");
    expect(asked()).toBe(2);
  });

  it("a new username is asked again at once, so taking the owner's name shows Admin without a restart", async () => {
    t = makeSettings((s) =>
      s.host.answer("admin_stats", { error: makeError("relay_seat_limit") }).answer("change_username", () => {
        s.host.answer("list_identities", { value: [{ index: 0, identity: ID_A, username: "lookowner", active: true }] });
        s.host.answer("admin_stats", { value: STATS });
        return { value: null };
      }),
    );
    await openSettings(t, "account");
    expect(ownerGroup()).toBeNull();
    expect(asked()).toBe(1);
    type("Username", "lookowner");
    await press("Change username");
    expect(t.page.session.store.getState().me?.username).toBe("lookowner");
    expect(asked()).toBe(2);
    expect(ownerGroup()).not.toBeNull();
    expect(within(nav()).getByRole("button", { name: "Admin" })).toBeTruthy();
    // Kept for the new name: going back to settings asks nothing more.
    await reopen("account");
    expect(asked()).toBe(2);
  });

  it("another identity is asked for itself", async () => {
    t = makeSettings((s) => {
      answerSwitchToBee(s);
      s.host.answer("admin_stats", { value: STATS });
    });
    await openSettings(t, "account");
    expect(ownerGroup()).not.toBeNull();
    t.host.answer("admin_stats", { error: makeError("relay_seat_limit") });
    await act(async () => {
      await t.page.session.store.getState().switchIdentity(1);
    });
    await settleAll();
    expect(t.page.session.store.getState().me?.identity).toBe(ID_B);
    expect(asked()).toBe(2);
    expect(ownerGroup()).toBeNull();
  });
});
