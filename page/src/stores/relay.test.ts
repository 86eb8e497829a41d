import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BUILTIN, ID_A, makeTestPage, RELAY_ID, RELAY_URL, settle, unlocked, type TestPage } from "../testing/page";
import type { AnnouncementDto, AppConfig, RelayProbeDto, SfuConfig } from "../client/types";
import { isBuiltinRelay, isBuiltinRelayId, builtinRelayFromBuild, type BuiltinRelay } from "./relay";

const OTHER_ID = "f".repeat(64);

describe("the built-in relay tests", () => {
  const none: BuiltinRelay = { url: RELAY_URL, id: null, fingerprint: null, override: false };
  const rows: { why: string; builtin: BuiltinRelay; id: string; want: boolean }[] = [
    { why: "the same id", builtin: BUILTIN, id: RELAY_ID, want: true },
    { why: "the same id in upper case", builtin: BUILTIN, id: RELAY_ID.toUpperCase(), want: true },
    { why: "another id", builtin: BUILTIN, id: OTHER_ID, want: false },
    { why: "an id one character short", builtin: BUILTIN, id: RELAY_ID.slice(1), want: false },
    { why: "an id that is not hex", builtin: BUILTIN, id: "g".repeat(64), want: false },
    { why: "a fingerprint the id starts with", builtin: { ...none, fingerprint: RELAY_ID.slice(0, 16) }, id: RELAY_ID, want: true },
    { why: "a fingerprint the id does not start with", builtin: { ...none, fingerprint: "ffff" }, id: RELAY_ID, want: false },
    { why: "an empty fingerprint matches nothing", builtin: { ...none, fingerprint: "" }, id: RELAY_ID, want: false },
    { why: "neither: override decides (off)", builtin: none, id: RELAY_ID, want: false },
    { why: "neither: override decides (on)", builtin: { ...none, override: true }, id: RELAY_ID, want: true },
  ];
  for (const row of rows) {
    it(`id test: ${row.why}`, () => {
      expect(isBuiltinRelayId(row.builtin, row.id)).toBe(row.want);
    });
  }

  const config = (relayUrl: string, relayId = RELAY_ID): AppConfig => ({ relayUrl, relayId, sfu: null, autoCheckUpdates: true });
  const urls: { why: string; config: AppConfig; want: boolean }[] = [
    { why: "the same origin", config: config(RELAY_URL), want: true },
    { why: "the origin with a trailing slash and upper-case host", config: config("https://RELAY.test/"), want: true },
    { why: "another scheme", config: config("http://relay.test"), want: false },
    { why: "another port", config: config("https://relay.test:8443"), want: false },
    { why: "a text that is no URL", config: config("relay.test"), want: false },
    { why: "the right URL with another key", config: config(RELAY_URL, OTHER_ID), want: false },
  ];
  for (const row of urls) {
    it(`configuration test: ${row.why}`, () => {
      expect(isBuiltinRelay(BUILTIN, row.config)).toBe(row.want);
    });
  }

  it("takes the build settings' texts, an empty id meaning none", () => {
    expect(builtinRelayFromBuild(RELAY_URL, RELAY_ID.toUpperCase())).toEqual(BUILTIN);
    expect(builtinRelayFromBuild("", "")).toEqual({ url: "", id: null, fingerprint: null, override: false });
  });
});

let t: TestPage;

beforeEach(() => {
  vi.useFakeTimers();
  t = makeTestPage();
});

afterEach(() => {
  expect(t.reported).toEqual([]);
  t.done();
  vi.clearAllTimers();
  vi.useRealTimers();
});

const SFU: SfuConfig = { addr: "127.0.0.1:4433", certDerB64: "AAAA" };
const NOTICE: AnnouncementDto = { id: "0123456789abcdef", text: "Maintenance at noon", level: "info", postedAtMs: 1 };
const probe = (extra: Partial<RelayProbeDto> = {}): RelayProbeDto => ({
  relayId: RELAY_ID,
  fingerprint: "0123 4567 89ab cdef",
  sfu: SFU,
  announcement: NOTICE,
  ...extra,
});
const ours = (extra: Partial<AppConfig> = {}): AppConfig => ({
  relayUrl: RELAY_URL,
  relayId: RELAY_ID,
  sfu: SFU,
  autoCheckUpdates: true,
  ...extra,
});
const relay = () => t.page.relay;
const announcement = () => t.page.relay.announcement.getState().current;

describe("probing and connecting", () => {
  it("a probe answering another id is not ours and leaves the announcement", async () => {
    const earlier = { ...NOTICE, id: "fedcba9876543210" };
    relay().announcement.getState().set(earlier);
    t.host.answer("probe_relay", { value: probe({ relayId: OTHER_ID }) });
    await expect(relay().probe()).resolves.toEqual({ kind: "notOurs" });
    expect(announcement()).toEqual(earlier);
    expect(t.argsOf("probe_relay")).toEqual([{ url: RELAY_URL }]);
  });

  const failures: { kind: string; code: number; want: string }[] = [
    { kind: "relay_untrusted", code: 9, want: "notOurs" },
    { kind: "relay_unreachable", code: 8, want: "unreachable" },
    { kind: "invalid_input", code: 7, want: "unreachable" },
  ];
  for (const f of failures) {
    it(`a probe failing with ${f.kind} gives ${f.want}`, async () => {
      t.host.answer("probe_relay", { error: { code: f.code, kind: f.kind, message: f.kind, field: null } });
      await expect(relay().connect()).resolves.toEqual({ kind: f.want });
      expect(t.count("save_config")).toBe(0);
    });
  }

  it("two connects at once share one probe and one save", async () => {
    t.host.hold("probe_relay");
    const first = relay().connect();
    const second = relay().connect();
    await settle();
    expect(t.count("probe_relay")).toBe(1);
    t.host.held("probe_relay")[0]!.release({ value: probe() });
    await expect(first).resolves.toEqual({ kind: "connected" });
    await expect(second).resolves.toEqual({ kind: "connected" });
    expect(t.argsOf("save_config")).toEqual([{ config: ours() }]);
    expect(announcement()).toEqual(NOTICE);
    expect(t.page.prefs.getState().config).toEqual(ours());
  });

  it("a failed save is handed back", async () => {
    t.host
      .answer("probe_relay", { value: probe() })
      .answer("save_config", { error: { code: 2003, kind: "io", message: "disk full", field: null } });
    await expect(relay().connect()).resolves.toMatchObject({ kind: "saveFailed", error: { kind: "io" } });
  });
});

describe("the announcement refresh", () => {
  async function configured(config: AppConfig | null): Promise<void> {
    t.configure(config);
    await t.registry.resync();
  }

  it("an unchanged call server gives unchanged without save_config", async () => {
    await configured(ours());
    t.host.answer("probe_relay", { value: probe() });
    await expect(relay().refreshAnnouncement()).resolves.toBe("unchanged");
    expect(t.count("save_config")).toBe(0);
    expect(announcement()).toEqual(NOTICE);
  });

  it("a new call server is saved without a resync", async () => {
    await configured(ours({ sfu: null }));
    t.host.answer("probe_relay", { value: probe() });
    const before = t.count("engine_state");
    await expect(relay().refreshAnnouncement()).resolves.toBe("updated");
    expect(t.argsOf("save_config")).toEqual([{ config: ours() }]);
    expect(t.count("engine_state")).toBe(before);
  });

  const skipped: { why: string; config: AppConfig | null; want: string }[] = [
    { why: "without a configuration", config: null, want: "skipped" },
    { why: "for another relay", config: ours({ relayUrl: "https://other.test" }), want: "skipped" },
  ];
  for (const s of skipped) {
    it(`is skipped ${s.why}`, async () => {
      await configured(s.config);
      await expect(relay().refreshAnnouncement()).resolves.toBe(s.want);
      expect(t.count("probe_relay")).toBe(0);
    });
  }

  it("fails quietly with a debug line when the save fails", async () => {
    const lines: string[] = [];
    const spy = vi.spyOn(console, "debug").mockImplementation((line: string) => void lines.push(line));
    await configured(ours({ sfu: null }));
    t.host
      .answer("probe_relay", { value: probe() })
      .answer("save_config", { error: { code: 2003, kind: "io", message: "disk full", field: null } });
    await expect(relay().refreshAnnouncement()).resolves.toBe("failed");
    spy.mockRestore();
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(/^\[relay\] saving the relay's new announcement failed/);
  });

  it("a configuration changed during the probe skips the save", async () => {
    await configured(ours({ sfu: null }));
    t.host.hold("probe_relay");
    const refreshing = relay().refreshAnnouncement();
    await settle();
    t.page.prefs.setState({ config: ours({ relayUrl: "https://other.test" }) });
    t.host.held("probe_relay")[0]!.release({ value: probe() });
    await expect(refreshing).resolves.toBe("skipped");
    expect(t.count("save_config")).toBe(0);
  });

  it("a sync pass that found the announcement changed shows the new one at once, and the cleared one goes", async () => {
    await configured(ours());
    t.host.answer("probe_relay", { value: probe() });
    t.dispatcher.dispatch({ type: "announcementChanged" });
    await settle();
    expect(announcement()).toEqual(NOTICE);
    t.host.answer("probe_relay", { value: probe({ announcement: null }) });
    t.dispatcher.dispatch({ type: "announcementChanged" });
    await settle();
    expect(announcement()).toBeNull();
    expect(t.count("probe_relay")).toBe(2);
    expect(t.count("save_config")).toBe(0);
  });

  it("an unlock reads the announcement again; a refresh that stays unlocked does not", async () => {
    await configured(ours());
    await t.page.session.store.getState().refresh();
    expect(t.count("probe_relay")).toBe(0);
    t.host.answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().refresh();
    expect(t.count("probe_relay")).toBe(0);
    t.host.answer("probe_relay", { value: probe() }).answer("engine_state", { value: unlocked(ID_A) });
    await t.page.session.store.getState().refresh();
    await settle();
    expect(t.count("probe_relay")).toBe(1);
    expect(announcement()).toEqual(NOTICE);
  });

  it("a changed announcement of a relay that is not the build's probes nothing", async () => {
    await configured(ours({ relayUrl: "https://other.test" }));
    t.dispatcher.dispatch({ type: "announcementChanged" });
    await settle();
    expect(t.count("probe_relay")).toBe(0);
    expect(announcement()).toBeNull();
  });

  it("the refresher started without a configuration probes as soon as one is saved, then every 6 h", async () => {
    await configured(null);
    const stop = relay().startRefresher();
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(t.count("probe_relay")).toBe(0);
    t.host.answer("probe_relay", { value: probe() });
    await t.page.prefs.getState().saveConfig(ours());
    await settle();
    expect(t.count("probe_relay")).toBe(1);
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(t.count("probe_relay")).toBe(2);
    stop();
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(t.count("probe_relay")).toBe(2);
  });

  it("the refresher skips its first run after a good probe in the last 60 s", async () => {
    t.host.answer("probe_relay", { value: probe() });
    await relay().connect();
    await vi.advanceTimersByTimeAsync(59_000);
    const stop = relay().startRefresher();
    await settle();
    expect(t.count("probe_relay")).toBe(1);
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(t.count("probe_relay")).toBe(2);
    stop();
  });

  it("a reset forgets the last good probe and the announcement", async () => {
    t.host.answer("probe_relay", { value: probe() });
    await relay().connect();
    expect(announcement()).toEqual(NOTICE);
    t.registry.resetAll();
    expect(announcement()).toBeNull();
    await t.registry.resync();
    const stop = relay().startRefresher();
    await settle();
    expect(t.count("probe_relay")).toBe(2);
    stop();
  });

  it("the refresher runs at once when the last good probe is a minute old", async () => {
    t.host.answer("probe_relay", { value: probe() });
    await relay().connect();
    await vi.advanceTimersByTimeAsync(60_000);
    const stop = relay().startRefresher();
    await settle();
    expect(t.count("probe_relay")).toBe(2);
    stop();
  });
});

describe("the re-probe", () => {
  const unreachable = { code: 8, kind: "relay_unreachable", message: "down", field: null };

  it("runs every 10 s only while unlocked and unreachable; another id does not mark the relay reached", async () => {
    t.configure(ours());
    await t.registry.resync();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.count("probe_relay")).toBe(0);

    const session = t.page.session.store.getState();
    session.noteError(unreachable);
    t.host.answer("probe_relay", { value: probe({ relayId: OTHER_ID }) });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.argsOf("probe_relay")).toEqual([{ url: RELAY_URL }]);
    expect(t.page.session.store.getState().relayReachable).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.count("probe_relay")).toBe(2);

    t.host.answer("probe_relay", { value: probe({ relayId: RELAY_ID.toUpperCase() }) });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.page.session.store.getState().relayReachable).toBe(true);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(t.count("probe_relay")).toBe(3);
  });

  // What a pass brings, or a post the host took, only suggests the relay
  // is back: it asks at once, and only the relay's own answer clears it.
  const hints: { why: string; hint: () => void }[] = [
    {
      why: "a message arrived",
      hint: () =>
        t.dispatcher.dispatch({
          type: "message",
          room: "c".repeat(32),
          message: {
            id: "1".repeat(32),
            author: "e".repeat(64),
            sent: { wallMs: 1, counter: 0, device: "d".repeat(32) },
            text: "hi",
            content: { text: "hi", gif: null, attachments: [] },
            replyTo: null,
            edited: false,
            emoji: [],
            reactions: [],
            pinned: false,
            delivery: null,
          },
        }),
    },
    { why: "a room changed", hint: () => t.dispatcher.dispatch({ type: "roomChanged", room: "c".repeat(32) }) },
    { why: "a post was taken", hint: () => relay().hint() },
  ];
  for (const { why, hint } of hints) {
    it(`asks at once when ${why} while unreachable, and not while reachable`, async () => {
      t.configure(ours());
      await t.registry.resync();
      hint();
      await settle();
      expect(t.count("probe_relay")).toBe(0);

      t.page.session.store.getState().noteError(unreachable);
      t.host.answer("probe_relay", { error: unreachable });
      hint();
      await settle();
      expect(t.count("probe_relay")).toBe(1);
      expect(t.page.session.store.getState().relayReachable).toBe(false);

      t.host.answer("probe_relay", { value: probe() });
      hint();
      await settle();
      expect(t.count("probe_relay")).toBe(2);
      expect(t.page.session.store.getState().relayReachable).toBe(true);
    });
  }

  it("stops when the page is no longer unlocked", async () => {
    t.configure(ours());
    await t.registry.resync();
    t.page.session.store.getState().noteError(unreachable);
    t.host.answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().refresh();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(t.count("probe_relay")).toBe(0);
  });

  it("a probe answering after the page locked does not mark the relay reached", async () => {
    t.configure(ours());
    await t.registry.resync();
    t.page.session.store.getState().noteError(unreachable);
    t.host.hold("probe_relay");
    const probing = relay().reprobe();
    await settle();
    t.host.answer("engine_state", { value: { type: "locked" } });
    await t.page.session.store.getState().refresh();
    t.host.held("probe_relay")[0]!.release({ value: probe() });
    await probing;
    expect(t.page.session.store.getState().relayReachable).toBe(false);
  });
});
