import { afterEach, describe, expect, it } from "vitest";
import { makeCommandLayer, makeFacade } from "../client/commands";
import { makeError } from "../client/errors";
import { invoke } from "../client/shell";
import { makeTestPage, RELAY_ID, RELAY_URL, settle } from "../testing/page";
import { createEntry } from "./entry";

// makeTestEntry: the test page with an onboarding store over it, made as the
// screens' test fixture makes it.
function makeTestEntry() {
  const t = makeTestPage();
  const entry = createEntry({ commands: makeFacade(makeCommandLayer(invoke)), registry: t.registry, prefs: t.page.prefs, session: t.page.session.store });
  return { ...t, entry };
}

let t: ReturnType<typeof makeTestEntry>;
afterEach(() => t.done());

const config = { relayUrl: RELAY_URL, relayId: RELAY_ID, sfu: null, autoCheckUpdates: true };
const probe = (relayId: string) => ({ relayId, fingerprint: "", version: "1", announcement: null, sfu: null });

describe("the onboarding store's relay knowledge", () => {
  it.each([
    ["the configured id in upper case is reachable", { value: probe(RELAY_ID.toUpperCase()) }, "reachable"],
    ["another relay's id is untrusted", { value: probe("f".repeat(64)) }, "untrusted"],
    ["an untrusted refusal", { error: makeError("relay_untrusted", null) }, "untrusted"],
    ["no answer", { error: makeError("relay_unreachable", null) }, "unreachable"],
    ["any other failure", { error: makeError("internal", null) }, "unreachable"],
  ] as const)("%s", async (_why, answer, want) => {
    t = makeTestEntry();
    t.configure(config);
    t.host.answer("probe_relay", answer);
    await t.entry.store.getState().checkRelay();
    expect(t.entry.store.getState().relay).toBe(want);
    expect(t.entry.store.getState().relayUrl).toBe(RELAY_URL);
    expect(t.argsOf("probe_relay")).toEqual([{ url: RELAY_URL }]);
  });

  it("without a configuration knows nothing and probes nothing", async () => {
    t = makeTestEntry();
    t.host.answer("get_config", { error: makeError("io", null) });
    t.entry.store.setState({ relay: "reachable", relayUrl: "x" });
    await t.entry.store.getState().checkRelay();
    expect(t.entry.store.getState()).toMatchObject({ relay: "unknown", relayUrl: null });
    expect(t.count("probe_relay")).toBe(0);
  });

  it.each([
    ["a refusal the relay sent (1015) means it answered", makeError("relay_account_name_taken"), "reachable"],
    ["a relay code at the top of the range", { code: 1999, kind: "relay_new_thing", message: "", field: null }, "reachable"],
    ["no answer", makeError("relay_unreachable", null), "unreachable"],
    ["untrusted", makeError("relay_untrusted", null), "untrusted"],
    ["a local failure says nothing about the relay", makeError("wrong_password"), "unknown"],
    ["a page-side code above the range", makeError("not_configured", null), "unknown"],
  ] as const)("noteError: %s", (_why, error, want) => {
    t = makeTestEntry();
    t.entry.store.getState().noteError(error);
    expect(t.entry.store.getState().relay).toBe(want);
  });

  it("uses only the newest probe's answer when two overlap", async () => {
    t = makeTestEntry();
    t.configure(config);
    t.host.hold("probe_relay");
    const first = t.entry.store.getState().checkRelay();
    await settle();
    const second = t.entry.store.getState().checkRelay();
    await settle();
    const [a, b] = t.host.held("probe_relay");
    b.release({ value: probe(RELAY_ID) });
    await second;
    a.release({ error: makeError("relay_unreachable", null) });
    await first;
    expect(t.entry.store.getState().relay).toBe("reachable");
  });

  it("drops a probe answer that comes after a form's result or a reset", async () => {
    t = makeTestEntry();
    t.configure(config);
    t.host.hold("probe_relay");
    const pending = t.entry.store.getState().checkRelay();
    await settle();
    t.entry.store.getState().noteError(makeError("relay_unreachable", null));
    t.host.held("probe_relay")[0].release({ value: probe(RELAY_ID) });
    await pending;
    expect(t.entry.store.getState().relay).toBe("unreachable");

    const again = t.entry.store.getState().checkRelay();
    await settle();
    t.entry.store.getState().holdPhrase(["a"]);
    t.registry.resetAll();
    t.host.held("probe_relay")[0].release({ value: probe(RELAY_ID) });
    await again;
    expect(t.entry.store.getState()).toMatchObject({ relay: "unknown", phrase: null, relayUrl: null });
  });

  it("clears submitting however the work ends", async () => {
    t = makeTestEntry();
    const seen: boolean[] = [];
    await t.entry.submitting(async () => seen.push(t.entry.store.getState().submitting));
    await expect(
      t.entry.submitting(async () => {
        throw new Error("boom");
      }),
    ).rejects.toThrow("boom");
    expect(seen).toEqual([true]);
    expect(t.entry.store.getState().submitting).toBe(false);
  });

  it("keeps its own copy of a held phrase", () => {
    t = makeTestEntry();
    const words = ["one", "two"];
    t.entry.store.getState().holdPhrase(words);
    words.push("three");
    expect(t.entry.store.getState().phrase).toEqual(["one", "two"]);
  });
});
