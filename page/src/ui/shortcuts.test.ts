import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChannelDto, ServerViewDto } from "../client/types";
import type { View } from "../stores/nav";
import { ID_A, makeTestPage, settle, type TestPage } from "../testing/page";
import { handleShortcut, isConnectionDetailsKey, modifierName, serverStep, shortcutLabel, type ShortcutActions } from "./shortcuts";
import { PaneRegistry, WIDE_QUERY, isWide, shortcutActions } from "./workspace";

const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15";
const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";

afterEach(() => {
  document.body.innerHTML = "";
});

function spyActions(paletteOpen = false) {
  const calls: string[] = [];
  const note =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push(args.length > 0 ? `${name}(${args.join(",")})` : name);
    };
  const actions: ShortcutActions = {
    paletteOpen: () => paletteOpen,
    openPalette: note("openPalette"),
    closePalette: note("closePalette"),
    stepServer: note("stepServer"),
    goHome: note("goHome"),
    lock: note("lock"),
    switchIdentity: note("switchIdentity"),
    openSettings: note("openSettings"),
    toggleSplit: note("toggleSplit"),
    toggleInspector: note("toggleInspector"),
  };
  return { actions, calls };
}

type Row = [why: string, init: KeyboardEventInit, agent: string, state: { palette?: boolean; modal?: boolean }, runs: string | null, suppressed: boolean];

const ctrl = (key: string, code: string, more: KeyboardEventInit = {}): KeyboardEventInit => ({ key, code, ctrlKey: true, ...more });
const cmd = (key: string, code: string, more: KeyboardEventInit = {}): KeyboardEventInit => ({ key, code, metaKey: true, ...more });
const ctrlShiftL = ctrl("L", "KeyL", { shiftKey: true });

const rows: Row[] = [
  ["Control+Shift+L locks", ctrlShiftL, WINDOWS, {}, "lock", true],
  ["the character l on another layout's key", ctrl("l", "KeyO", { shiftKey: true }), WINDOWS, {}, "lock", true],
  ["the L key whatever its character", ctrl("ł", "KeyL", { shiftKey: true }), LINUX, {}, "lock", true],
  ["a repeated key", { ...ctrlShiftL, repeat: true }, WINDOWS, {}, null, false],
  ["lock with Alt held", { ...ctrlShiftL, altKey: true }, WINDOWS, {}, null, false],
  ["lock with Meta held", { ...ctrlShiftL, metaKey: true }, WINDOWS, {}, null, false],
  ["without Control", { key: "L", code: "KeyL", shiftKey: true }, WINDOWS, {}, null, false],
  ["lock under a modal dialog", ctrlShiftL, WINDOWS, { modal: true }, null, false],
  ["Command+Shift+L on an Apple platform", cmd("L", "KeyL", { shiftKey: true }), MAC, {}, "lock", true],
  ["Control+Shift+L on an Apple platform", ctrlShiftL, MAC, {}, null, false],
  ["Ctrl+Alt+Up", ctrl("ArrowUp", "ArrowUp", { altKey: true }), WINDOWS, {}, "stepServer(-1)", true],
  ["Ctrl+Alt+Down", ctrl("ArrowDown", "ArrowDown", { altKey: true }), LINUX, {}, "stepServer(1)", true],
  ["Cmd+Alt+H", cmd("˙", "KeyH", { altKey: true }), MAC, {}, "goHome", true],
  ["Ctrl+Alt+Shift+Up", ctrl("ArrowUp", "ArrowUp", { altKey: true, shiftKey: true }), WINDOWS, {}, null, false],
  ["Ctrl+K opens the palette", ctrl("k", "KeyK"), WINDOWS, {}, "openPalette", true],
  ["Ctrl+K with the Windows key", ctrl("k", "KeyK", { metaKey: true }), WINDOWS, {}, null, false],
  ["Ctrl+K closes an open palette", ctrl("k", "KeyK"), WINDOWS, { palette: true, modal: true }, "closePalette", true],
  ["Ctrl+, under the palette", ctrl(",", "Comma"), WINDOWS, { palette: true, modal: true }, null, false],
  ["Ctrl+1 under the palette", ctrl("1", "Digit1"), WINDOWS, { palette: true, modal: true }, null, false],
  ["Ctrl+K under a modal: held back, no palette", ctrl("k", "KeyK"), WINDOWS, { modal: true }, null, true],
  ["Ctrl+,", ctrl(",", "Comma"), WINDOWS, {}, "openSettings", true],
  ["Ctrl+2", ctrl("2", "Digit2"), LINUX, {}, "switchIdentity(1)", true],
  ["Cmd+3 by character", cmd("3", "Numpad3"), MAC, {}, "switchIdentity(2)", true],
  ["Ctrl+4", ctrl("4", "Digit4"), WINDOWS, {}, null, false],
  ["Ctrl+D", ctrl("d", "KeyD"), WINDOWS, {}, "toggleSplit", true],
  ["Ctrl+.", ctrl(".", "Period"), WINDOWS, {}, "toggleInspector", true],
  ["Ctrl+Shift+D", ctrl("D", "KeyD", { shiftKey: true }), WINDOWS, {}, null, false],
];

describe("the global shortcut handler", () => {
  it.each(rows)("%s", (_why, init, userAgent, state, runs, suppressed) => {
    if (state.modal) {
      document.body.innerHTML = '<div role="dialog" aria-modal="true"></div>';
    }
    const { actions, calls } = spyActions(state.palette ?? false);
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true, bubbles: true });
    handleShortcut(event, { actions, userAgent, doc: document });
    expect(calls).toEqual(runs === null ? [] : [runs]);
    expect(event.defaultPrevented).toBe(suppressed);
  });

  it("ignores a key whose default another handler suppressed", () => {
    const { actions, calls } = spyActions();
    const event = new KeyboardEvent("keydown", { ...ctrlShiftL, cancelable: true });
    event.preventDefault();
    handleShortcut(event, { actions, userAgent: WINDOWS, doc: document });
    expect(calls).toEqual([]);
  });

  it.each([
    [WINDOWS, ["Ctrl+K", "Ctrl+,", "Ctrl+Shift+L", "Ctrl+1"], "Ctrl"],
    [MAC, ["⌘K", "⌘,", "⌘⇧L", "⌘1"], "⌘"],
  ])("labels shortcuts for %s", (agent, labels, modifier) => {
    const apple = agent === MAC;
    expect([shortcutLabel("K", false, apple), shortcutLabel(",", false, apple), shortcutLabel("L", true, apple), shortcutLabel("1", false, apple)]).toEqual(labels);
    expect(modifierName(apple)).toBe(modifier);
  });
});

describe("the connection details key", () => {
  it.each<[string, KeyboardEventInit, boolean, boolean]>([
    ["Ctrl+Shift+T", ctrl("T", "KeyT", { shiftKey: true }), false, true],
    ["the character t elsewhere", ctrl("t", "KeyY", { shiftKey: true }), false, true],
    ["without Shift", ctrl("t", "KeyT"), false, false],
    ["with Alt", ctrl("T", "KeyT", { shiftKey: true, altKey: true }), false, false],
    ["Cmd+Shift+T on an Apple platform", cmd("T", "KeyT", { shiftKey: true }), true, true],
    ["Ctrl+Shift+T on an Apple platform", ctrl("T", "KeyT", { shiftKey: true }), true, false],
  ])("%s", (_why, init, apple, matches) => {
    expect(isConnectionDetailsKey(new KeyboardEvent("keydown", init), apple)).toBe(matches);
  });
});

describe("stepping through servers", () => {
  const ids = ["s1", "s2", "s3"];
  const at = (serverId: string): View => ({ kind: "server", serverId, channelId: null });
  it.each<[string, View, -1 | 1, string | null]>([
    ["next from home", { kind: "home", page: "friends" }, 1, "s1"],
    ["previous from home stays", { kind: "home", page: "friends" }, -1, null],
    ["previous from the first goes home", at("s1"), -1, "home"],
    ["next from the last stays", at("s3"), 1, null],
    ["next from an admin view", { kind: "serverAdmin", serverId: "s2" }, 1, "s3"],
    ["previous from a join request", { kind: "joinRequest", requestId: "q" }, -1, "s3"],
    ["next from a join request", { kind: "joinRequest", requestId: "q" }, 1, "s3"],
  ])("%s", (_why, view, step, to) => {
    expect(serverStep(ids, view, step)).toBe(to);
  });
});

const ch = (id: string, kind: ChannelDto["kind"] = "text"): ChannelDto => ({ id, name: id, kind, parent: null, private: false, permissions: 255 }) as ChannelDto;
const serverOf = (id: string, channels: ChannelDto[]): ServerViewDto =>
  ({ id, name: id, owner: ID_A, channels, roles: [], members: [], banned: [], myPermissions: 255, active: true, removedBy: null }) as ServerViewDto;

describe("the workspace with the page's stores", () => {
  let t: TestPage;
  let wide = true;
  beforeEach(async () => {
    wide = true;
    t = makeTestPage({ wide: () => wide });
    await t.registry.resync();
    await settle();
    const servers = [
      { info: { server: "s1", name: "one", active: true, ready: true }, view: serverOf("s1", [ch("lobby", "voice"), ch("general")]) },
      { info: { server: "s2", name: "two", active: true, ready: true }, view: serverOf("s2", [ch("talk")]) },
    ];
    t.page.lists.store.setState({ servers });
  });
  afterEach(() => t.done());

  const press = (init: KeyboardEventInit) => {
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
    handleShortcut(event, { actions: shortcutActions(t.page), userAgent: WINDOWS, doc: document });
  };
  const dm: View = { kind: "dm", roomId: "r1" };
  const lobby: View = { kind: "server", serverId: "s1", channelId: "lobby" };

  it("Ctrl+Alt+Up goes from a server to the one before it", () => {
    t.page.nav.getState().go({ kind: "server", serverId: "s2", channelId: "talk" });
    press(ctrl("ArrowUp", "ArrowUp", { altKey: true }));
    expect(t.page.nav.getState().view).toEqual({ kind: "server", serverId: "s1", channelId: "general" });
  });

  it.each([
    ["narrow", false, true, null],
    ["wide without a call", true, false, null],
    ["wide in a call", true, true, { stage: lobby, text: dm }],
  ])("Ctrl+D on a direct message, %s", (_why, isWide, inCall, split) => {
    wide = isWide;
    if (inCall) {
      t.page.calls.setState({ active: { room: "lobby", startedAtMs: 0 } });
    }
    t.page.nav.getState().go(dm);
    press(ctrl("d", "KeyD"));
    expect(t.page.workspace.getState().split).toEqual(split);
  });

  it("the split follows navigation, settings keep it and friends close it", () => {
    t.page.nav.getState().go(lobby);
    t.page.workspace.getState().toggleSplit();
    expect(t.page.workspace.getState().split).toEqual({ stage: lobby, text: { kind: "server", serverId: "s1", channelId: "general" } });
    t.page.nav.getState().go(dm);
    t.page.nav.getState().go({ kind: "settings", section: "account" });
    t.page.nav.getState().back();
    expect(t.page.workspace.getState().split).toEqual({ stage: lobby, text: dm });
    t.page.nav.getState().go({ kind: "home", page: "friends" });
    expect(t.page.workspace.getState().split).toBeNull();
  });

  it("a lock closes the palette and the split", async () => {
    t.page.nav.getState().go(lobby);
    t.page.workspace.getState().toggleSplit();
    t.page.workspace.getState().openPalette("@");
    t.host.answer("lock_session", { value: null }).answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().lock();
    await settle();
    expect([t.page.workspace.getState().palette, t.page.workspace.getState().split]).toEqual([null, null]);
  });
});

describe("the window width", () => {
  it.each([
    ["cannot be asked", undefined, true],
    ["narrow", false, false],
    ["wide", true, true],
  ])("%s", (_why, matches, wide) => {
    const asked: string[] = [];
    const original = window.matchMedia;
    window.matchMedia = (matches === undefined
      ? undefined
      : (query: string) => {
          asked.push(query);
          return { matches } as MediaQueryList;
        }) as typeof window.matchMedia;
    try {
      expect(isWide()).toBe(wide);
      expect(asked).toEqual(matches === undefined ? [] : [WIDE_QUERY]);
    } finally {
      window.matchMedia = original;
    }
  });
});

describe("pane commands", () => {
  const pane = (room: string) => {
    const element = document.createElement("section");
    element.dataset.room = room;
    document.body.append(element);
    return element;
  };

  it.each([
    ["runs when its pane registers", "r1", 1],
    ["is dropped when another pane registers first", "r2", 0],
  ])("a pending request %s", (_why, firstRoom, runs) => {
    const registry = new PaneRegistry();
    const requestTrust = vi.fn();
    registry.runInRoom("r1", "requestTrust");
    registry.add(pane(firstRoom), firstRoom, { requestTrust: firstRoom === "r1" ? requestTrust : () => {} });
    registry.add(pane("r1"), "r1", { requestTrust });
    expect(requestTrust).toHaveBeenCalledTimes(runs);
  });

  it("runs on the focused pane, else the first with the command", () => {
    const registry = new PaneRegistry();
    const left = pane("a");
    const right = pane("b");
    const input = document.createElement("input");
    right.append(input);
    const ran: string[] = [];
    registry.add(right, "b", { toggleInspector: () => ran.push("b") });
    registry.add(left, "a", { toggleInspector: () => ran.push("a"), other: () => ran.push("a-other") });
    registry.runOnCurrent("toggleInspector");
    input.focus();
    registry.runOnCurrent("toggleInspector");
    expect(registry.runOnCurrent("other")).toBe(true);
    expect(registry.runOnCurrent("missing")).toBe(false);
    expect(ran).toEqual(["a", "b", "a-other"]);
  });
});
