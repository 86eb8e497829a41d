import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { makeError, recordText } from "../../client/errors";
import { loadProcess, loadUpdater } from "../../client/lazy";
import type { AppConfig } from "../../client/types";
import { makeTestPage, RELAY_ID, RELAY_URL } from "../../testing/page";
import { settleAll } from "../testing";
import { button, makeSettings, openSettings, press, type SettingsTest } from "./testing";
import { checkingNote, SERVERLESS_DESCRIPTION, UPDATES_DESCRIPTION, updateServerName } from "./updates";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  t.done();
});

beforeAll(async () => {
  await loadUpdater();
  await loadProcess();
});

const config: AppConfig = { relayUrl: RELAY_URL, relayId: RELAY_ID, sfu: null, autoCheckUpdates: true };
const found = (version: string, rid = 7) => ({ value: { rid, currentVersion: "0.1.0", version, body: "Faster search.", rawJson: {} } });
const section = () => screen.getByRole("region", { name: "Updates" });
const result = () => screen.getByTestId("update-check-result").textContent;

async function open(script: (t: SettingsTest) => void = () => {}) {
  t = makeSettings((s) => {
    s.configure(config);
    s.host.answer("app_version", { value: "0.1.0" }).answer("plugin:updater|check", { value: null }).answer("plugin:updater|download", { value: 8 });
    script(s);
  });
  await openSettings(t, "updates");
}

describe("updates section", () => {
  it("shows the version, the switch and the note about what a check contacts", async () => {
    await open();
    expect(section().textContent).toContain("Orvane 0.1.0");
    expect(section().textContent).toContain("Not checked yet.");
    expect(screen.getByRole("switch", { name: "Check for updates automatically" }).getAttribute("aria-checked")).toBe("true");
    expect(section().textContent).toContain(checkingNote("updates.test"));
    expect(section().textContent).toContain(UPDATES_DESCRIPTION);
  });

  it("in a build without an update server says so, and offers neither a check nor the switch", async () => {
    t = makeSettings((s) => {
      s.configure(config);
      s.host.answer("app_version", { value: "0.1.0" });
      s.screens.page = { ...s.page, updater: { ...s.page.updater, endpoint: "" } };
    });
    await openSettings(t, "updates");
    expect(section().textContent).toContain("This build of Orvane has no update server, so it cannot check for updates.");
    expect(section().textContent).not.toContain("Check your connection");
    // Nothing in the section claims downloads this build never makes.
    expect(section().textContent).toContain(SERVERLESS_DESCRIPTION);
    expect(section().textContent).not.toMatch(/downloads (signed updates|in the background)/);
    const toggle = screen.getByRole("switch", { name: "Check for updates automatically" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
    expect(button("Check now").disabled).toBe(true);
  });

  it("a build without an update server never checks, by hand or on the schedule", async () => {
    const p = makeTestPage({ updateEndpoint: "" });
    try {
      p.configure(config);
      await p.page.session.store.getState().refresh();
      await p.page.prefs.getState().refresh();
      const stop = p.page.updater.startScheduler();
      await expect(p.page.updater.checkNow()).resolves.toEqual({ kind: "noServer" });
      await settleAll();
      stop();
      expect(p.count("plugin:updater|check")).toBe(0);
    } finally {
      p.done();
    }
  });

  it.each([
    ["", "the update server"],
    ["https://releases.example.org/orvane/latest.json", "releases.example.org"],
  ])("names the server of %j as %s", (endpoint, want) => {
    t = makeSettings();
    expect(updateServerName(endpoint)).toBe(want);
  });

  it.each([
    [{ value: null }, "Orvane 0.1.0 is the newest version.", true],
    [{ text: "offline" }, "Could not check for updates. Orvane is still on 0.1.0. Check your connection, then choose Check now.", false],
  ])("Check now answers %j with its text", async (answer, want, checked) => {
    await open((s) => s.host.answer("plugin:updater|check", answer));
    await press("Check now");
    expect(result()).toBe(want);
    expect(section().textContent?.includes("Last checked today at")).toBe(checked);
    expect(button("Check now").disabled).toBe(false);
  });

  it("Check now during an automatic check asks the updater once and shows that check's result", async () => {
    await open((s) => s.host.hold("plugin:updater|check"));
    let automatic: Promise<unknown> = Promise.resolve();
    act(() => {
      automatic = t.page.updater.checkNow();
    });
    await settleAll();
    expect(button("Checking").disabled).toBe(true);
    // The button is disabled while checking; the section's own call joins.
    await act(async () => {
      const joined = t.page.updater.checkNow();
      t.host.held("plugin:updater|check")[0].release(found("0.2.0"));
      await Promise.all([automatic, joined]);
    });
    await settleAll();
    expect(t.count("plugin:updater|check")).toBe(1);
    expect(section().textContent).toContain("Orvane 0.2.0 is ready. Restart to update.");
  });

  it("Check now during a download shows nothing and asks nothing", async () => {
    await open((s) => s.host.answer("plugin:updater|check", found("0.2.0")).hold("plugin:updater|download"));
    await press("Check now");
    expect(result()).toBe("Orvane 0.2.0 is out. It downloads in the background.");
    expect(section().textContent).toContain("Downloading Orvane 0.2.0 in the background, 0%.");
    await press("Check now");
    expect(result()).toBe("");
    expect(t.count("plugin:updater|check")).toBe(1);
  });

  it("a failed save of the switch shows its error and keeps the saved value", async () => {
    await open((s) => s.host.answer("save_config", { error: makeError("io") }));
    fireEvent.click(screen.getByRole("switch", { name: "Check for updates automatically" }));
    await settleAll();
    expect(screen.getByRole("alert").textContent).toContain(recordText(makeError("io")));
    expect(screen.getByRole("switch", { name: "Check for updates automatically" }).getAttribute("aria-checked")).toBe("true");
  });
});

describe("update bar", () => {
  const bar = () => screen.queryByRole("region", { name: "Update" });

  it("shows once an update is ready, hides after Later, and returns while restarting", async () => {
    await open((s) => s.host.answer("plugin:updater|check", found("0.2.0")).hold("plugin:process|restart"));
    expect(bar()).toBeNull();
    await press("Check now");
    expect(bar()?.textContent).toContain("Orvane 0.2.0 is ready. Restart to update.");
    fireEvent.click(within(bar()!).getByRole("button", { name: "Later" }));
    await settleAll();
    expect(bar()).toBeNull();
    await press("Restart now");
    expect(bar()?.textContent).toContain("Restarting into Orvane 0.2.0");
  });

  it("shows in the main frame's banner strip too", async () => {
    await open((s) => s.host.answer("plugin:updater|check", found("0.2.0")));
    await press("Check now");
    act(() => t.page.nav.getState().go({ kind: "home", page: "friends" }));
    await settleAll();
    expect(bar()?.textContent).toContain("Orvane 0.2.0 is ready. Restart to update.");
  });
});
