import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError, type ErrorKind } from "../../client/errors";
import { ID_A, sessionOf } from "../../testing/page";
import { makeTestScreens, settleAll } from "../testing";

let t: ReturnType<typeof makeTestScreens>;
afterEach(() => {
  cleanup();
  t.done();
});

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const main = () => within(screen.getByRole("main"));
const button = (name: string) => main().getByRole("button", { name }) as HTMLButtonElement;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

async function showMode(mode: string, engine: unknown = { type: "noVault" }) {
  t = makeTestScreens();
  t.host.answer("engine_state", { value: engine });
  // The host answers every session command with the session it opened.
  for (const cmd of ["sign_in", "link_device", "reset_password_with_phrase", "unlock_vault"]) {
    t.host.answer(cmd, { value: sessionOf(ID_A) });
  }
  await t.show();
  fireEvent.click(within(screen.getByRole("navigation", { name: "Ways in" })).getByRole("button", { name: mode }));
  await settleAll();
}

describe("link this device", () => {
  it.each([
    ["ab12 cd34-ef56", "AB12-CD34-EF56"],
    ["abcdefghi", "ABCD-EFGH-I"],
    ["  a-b-c-d ", "ABCD"],
    ["äb12", "B12"],
  ])("sends %j as %j", async (typed, sent) => {
    await showMode("Link this device");
    type("Pairing code", typed);
    type("Choose a password for this device", "device pass");
    fireEvent.click(button("Link this device"));
    await settleAll();
    expect(t.argsOf("link_device")).toEqual([{ code: sent, newPassword: "device pass" }]);
  });

  it("shows all of a 52-character code in the field, in the dialog's groups of four", async () => {
    const groups = ["2tnn", "53kk", ..."abcd efgh ijkl mnop qrst uvwx yz23 4567 89ab".split(" "), "tdk7", "8h3z"];
    expect(groups.join("")).toHaveLength(52);
    await showMode("Link this device");
    type("Pairing code", groups.join("-"));
    const code = screen.getByRole("textbox", { name: "Pairing code" }) as HTMLTextAreaElement;
    // A field of more than one line, so the code wraps instead of being cut.
    expect({ tag: code.tagName, lines: code.rows > 1, value: code.value }).toEqual({ tag: "TEXTAREA", lines: true, value: groups.join("-") });
    type("Choose a password for this device", "device pass");
    fireEvent.click(button("Link this device"));
    await settleAll();
    expect(t.argsOf("link_device")).toEqual([{ code: groups.join("-").toUpperCase(), newPassword: "device pass" }]);
  });

  it("keeps the button disabled for a code of dashes and spaces", async () => {
    await showMode("Link this device");
    type("Pairing code", " - -- ");
    type("Choose a password for this device", "device pass");
    expect(button("Link this device").disabled).toBe(true);
    fireEvent.submit(screen.getByRole("main").querySelector("form")!);
    await settleAll();
    expect(t.count("link_device")).toBe(0);
  });

  it("empties both fields after an expired code and focuses the code", async () => {
    await showMode("Link this device");
    t.host.answer("link_device", { error: makeError("link_expired") });
    type("Pairing code", "abcd-efgh");
    type("Choose a password for this device", "device pass");
    fireEvent.click(button("Link this device"));
    await settleAll();
    expect(field("Pairing code").value).toBe("");
    expect(field("Choose a password for this device").value).toBe("");
    expect(screen.getByText("That code expired. Codes last 2 minutes.")).toBeTruthy();
    expect(document.activeElement).toBe(field("Pairing code"));
  });

  it("keeps what was typed after a mismatching code", async () => {
    await showMode("Link this device");
    t.host.answer("link_device", { error: makeError("link_failed") });
    type("Pairing code", "abcd");
    type("Choose a password for this device", "device pass");
    fireEvent.click(button("Link this device"));
    await settleAll();
    expect(field("Pairing code").value).toBe("abcd");
    expect(screen.getByText("That code did not match. Check it and try again.")).toBeTruthy();
    expect(document.activeElement).toBe(field("Pairing code"));
  });

  it("sends nothing on a second Enter while a link is under way", async () => {
    await showMode("Link this device");
    t.host.hold("link_device");
    type("Pairing code", "abcd");
    type("Choose a password for this device", "device pass");
    const form = screen.getByRole("main").querySelector("form")!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    await settleAll();
    fireEvent.submit(form);
    await settleAll();
    expect(t.count("link_device")).toBe(1);
    expect(screen.getByText("Receiving your identities")).toBeTruthy();
    expect(field("Pairing code").readOnly).toBe(true);
  });
});

describe("sign in", () => {
  it("sends an account name with a trailing space as typed, and keeps spaces-only disabled", async () => {
    await showMode("Sign in");
    type("Account name", "   ");
    type("Password", "secret pass");
    expect(button("Sign in").disabled).toBe(true);
    type("Account name", "amy.w ");
    fireEvent.click(button("Sign in"));
    await settleAll();
    expect(t.argsOf("sign_in")).toEqual([{ accountName: "amy.w ", password: "secret pass" }]);
  });

  it("shows an unknown account under its field and keeps the name", async () => {
    await showMode("Sign in");
    t.host.answer("sign_in", { error: makeError("invalid_input", "accountName") });
    type("Account name", "x");
    type("Password", "secret pass");
    fireEvent.click(button("Sign in"));
    await settleAll();
    expect(screen.getByText("An account name is 3 to 24 letters, numbers, dots or underscores.")).toBeTruthy();
    expect(field("Account name").value).toBe("x");
    expect(document.activeElement).toBe(field("Account name"));
  });
});

describe("unlock", () => {
  it("shows a wrong password under Password, focused, with the password kept", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.answer("unlock_vault", { error: makeError("wrong_password") });
    await t.show();
    type("Password", "not it");
    fireEvent.click(button("Unlock Orvane"));
    await settleAll();
    expect(screen.getByText("That password did not match. Check it and try again.")).toBeTruthy();
    expect(field("Password").value).toBe("not it");
    expect(document.activeElement).toBe(field("Password"));
    // Unlocking works without the relay and says nothing about it.
    expect(t.entry.store.getState().relay).toBe("unknown");
  });

  for (const online of [false, true]) {
    it(`opens the account with the relay ${online ? "answering" : "not answering"}, and the relay line then says so`, async () => {
      t = makeTestScreens();
      t.host.answer("engine_state", { value: { type: "locked" } });
      t.host.answer("unlock_vault", { value: sessionOf(ID_A, { online }) });
      await t.show();
      // An earlier probe found the relay; the unlock is what is heard last.
      t.entry.store.getState().noteReached();
      type("Password", "right");
      fireEvent.click(button("Unlock Orvane"));
      await settleAll();
      expect(t.argsOf("unlock_vault")).toEqual([{ password: "right" }]);
      expect(t.page.session.store.getState().relayReachable).toBe(online);
      expect(t.entry.store.getState().relay).toBe(online ? "reachable" : "unreachable");
    });
  }

  it("points to Sign in after a refused password, where a password set on another device works", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.answer("unlock_vault", { error: makeError("wrong_password") });
    t.host.answer("sign_in", { value: sessionOf(ID_A) });
    await t.show();
    expect(main().queryByRole("button", { name: "Sign in with it" })).toBeNull();
    type("Password", "set elsewhere");
    fireEvent.click(button("Unlock Orvane"));
    await settleAll();
    fireEvent.click(button("Sign in with it"));
    await settleAll();
    type("Account name", "amy.w");
    type("Password", "set elsewhere");
    fireEvent.click(button("Sign in"));
    await settleAll();
    expect(t.argsOf("sign_in")).toEqual([{ accountName: "amy.w", password: "set elsewhere" }]);
  });
});

describe("a locked device whose stored account is damaged", () => {
  const WIPE_BODY = "This destroys everything Orvane stores on this computer. It starts immediately and cannot be undone.";
  const wipeButton = () => main().queryByRole("button", { name: "Wipe this device" }) as HTMLButtonElement | null;
  it.each<[string, string, ErrorKind, string]>([
    ["Unlock", "unlock_vault", "vault_corrupt", "The account stored on this device is damaged and cannot be opened. Wipe this device, then sign in with your account name and password."],
    ["Unlock", "unlock_vault", "store_damaged", "Part of what Orvane stored on this computer is damaged and could not be read. What still reads stays usable. If your account will not open, wipe this device, then sign in with your account name and password."],
    ["Sign in", "sign_in", "vault_corrupt", "The account stored on this device is damaged and cannot be opened. Wipe this device, then sign in with your account name and password."],
  ])("%s through %s refused with %s says so and offers the wipe there, after its confirmation", async (way, command, kind, text) => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "locked" } }).answer(command, { error: makeError(kind, null) });
    await t.show();
    if (way === "Sign in") {
      fireEvent.click(within(screen.getByRole("navigation", { name: "Ways in" })).getByRole("button", { name: way }));
      await settleAll();
      type("Account name", "amy.w");
    }
    expect(wipeButton()).toBeNull();
    type("Password", "secret pass");
    fireEvent.click(button(way === "Sign in" ? "Sign in" : "Unlock Orvane"));
    await settleAll();
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(wipeButton()!);
    await settleAll();
    expect(t.count("panic_wipe")).toBe(0);
    const confirm = screen.getByRole("dialog", { name: "Wipe this device" });
    expect(within(confirm).getByText(WIPE_BODY)).toBeTruthy();
    t.host.answer("engine_state", { value: { type: "noVault" } });
    fireEvent.click(within(confirm).getByRole("button", { name: "Wipe this device" }));
    await settleAll();
    expect(t.count("panic_wipe")).toBe(1);
    // The device is empty now, and Sign in is the way back.
    expect(within(screen.getByRole("navigation", { name: "Ways in" })).getByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  it("offers no wipe for a wrong password, and a cancelled confirmation wipes nothing", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "locked" } }).answer("unlock_vault", { error: makeError("wrong_password") });
    await t.show();
    type("Password", "not it");
    fireEvent.click(button("Unlock Orvane"));
    await settleAll();
    expect(wipeButton()).toBeNull();
    t.host.answer("unlock_vault", { error: makeError("vault_corrupt", null) });
    fireEvent.click(button("Unlock Orvane"));
    await settleAll();
    fireEvent.click(wipeButton()!);
    fireEvent.click(within(screen.getByRole("dialog", { name: "Wipe this device" })).getByRole("button", { name: "Cancel" }));
    await settleAll();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.count("panic_wipe")).toBe(0);
  });
});

describe("an error the form has no field for", () => {
  it.each([
    ["names no field", makeError("storage", null)],
    ["names a field of another form", makeError("invalid_input", "code")],
  ])("shows above the button when it %s", async (_why, error) => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "locked" } }).answer("unlock_vault", { error });
    await t.show();
    type("Password", "secret pass");
    fireEvent.click(button("Unlock Orvane"));
    await settleAll();
    const line = screen.getByRole("alert");
    expect(line.textContent).not.toBe("");
    expect(document.activeElement).toBe(line);
  });
});

describe("forgot password", () => {
  it("on a linked device shows only its heading, body and the linked-device text", async () => {
    await showMode("Forgot password", { type: "locked" });
    t.page.session.store.setState({ linkedDevice: true });
    await settleAll();
    expect(main().queryAllByRole("textbox")).toEqual([]);
    expect(main().queryAllByRole("button")).toEqual([]);
    expect(screen.getByText("Available on your original device only.")).toBeTruthy();
  });

  it("sends the phrase and the new password as typed, and puts a phrase error under its field", async () => {
    await showMode("Forgot password");
    t.host.answer("reset_password_with_phrase", { error: makeError("wrong_recovery_phrase") });
    type("Account name", "amy.w");
    type("Recovery phrase", " one two ");
    type("New password", "new secret");
    type("Type the password again", "new secret");
    fireEvent.click(button("Set new password"));
    await settleAll();
    expect(t.argsOf("reset_password_with_phrase")).toEqual([
      { accountName: "amy.w", recoveryPhrase: " one two ", newPassword: "new secret" },
    ]);
    expect(screen.getByText("That recovery phrase does not belong to this account. Check the 12 words and the account name.")).toBeTruthy();
    expect(document.activeElement).toBe(field("Recovery phrase"));
  });
});
