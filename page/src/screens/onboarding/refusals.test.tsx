import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { errorText, LINKED_SIGN_IN_TEXT, makeError, NO_SUCH_ACCOUNT_TEXT, SIGN_IN_MISMATCH_TEXT } from "../../client/errors";
import type { AppError } from "../../client/types";
import { makeTestScreens, settleAll } from "../testing";

let t: ReturnType<typeof makeTestScreens>;
afterEach(() => {
  cleanup();
  t.done();
});

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const main = () => within(screen.getByRole("main"));
const button = (name: string) => main().getByRole("button", { name }) as HTMLButtonElement;
const ways = () =>
  within(screen.getByRole("navigation", { name: "Ways in" }))
    .getAllByRole("button")
    .map((b) => b.textContent);
const chooseWay = async (name: string) => {
  fireEvent.click(within(screen.getByRole("navigation", { name: "Ways in" })).getByRole("button", { name }));
  await settleAll();
};
const REVOKED = errorText("relay_device_revoked");

async function showLocked() {
  t = makeTestScreens();
  t.host.answer("engine_state", { value: { type: "locked" } });
  await t.show();
}

// showRevoked: a locked device whose last unlock the relay refused as
// revoked, as it is after being revoked while open.
async function showRevoked() {
  await showLocked();
  t.host.answer("unlock_vault", { error: makeError("relay_device_revoked", null) });
  type("Password", "device pass");
  fireEvent.click(button("Unlock Orvane"));
  await settleAll();
}

describe("the ways in of a locked device", () => {
  it("never offers Create account, and Link this device only once the relay revoked the device", async () => {
    await showLocked();
    expect(ways()).toEqual(["Unlock", "Sign in", "Forgot password"]);
    cleanup();
    t.done();
    await showRevoked();
    expect(ways()).toEqual(["Unlock", "Sign in", "Forgot password", "Link this device"]);
    expect(screen.getByText(REVOKED)).toBeTruthy();
  });

  it("on a revoked device leads from Unlock to linking, which wipes this copy first", async () => {
    await showRevoked();
    fireEvent.click(button("Link as a new device"));
    await settleAll();
    expect(main().queryByLabelText("Pairing code")).toBeNull();
    fireEvent.click(button("Wipe this device's copy"));
    await settleAll();
    expect(t.count("panic_wipe")).toBe(0);
    const confirm = screen.getByRole("dialog", { name: "Wipe this device's copy?" });
    t.host.answer("engine_state", { value: { type: "noVault" } });
    fireEvent.click(within(confirm).getByRole("button", { name: "Wipe this device's copy" }));
    await settleAll();
    expect(t.count("panic_wipe")).toBe(1);
    // The way the user chose stays chosen: the Link form, not Create account.
    expect(main().getByRole("heading", { level: 1 }).textContent).toBe("Link this device");
    expect(main().getByLabelText("Pairing code")).toBeTruthy();
  });

  it("shows a failed wipe and stays on the wipe step", async () => {
    await showRevoked();
    await chooseWay("Link this device");
    t.host.answer("panic_wipe", { error: makeError("storage", null) });
    fireEvent.click(button("Wipe this device's copy"));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Wipe this device's copy" }));
    await settleAll();
    expect(screen.getByText("The wipe did not finish.")).toBeTruthy();
    expect(button("Wipe this device's copy").disabled).toBe(false);
    expect(main().queryByLabelText("Pairing code")).toBeNull();
  });
});

describe("sign-in refusals", () => {
  it.each<[string, AppError, boolean, string]>([
    ["a wrong password or an unknown name", makeError("wrong_password", null), false, SIGN_IN_MISMATCH_TEXT],
    ["the account's password on a linked device", makeError("not_on_linked_device", null), false, LINKED_SIGN_IN_TEXT],
    ["the account's password on a revoked linked device", makeError("not_on_linked_device", null), true, REVOKED],
    ["a password outside the rule", makeError("invalid_input", null), false, errorText("invalid_input")],
  ])("%s", async (_why, error, revoked, text) => {
    if (revoked) {
      await showRevoked();
    } else {
      await showLocked();
    }
    await chooseWay("Sign in");
    t.host.answer("sign_in", { error });
    type("Account name", "amy.w");
    type("Password", "secret pass");
    fireEvent.click(button("Sign in"));
    await settleAll();
    expect(screen.getByRole("alert").textContent).toBe(text);
  });

  it("names both bounds of a password under its field", async () => {
    await showLocked();
    await chooseWay("Sign in");
    t.host.answer("sign_in", { error: makeError("invalid_input", "password") });
    type("Account name", "amy.w");
    type("Password", "x".repeat(1025));
    fireEvent.click(button("Sign in"));
    await settleAll();
    expect(screen.getByText("A password needs at least 8 characters and at most 1,024 bytes.")).toBeTruthy();
  });
});

describe("forgot password", () => {
  it("says the relay has no account of that name", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await t.show();
    await chooseWay("Forgot password");
    t.host.answer("reset_password_with_phrase", { error: makeError("relay_not_found", null) });
    type("Account name", "nobody");
    type("Recovery phrase", "one two");
    type("New password", "new secret");
    type("Type the password again", "new secret");
    fireEvent.click(button("Set new password"));
    await settleAll();
    expect(screen.getByRole("alert").textContent).toBe(NO_SUCH_ACCOUNT_TEXT);
  });
});
