// The account's life as the sign-in screens meet it: the recovery phrase the
// host keeps until it is confirmed, and the sessions the relay ends for good.
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError } from "../../client/errors";
import { ID_A, sessionOf, unlocked } from "../../testing/page";
import { makeTestScreens, settleAll } from "../testing";
import { REVOKED_UNLOCK_BODY, SUSPENDED_NEXT } from "./ways-in";

let t: ReturnType<typeof makeTestScreens>;
afterEach(() => {
  cleanup();
  t.done();
});

const WORDS = "abandon ability able about above absent absorb abstract absurd abuse access accident".split(" ");
const heading = () => screen.getAllByRole("heading")[0].textContent;
const locked = () => ({ value: { type: "locked" } });

describe("the recovery phrase kept on this device", () => {
  it("is shown again after an unlock, and confirming it lets the host's copy go", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", locked());
    await t.show();
    expect(heading()).toBe("Unlock");
    expect(t.count("pending_recovery_phrase")).toBe(0);

    t.host
      .answer("unlock_vault", { value: sessionOf(ID_A) })
      .answer("engine_state", { value: unlocked(ID_A) })
      .answer("pending_recovery_phrase", { value: { recoveryPhrase: WORDS } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "correct horse" } });
    fireEvent.click(screen.getByRole("button", { name: "Unlock Orvane" }));
    await settleAll();
    expect(heading()).toBe("Save your recovery phrase");
    const list = within(screen.getByRole("list", { name: "Recovery phrase, 12 words in order" }));
    expect(list.getAllByRole("listitem").map((li) => li.textContent?.slice(2))).toEqual(WORDS);

    fireEvent.click(screen.getByRole("checkbox", { name: "I've saved my recovery phrase" }));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await settleAll();
    expect(t.count("confirm_recovery_phrase")).toBe(1);
    expect(t.entry.store.getState().phrase).toBeNull();
    expect(screen.queryByText("Save your recovery phrase")).toBeNull();
  });

  it("never brings back a confirmed phrase with a late answer", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", locked());
    await t.page.session.store.getState().refresh();
    t.host.hold("pending_recovery_phrase").answer("engine_state", { value: unlocked(ID_A) });
    await t.page.session.store.getState().refresh();
    await settleAll();
    expect(t.host.held("pending_recovery_phrase")).toHaveLength(1);
    t.entry.store.getState().holdPhrase(WORDS);
    await t.entry.store.getState().confirmPhrase();
    t.host.held("pending_recovery_phrase")[0].release({ value: { recoveryPhrase: WORDS } });
    await settleAll();
    expect(t.entry.store.getState().phrase).toBeNull();
    expect(t.count("confirm_recovery_phrase")).toBe(1);
  });

  it("holds nothing when the host keeps no phrase or cannot answer", async () => {
    t = makeTestScreens();
    for (const answer of [{ value: { recoveryPhrase: [] } }, { value: null }, { error: makeError("vault_corrupt", null) }]) {
      t.host.answer("pending_recovery_phrase", answer);
      await t.entry.store.getState().loadPendingPhrase();
      expect(t.entry.store.getState().phrase).toBeNull();
    }
  });

  it("makes closing the window ask while the phrase is on screen", async () => {
    t = makeTestScreens();
    t.host.answer("pending_recovery_phrase", { value: { recoveryPhrase: WORDS } });
    t.host.answer("engine_state", locked());
    await t.show();
    const closing = () => {
      const event = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(closing()).toBe(false);
    t.host.answer("engine_state", { value: unlocked(ID_A) });
    await t.page.session.store.getState().refresh();
    await settleAll();
    expect(heading()).toBe("Save your recovery phrase");
    expect(closing()).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "I've saved my recovery phrase" }));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await settleAll();
    expect(closing()).toBe(false);
  });
});

const REVOKED = "This device is signed out and can never be added back. To use it again it must link as a new device.";

describe("a session the relay ends for good", () => {
  const cases = [
    ["a suspended account", "relay_account_suspended", "This account is suspended."],
    [
      "a revoked device",
      "relay_device_revoked",
      "This device is signed out and can never be added back. To use it again it must link as a new device.",
    ],
  ] as const;

  it.each(cases)("%s found by the sync pass leaves the signed-in screens with its text", async (_why, kind, text) => {
    t = makeTestScreens();
    await t.show();
    expect(t.page.session.store.getState().state).toBe("unlocked");
    t.host.answer("engine_state", locked());
    t.dispatcher.dispatch({ type: "sessionRefused", kind });
    await settleAll();
    expect(t.count("lock_session")).toBe(1);
    expect(heading()).toBe("Unlock");
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each(cases)("%s refusing a command locks and says so until a session opens", async (_why, kind, text) => {
    t = makeTestScreens();
    await t.show();
    t.host.answer("engine_state", locked());
    t.page.session.store.getState().noteError(makeError(kind, null));
    await settleAll();
    expect(t.count("lock_session")).toBe(1);
    expect(screen.getByText(text)).toBeTruthy();

    t.host.answer("unlock_vault", { value: sessionOf(ID_A) }).answer("engine_state", { value: unlocked(ID_A) });
    await t.page.session.store.getState().unlock("correct horse");
    expect(t.page.session.store.getState().refusal).toBeNull();
  });

  // where tells where on the Unlock screen a text stands: right under the
  // heading, or elsewhere.
  const where = (text: string) => {
    const lines = within(screen.getByRole("main")).queryAllByText(text);
    return lines.map((line) => (line.previousElementSibling?.querySelector("h1") ? "under the heading" : "elsewhere"));
  };
  // askedFor: what the Unlock screen asks of the user.
  const askedFor = () => ({
    password: screen.queryByLabelText("Password") !== null,
    unlock: screen.queryByRole("button", { name: "Unlock Orvane" }) !== null,
    link: screen.queryByRole("button", { name: "Link as a new device" }) !== null,
    lockedText: screen.queryByText("Orvane is locked on this device. Enter your password to open your account.") !== null,
    suspendedNext: screen.queryByText(SUSPENDED_NEXT) !== null,
  });

  it("a suspended account is told under the heading, once, with its next step, before and after an unlock it refuses", async () => {
    t = makeTestScreens();
    await t.show();
    t.host.answer("engine_state", locked());
    t.dispatcher.dispatch({ type: "sessionRefused", kind: "relay_account_suspended" });
    await settleAll();
    const suspended = { password: true, unlock: true, link: false, lockedText: true, suspendedNext: true };
    expect(where("This account is suspended.")).toEqual(["under the heading"]);
    expect(askedFor()).toEqual(suspended);
    t.host.answer("unlock_vault", { error: makeError("relay_account_suspended", null) });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "correct horse" } });
    fireEvent.click(screen.getByRole("button", { name: "Unlock Orvane" }));
    await settleAll();
    expect(where("This account is suspended.")).toEqual(["under the heading"]);
    expect(askedFor()).toEqual(suspended);
  });

  it("a revoked device is told under the heading and asked for no password, only to link as a new device", async () => {
    t = makeTestScreens();
    await t.show();
    t.host.answer("engine_state", locked());
    t.dispatcher.dispatch({ type: "sessionRefused", kind: "relay_device_revoked" });
    await settleAll();
    expect(where(REVOKED)).toEqual(["under the heading"]);
    expect(askedFor()).toEqual({ password: false, unlock: false, link: true, lockedText: false, suspendedNext: false });
    expect(screen.getByText(REVOKED_UNLOCK_BODY)).toBeTruthy();
  });

  const linkWay = () => screen.queryByRole("button", { name: "Link as a new device" }) !== null;
  const ways = () =>
    within(screen.getByRole("navigation", { name: "Ways in" }))
      .getAllByRole("button")
      .map((b) => b.textContent);

  it.each([
    ["heard its revocation before the restart: says it at once, with linking as the way out", true, ["under the heading"], true],
    ["heard nothing: a plain Unlock", false, [], false],
  ] as const)("a restarted device that %s", async (_why, revoked, told, link) => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "locked", revoked } });
    await t.show();
    expect(heading()).toBe("Unlock");
    expect({ told: where(REVOKED), link: linkWay(), linking: ways().includes("Link this device") }).toEqual({
      told,
      link,
      linking: link,
    });
  });

  it("a restarted revoked device that heard nothing before, refused at its first unlock, tells why under the heading", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", locked()).answer("unlock_vault", { error: makeError("relay_device_revoked", null) });
    await t.show();
    expect(where(REVOKED)).toEqual([]);
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "correct horse" } });
    fireEvent.click(screen.getByRole("button", { name: "Unlock Orvane" }));
    await settleAll();
    expect(where(REVOKED)).toEqual(["under the heading"]);
    expect(screen.queryByLabelText("Password")).toBeNull();
  });

  it("an unrelated failure keeps the session open", async () => {
    t = makeTestScreens();
    await t.show();
    t.page.session.store.getState().noteError(makeError("relay_unauthorized", null));
    await settleAll();
    expect(t.count("lock_session")).toBe(0);
    expect(t.page.session.store.getState()).toMatchObject({ state: "unlocked", refusal: null });
  });
});
