import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeError } from "../../client/errors";
import { BUILTIN, ID_A, RELAY_ID, sessionOf, unlocked } from "../../testing/page";
import type { Conversations } from "../context";
import { PHRASE_BODY } from "../onboarding/phrase";
import { makeTestScreens, settleAll } from "../testing";
import { loadAppShell, PageRoot } from "./root";

let t: ReturnType<typeof makeTestScreens>;
afterEach(() => {
  cleanup();
  t.done();
});

const WORDS = "abandon ability able about above absent absorb abstract absurd abuse access accident".split(" ");
const ways = () => within(screen.getByRole("navigation", { name: "Ways in" })).getAllByRole("button");
const main = () => within(screen.getByRole("main"));
const heading = () => screen.getAllByRole("heading")[0].textContent;
const probe = { relayId: RELAY_ID, fingerprint: "", version: "1", announcement: null, sfu: null };

describe("the page root", () => {
  it("starts page start, the update schedule and the announcement refresher once, and stops them in reverse", async () => {
    t = makeTestScreens();
    const order: string[] = [];
    const track = (name: string, start: () => () => void) => () => {
      order.push(`start ${name}`);
      const stop = start();
      return () => {
        order.push(`stop ${name}`);
        stop();
      };
    };
    t.screens.page = { ...t.page, start: track("page", t.page.start), relay: { ...t.page.relay, startRefresher: track("refresher", t.page.relay.startRefresher) } };
    t.screens.startUpdates = track("updates", () => () => {});
    const view = await t.show();
    expect(t.count("engine_state")).toBeGreaterThan(0);
    view.unmount();
    expect(order).toEqual(["start page", "start updates", "start refresher", "stop refresher", "stop updates", "stop page"]);
  });

  it("shows the start check while the session is unknown, then unlock for an account on the device", async () => {
    t = makeTestScreens();
    t.host.hold("engine_state");
    await t.show();
    expect(screen.getByText("Checking this device for an account")).toBeTruthy();
    t.host.held("engine_state")[0].release({ value: { type: "locked" } });
    await settleAll();
    expect(heading()).toBe("Unlock");
  });

  it("offers only the ways in that apply: no unlock without an account, no link or creation while locked", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "noVault" } });
    await t.show();
    expect(ways().map((b) => b.textContent)).toEqual(["Sign in", "Create account", "Forgot password", "Link this device"]);
    fireEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: "Link this device" }));
    await settleAll();
    expect(heading()).toBe("Link this device");
    t.host.answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().refresh();
    await settleAll();
    expect(ways().map((b) => b.textContent)).toEqual(["Unlock", "Sign in", "Forgot password"]);
    expect(heading()).toBe("Unlock");
    expect(screen.getByRole("button", { current: "page" }).textContent).toBe("Unlock");
  });

  it("disables every way in while a form waits, and enables them after the answer", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: { type: "noVault" } }).hold("sign_in");
    await t.show();
    fireEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: "Sign in" }));
    await settleAll();
    fireEvent.change(screen.getByLabelText("Account name"), { target: { value: "amy.w" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "secret pass" } });
    fireEvent.click(main().getByRole("button", { name: "Sign in" }));
    await settleAll();
    expect(ways().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    t.host.held("sign_in")[0].release({ error: makeError("wrong_password") });
    await settleAll();
    expect(ways().every((b) => !(b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("connects a device with no relay by itself and then offers to create an account", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", () => ({ error: makeError("not_configured", null) })).answer("probe_relay", { value: probe });
    t.host.hold("probe_relay");
    await t.show();
    expect(heading()).toBe("Connecting to Orvane's relay");
    expect(screen.getByText(BUILTIN.url)).toBeTruthy();
    t.host.answer("engine_state", { value: { type: "noVault" } });
    t.host.held("probe_relay")[0].release();
    await settleAll();
    expect(heading()).toBe("Create account");
    expect(t.argsOf("save_config")).toEqual([
      { config: { relayUrl: BUILTIN.url, relayId: RELAY_ID, sfu: null, autoCheckUpdates: true } },
    ]);
  });

  it.each([
    ["no answer", { error: makeError("relay_unreachable", null) }, "Could not reach Orvane's relay"],
    ["another relay's key", { value: { ...probe, relayId: "f".repeat(64) } }, "This is not Orvane's relay"],
  ] as const)("says so when the built-in relay gives %s, and tries again", async (_why, answer, want) => {
    t = makeTestScreens();
    t.host.answer("engine_state", { error: makeError("not_configured", null) }).answer("probe_relay", answer);
    await t.show();
    expect(heading()).toBe(want);
    expect(t.count("save_config")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settleAll();
    expect(t.count("probe_relay")).toBe(2);
  });

  it("shows the relay connection for a foreign relay and no account, not the create form", async () => {
    t = makeTestScreens();
    t.configure({ relayUrl: "https://other.test", relayId: "e".repeat(64), sfu: null, autoCheckUpdates: true });
    t.host.answer("engine_state", { value: { type: "noVault" } }).hold("probe_relay");
    await t.show();
    expect(heading()).toBe("Connecting to Orvane's relay");
  });

  it("does not move the view when the relay connection screen was left during an attempt", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { error: makeError("not_configured", null) }).hold("probe_relay");
    await t.show();
    expect(heading()).toBe("Connecting to Orvane's relay");
    // Something else configured the engine meanwhile: the gate leaves the screen.
    t.host.answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().refresh();
    await settleAll();
    expect(heading()).toBe("Unlock");
    t.host.held("probe_relay")[0].release({ value: probe });
    await settleAll();
    expect(t.page.nav.getState().view).toEqual({ kind: "home", page: "friends" });
  });
});

describe("the held recovery phrase", () => {
  async function createdAccount() {
    t = makeTestScreens();
    t.host.answer("unlock_vault", { value: sessionOf(ID_A) });
    await t.show();
    t.entry.store.getState().holdPhrase(WORDS);
    await settleAll();
    expect(heading()).toBe("Save your recovery phrase");
  }

  it("survives a lock and is shown again after unlock", async () => {
    await createdAccount();
    t.host.hold("lock_session");
    const locking = t.page.session.store.getState().lock();
    await settleAll();
    expect(heading()).toBe("Unlock");
    t.host.answer("engine_state", { value: { type: "locked" } });
    t.host.held("lock_session")[0].release();
    await locking;
    await settleAll();
    expect(t.entry.store.getState().phrase).toEqual(WORDS);
    t.host.answer("engine_state", { value: unlocked(ID_A) });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "secret pass" } });
    fireEvent.click(main().getByRole("button", { name: "Unlock Orvane" }));
    await settleAll();
    expect(heading()).toBe("Save your recovery phrase");
    expect(screen.getAllByRole("listitem").length).toBeGreaterThanOrEqual(12);
    // Shown again, so the step does not claim to show it only once.
    expect(main().getByText(PHRASE_BODY)).toBeTruthy();
    expect(screen.queryByText(/once and cannot/)).toBeNull();
  });

  it("is gone after Continue and does not come back after a lock and unlock", async () => {
    await createdAccount();
    const cont = main().getByRole("button", { name: "Continue" }) as HTMLButtonElement;
    expect(cont.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("I've saved my recovery phrase"));
    expect(cont.disabled).toBe(false);
    fireEvent.click(cont);
    await settleAll();
    expect(t.entry.store.getState().phrase).toBeNull();
    expect(screen.getByText("amy")).toBeTruthy();
    await t.page.session.store.getState().lock();
    t.host.answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().refresh();
    t.host.answer("engine_state", { value: unlocked(ID_A) });
    await t.page.session.store.getState().unlock("secret pass");
    await settleAll();
    expect(screen.queryByRole("heading", { name: "Save your recovery phrase" })).toBeNull();
  });

  it("is not held after a reload", async () => {
    await createdAccount();
    cleanup();
    t.done();
    t = makeTestScreens();
    await t.show();
    expect(t.entry.store.getState().phrase).toBeNull();
    expect(screen.queryByRole("heading", { name: "Save your recovery phrase" })).toBeNull();
  });
});

function conversations(): Conversations & { load(rooms: string[]): void } {
  let loaded = false;
  let rooms: { roomId: string }[] = [];
  const listeners = new Set<() => void>();
  return {
    loaded: () => loaded,
    list: () => rooms,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    load: (ids) => {
      loaded = true;
      rooms = ids.map((roomId) => ({ roomId }));
      listeners.forEach((l) => l());
    },
  };
}

describe("the app shell", () => {
  it("never keeps an auth view in the history", async () => {
    t = makeTestScreens();
    await t.show();
    t.page.nav.getState().go({ kind: "auth", mode: "signIn" });
    await settleAll();
    t.page.nav.getState().go({ kind: "home", page: "trusted" });
    await settleAll();
    expect(t.page.nav.getState().history.some((v) => v.kind === "auth")).toBe(false);
  });

  it.each([
    ["a user on the friends page with no history", false, null, "r1"],
    ["a user just told which identity is active", true, null, null],
    ["a user who left the friends page", false, { kind: "home", page: "trusted" } as const, null],
  ])("opens the first conversation for %s", async (_why, sayIdentity, moved, want) => {
    const lists = conversations();
    t = makeTestScreens({ conversations: lists });
    await t.show();
    if (moved !== null) {
      t.page.nav.setState({ view: moved });
    }
    t.page.nav.setState({ sayIdentity });
    lists.load(["r1", "r2"]);
    await settleAll();
    const view = t.page.nav.getState().view;
    expect(view.kind === "dm" ? view.roomId : null).toBe(want);
  });

  it("opens the newest conversation once the lists store has loaded", async () => {
    t = makeTestScreens();
    const [fay, gus] = ["1".repeat(64), "2".repeat(64)];
    const rooms: Record<string, string> = { [fay]: "f".repeat(32), [gus]: "9".repeat(32) };
    t.host
      .answer("list_friends", {
        value: [
          { identity: fay, username: "fay", state: "friends" },
          { identity: gus, username: "gus", state: "friends" },
        ],
      })
      .answer("dm_room", (args) => ({ value: rooms[args.friend as string] }))
      // The conversation it opens reads its messages.
      .answer("room_messages", { value: { messages: [], unreadable: 0 } })
      .answer("room_summaries", {
        value: [{ roomId: rooms[gus], unread: 0, last: { id: "3".repeat(32), sent: { wallMs: 9, counter: 0, device: "e".repeat(32) }, author: gus } }],
      });
    await t.show();
    expect(t.page.nav.getState().view).toEqual({ kind: "dm", roomId: rooms[gus] });
  });

  it("locks on Control+Shift+L and shows Unlock at once", async () => {
    t = makeTestScreens();
    t.host.hold("lock_session");
    await t.show();
    expect(screen.getByText("amy")).toBeTruthy();
    fireEvent.keyDown(document, { key: "L", code: "KeyL", ctrlKey: true, shiftKey: true });
    await settleAll();
    expect(t.count("lock_session")).toBe(1);
    expect(heading()).toBe("Unlock");
  });
});

// The window draws with React's own scheduler, not inside act: a commit
// that uses up its time slice (the main frame's first one always does, and
// on a loaded machine many do) is on screen before React's passive effects
// run. This case renders that way and presses a key in the very mutation
// that shows the frame, which is the earliest a person could.
describe("a key pressed the moment the main frame is drawn", () => {
  const flag = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  let was: boolean | undefined;
  let root: Root | null = null;
  let host: HTMLDivElement | null = null;
  beforeEach(() => {
    was = flag.IS_REACT_ACT_ENVIRONMENT;
    flag.IS_REACT_ACT_ENVIRONMENT = false;
  });
  afterEach(() => {
    root?.unmount();
    root = null;
    host?.remove();
    host = null;
    flag.IS_REACT_ACT_ENVIRONMENT = was;
  });

  // whenShown answers once `selector` matches something in the document,
  // checked in every mutation; given a key, it presses it where focus is in
  // that same mutation, the earliest a person could see the thing.
  const whenShown = (selector: string, key?: KeyboardEventInit) =>
    new Promise<void>((resolve) => {
      const observer = new MutationObserver(() => {
        if (document.querySelector(selector) === null) {
          return;
        }
        observer.disconnect();
        if (key !== undefined) {
          (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...key }));
        }
        resolve();
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true });
    });
  const palette = '[role="dialog"][aria-label="Command palette"]';
  const frame = 'section[aria-label="You"]';

  it("opens the palette on Control+K", async () => {
    t = makeTestScreens();
    t.host.answer("engine_state", { value: unlocked(ID_A) });
    await loadAppShell();
    const opened = whenShown(palette);
    const pressed = whenShown(frame, { key: "k", code: "KeyK", ctrlKey: true });
    host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    root.render(<PageRoot screens={t.screens} />);
    await pressed;
    await opened;
  });
});
