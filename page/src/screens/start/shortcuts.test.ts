import { afterEach, describe, expect, it, vi } from "vitest";
import { handleShortcut } from "./shortcuts";

const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";

afterEach(() => {
  document.body.innerHTML = "";
});

type Row = [why: string, init: KeyboardEventInit, agent: string, modal: boolean, locks: boolean];

const ctrlShiftL: KeyboardEventInit = { key: "L", code: "KeyL", ctrlKey: true, shiftKey: true };

const rows: Row[] = [
  ["Control+Shift+L locks", ctrlShiftL, WINDOWS, false, true],
  ["the character l on another layout's key", { key: "l", code: "KeyO", ctrlKey: true, shiftKey: true }, WINDOWS, false, true],
  ["the L key whatever its character", { key: "ł", code: "KeyL", ctrlKey: true, shiftKey: true }, WINDOWS, false, true],
  ["a repeated key", { ...ctrlShiftL, repeat: true }, WINDOWS, false, false],
  ["Alt held", { ...ctrlShiftL, altKey: true }, WINDOWS, false, false],
  ["Meta held", { ...ctrlShiftL, metaKey: true }, WINDOWS, false, false],
  ["without Shift", { key: "l", code: "KeyL", ctrlKey: true }, WINDOWS, false, false],
  ["without Control", { key: "L", code: "KeyL", shiftKey: true }, WINDOWS, false, false],
  ["an open modal dialog", ctrlShiftL, WINDOWS, true, false],
  ["another letter", { key: "K", code: "KeyK", ctrlKey: true, shiftKey: true }, WINDOWS, false, false],
  ["Command+Shift+L on an Apple platform", { key: "L", code: "KeyL", metaKey: true, shiftKey: true }, MAC, false, true],
  ["Control+Shift+L on an Apple platform", ctrlShiftL, MAC, false, false],
];

describe("the lock shortcut", () => {
  it.each(rows)("%s", (_why, init, userAgent, modal, locks) => {
    if (modal) {
      document.body.innerHTML = '<div role="dialog" aria-modal="true"></div>';
    }
    const lock = vi.fn();
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true, bubbles: true });
    handleShortcut(event, { lock, userAgent, doc: document });
    expect(lock).toHaveBeenCalledTimes(locks ? 1 : 0);
    expect(event.defaultPrevented).toBe(locks);
  });

  it("ignores a key whose default another handler suppressed", () => {
    const lock = vi.fn();
    const event = new KeyboardEvent("keydown", { ...ctrlShiftL, cancelable: true });
    event.preventDefault();
    handleShortcut(event, { lock, userAgent: WINDOWS, doc: document });
    expect(lock).not.toHaveBeenCalled();
  });
});
