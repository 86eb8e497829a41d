// A layer that shows is painted with its keys already taken: a key pressed
// the moment a person sees it must reach it, however late the browser runs
// React's passive effects. A layout effect drawn after the layer runs where
// the first paint would, and presses Escape there.
import { cleanup, render, screen } from "@testing-library/react";
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsShell } from "../screens/settings/shell";
import { ModalDialog } from "./modal-dialog";
import { Popover } from "./popover";

afterEach(cleanup);

function AtFirstPaint({ seen }: { seen: (focused: Element | null) => void }) {
  const done = useRef(false);
  useLayoutEffect(() => {
    if (done.current) {
      return;
    }
    done.current = true;
    seen(document.activeElement);
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  }, [seen]);
  return null;
}

describe("a layer at its first paint", () => {
  const rows: { what: string; draw: (close: () => void) => ReactNode; focus: string | null }[] = [
    {
      what: "a dialog holds the focus and closes",
      draw: (close) => (
        <ModalDialog labelledBy="t" onClose={close}>
          <h2 id="t">Leave the server?</h2>
          <button type="button">Cancel</button>
        </ModalDialog>
      ),
      focus: "Cancel",
    },
    {
      what: "a popover closes",
      draw: (close) => (
        <div className="relative">
          <Popover open onClose={close} label="Your profile">
            <button type="button">Set a status</button>
          </Popover>
        </div>
      ),
      focus: null,
    },
    {
      what: "settings are left",
      draw: (close) => (
        <SettingsShell current="account" owner={false} onSelect={() => {}} onBack={close}>
          <p>content</p>
        </SettingsShell>
      ),
      focus: null,
    },
  ];
  it.each(rows)("$what on an Escape pressed there", ({ draw, focus }) => {
    const close = vi.fn();
    let focused: Element | null = null;
    render(
      <>
        {draw(close)}
        <AtFirstPaint seen={(el) => (focused = el)} />
      </>,
    );
    if (focus !== null) {
      expect(focused).toBe(screen.getByRole("button", { name: focus }));
    }
    expect(close).toHaveBeenCalledTimes(1);
  });
});
