import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { errorText, makeError } from "../../client/errors";
import type { RoomTransportDto } from "../../client/types";
import { BOB, CAT, DAN, EVE, makeFriendsTest, person, roomFor, warning } from "./testing";
import { routeOf, trustedOrder, type Route } from "./trusted-screen";

let t: ReturnType<typeof makeFriendsTest>;

beforeEach(() => {
  t = makeFriendsTest();
});

afterEach(() => {
  cleanup();
  t.finish();
});

const region = () => within(screen.getByRole("region", { name: "Trusted" }));
const section = (name: string) => region().queryByRole("region", { name });
const trustedRows = () =>
  within(region().getByRole("region", { name: /^Trusted · / }))
    .queryAllByRole("listitem")
    .map((row) => row.textContent);
const alerts = () => region().queryAllByRole("alert").map((a) => a.textContent);
const transportChanged = (peer: string, transport: RoomTransportDto) =>
  act(() => t.dispatcher.dispatch({ type: "transportChanged", room: roomFor(peer), route: transport.type === "fellBack" ? "fellBack" : "direct", transport } as never));

describe("the Trusted friends' order", () => {
  const friends = [person(BOB, "bob"), person(CAT, "cat"), person(DAN, "dan")];
  it.each<{ why: string; peers: string[]; routes: Record<string, Route>; want: string[] }>([
    { why: "two direct friends keep the friend order", peers: [DAN, BOB], routes: { [DAN]: "direct", [BOB]: "direct" }, want: [BOB, DAN] },
    { why: "fell back comes before idle", peers: [BOB, CAT], routes: { [BOB]: "idle", [CAT]: "fellBack" }, want: [CAT, BOB] },
    { why: "direct comes before fell back", peers: [BOB, CAT], routes: { [BOB]: "fellBack", [CAT]: "direct" }, want: [CAT, BOB] },
    { why: "a peer outside the friend list comes last", peers: [EVE, DAN, BOB], routes: {}, want: [BOB, DAN, EVE] },
    {
      why: "outside the list but direct still goes by route first",
      peers: [BOB, EVE],
      routes: { [EVE]: "direct" },
      want: [EVE, BOB],
    },
  ])("$why", ({ peers, routes, want }) => {
    expect(trustedOrder(peers, friends, (p) => routes[p] ?? "idle")).toEqual(want);
  });

  it.each<[RoomTransportDto | undefined, Route]>([
    [undefined, "idle"],
    [{ type: "relayed" }, "idle"],
    [{ type: "private" }, "idle"],
    [{ type: "direct" }, "direct"],
    [{ type: "fellBack", capBytes: 1 }, "fellBack"],
  ])("reads %j as %s", (transport, route) => {
    expect(routeOf(transport)).toBe(route);
  });
});

describe("the Trusted screen", () => {
  it("reads until the trust store loads, then shows the page", async () => {
    await t.mount("trusted");
    // As after a change of identity: the store empties and reads again.
    act(() => t.page.trust.setState(t.page.trust.getInitialState(), true));
    expect(region().getByText("Reading your Trusted friends.")).toBeTruthy();
    expect(region().queryByRole("heading", { name: "Trusted friends" })).toBeNull();
    await act(() => t.page.trust.getState().refresh());
    expect(region().queryByText("Reading your Trusted friends.")).toBeNull();
    expect(region().getByRole("heading", { name: "Trusted friends" })).toBeTruthy();
    expect(region().getByText("With these people, your devices connect directly. Each of you can see the other\u2019s IP address.")).toBeTruthy();
  });

  it("with nobody shows the empty text and no revoke note or waiting section", async () => {
    await t.mount("trusted");
    expect(section("Trusted · 0")).not.toBeNull();
    expect(region().getByText("No Trusted friends yet. To ask someone, open the connection details in your conversation with them.")).toBeTruthy();
    expect(region().queryByText("Revoking takes effect straight away and the conversation goes back to relayed. They keep the last address they saw.")).toBeNull();
    expect(region().queryByRole("region", { name: /^Waiting for you/ })).toBeNull();
  });

  it("shows a refresh error above the usable page, with Try now", async () => {
    t.held.friends = [person(BOB, "bob")];
    t.held.trust = { [BOB]: "mutual" };
    await t.mount("trusted");
    t.host.answer("pending_trust_requests", { error: makeError("relay_unreachable") });
    await act(() => t.page.trust.getState().refresh());
    expect(alerts()).toEqual([`${errorText("relay_unreachable")}Try now`]);
    expect(section("Trusted · 1")).not.toBeNull();
    t.host.answer("pending_trust_requests", { value: [] });
    fireEvent.click(region().getByRole("button", { name: "Try now" }));
    await t.settle();
    expect(alerts()).toEqual([]);
  });

  it("lists a friend with no record as not connected, and moves it up once it is direct", async () => {
    t.held.friends = [person(BOB, "bob"), person(CAT, "cat")];
    t.held.trust = { [BOB]: "mutual", [CAT]: "mutual" };
    t.host.answer("room_transport", (args) => (args.room === roomFor(BOB) ? { value: { type: "direct" } } : { error: makeError("storage") }));
    await t.mount("trusted");
    // cat's room has no record: its read failed.
    expect(t.argsOf("room_transport")).toEqual(expect.arrayContaining([{ room: roomFor(BOB) }, { room: roomFor(CAT) }]));
    expect(trustedRows()).toEqual([expect.stringContaining("Direct link now, messages relayed"), expect.stringContaining("Not connected right now")]);
    expect(trustedRows()[1]).toContain("cat");
    expect(region().getByText("Revoking takes effect straight away and the conversation goes back to relayed. They keep the last address they saw.")).toBeTruthy();

    transportChanged(BOB, { type: "relayed" });
    transportChanged(CAT, { type: "direct" });
    expect(trustedRows()).toEqual([expect.stringContaining("cat"), expect.stringContaining("bob")]);
    expect(trustedRows()[0]).toContain("Direct link now, messages relayed");
    transportChanged(BOB, { type: "fellBack", capBytes: 10 });
    expect(trustedRows()[1]).toContain("Fell back to relay");
  });

  it("asks room_transport only when the Trusted friends or the rooms change", async () => {
    t.held.friends = [person(BOB, "bob"), person(CAT, "cat")];
    t.held.trust = { [BOB]: "mutual" };
    await t.mount("trusted");
    const asked = t.count("room_transport");
    expect(t.argsOf("room_transport")).toContainEqual({ room: roomFor(BOB) });

    // Redraws from unrelated changes ask nothing.
    transportChanged(BOB, { type: "direct" });
    act(() => t.page.trust.setState({ error: null, links: {} }));
    act(() => t.page.people.setState({ profiles: { ...t.page.people.getState().profiles } }));
    await t.settle();
    expect(t.count("room_transport")).toBe(asked);

    // cat becomes Trusted: only its room, which has no record, is asked.
    act(() => t.page.trust.setState({ peers: { ...t.page.trust.getState().peers, [CAT]: "mutual" } }));
    await t.settle();
    expect(t.argsOf("room_transport").slice(asked)).toEqual([{ room: roomFor(CAT) }]);
  });

  it("opens the friend's conversation from Message", async () => {
    t.held.friends = [person(BOB, "bob")];
    t.held.trust = { [BOB]: "mutual" };
    await t.mount("trusted");
    fireEvent.click(region().getByRole("button", { name: "Message bob" }));
    expect(t.page.nav.getState().view).toEqual({ kind: "dm", roomId: roomFor(BOB) });
  });
});

describe("reviewing a request", () => {
  const mountWaiting = async () => {
    t.held.friends = [person(BOB, "bob")];
    t.held.trust = { [BOB]: "incomingPending" };
    t.held.pending = [warning(BOB)];
    await t.mount("trusted");
  };
  const review = () => fireEvent.click(region().getByRole("button", { name: "Review bob\u2019s request" }));
  const dialog = () => within(screen.getByRole("dialog", { name: "bob wants to connect directly" }));
  const shareButton = () => dialog().getByRole("button", { name: "Share my IP with bob" }) as HTMLButtonElement;
  const tick = () => fireEvent.click(dialog().getByRole("checkbox", { name: "I understand bob's devices will see my IP address" }));

  it("shows the waiting row, raised with its line", async () => {
    await mountWaiting();
    const waiting = within(section("Waiting for you · 1")!);
    expect(waiting.getByText("Asked to connect directly.")).toBeTruthy();
    expect(waiting.getByRole("listitem").className).toContain("friends-row-raised");
  });

  it.each([
    ["Stay relayed", () => fireEvent.click(dialog().getByRole("button", { name: "Stay relayed" }))],
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
  ])("%s ends the review and sends nothing", async (_how, leave) => {
    await mountWaiting();
    review();
    expect(shareButton().disabled).toBe(true);
    tick();
    leave();
    await t.settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.count("accept_trusted_friend")).toBe(0);
    expect(section("Waiting for you · 1")).not.toBeNull();
  });

  it("shares once after the box is ticked, and the waiting row goes", async () => {
    t.host.answer("accept_trusted_friend", { value: "mutual" });
    await mountWaiting();
    review();
    expect(shareButton().disabled).toBe(true);
    tick();
    expect(shareButton().disabled).toBe(false);
    t.host.hold("accept_trusted_friend");
    fireEvent.click(shareButton());
    // Sending: the button cannot send a second time.
    expect(shareButton().disabled).toBe(true);
    fireEvent.click(shareButton());
    t.host.held("accept_trusted_friend")[0]!.release();
    await t.settle();
    expect(t.argsOf("accept_trusted_friend")).toEqual([{ peer: BOB }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(region().queryByRole("region", { name: /^Waiting for you/ })).toBeNull();
    expect(trustedRows()).toEqual([expect.stringContaining("bob")]);
  });

  it("puts a failed share's text in the action line, until a success clears it", async () => {
    t.host.answer("accept_trusted_friend", { error: makeError("relay_unreachable") });
    await mountWaiting();
    review();
    tick();
    fireEvent.click(shareButton());
    await t.settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(alerts()).toEqual([errorText("relay_unreachable")]);
    expect(section("Waiting for you · 1")).not.toBeNull();

    t.host.answer("accept_trusted_friend", { value: "mutual" });
    review();
    tick();
    fireEvent.click(shareButton());
    await t.settle();
    expect(alerts()).toEqual([]);
  });
});

describe("revoking", () => {
  const mountTrusted = async () => {
    t.held.friends = [person(BOB, "bob")];
    t.held.trust = { [BOB]: "mutual" };
    await t.mount("trusted");
  };
  const more = () => region().getByRole("button", { name: "More for bob, including Revoke" });
  const openConfirm = () => {
    fireEvent.click(more());
    fireEvent.click(within(screen.getByRole("menu", { name: "More for bob" })).getByRole("menuitem", { name: "Revoke Trusted friend" }));
    return within(screen.getByRole("dialog", { name: "Stop connecting directly with bob?" }));
  };

  it("shows the menu button pressed and expanded while the menu is open", async () => {
    await mountTrusted();
    expect(more().getAttribute("aria-pressed")).toBe("false");
    expect(more().getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(more());
    expect(more().getAttribute("aria-pressed")).toBe("true");
    expect(more().getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(more());
    expect(screen.queryByRole("menu")).toBeNull();
    expect(more().getAttribute("aria-expanded")).toBe("false");
  });

  it("closes the menu, asks, and on Stop sharing my IP revokes and drops the row", async () => {
    t.host.answer("revoke_trusted_friend", { value: null });
    await mountTrusted();
    const confirm = openConfirm();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(
      confirm.getByText("This conversation goes back to relayed now. bob stops getting your address, but keeps the last one they saw."),
    ).toBeTruthy();
    fireEvent.click(confirm.getByRole("button", { name: "Stop sharing my IP" }));
    await t.settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(t.argsOf("revoke_trusted_friend")).toEqual([{ peer: BOB }]);
    expect(region().getByText("No Trusted friends yet. To ask someone, open the connection details in your conversation with them.")).toBeTruthy();
    expect(region().queryByText("Revoking takes effect straight away and the conversation goes back to relayed. They keep the last address they saw.")).toBeNull();
  });

  it("sends nothing when cancelled, and keeps the row with the text of a failure", async () => {
    t.host.answer("revoke_trusted_friend", { error: makeError("storage") });
    await mountTrusted();
    fireEvent.click(openConfirm().getByRole("button", { name: "Cancel" }));
    expect(t.count("revoke_trusted_friend")).toBe(0);
    fireEvent.click(openConfirm().getByRole("button", { name: "Stop sharing my IP" }));
    await t.settle();
    expect(alerts()).toEqual([errorText("storage")]);
    expect(trustedRows()).toEqual([expect.stringContaining("bob")]);
  });
});
