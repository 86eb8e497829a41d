import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError } from "../../client/errors";
import type { View } from "../../stores/nav";
import { settleAll } from "../testing";
import { answerSwitchToBee, button, field, makeSettings, openSettings, press, type, type SettingsTest } from "./testing";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  t.done();
});

const nav = () => screen.getByRole("navigation", { name: "Settings" });
const current = () => within(nav()).getByRole("button", { current: "page" }).textContent;

describe("settings screen", () => {
  it("opens from the app shell and selects sections through the navigation store", async () => {
    t = makeSettings();
    await openSettings(t, "relay");
    expect(current()).toBe("Relay");
    fireEvent.click(within(nav()).getByRole("button", { name: "Keyboard" }));
    await settleAll();
    expect(t.page.nav.getState().view).toEqual({ kind: "settings", section: "keyboard" });
    expect(screen.getByRole("region", { name: "Keyboard" })).toBeTruthy();
  });

  it("shows the account section for admin to an identity the relay refuses as owner", async () => {
    t = makeSettings((s) => s.host.answer("admin_stats", { error: makeError("relay_seat_limit") }));
    await openSettings(t, "admin");
    expect(current()).toBe("Sign-in and recovery");
    expect(screen.getByRole("region", { name: "Your username" })).toBeTruthy();
    expect(within(nav()).queryByRole("button", { name: "Admin" })).toBeNull();
  });

  it.each([
    ["devices", "Devices"],
    ["updates", "Updates"],
  ])("draws the %s section", async (section, title) => {
    t = makeSettings();
    await openSettings(t, section);
    expect(screen.getByRole("region", { name: title })).toBeTruthy();
  });

  it.each([
    ["friends, then a direct message", [{ kind: "dm", roomId: "r1" }] as View[], { kind: "dm", roomId: "r1" }],
    ["a settings detour", [{ kind: "dm", roomId: "r1" }, { kind: "settings", section: "relay" }] as View[], { kind: "dm", roomId: "r1" }],
    ["only sign-in views", [{ kind: "auth", mode: "unlock" }] as View[], { kind: "home", page: "friends" }],
  ])("Back after %s", async (_why, before, want) => {
    t = makeSettings();
    await t.show();
    act(() => {
      for (const view of before) {
        t.page.nav.getState().go(view);
      }
      t.page.nav.getState().go({ kind: "settings", section: "account" });
    });
    await settleAll();
    fireEvent.click(within(nav()).getByRole("button", { name: "Back" }));
    await settleAll();
    expect(t.page.nav.getState().view).toEqual(want);
  });

  it("Escape leaves settings", async () => {
    t = makeSettings();
    await t.show();
    act(() => {
      t.page.nav.getState().go({ kind: "dm", roomId: "r1" });
      t.page.nav.getState().go({ kind: "settings", section: "keyboard" });
    });
    fireEvent.keyDown(document.body, { key: "Escape" });
    await settleAll();
    expect(t.page.nav.getState().view).toEqual({ kind: "dm", roomId: "r1" });
    expect(screen.queryByRole("navigation", { name: "Settings" })).toBeNull();
  });

  it("re-creates the section when the identity switches", async () => {
    t = makeSettings(answerSwitchToBee);
    await openSettings(t, "account");
    type("Username", "amy2");
    t.host.answer("change_password", { error: { code: 4, kind: "wrong_password", message: "", field: null } });
    type("Current password", "old password");
    type("New password", "new password");
    type("Confirm new password", "new password");
    await press("Change password");
    expect(screen.getByText("That password did not match. Check it and try again.")).toBeTruthy();
    await act(async () => {
      await t.page.session.store.getState().switchIdentity(1);
    });
    await settleAll();
    expect(t.page.nav.getState().view).toEqual({ kind: "settings", section: "account" });
    expect(field("Username").value).toBe("bee");
    expect(screen.queryByText("That password did not match. Check it and try again.")).toBeNull();
    expect(button("Change username").disabled).toBe(true);
  });
});
