import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ModalDialog } from "./modal-dialog";

afterEach(cleanup);

// Opener shows a button that opens the dialog, as a screen would; the
// dialog closes through its own Cancel button or Escape.
function Opener({ children, onClose }: { children?: ReactNode; onClose?: () => void }) {
  const [open, setOpen] = useState(false);
  const close = () => {
    onClose?.();
    setOpen(false);
  };
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Remove friend
      </button>
      <button type="button">Elsewhere</button>
      {open && (
        <ModalDialog labelledBy="confirm-title" onClose={close}>
          <h2 id="confirm-title">Remove Mira?</h2>
          {children ?? (
            <>
              <button type="button" onClick={close}>
                Cancel
              </button>
              <input aria-label="Reason" />
              <button type="button">Remove</button>
            </>
          )}
        </ModalDialog>
      )}
    </>
  );
}

describe("ModalDialog", () => {
  it("is a modal dialog named by its heading, drawn into the body", async () => {
    const user = userEvent.setup();
    const { container } = render(<Opener />);
    await user.click(screen.getByRole("button", { name: "Remove friend" }));
    const dialog = screen.getByRole("dialog", { name: "Remove Mira?" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.tabIndex).toBe(-1);
    expect(container.contains(dialog)).toBe(false);
    expect(document.body.contains(dialog)).toBe(true);
  });

  it("makes the page behind it inert while open, and gives it back on close", async () => {
    const user = userEvent.setup();
    const { container } = render(<Opener />);
    await user.click(screen.getByRole("button", { name: "Remove friend" }));
    const dialog = screen.getByRole("dialog", { name: "Remove Mira?" });
    expect(container.hasAttribute("inert")).toBe(true);
    expect(dialog.closest("[inert]")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
  });

  it("focuses the first control on open and gives focus back to the opener on close", async () => {
    const user = userEvent.setup();
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "Remove friend" });
    await user.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("wraps Tab and Shift+Tab around its controls", async () => {
    const user = userEvent.setup();
    render(<Opener />);
    await user.click(screen.getByRole("button", { name: "Remove friend" }));
    const cancel = screen.getByRole("button", { name: "Cancel" });
    const reason = screen.getByRole("textbox", { name: "Reason" });
    const remove = screen.getByRole("button", { name: "Remove" });

    await user.tab({ shift: true });
    expect(document.activeElement).toBe(remove);
    await user.tab();
    expect(document.activeElement).toBe(cancel);
    await user.tab();
    expect(document.activeElement).toBe(reason);
    await user.tab();
    expect(document.activeElement).toBe(remove);
    await user.tab();
    expect(document.activeElement).toBe(cancel);
  });

  const outside = [
    { shift: false, lands: "Cancel", why: "Tab from outside brings focus to the first control" },
    { shift: true, lands: "Remove", why: "Shift+Tab from outside brings it to the last" },
  ];
  it.each(outside)("$why", async ({ shift, lands }) => {
    const user = userEvent.setup();
    render(<Opener />);
    await user.click(screen.getByRole("button", { name: "Remove friend" }));
    // Focus leaves the box, as a click on the scrim would take it.
    screen.getByRole("button", { name: "Elsewhere" }).focus();
    await user.tab({ shift });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: lands }));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("Escape suppresses the default and calls the latest onClose", async () => {
    const first = vi.fn();
    const latest = vi.fn();
    const { rerender } = render(
      <ModalDialog labelledBy="t" onClose={first}>
        <button type="button">OK</button>
      </ModalDialog>,
    );
    rerender(
      <ModalDialog labelledBy="t" onClose={latest}>
        <button type="button">OK</button>
      </ModalDialog>,
    );
    const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.activeElement?.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(latest).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
  });

  it("with every control disabled the box keeps focus and Tab does nothing", async () => {
    const user = userEvent.setup();
    render(
      <Opener>
        <button type="button" disabled>
          Wait
        </button>
        <input aria-label="Code" disabled />
      </Opener>,
    );
    await user.click(screen.getByRole("button", { name: "Remove friend" }));
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(dialog);
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    dialog.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    await user.tab();
    expect(document.activeElement).toBe(dialog);
  });

  it("never closes on a press outside the box", async () => {
    const close = vi.fn();
    const user = userEvent.setup();
    render(<Opener onClose={close} />);
    await user.click(screen.getByRole("button", { name: "Remove friend" }));
    const scrim = screen.getByRole("dialog").parentElement as HTMLElement;
    await user.click(scrim);
    fireEvent.pointerDown(document.body);
    expect(close).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("stops listening once closed", async () => {
    const close = vi.fn();
    const { unmount } = render(
      <ModalDialog labelledBy="t" onClose={close}>
        <button type="button">OK</button>
      </ModalDialog>,
    );
    unmount();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(close).not.toHaveBeenCalled();
  });
});
