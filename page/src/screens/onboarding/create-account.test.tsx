import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { errorText, makeError } from "../../client/errors";
import type { ErrorField } from "../../client/types";
import { ID_A, sessionOf } from "../../testing/page";
import { makeTestScreens, settleAll } from "../testing";

let t: ReturnType<typeof makeTestScreens>;
afterEach(() => {
  cleanup();
  t.done();
});

const WORDS = "abandon ability able about above absent absorb abstract absurd abuse access accident".split(" ");

async function showCreate() {
  t = makeTestScreens();
  t.host.answer("engine_state", { value: { type: "noVault" } });
  await t.show();
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const button = (name: string) => within(screen.getByRole("main")).getByRole("button", { name }) as HTMLButtonElement;

async function toPasswords(accountName = "amy.w", username = "amy") {
  type("Account name", accountName);
  type("Username", username);
  fireEvent.click(button("Continue"));
  await settleAll();
}

describe("create account", () => {
  it.each([
    ["both empty", "", ""],
    ["account name of spaces", "   ", "amy"],
    ["username of spaces", "amy.w", " \t "],
  ])("keeps Continue disabled with %s", async (_why, accountName, username) => {
    await showCreate();
    type("Account name", accountName);
    type("Username", username);
    expect(button("Continue").disabled).toBe(true);
  });

  it("sends nothing when the passwords differ, and the mismatch goes with typing", async () => {
    await showCreate();
    await toPasswords();
    type("Password", "correct horse");
    type("Type the password again", "correct hose");
    fireEvent.click(button("Create account"));
    await settleAll();
    expect(screen.getByText("The two passwords do not match. Type the same one twice.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText("Type the password again"));
    expect(t.count("sign_up")).toBe(0);
    type("Password", "correct horse!");
    expect(screen.queryByText("The two passwords do not match. Type the same one twice.")).toBeNull();
  });

  it("returns to the names with a taken username, the passwords kept", async () => {
    await showCreate();
    await toPasswords();
    t.host.answer("sign_up", { error: makeError("relay_username_taken") });
    type("Password", "correct horse");
    type("Type the password again", "correct horse");
    fireEvent.click(button("Create account"));
    await settleAll();
    expect(screen.getByText("That username is taken. Try another.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText("Username"));
    // The relay answered, so the footer says so.
    expect(screen.getByText("Reachable")).toBeTruthy();
    type("Username", "amy2");
    fireEvent.click(button("Continue"));
    await settleAll();
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("correct horse");
    expect((screen.getByLabelText("Type the password again") as HTMLInputElement).value).toBe("correct horse");
  });

  it("says nothing was created when the relay cannot be reached", async () => {
    await showCreate();
    await toPasswords();
    t.host.answer("sign_up", { error: makeError("relay_unreachable", null) });
    type("Password", "correct horse");
    type("Type the password again", "correct horse");
    fireEvent.click(button("Create account"));
    await settleAll();
    const line = screen.getByRole("alert");
    expect(line.textContent).toBe("Could not reach the relay. Nothing was created. Try again.");
    expect(document.activeElement).toBe(line);
    expect(screen.getByText("Not connected to your relay")).toBeTruthy();
    expect(button("Create account")).toBeTruthy();
  });

  it("while busy disables every way in and Back to names, then shows the phrase", async () => {
    await showCreate();
    await toPasswords(" amy.w ", "amy");
    t.host.hold("sign_up");
    type("Password", "correct horse");
    type("Type the password again", "correct horse");
    fireEvent.click(button("Create account"));
    await settleAll();
    const ways = screen.getByRole("navigation", { name: "Ways in" });
    const wayButtons = [...ways.querySelectorAll("button")];
    expect(wayButtons.length).toBe(4);
    expect(wayButtons.every((b) => b.disabled)).toBe(true);
    expect(button("Back to names").disabled).toBe(true);
    expect(screen.getByText("Waiting for your relay")).toBeTruthy();
    expect(t.argsOf("sign_up")).toEqual([{ accountName: " amy.w ", username: "amy", password: "correct horse" }]);

    t.host.answer("engine_state", { value: { type: "unlocked", identity: ID_A, device: "d".repeat(32), relayRegistered: true, linkedDevice: false } });
    t.host.held("sign_up")[0].release({ value: { session: sessionOf(ID_A), recoveryPhrase: WORDS } });
    await settleAll();
    expect(screen.getByRole("heading", { name: "Save your recovery phrase" })).toBeTruthy();
    const list = screen.getByRole("list", { name: "Recovery phrase, 12 words in order" });
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual(
      WORDS.map((w, i) => `${String(i + 1).padStart(2, "0")}${w}`),
    );
    const lockedWays = screen.getByRole("navigation", { name: "Ways in" });
    expect(lockedWays.querySelectorAll("button").length).toBeGreaterThan(0);
    expect([...lockedWays.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    expect(screen.getByRole("listitem", { current: "step" }).textContent).toBe("Recovery phrase");
  });

  // The host refuses a call over its size bound before reading any argument,
  // so the refusal names no field; the form puts it under the text that
  // cannot fit any rule, and on the step that holds it.
  const HUGE = "x".repeat(300_000);
  it.each<[string, { accountName: string; username: string; password: string }, ErrorField | null]>([
    ["a pasted username of 300,000 characters goes under Username", { accountName: "amy.w", username: HUGE, password: "correct horse" }, "username"],
    ["an account name that long goes under Account name", { accountName: HUGE, username: "amy", password: "correct horse" }, "accountName"],
    ["a password that long goes under Password", { accountName: "amy.w", username: "amy", password: HUGE }, "password"],
    ["the longest text wins when two are too long", { accountName: "a".repeat(2000), username: HUGE, password: "correct horse" }, "username"],
    ["texts any rule could take leave it above the buttons", { accountName: "amy.w", username: "amy", password: "p".repeat(1024) }, null],
  ])("a call refused unread: %s", async (_why, typed, field) => {
    await showCreate();
    await toPasswords(typed.accountName, typed.username);
    t.host.answer("sign_up", { error: makeError("invalid_input", null) });
    type("Password", typed.password);
    type("Type the password again", typed.password);
    fireEvent.click(button("Create account"));
    await settleAll();
    const labels = { accountName: "Account name", username: "Username", password: "Password" } as const;
    const invalid = Object.entries(labels)
      .filter(([, label]) => screen.queryByLabelText(label)?.getAttribute("aria-invalid") === "true")
      .map(([f]) => f);
    expect({ invalid, text: screen.queryByText(errorText("invalid_input", field)) !== null }).toEqual({
      invalid: field === null ? [] : [field],
      text: true,
    });
  });

  it("drops an earlier attempt's error when the next attempt's passwords differ", async () => {
    await showCreate();
    await toPasswords();
    t.host.answer("sign_up", { error: makeError("invalid_input", null) });
    type("Password", "correct horse");
    type("Type the password again", "correct horse");
    fireEvent.click(button("Create account"));
    await settleAll();
    expect(screen.getByText(errorText("invalid_input", null))).toBeTruthy();
    type("Type the password again", "correct hose");
    fireEvent.click(button("Create account"));
    await settleAll();
    expect(screen.queryByText(errorText("invalid_input", null))).toBeNull();
    expect(screen.getByText("The two passwords do not match. Type the same one twice.")).toBeTruthy();
  });
});
