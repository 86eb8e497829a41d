import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { makeError, recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import { DEVICE, ID_A, unlocked } from "../../testing/page";
import { settleAll } from "../testing";
import { codeGroups, remainingText, toggleSelection } from "./link-dialog";
import { DEVICES_NOTE, LINK_ELSEWHERE, addedText, ordinal } from "./devices";
import { button, makeSettings, openSettings, press, type SettingsTest } from "./testing";

let t: SettingsTest;
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  // The pure cases build no page.
  (t as SettingsTest | undefined)?.done();
  t = undefined as unknown as SettingsTest;
});

const OTHER = "e".repeat(32);
const TWO_DEVICES = [
  { id: DEVICE, thisDevice: true, createdAccount: true },
  { id: OTHER, thisDevice: false, createdAccount: false },
];
const host = (error: AppError) => ({ error });
const section = () => screen.getByRole("region", { name: "Devices" });
const dialog = () => screen.queryByRole("dialog", { name: "Link a device" });
const linkCalls = () => t.host.names().filter((n) => n.endsWith("device_link"));
const pairing = (code: string, expiresAtMs = Date.now() + 120_000) => ({ value: { code, expiresAtMs } });
const pairingCode = () => screen.queryByLabelText("Pairing code")?.textContent;

async function openLink(script: (t: SettingsTest) => void = () => {}) {
  t = makeSettings((s) => {
    s.host.answer("list_devices", { value: TWO_DEVICES }).hold("start_device_link").hold("complete_device_link");
    script(s);
  });
  await openSettings(t, "devices");
  await press("Link a device");
}

// releaseStart answers the oldest held code request.
async function releaseStart(answer: Parameters<ReturnType<SettingsTest["host"]["held"]>[number]["release"]>[0]) {
  t.host.held("start_device_link")[0].release(answer);
  await settleAll();
}

async function tick(name: string) {
  fireEvent.click(screen.getByRole("checkbox", { name: new RegExp(name) }));
  await settleAll();
}

describe("devices list", () => {
  it("marks this original device and offers Revoke only for the others", async () => {
    t = makeSettings((s) => s.host.answer("list_devices", { value: TWO_DEVICES }));
    await openSettings(t, "devices");
    const rows = within(section()).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "This deviceCreated this account. You are using it. It can link and revoke devices. ID dddddddd.",
      "Device eeeeeeeeJoined 2nd of 2.Revoke",
    ]);
    expect(within(rows[1]).getByRole("button", { name: "Revoke Device eeeeeeee" }).hasAttribute("disabled")).toBe(false);
    // A wipe tells the relay nothing, so the list cannot claim its devices
    // are signed in: it says what it holds and that a wiped one stays.
    expect(section().textContent).toContain(DEVICES_NOTE);
    expect(section().textContent).not.toContain("signed in");
  });

  it("labels by what each device is, and revoking the one that created the account asks like any other", async () => {
    const signedIn = [
      { id: OTHER, thisDevice: false, createdAccount: true },
      { id: DEVICE, thisDevice: true, createdAccount: false },
      { id: "f".repeat(32), thisDevice: false, createdAccount: false },
    ];
    t = makeSettings((s) => s.host.answer("list_devices", { value: signedIn }));
    await openSettings(t, "devices");
    const rows = within(section()).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Original deviceCreated this account. ID eeeeeeee.Revoke",
      "This deviceJoined 2nd of 3. You are using it. It can link and revoke devices. ID dddddddd.",
      "Device ffffffffJoined 3rd of 3.Revoke",
    ]);
    await press("Revoke Original device");
    const confirm = screen.getByRole("dialog", { name: "Revoke Original device?" });
    expect(confirm.textContent).toContain(
      "This device is signed out and can never be added back. To use it again it must link as a new device.",
    );
    fireEvent.click(within(confirm).getByRole("button", { name: "Revoke Original device" }));
    await settleAll();
    expect(t.argsOf("revoke_device")).toEqual([{ device: OTHER }]);
  });

  const orders: { why: string; devices: { id: string; thisDevice: boolean; createdAccount: boolean }[]; rows: string[] }[] = [
    {
      why: "after a revocation no row claims the account, and each tells where it joined",
      devices: [
        { id: OTHER, thisDevice: false, createdAccount: false },
        { id: DEVICE, thisDevice: true, createdAccount: false },
      ],
      rows: ["Device eeeeeeeeJoined 1st of 2.Revoke", "This deviceJoined 2nd of 2. You are using it. It can link and revoke devices. ID dddddddd."],
    },
    {
      why: "a device left alone says nothing of order",
      devices: [{ id: DEVICE, thisDevice: true, createdAccount: false }],
      rows: ["This deviceYou are using it. It can link and revoke devices. ID dddddddd."],
    },
  ];
  for (const c of orders) {
    it(c.why, async () => {
      t = makeSettings((s) => s.host.answer("list_devices", { value: c.devices }));
      await openSettings(t, "devices");
      expect(within(section()).getAllByRole("listitem").map((r) => r.textContent)).toEqual(c.rows);
    });
  }

  it("dates the devices this one saw join, and itself, and no others", async () => {
    const joined = Date.UTC(2025, 11, 14, 12);
    const mine = Date.UTC(2026, 0, 3, 12);
    const dated = [
      { id: OTHER, thisDevice: false, createdAccount: true, addedAtMs: null },
      { id: DEVICE, thisDevice: true, createdAccount: false, addedAtMs: mine },
      { id: "f".repeat(32), thisDevice: false, createdAccount: false, addedAtMs: joined },
    ];
    t = makeSettings((s) => s.host.answer("list_devices", { value: dated }));
    await openSettings(t, "devices");
    expect(within(section()).getAllByRole("listitem").map((r) => r.textContent)).toEqual([
      "Original deviceCreated this account. ID eeeeeeee.Revoke",
      `This deviceJoined 2nd of 3. Added ${addedText(mine)}. You are using it. It can link and revoke devices. ID dddddddd.`,
      `Device ffffffffJoined 3rd of 3. Added ${addedText(joined)}.Revoke`,
    ]);
    // A day of another year names the year; two of one day differ by the time.
    expect(addedText(joined, mine)).toContain("2025");
    expect(addedText(joined)).not.toEqual(addedText(joined + 60_000));
  });

  it("counts in ordinals", () => {
    const cases: [number, string][] = [[1, "1st"], [2, "2nd"], [3, "3rd"], [4, "4th"], [11, "11th"], [12, "12th"], [13, "13th"], [21, "21st"], [102, "102nd"], [111, "111th"]];
    expect(cases.map(([n]) => ordinal(n))).toEqual(cases.map(([, want]) => want));
  });

  it("on a linked device disables linking and revoking", async () => {
    const linked = [
      { id: DEVICE, thisDevice: true, createdAccount: false },
      { id: OTHER, thisDevice: false, createdAccount: true },
    ];
    t = makeSettings((s) =>
      s.host.answer("engine_state", { value: unlocked(ID_A, { linkedDevice: true }) }).answer("list_devices", { value: linked }),
    );
    await openSettings(t, "devices");
    const rows = within(section()).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "This deviceJoined 1st of 2. You are using it. Linked with a pairing code, so it cannot link or revoke devices. ID dddddddd.",
      "Original deviceCreated this account. ID eeeeeeee.Revoke",
    ]);
    expect(section().textContent).toContain(LINK_ELSEWHERE);
    expect(section().textContent).not.toContain("original device only");
    expect(button("Link a device").disabled).toBe(true);
    expect(button("Revoke Original device").disabled).toBe(true);
  });

  it("revokes after the confirm, and a failure's Try now revokes the same device again", async () => {
    t = makeSettings((s) =>
      s.host.answer("list_devices", { value: TWO_DEVICES }).answer("revoke_device", host(makeError("relay_unreachable"))),
    );
    await openSettings(t, "devices");
    await press("Revoke Device eeeeeeee");
    const confirm = screen.getByRole("dialog", { name: "Revoke Device eeeeeeee?" });
    fireEvent.click(within(confirm).getByRole("button", { name: "Revoke Device eeeeeeee" }));
    await settleAll();
    expect(screen.getByRole("alert").textContent).toContain(recordText(makeError("relay_unreachable")));
    t.host.answer("revoke_device", { value: null }).answer("list_devices", { value: [TWO_DEVICES[0]] });
    await press("Try now");
    const revokes = t.host.calls.filter((c) => c.cmd === "revoke_device");
    expect(revokes.map((c) => c.args)).toEqual([{ device: OTHER }, { device: OTHER }]);
    expect(within(section()).getAllByRole("listitem")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("link dialog", () => {
  it("ticking a burner cancels the shown code, then asks for both identities in order", async () => {
    await openLink();
    expect(t.host.held("start_device_link")[0].args).toEqual({ identities: [0] });
    await releaseStart(pairing("abcd efgh"));
    expect(pairingCode()).toContain("ABCD");
    await tick("bee");
    expect(within(dialog()!).getByText("Getting a code from this device")).toBeTruthy();
    expect(linkCalls()).toEqual(["start_device_link", "complete_device_link", "cancel_device_link", "start_device_link"]);
    expect(t.host.held("start_device_link")[0].args).toEqual({ identities: [0, 1] });
  });

  it("unticking the last chosen identity sends nothing", async () => {
    await openLink();
    await releaseStart(pairing("abcd"));
    const before = linkCalls().length;
    await tick("amy");
    expect((screen.getByRole("checkbox", { name: /amy/ }) as HTMLInputElement).checked).toBe(true);
    expect(linkCalls()).toHaveLength(before);
    expect(pairingCode()).toContain("ABCD");
  });

  it("drops a code that answers after a newer request", async () => {
    await openLink();
    await tick("bee");
    // The second request waits in the queue behind the first.
    expect(t.host.held("start_device_link")).toHaveLength(1);
    await releaseStart(pairing("oldc"));
    expect(within(dialog()!).getByText("Getting a code from this device")).toBeTruthy();
    await releaseStart(pairing("newc"));
    expect(pairingCode()).toContain("NEWC");
  });

  it("a completed link closes the dialog and names both identities", async () => {
    await openLink();
    await releaseStart(pairing("abcd"));
    await tick("bee");
    await releaseStart(pairing("efgh"));
    const [, latest] = t.host.held("complete_device_link");
    latest.release({ value: null });
    await settleAll();
    expect(dialog()).toBeNull();
    expect(section().textContent).toContain("Linked. The new device now appears in your device list. It has amy and bee.");
    expect(linkCalls().at(-1)).toBe("cancel_device_link");
  });

  it("an expired code of the latest attempt keeps the dialog", async () => {
    await openLink();
    await releaseStart(pairing("abcd"));
    t.host.held("complete_device_link")[0].release(host(makeError("link_expired")));
    await settleAll();
    expect(dialog()).not.toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("an error of a superseded attempt only reaches the session store", async () => {
    await openLink();
    await releaseStart(pairing("abcd"));
    await tick("bee");
    await releaseStart(pairing("efgh"));
    expect(t.page.session.store.getState().relayReachable).toBe(true);
    t.host.held("complete_device_link")[0].release(host(makeError("relay_unreachable")));
    await settleAll();
    expect(dialog()).not.toBeNull();
    expect(pairingCode()).toContain("EFGH");
    expect(screen.queryByRole("alert")).toBeNull();
    // The session store heard of it: it now counts the relay as unreachable.
    expect(t.page.session.store.getState().relayReachable).toBe(false);
  });

  it("a refused code request closes with its text and a Try now that opens it again", async () => {
    await openLink();
    await releaseStart(host(makeError("link_bundle_too_large")));
    expect(dialog()).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("Those identities hold more than one device link can carry. Choose fewer and try again.");
    await press("Try now");
    expect(dialog()).not.toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(t.host.held("start_device_link")).toHaveLength(1);
  });

  it("leaving the section with the dialog open gives the code up", async () => {
    await openLink();
    await releaseStart(pairing("abcd"));
    act(() => t.page.nav.getState().go({ kind: "settings", section: "keyboard" }));
    await settleAll();
    expect(linkCalls().at(-1)).toBe("cancel_device_link");
  });

  it("Cancel gives the code up through the queue", async () => {
    await openLink();
    await releaseStart(pairing("abcd"));
    await press("Cancel");
    expect(dialog()).toBeNull();
    expect(linkCalls().at(-1)).toBe("cancel_device_link");
  });
});

describe("pairing code clock", () => {
  it("counts down, then shows the code as expired", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const start = new Date("2026-01-01T00:00:00Z").getTime();
    vi.setSystemTime(start);
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (s: string) => void writes.push(s) } });
    onTestFinished(() => void delete (navigator as { clipboard?: unknown }).clipboard);
    await openLink();
    await releaseStart(pairing("ab12 cd34-ef56gh", start + 120_000));
    const timer = () => screen.getByRole("timer").textContent;
    expect(timer()).toBe("Code expires in 2:00");
    await press("Copy code");
    expect(writes).toEqual(["AB12-CD34-EF56-GH"]);
    expect(screen.getByLabelText("Pairing code").textContent).toContain("A B 1 2 C D 3 4 E F 5 6 G H");
    for (const [at, want] of [
      [120_000 - 59_001, "1:00"],
      [120_000 - 1, "0:01"],
    ] as const) {
      act(() => {
        vi.setSystemTime(start + at - 250);
        vi.advanceTimersByTime(250);
      });
      expect(timer()).toBe(`Code expires in ${want}`);
    }
    act(() => {
      vi.setSystemTime(start + 120_000 - 250);
      vi.advanceTimersByTime(250);
    });
    expect(screen.getByLabelText("Expired pairing code")).toBeTruthy();
    expect(screen.queryByLabelText("Pairing code")).toBeNull();
    expect(screen.getByTestId("code-bar").style.width).toBe("0%");
    expect(screen.getByText("That code expired. Codes last 2 minutes.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Copy code" })).toBeNull();
    expect(button("Show a new code").className).toContain("ui-button-primary");
  });

  it.each([
    [120_000, "2:00"],
    [59_001, "1:00"],
    [1, "0:01"],
    [0, "0:00"],
  ])("%i ms reads %s", (ms, want) => {
    expect(remainingText(ms)).toBe(want);
  });

  it.each([
    ["ab12 cd34-ef56gh", ["AB12", "CD34", "EF56", "GH"]],
    ["é-xy", ["XY"]],
    ["", []],
  ])("groups %j", (code, want) => {
    expect(codeGroups(code)).toEqual(want);
  });

  it.each([
    [[0], 2, true, [0, 2]],
    [[2], 0, true, [0, 2]],
    [[0, 1], 1, true, [0, 1]],
    [[0, 1], 0, false, [1]],
    [[1], 1, false, null],
  ])("selection %j, index %i ticked %s", (from, index, on, want) => {
    expect(toggleSelection(from, index, on)).toEqual(want);
  });
});

describe("wipe", () => {
  const wipeInput = () => screen.getByLabelText("Type WIPE to confirm") as HTMLInputElement;
  const wipeButton = () => within(screen.getByRole("region", { name: "Wipe this device" })).getByRole("button", { name: "Wipe this device" }) as HTMLButtonElement;

  it.each([
    ["wipe", false],
    [" WIPE", false],
    ["WIPE ", false],
    ["WIPE", true],
  ])("%j arms the button: %s", async (typed, armed) => {
    t = makeSettings();
    await openSettings(t, "devices");
    fireEvent.change(wipeInput(), { target: { value: typed } });
    expect(wipeButton().disabled).toBe(!armed);
  });

  it("a failed wipe shows the banner, keeps the input, and the banner retries", async () => {
    t = makeSettings((s) => s.host.answer("panic_wipe", host(makeError("storage"))));
    await openSettings(t, "devices");
    fireEvent.change(wipeInput(), { target: { value: "WIPE" } });
    fireEvent.click(wipeButton());
    const confirm = screen.getByRole("dialog", { name: "Wipe this device" });
    fireEvent.click(within(confirm).getByRole("button", { name: "Wipe this device" }));
    await settleAll();
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toContain("The wipe did not finish. Some of what Orvane stored may still be on this computer.");
    expect(banner.textContent).toContain(recordText(makeError("storage")));
    expect(wipeInput().value).toBe("WIPE");
    expect(wipeButton().disabled).toBe(false);
    fireEvent.click(within(banner).getByRole("button", { name: "Wipe this device" }));
    await settleAll();
    expect(t.host.names().filter((n) => n === "panic_wipe")).toHaveLength(2);
  });

  it("the banner lies over the unlock form after a wipe failed there", async () => {
    t = makeSettings((s) => s.host.answer("panic_wipe", host(makeError("storage"))));
    await openSettings(t, "devices");
    t.host.answer("engine_state", { value: { type: "locked" } });
    await act(async () => {
      await t.page.session.store.getState().wipe();
    });
    await settleAll();
    expect(screen.getByRole("heading", { name: "Unlock" })).toBeTruthy();
    const banner = screen.getByRole("alert");
    expect(banner.className).toContain("settings-wipe-overlay");
    expect(banner.textContent).toContain("The wipe did not finish.");
  });
});
