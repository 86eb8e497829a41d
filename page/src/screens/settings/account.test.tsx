import { act, cleanup, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeError } from "../../client/errors";
import { ID_A, profile, unlocked } from "../../testing/page";
import { PHRASE_NOTE, pickPicture } from "./account";
import { button, field, makeSettings, openSettings, press, type, under, type SettingsTest } from "./testing";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  t.done();
});

const PICTURE_TEXT = "Orvane cannot use that file as a picture. Choose a PNG, JPEG, WebP or GIF image of up to 2 MB.";

function fillPasswords(current: string, next: string, confirm = next) {
  type("Current password", current);
  type("New password", next);
  type("Confirm new password", confirm);
}

const passwordValues = () => ["Current password", "New password", "Confirm new password"].map((l) => field(l).value);
const passwordStatus = () => within(screen.getByRole("region", { name: "Password" })).queryByRole("status")?.textContent ?? null;

describe("account section: recovery phrase", () => {
  it("says the phrase is shown until it is confirmed, not once", async () => {
    t = makeSettings();
    await openSettings(t, "account");
    const block = screen.getByRole("region", { name: "Recovery phrase" }).textContent;
    expect(block).toContain(PHRASE_NOTE);
    expect(block).not.toMatch(/once and cannot/);
  });
});

describe("account section: username", () => {
  it.each([
    ["amy", false, "the same name"],
    ["  amy  ", false, "only spaces around the same name"],
    ["   ", false, "only spaces"],
    [" amy.w ", true, "a new name"],
  ])("Change username with %j enabled %s (%s)", async (text, enabled) => {
    t = makeSettings();
    await openSettings(t, "account");
    type("Username", text);
    expect(button("Change username").disabled).toBe(!enabled);
  });

  it("sends the trimmed name, refreshes on success, and shows a refusal under the field", async () => {
    t = makeSettings();
    await openSettings(t, "account");
    type("Username", "  amy.w ");
    t.host.answer("change_username", { error: makeError("relay_username_taken") });
    await press("Change username");
    expect(t.argsOf("change_username")).toEqual([{ newUsername: "amy.w" }]);
    expect(under("Username")).toBe("That username is taken. Try another.");
    expect(document.activeElement).toBe(field("Username"));
    const before = t.count("engine_state");
    t.host.answer("change_username", { value: null });
    await press("Change username");
    expect(under("Username")).toBeNull();
    expect(t.count("engine_state")).toBe(before + 1);
  });

  it("keeps the typed text when the name changes elsewhere", async () => {
    t = makeSettings();
    await openSettings(t, "account");
    type("Username", "amy.typed");
    t.host.answer("list_identities", { value: [{ index: 0, identity: ID_A, username: "amy.elsewhere", active: true }] });
    await act(async () => {
      await t.page.session.store.getState().refresh();
    });
    expect(field("Username").value).toBe("amy.typed");
    type("Username", "amy.elsewhere");
    expect(button("Change username").disabled).toBe(true);
  });
});

describe("account section: password", () => {
  it("shows the mismatch and keeps the button disabled", async () => {
    t = makeSettings();
    await openSettings(t, "account");
    fillPasswords("old password", "new password", "new passwort");
    expect(under("Confirm new password")).toBe("The passwords do not match.");
    expect(button("Change password").disabled).toBe(true);
    type("Confirm new password", "new password");
    expect(under("Confirm new password")).toBeNull();
    expect(button("Change password").disabled).toBe(false);
  });

  it.each([
    ["success", { value: null }, { current: null, next: null, status: "Password changed." }],
    [
      "a wrong current password",
      { error: makeError("wrong_password") },
      { current: "That password did not match. Check it and try again.", next: null, status: null },
    ],
    [
      "a short new password",
      { error: makeError("invalid_input", "password") },
      { current: null, next: "A password needs at least 8 characters and at most 1,024 bytes.", status: null },
    ],
    [
      "an unreachable relay",
      { error: makeError("relay_unreachable", null) },
      { current: null, next: null, status: "Not connected to your relay. Messages will not send or arrive until it is back." },
    ],
  ])("after %s the fields are empty and the message is in its place", async (_why, answer, want) => {
    t = makeSettings();
    await openSettings(t, "account");
    t.host.answer("change_password", answer);
    fillPasswords(" old password ", " new password ");
    await press("Change password");
    expect(t.argsOf("change_password")).toEqual([{ oldPassword: " old password ", newPassword: " new password " }]);
    expect(passwordValues()).toEqual(["", "", ""]);
    expect({ current: under("Current password"), next: under("New password"), status: passwordStatus() }).toEqual(want);
  });

  it("lets a refusal go from under its field once a new one is typed there", async () => {
    t = makeSettings();
    await openSettings(t, "account");
    t.host.answer("change_password", { error: makeError("invalid_input", "password") });
    fillPasswords("old password", "short");
    await press("Change password");
    expect(under("New password")).toBe("A password needs at least 8 characters and at most 1,024 bytes.");
    type("New password", "long enough now");
    expect(under("New password")).toBeNull();

    t.host.answer("change_password", { error: makeError("wrong_password") });
    fillPasswords("wrong one", "long enough now");
    await press("Change password");
    expect(under("Current password")).toBe("That password did not match. Check it and try again.");
    type("Current password", "right one");
    expect(under("Current password")).toBeNull();
  });

  it("is unavailable on a linked device", async () => {
    t = makeSettings((s) => s.host.answer("engine_state", { value: unlocked(ID_A, { linkedDevice: true }) }));
    await openSettings(t, "account");
    const region = screen.getByRole("region", { name: "Password" });
    expect(within(region).getByText("Available on your original device only.")).toBeTruthy();
    expect(passwordValues().map((_, i) => field(["Current password", "New password", "Confirm new password"][i]).disabled)).toEqual([true, true, true]);
    expect(button("Change password").disabled).toBe(true);
  });
});

describe("account section: picture", () => {
  it.each([
    ["a cancelled dialog", { value: null }],
    ["a failed dialog", { text: "the dialog could not be shown" }],
  ])("%s sends and shows nothing", async (_why, answer) => {
    t = makeSettings((s) => s.host.answer("plugin:dialog|open", answer));
    await openSettings(t, "account");
    await press("Choose a picture");
    expect(t.argsOf("plugin:dialog|open")).toEqual([
      {
        options: {
          multiple: false,
          directory: false,
          filters: [{ name: "Pictures", extensions: ["png", "jpg", "jpeg", "webp", "gif"] }],
          title: "Choose a picture",
        },
      },
    ]);
    expect(t.count("set_avatar")).toBe(0);
    expect(within(screen.getByRole("region", { name: "Your picture" })).queryByRole("alert")).toBeNull();
  });

  it("outside the shell the picker asks no dialog", async () => {
    t = makeSettings();
    const open = vi.fn();
    expect(await pickPicture({ inShell: () => false, open })).toBeNull();
    expect(open).not.toHaveBeenCalled();
    expect(t.host.calls).toEqual([]);
  });

  it("words a refusal for the picture field", async () => {
    t = makeSettings((s) =>
      s.host.answer("plugin:dialog|open", { value: "/home/amy/me.bmp" }).answer("set_avatar", { error: makeError("invalid_input", null) }),
    );
    await openSettings(t, "account");
    await press("Choose a picture");
    expect(t.argsOf("set_avatar")).toEqual([{ path: "/home/amy/me.bmp" }]);
    expect(within(screen.getByRole("region", { name: "Your picture" })).getByRole("alert").textContent).toBe(PICTURE_TEXT);
    expect(button("Choose a picture").disabled).toBe(false);
  });

  it("on success refreshes the session before reloading the own picture", async () => {
    t = makeSettings((s) =>
      s.host
        .answer("signed_profile", { value: { ...profile(ID_A, "amy"), avatar: "f".repeat(64) } })
        .answer("avatar_of", { value: "iVBORw0KGgo=" })
        .answer("plugin:dialog|open", { value: "/home/amy/me.png" })
        .answer("set_avatar", { value: "e".repeat(64) }),
    );
    await openSettings(t, "account");
    expect(screen.getByRole("img", { name: "amy" })).toBeTruthy();
    const start = t.host.calls.length;
    await press("Choose a picture");
    const after = t.host.names().slice(start).filter((n) => n === "set_avatar" || n === "engine_state" || n === "avatar_of");
    expect(after).toEqual(["set_avatar", "engine_state", "avatar_of"]);
  });

  it("shows the status while the picture is being set", async () => {
    t = makeSettings((s) => s.host.answer("plugin:dialog|open", { value: "/home/amy/me.png" }).hold("set_avatar"));
    await openSettings(t, "account");
    await press("Choose a picture");
    expect(screen.getByText("Setting your picture")).toBeTruthy();
    expect(button("Choose a picture").disabled).toBe(true);
    t.host.held("set_avatar")[0].release({ value: "e".repeat(64) });
    await press("Sign-in and recovery");
    expect(screen.queryByText("Setting your picture")).toBeNull();
  });
});

describe("account section: what its lines report", () => {
  const pictureAlert = () => within(screen.getByRole("region", { name: "Your picture" })).queryByRole("alert")?.textContent ?? null;
  const changePassword = async () => {
    fillPasswords("old password", "new password");
    await press("Change password");
  };
  const changeUsername = async () => {
    type("Username", "amy.w");
    await press("Change username");
  };

  // Each line says what the last thing the user did came to; a later action
  // elsewhere in the section takes an earlier line away.
  it.each<[string, (() => Promise<void>)[], { password: string | null; picture: string | null }]>([
    ["a password change alone", [changePassword], { password: "Password changed.", picture: null }],
    ["a picture refused after a password change", [changePassword, () => press("Choose a picture")], { password: null, picture: PICTURE_TEXT }],
    ["a password change after a refused picture", [() => press("Choose a picture"), changePassword], { password: "Password changed.", picture: null }],
    ["a username change after a password change", [changePassword, changeUsername], { password: null, picture: null }],
    ["a second password change", [changePassword, changePassword], { password: "Password changed.", picture: null }],
  ])("%s", async (_why, steps, want) => {
    t = makeSettings((s) =>
      s.host
        .answer("plugin:dialog|open", { value: "/home/amy/me.bmp" })
        .answer("set_avatar", { error: makeError("invalid_input", null) })
        .answer("change_password", { value: null })
        .answer("change_username", { value: null }),
    );
    await openSettings(t, "account");
    for (const step of steps) {
      await step();
    }
    expect({ password: passwordStatus(), picture: pictureAlert() }).toEqual(want);
  });

  it("a cancelled picture dialog leaves the password line as it is", async () => {
    t = makeSettings((s) => s.host.answer("plugin:dialog|open", { value: null }).answer("change_password", { value: null }));
    await openSettings(t, "account");
    await changePassword();
    await press("Choose a picture");
    expect(passwordStatus()).toBe("Password changed.");
  });
});
