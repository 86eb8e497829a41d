import { act, cleanup, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError } from "../../client/errors";
import { ID_A, IDENTITIES, unlocked } from "../../testing/page";
import { settleAll } from "../testing";
import { BURNER_KEPT, LIMIT_NOTE } from "./identities";
import { answerSwitchToBee, button, makeSettings, openSettings, press, THREE, type, under, type SettingsTest } from "./testing";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  t.done();
});

const section = () => screen.getByRole("region", { name: "Identities" });
const dialog = () => screen.getByRole("dialog", { name: "New identity" });

describe("identities section", () => {
  it("lists each identity with its kind, marks the one in use and says what the others miss", async () => {
    t = makeSettings();
    await openSettings(t, "identities");
    const rows = within(section()).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "AamyMain identityIn use",
      "BbeeBurnerYou won't get messages for bee until you switch to it.Switch",
    ]);
    expect(within(rows[1]).getByRole("button", { name: "Switch to bee" })).toBeTruthy();
  });

  it.each([
    [THREE, true, "three identities fill every slot"],
    [IDENTITIES, false, "two leave one slot"],
  ])("Add an identity disabled %#: %s, and says why when it is", async (identities, disabled) => {
    t = makeSettings((s) => s.host.answer("list_identities", { value: identities }));
    await openSettings(t, "identities");
    expect({ disabled: button("Add an identity").disabled, why: within(section()).queryByText(LIMIT_NOTE) !== null }).toEqual({
      disabled,
      why: disabled,
    });
  });

  it("on a linked device offers no new identity but still switches", async () => {
    t = makeSettings((s) => {
      s.host.answer("engine_state", { value: unlocked(ID_A, { linkedDevice: true }) });
      answerSwitchToBee(s);
    });
    await openSettings(t, "identities");
    expect(screen.queryByRole("button", { name: "Add an identity" })).toBeNull();
    expect(within(section()).getByText("Available on your original device only.")).toBeTruthy();
    await press("Switch to bee");
    expect(t.argsOf("switch_identity")).toEqual([{ index: 1 }]);
    expect(t.page.nav.getState().view).toEqual({ kind: "settings", section: "identities" });
    expect(within(section()).getAllByRole("listitem")[1].textContent).toContain("In use");
  });

  it("shows a failed switch under the section, the old identity kept", async () => {
    t = makeSettings((s) => s.host.answer("switch_identity", { error: makeError("relay_unreachable", null) }));
    await openSettings(t, "identities");
    await press("Switch to bee");
    expect(within(section()).getByRole("alert").textContent).toBe(
      "Not connected to your relay. Messages will not send or arrive until it is back.",
    );
    expect(t.page.session.store.getState().me?.username).toBe("amy");
  });
});

describe("new identity dialog", () => {
  async function openDialog() {
    t = makeSettings();
    await openSettings(t, "identities");
    await press("Add an identity");
  }

  it("keeps Create disabled for spaces and sends the name trimmed, closing on success", async () => {
    await openDialog();
    type("Username", "   ");
    expect(button("Create identity").disabled).toBe(true);
    t.host.hold("create_identity");
    type("Username", "  owl ");
    await press("Create identity");
    expect(button("Creating identity").disabled).toBe(true);
    t.host.answer("list_identities", { value: [...IDENTITIES, { index: 2, identity: "c".repeat(64), username: "owl", active: false }] });
    t.host.held("create_identity")[0].release({ value: { index: 2, identity: "c".repeat(64), username: "owl", active: false } });
    await settleAll();
    expect(t.argsOf("create_identity")).toEqual([{ username: "owl" }]);
    expect(screen.queryByRole("dialog", { name: "New identity" })).toBeNull();
    expect(within(section()).getAllByRole("listitem")).toHaveLength(3);
    expect(button("Add an identity").disabled).toBe(true);
  });

  it.each([
    ["relay_username_taken", makeError("relay_username_taken"), { under: "That username is taken. Try another.", alert: null }, "owl"],
    ["invalid username", makeError("invalid_input", "username"), { under: "A username is 3 to 24 letters, numbers, dots or underscores.", alert: null }, "owl"],
    ["identity_limit", makeError("identity_limit", null), { under: null, alert: "All your identity slots are in use." }, "owl"],
    [
      "a call refused unread for its size, named as the username's",
      makeError("invalid_input", null),
      { under: "A username is 3 to 24 letters, numbers, dots or underscores.", alert: null },
      "o".repeat(100_000),
    ],
    [
      "an unnamed refusal of a short name, left as it is",
      makeError("invalid_input", null),
      { under: null, alert: "Orvane cannot use what was entered. Check it and try again." },
      "owl",
    ],
  ])("shows %s in its place and stays open", async (_why, error, want, name = "owl") => {
    await openDialog();
    t.host.answer("create_identity", { error });
    type("Username", name);
    await press("Create identity");
    const alert = within(dialog()).queryByRole("alert");
    expect({ under: under("Username"), alert: alert?.textContent ?? null }).toEqual(want);
    expect(document.activeElement).toBe(screen.getByLabelText("Username"));
  });

  it("says before making one that a burner is kept for good", async () => {
    await openDialog();
    expect(within(dialog()).getByText(BURNER_KEPT)).toBeTruthy();
  });

  it("closes through Cancel and Escape without sending", async () => {
    await openDialog();
    await press("Cancel");
    expect(screen.queryByRole("dialog", { name: "New identity" })).toBeNull();
    await press("Add an identity");
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    await settleAll();
    expect(screen.queryByRole("dialog", { name: "New identity" })).toBeNull();
    // The dialog took the Escape: settings are still open.
    expect(t.page.nav.getState().view).toEqual({ kind: "settings", section: "identities" });
    expect(t.count("create_identity")).toBe(0);
  });
});
