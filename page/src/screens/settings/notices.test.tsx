// The account's notices as the user meets them: told in the frame after an
// unlock, and settled (or refused) through the forms of the account section.
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeError, recordText } from "../../client/errors";
import type { AccountNoticeDto, LostDto } from "../../client/types";
import { ID_A, sessionOf, unlocked } from "../../testing/page";
import { settleAll } from "../testing";
import { ACCOUNT_NAME_HINT } from "../onboarding/create-account";
import {
  CHANGE_UNDONE_TEXT,
  CHANGED_ELSEWHERE_TEXT,
  LOST_TEXTS,
  NAME_CHOSEN_TEXT,
  NAME_TAKEN_TEXT,
  PASSWORD_ADOPTED_TEXT,
  STORE_DAMAGED_TEXT,
} from "./notices";
import { button, field, makeSettings, press, type, under, type SettingsTest } from "./testing";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  t.done();
});

const WRONG_PASSWORD = "That password did not match. Check it and try again.";
const banner = () => screen.queryByRole("region", { name: "Account notice" });
const bannerText = () => banner()?.querySelector("p")?.textContent ?? null;
const notice = () => t.page.session.store.getState().notice;

// unlockWith starts the page locked and unlocks it, the host answering the
// unlock with `told`.
async function unlockWith(told: AccountNoticeDto | null, lost: LostDto[] = []): Promise<void> {
  t = makeSettings((s) => s.host.answer("engine_state", { value: { type: "locked", revoked: false } }));
  await t.show();
  t.host
    .answer("unlock_vault", { value: sessionOf(ID_A, { notice: told, lost, passwordAccount: told !== "nameTaken" }) })
    .answer("engine_state", { value: unlocked(ID_A) });
  type("Password", "old horse");
  await press("Unlock Orvane");
}

async function openForm(label: string): Promise<void> {
  fireEvent.click(within(banner()!).getByRole("button", { name: label }));
  await settleAll();
}

describe("after an unlock", () => {
  it.each([
    ["changeUndone", CHANGE_UNDONE_TEXT, "Dismiss"],
    ["passwordChangedElsewhere", CHANGED_ELSEWHERE_TEXT, "Enter new password"],
    ["nameTaken", NAME_TAKEN_TEXT, "Choose a name"],
    ["storeDamaged", STORE_DAMAGED_TEXT, "Dismiss"],
  ] as const)("%s is told in the frame, with %j", async (told, text, action) => {
    await unlockWith(told);
    expect(bannerText()).toBe(text);
    expect(within(banner()!).getAllByRole("button").map((b) => b.textContent)).toEqual([action]);
  });

  it("an unlock with nothing to tell shows no notice", async () => {
    await unlockWith(null);
    expect(banner()).toBeNull();
  });

  it("an undone change is told until dismissed, and not again", async () => {
    await unlockWith("changeUndone");
    await openForm("Dismiss");
    expect(banner()).toBeNull();
    expect(notice()).toBeNull();
  });

  it("a notice goes with the session: a lock ends it", async () => {
    await unlockWith("passwordChangedElsewhere");
    t.host.answer("lock_session", { value: null }).answer("engine_state", { value: { type: "locked", revoked: false } });
    await t.page.session.store.getState().lock();
    await settleAll();
    expect(notice()).toBeNull();
    expect(screen.getAllByRole("heading")[0]!.textContent).toBe("Unlock");
  });
});

describe("what a damaged store lost", () => {
  const lines = () => Array.from(banner()?.querySelectorAll("li") ?? []).map((li) => li.textContent);

  it("names each kind lost under the notice, with what to do, and nothing for none", async () => {
    await unlockWith("storeDamaged", ["trustedFriends", "server"]);
    expect(bannerText()).toBe(STORE_DAMAGED_TEXT);
    expect(lines()).toEqual([LOST_TEXTS.trustedFriends, LOST_TEXTS.server]);
    cleanup();
    t.done();
    await unlockWith("storeDamaged");
    expect(bannerText()).toBe(STORE_DAMAGED_TEXT);
    expect(lines()).toEqual([]);
  });

  it("a kind met later is told with those before, while held and after a dismissal", async () => {
    await unlockWith("storeDamaged", ["ownDevices"]);
    t.dispatcher.dispatch({ type: "accountNotice", notice: "storeDamaged", lost: ["ownDevices", "server"] });
    await settleAll();
    expect(lines()).toEqual([LOST_TEXTS.ownDevices, LOST_TEXTS.server]);
    await openForm("Dismiss");
    expect(banner()).toBeNull();
    expect(t.page.session.store.getState().lost).toEqual([]);
    t.dispatcher.dispatch({ type: "accountNotice", notice: "storeDamaged", lost: ["ownDevices", "unsentStep"] });
    await settleAll();
    expect(lines()).toEqual([LOST_TEXTS.ownDevices, LOST_TEXTS.unsentStep]);
  });

  it("damage told while a notice that asks is held waits behind it", async () => {
    await unlockWith("passwordChangedElsewhere");
    t.dispatcher.dispatch({ type: "accountNotice", notice: "storeDamaged", lost: ["trustedFriends"] });
    await settleAll();
    expect(bannerText()).toBe(CHANGED_ELSEWHERE_TEXT);
    expect(lines()).toEqual([]);
  });
});

describe("a password changed on another device", () => {
  it("a refused password shows the wrong-password text and keeps the notice; the right one settles it", async () => {
    await unlockWith("passwordChangedElsewhere");
    await openForm("Enter new password");
    expect(screen.getByRole("heading", { name: "Your password changed" })).toBeTruthy();

    t.host.answer("adopt_account_password", { error: makeError("wrong_password") });
    type("Your new password", "not it");
    await press("Use this password");
    expect(t.argsOf("adopt_account_password")).toEqual([{ password: "not it" }]);
    expect(under("Your new password")).toBe(WRONG_PASSWORD);
    expect(field("Your new password").value).toBe("");
    expect(document.activeElement).toBe(field("Your new password"));
    expect(notice()).toBe("passwordChangedElsewhere");

    // Typing again clears what was said about the last try.
    type("Your new password", "reset horse");
    expect(under("Your new password")).toBeNull();
    t.host.answer("adopt_account_password", { value: sessionOf(ID_A) });
    await press("Use this password");
    expect(t.argsOf("adopt_account_password")).toEqual([{ password: "not it" }, { password: "reset horse" }]);
    expect(notice()).toBeNull();
    expect(screen.queryByRole("heading", { name: "Your password changed" })).toBeNull();
    expect(screen.getByRole("status").textContent).toBe(PASSWORD_ADOPTED_TEXT);
  });

  it("a relay out of reach is said above the button, and nothing changes", async () => {
    await unlockWith("passwordChangedElsewhere");
    await openForm("Enter new password");
    t.host.answer("adopt_account_password", { error: makeError("relay_unreachable") });
    type("Your new password", "reset horse");
    await press("Use this password");
    expect(under("Your new password")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(recordText(makeError("relay_unreachable")));
    expect(notice()).toBe("passwordChangedElsewhere");
  });
});

describe("an account name taken by another account", () => {
  it("asks for another name with the name rule shown, says a refused one and lets the user try again", async () => {
    await unlockWith("nameTaken");
    await openForm("Choose a name");
    expect(screen.getByRole("heading", { name: "Choose another account name" })).toBeTruthy();
    const helper = document.getElementById((field("Account name").getAttribute("aria-describedby") ?? "").split(" ").find((id) => !id.endsWith("-error"))!);
    expect(helper?.textContent).toBe(ACCOUNT_NAME_HINT);
    expect(button("Use this name").disabled).toBe(true);

    t.host.answer("choose_account_name", { error: makeError("relay_account_name_taken") });
    type("Account name", "alice");
    type("Your password", "correct horse");
    await press("Use this name");
    expect(t.argsOf("choose_account_name")).toEqual([{ accountName: "alice", password: "correct horse" }]);
    expect(under("Account name")).toBe("That account name is taken. Try another.");
    expect(field("Account name").value).toBe("alice");
    expect(document.activeElement).toBe(field("Account name"));
    expect(notice()).toBe("nameTaken");

    t.host.answer("choose_account_name", { error: makeError("wrong_password") });
    type("Account name", "alice2");
    expect(under("Account name")).toBeNull();
    type("Your password", "wrong horse");
    await press("Use this name");
    expect(under("Your password")).toBe(WRONG_PASSWORD);
    expect(document.activeElement).toBe(field("Your password"));

    t.host.answer("choose_account_name", { value: sessionOf(ID_A) });
    type("Your password", "correct horse");
    await press("Use this name");
    expect(t.argsOf("choose_account_name").at(-1)).toEqual({ accountName: "alice2", password: "correct horse" });
    expect(notice()).toBeNull();
    expect(t.page.session.store.getState().me?.passwordAccount).toBe(true);
    expect(screen.queryByRole("heading", { name: "Choose another account name" })).toBeNull();
    expect(screen.getByRole("status").textContent).toBe(NAME_CHOSEN_TEXT);
  });
});

describe("the session store's notice", () => {
  it("is raised by the event of a sign-in made while unlocked, and shown in the frame", async () => {
    await unlockWith(null);
    expect(banner()).toBeNull();
    t.dispatcher.dispatch({ type: "accountNotice", notice: "passwordChangedElsewhere", lost: [] });
    await settleAll();
    expect(notice()).toBe("passwordChangedElsewhere");
    expect(bannerText()).toBe(CHANGED_ELSEWHERE_TEXT);
    expect(within(banner()!).getAllByRole("button").map((b) => b.textContent)).toEqual(["Enter new password"]);
  });

  it("tells damage heard from a pass, after a notice that asks something and never in its place", async () => {
    await unlockWith("passwordChangedElsewhere");
    t.dispatcher.dispatch({ type: "accountNotice", notice: "storeDamaged", lost: [] });
    await settleAll();
    expect(bannerText()).toBe(CHANGED_ELSEWHERE_TEXT);

    t.page.session.store.getState().dismissNotice();
    t.dispatcher.dispatch({ type: "accountNotice", notice: "storeDamaged", lost: [] });
    await settleAll();
    expect(bannerText()).toBe(STORE_DAMAGED_TEXT);
    expect(within(banner()!).getAllByRole("button").map((b) => b.textContent)).toEqual(["Dismiss"]);
  });

  it("is kept across an identity switch, and heard later only while unlocked", async () => {
    await unlockWith("passwordChangedElsewhere");
    t.host.answer("switch_identity", { value: sessionOf(ID_A, { notice: null }) });
    await t.page.session.store.getState().switchIdentity(1);
    expect(notice()).toBe("passwordChangedElsewhere");

    t.page.session.store.getState().dismissNotice();
    t.page.session.store.getState().noteNotice("passwordChangedElsewhere");
    await settleAll();
    expect(bannerText()).toBe(CHANGED_ELSEWHERE_TEXT);

    t.host.answer("lock_session", { value: null }).answer("engine_state", { value: { type: "locked", revoked: false } });
    await t.page.session.store.getState().lock();
    t.page.session.store.getState().noteNotice("passwordChangedElsewhere");
    expect(notice()).toBeNull();
  });
});
