import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { errorText, makeError, recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import { ID_B, sessionOf, unlocked } from "../../testing/page";
import { FETCHING_FRIENDS_TEXT, NO_FRIENDS_TEXT } from "./friends-screen";
import { BOB, CAT, DAN, makeFriendsTest, person } from "./testing";

let t: ReturnType<typeof makeFriendsTest>;

beforeEach(() => {
  t = makeFriendsTest();
});

afterEach(() => {
  cleanup();
  t.finish();
});

const region = () => within(screen.getByRole("region", { name: "Friends" }));
const field = () => region().getByLabelText("Username") as HTMLInputElement;
const sendButton = () => region().getByRole("button", { name: "Send friend request" }) as HTMLButtonElement;
const section = (name: string) => region().queryByRole("region", { name });
const alerts = () => region().queryAllByRole("alert").map((a) => a.textContent);

const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const submit = async () => {
  fireEvent.submit(field().closest("form")!);
  await t.settle();
};

describe("the friends body", () => {
  const unreachable = makeError("relay_unreachable");
  const storage = makeError("storage");
  // loaded: a first refresh that answers; then a later one with `error`.
  it.each<{ why: string; loaded: boolean; error: AppError | null; block: boolean; page: boolean }>([
    { why: "loaded with the relay unreachable", loaded: true, error: unreachable, block: true, page: true },
    { why: "loaded with another error", loaded: true, error: storage, block: false, page: true },
    { why: "never loaded, with an error", loaded: false, error: storage, block: true, page: false },
    { why: "neither loaded nor failed", loaded: false, error: null, block: false, page: false },
  ])("$why", async ({ loaded, error, block, page }) => {
    await t.mount("friends");
    act(() => t.page.lists.store.setState({ loaded, error }));
    expect(alerts()).toEqual(block ? [`${recordText(error!)}Try now`] : []);
    expect(region().queryByLabelText("Username") !== null).toBe(page);
    expect(region().queryByText("Reading your friend list.") !== null).toBe(!loaded && error === null);
  });

  it("refreshes the lists from the error block's Try now", async () => {
    t.host.answer("list_friends", { error: makeError("relay_unreachable") });
    await t.mount("friends");
    expect(alerts()).toEqual([`${errorText("relay_unreachable")}Try now`]);
    t.host.answer("list_friends", () => ({ value: [person(BOB, "bob")] }));
    fireEvent.click(region().getByRole("button", { name: "Try now" }));
    await t.settle();
    expect(alerts()).toEqual([]);
    expect(section("Friends · 1")).not.toBeNull();
  });
});

describe("an account just signed in on this device", () => {
  const signInHere = async () => {
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await t.mount("friends");
    t.host.answer("sign_in", { value: sessionOf(ID_B) }).answer("engine_state", { value: unlocked(ID_B) });
    await act(() => t.page.session.store.getState().signIn("amy", "pw"));
    await t.settle();
  };

  it("says its friends are on their way, not that there are none, until the first pass that went through", async () => {
    await signInHere();
    expect(region().getByRole("status", { name: "" }).textContent).toBe(FETCHING_FRIENDS_TEXT);
    expect(region().queryByText(NO_FRIENDS_TEXT)).toBeNull();
    act(() => t.dispatcher.dispatch({ type: "relayState", reachable: true }));
    expect(region().queryByText(FETCHING_FRIENDS_TEXT)).toBeNull();
    expect(region().queryByText(NO_FRIENDS_TEXT)).not.toBeNull();
  });

  it("lists the friends that arrive while it fetches", async () => {
    await signInHere();
    t.held.friends = [person(BOB, "bob")];
    t.dispatcher.dispatch({ type: "friendAccepted", identity: BOB });
    await t.settle();
    expect(section("Friends · 1")).not.toBeNull();
    expect(region().queryByText(FETCHING_FRIENDS_TEXT)).toBeNull();
  });
});

describe("adding a friend", () => {
  it("keeps the button disabled for a username of spaces only", async () => {
    await t.mount("friends");
    expect(sendButton().disabled).toBe(true);
    type("   ");
    expect(sendButton().disabled).toBe(true);
    await submit();
    expect(t.count("send_friend_request")).toBe(0);
    type(" bob ");
    expect(sendButton().disabled).toBe(false);
  });

  it.each<{ why: string; error: AppError; text: string }>([
    { why: "nobody by that name", error: makeError("relay_not_found", null), text: "No one has that username." },
    {
      why: "a username of the wrong form",
      error: makeError("invalid_input", "username"),
      text: "A username is 3 to 24 letters, numbers, dots or underscores.",
    },
    {
      why: "invalid input naming no field reads as the username's",
      error: makeError("invalid_input", null),
      text: "A username is 3 to 24 letters, numbers, dots or underscores.",
    },
    { why: "any other kind", error: makeError("relay_unreachable"), text: errorText("relay_unreachable") },
  ])("says why under the field: $why", async ({ error, text }) => {
    t.host.answer("send_friend_request", { error });
    await t.mount("friends");
    t.host.hold("send_friend_request");
    type("  zed ");
    fireEvent.submit(field().closest("form")!);
    // The typed name stays while the request runs, and the button waits.
    expect(field().value).toBe("  zed ");
    expect(sendButton().disabled).toBe(true);
    expect(t.argsOf("send_friend_request")).toEqual([{ username: "zed" }]);
    t.host.held("send_friend_request")[0]!.release();
    await t.settle();
    expect(region().getByText(text)).toBeTruthy();
    expect(field().getAttribute("aria-invalid")).toBe("true");
    // The name is there to fix after a refusal.
    expect(field().value).toBe("  zed ");
  });

  it.each<{ why: string; typed: string; text: string }>([
    { why: "one's own username", typed: "Amy", text: "That is your own username. Enter the username of the person you want to add." },
    { why: "a friend", typed: "BOB", text: "You and bob are already friends." },
    { why: "someone whose request waits", typed: " cat ", text: "cat has already asked to be your friend. Accept the request under Requests for you." },
  ])("refuses $why with its own reason, without asking the host", async ({ typed, text }) => {
    t.held.friends = [person(BOB, "bob"), person(CAT, "cat", "incomingPending")];
    await t.mount("friends");
    type(typed);
    await submit();
    expect(t.count("send_friend_request")).toBe(0);
    expect(region().getByText(text)).toBeTruthy();
    expect(field().getAttribute("aria-invalid")).toBe("true");
    expect(field().value).toBe(typed);
  });

  it("someone the user already asked can be asked again", async () => {
    t.held.friends = [person(DAN, "dan", "outgoingPending")];
    t.host.answer("send_friend_request", { value: person(DAN, "dan", "outgoingPending") });
    await t.mount("friends");
    type("dan");
    await submit();
    expect(t.argsOf("send_friend_request")).toEqual([{ username: "dan" }]);
    expect(region().queryAllByRole("alert")).toEqual([]);
  });

  it("shows the sent request waiting, and clears the old error", async () => {
    t.host.answer("send_friend_request", { error: makeError("relay_not_found", null) });
    await t.mount("friends");
    type("zed");
    await submit();
    expect(region().getByText("No one has that username.")).toBeTruthy();
    expect(field().value).toBe("zed");
    t.host.answer("send_friend_request", { value: person(BOB, "bob", "outgoingPending") });
    type("bob");
    await submit();
    expect(region().queryByText("No one has that username.")).toBeNull();
    // A sent request empties the field.
    expect(field().value).toBe("");
    const waiting = within(section("Waiting for them · 1")!);
    expect(waiting.getByText("Waiting for bob to accept. Nothing has been shared yet.")).toBeTruthy();
  });

  it("sets the field against autocompletion and spell checking", async () => {
    await t.mount("friends");
    expect(field().getAttribute("autocomplete")).toBe("off");
    expect(field().getAttribute("spellcheck")).toBe("false");
  });
});

describe("the sections", () => {
  it("shows each section only when it has entries, counted, in the store's order", async () => {
    await t.mount("friends");
    expect(section("Requests for you · 0")).toBeNull();
    expect(region().queryByRole("region", { name: /^Requests for you/ })).toBeNull();
    expect(region().queryByRole("region", { name: /^Waiting for them/ })).toBeNull();
    expect(region().getByText("No friends yet. Add someone by their username to start a conversation.")).toBeTruthy();

    t.held.friends = [
      person(DAN, "dan", "incomingPending"),
      person(BOB, "bob"),
      person(CAT, "cat", "incomingPending"),
      person("f0".repeat(32), "fin", "outgoingPending"),
    ];
    t.held.trust = { [BOB]: "mutual" };
    await act(() => t.registry.resync());
    await t.settle();

    const requests = within(section("Requests for you · 2")!);
    expect(requests.getAllByRole("listitem").map((r) => r.textContent)).toEqual([
      expect.stringContaining("dan"),
      expect.stringContaining("cat"),
    ]);
    expect(requests.getByRole("button", { name: "Accept dan" })).toBeTruthy();
    expect(requests.getByRole("button", { name: "Decline cat" })).toBeTruthy();
    const waiting = within(section("Waiting for them · 1")!);
    expect(waiting.getByRole("button", { name: "Cancel request to fin" })).toBeTruthy();
    const friends = within(section("Friends · 1")!);
    expect(friends.getByText("Trusted")).toBeTruthy();
    expect(friends.getByRole("button", { name: "Remove bob" })).toBeTruthy();
    expect(region().queryByText("No friends yet. Add someone by their username to start a conversation.")).toBeNull();
  });

  it("declines and cancels at once, with no confirmation", async () => {
    t.held.friends = [person(CAT, "cat", "incomingPending"), person(DAN, "dan", "outgoingPending")];
    t.host.answer("remove_friend", (args) => {
      t.held.friends = t.held.friends.filter((f) => f.identity !== args.identity);
      return { value: null };
    });
    await t.mount("friends");
    fireEvent.click(region().getByRole("button", { name: "Decline cat" }));
    await t.settle();
    fireEvent.click(region().getByRole("button", { name: "Cancel request to dan" }));
    await t.settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.argsOf("remove_friend")).toEqual([{ identity: CAT }, { identity: DAN }]);
    expect(region().getByText("No friends yet. Add someone by their username to start a conversation.")).toBeTruthy();
  });

  it("removes a friend only through the confirm dialog", async () => {
    t.held.friends = [person(BOB, "bob")];
    t.host.answer("remove_friend", () => {
      t.held.friends = [];
      return { value: null };
    });
    await t.mount("friends");
    fireEvent.click(region().getByRole("button", { name: "Remove bob" }));
    let dialog = within(screen.getByRole("dialog", { name: "Remove bob as a friend?" }));
    expect(dialog.getByText("bob is removed from your friends. You can send a new request later.")).toBeTruthy();
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.count("remove_friend")).toBe(0);

    fireEvent.click(region().getByRole("button", { name: "Remove bob" }));
    dialog = within(screen.getByRole("dialog", { name: "Remove bob as a friend?" }));
    fireEvent.click(dialog.getByRole("button", { name: "Remove bob" }));
    await t.settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.argsOf("remove_friend")).toEqual([{ identity: BOB }]);
    expect(region().getByText("No friends yet. Add someone by their username to start a conversation.")).toBeTruthy();
  });

  it("keeps a failed accept's text until the next action succeeds", async () => {
    t.held.friends = [person(CAT, "cat", "incomingPending"), person(DAN, "dan", "incomingPending")];
    t.host.answer("accept_friend_request", { error: makeError("relay_unreachable") });
    await t.mount("friends");
    fireEvent.click(region().getByRole("button", { name: "Accept cat" }));
    await t.settle();
    expect(alerts()).toEqual([errorText("relay_unreachable")]);
    // The list stays as the store holds it.
    expect(section("Requests for you · 2")).not.toBeNull();

    // Another failure replaces the text; a success clears it.
    t.host.answer("remove_friend", { error: makeError("storage") });
    fireEvent.click(region().getByRole("button", { name: "Decline dan" }));
    await t.settle();
    expect(alerts()).toEqual([errorText("storage")]);

    t.host.answer("accept_friend_request", (args) => {
      t.held.friends = t.held.friends.map((f) => (f.identity === args.identity ? { ...f, state: "friends" } : f));
      return { value: person(CAT, "cat") };
    });
    fireEvent.click(region().getByRole("button", { name: "Accept cat" }));
    await t.settle();
    expect(alerts()).toEqual([]);
    expect(section("Friends · 1")).not.toBeNull();
    expect(section("Requests for you · 1")).not.toBeNull();
  });
});

describe("the identity line", () => {
  it("shows after an unlock with a burner and goes with the first navigation", async () => {
    t.host.answer("lock_session", { value: null });
    await t.mount("friends");
    expect(region().queryByRole("status")).toBeNull();

    t.host.answer("engine_state", { value: { type: "locked" } });
    await act(() => t.page.session.store.getState().lock());
    t.host.answer("unlock_vault", { value: sessionOf(ID_B, { username: "bee" }) }).answer("engine_state", { value: unlocked(ID_B) });
    await act(() => t.page.session.store.getState().unlock("pw"));
    await t.settle();
    expect(region().getByRole("status").textContent).toBe("You are on a burner identity, bee.");

    act(() => t.page.nav.getState().go({ kind: "home", page: "trusted" }));
    expect(region().queryByRole("status")).toBeNull();
  });

  it("stays away on an account with one identity", async () => {
    t.host.answer("list_identities", { value: [{ index: 0, identity: "a".repeat(64), username: "amy", active: true }] });
    await t.mount("friends");
    act(() => t.page.nav.setState({ sayIdentity: true }));
    expect(region().queryByRole("status")).toBeNull();
  });
});

describe("a friend step given up", () => {
  const notes = () => region().queryAllByRole("status").map((s) => s.textContent);
  const given = (identity: string, username: string, step: "acceptance" | "request" | "removal", undone: boolean) =>
    act(() => t.dispatcher.dispatch({ type: "stepGivenUp", step, identity, username, room: "1".repeat(32), undone }));

  it.each<{ why: string; step: "acceptance" | "request" | "removal"; undone: boolean; text: string }>([
    {
      why: "an acceptance that may not have arrived",
      step: "acceptance",
      undone: false,
      text: "Your acceptance may not have reached bob. If they do not answer your messages, remove them and send a new friend request.",
    },
    {
      why: "an acceptance taken back",
      step: "acceptance",
      undone: true,
      text: "Your acceptance of bob's friend request could not be sent. Their request is waiting: accept it again.",
    },
    {
      why: "a request that may not have arrived",
      step: "request",
      undone: false,
      text: "Your friend request may not have reached bob. To ask again, withdraw it and send a new one.",
    },
    { why: "a request taken back", step: "request", undone: true, text: "Your friend request to bob could not be sent. Send it again." },
    { why: "a removal", step: "removal", undone: false, text: "Your removal may not have reached bob: they may still list you as a friend." },
  ])("tells $why until dismissed", async ({ step, undone, text }) => {
    t.host.answer("list_friends", { value: [person(BOB, "bob"), person(CAT, "cat")] });
    await t.mount("friends");
    expect(notes()).toEqual([]);
    given(BOB, "bob", step, undone);
    // A message's copy given up is its room's.
    act(() => t.dispatcher.dispatch({ type: "stepGivenUp", step: "ownCopy", identity: CAT, username: "cat", room: "2".repeat(32), undone: false }));
    await t.settle();
    expect(notes()).toEqual([`${text}Dismiss`]);
    fireEvent.click(region().getByRole("button", { name: "Dismiss the note about bob" }));
    expect(notes()).toEqual([]);
  });

  it("keeps the latest word about each person", async () => {
    await t.mount("friends");
    given(BOB, "bob", "request", false);
    given(CAT, "cat", "removal", false);
    given(BOB, "bob", "request", true);
    await t.settle();
    expect(notes()).toEqual([
      "Your removal may not have reached cat: they may still list you as a friend.Dismiss",
      "Your friend request to bob could not be sent. Send it again.Dismiss",
    ]);
  });
});

describe("someone leaving the list from their side", () => {
  const notes = () => region().queryAllByRole("status").map((s) => s.textContent);

  it("tells once who declined a request and whose friendship ended, and nothing for a withdrawn request", async () => {
    t.host.answer("list_friends", { value: [person(BOB, "bob", "outgoingPending"), person(CAT, "cat"), person(DAN, "dan", "incomingPending")] });
    await t.mount("friends");
    expect(notes()).toEqual([]);
    for (const identity of [BOB, CAT, DAN]) {
      act(() => t.dispatcher.dispatch({ type: "friendRemoved", identity, by: "them" }));
    }
    await t.settle();
    expect(notes()).toEqual([
      "bob declined your friend request.Dismiss",
      "You and cat are no longer friends. Your conversation with them has left your list.Dismiss",
    ]);
    expect(region().queryByText("bob", { selector: "span" })).toBeNull();

    // A second word about someone already gone adds nothing.
    act(() => t.dispatcher.dispatch({ type: "friendRemoved", identity: CAT, by: "them" }));
    await t.settle();
    expect(notes()).toHaveLength(2);

    fireEvent.click(region().getByRole("button", { name: "Dismiss the note about bob" }));
    expect(notes()).toEqual(["You and cat are no longer friends. Your conversation with them has left your list.Dismiss"]);

    // Friends again: the note about the old friendship goes.
    act(() => t.dispatcher.dispatch({ type: "friendRequest", from: CAT, username: "cat" }));
    await t.settle();
    expect(notes()).toEqual([]);
  });

  it("says nothing when this identity took them away, on this device or another of its own", async () => {
    t.host.answer("list_friends", { value: [person(BOB, "bob", "outgoingPending"), person(CAT, "cat"), person(DAN, "dan", "incomingPending")] });
    await t.mount("friends");
    for (const identity of [BOB, CAT, DAN]) {
      act(() => t.dispatcher.dispatch({ type: "friendRemoved", identity, by: "thisAccount" }));
    }
    await t.settle();
    expect(notes()).toEqual([]);
    for (const name of ["bob", "cat", "dan"]) {
      expect(region().queryByText(name, { selector: "span" })).toBeNull();
    }
  });
});
