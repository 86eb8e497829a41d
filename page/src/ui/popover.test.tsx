import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { openLayer } from "./layers";
import { ModalDialog } from "./modal-dialog";
import { PaletteDialog } from "./palette/dialog";
import { Popover } from "./popover";

afterEach(cleanup);

// Menu is a control that toggles a popover, the way screens hold one.
function Menu() {
  const [open, setOpen] = useState(false);
  return (
    <div className="relative">
      <button type="button" onClick={() => setOpen(!open)} aria-expanded={open}>
        Status
      </button>
      <Popover open={open} onClose={() => setOpen(false)} label="Set status">
        <button type="button">Away</button>
      </Popover>
    </div>
  );
}

function Page() {
  return (
    <>
      <Menu />
      <p>Elsewhere on the page</p>
    </>
  );
}

describe("Popover", () => {
  it("shows only while open, as a dialog named by its label", async () => {
    const user = userEvent.setup();
    render(<Page />);
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Status" }));
    const box = screen.getByRole("dialog", { name: "Set status" });
    expect(box.getAttribute("aria-modal")).toBeNull();
    expect(box.className).toBe("ui-popover ui-popover-below ui-popover-end");
  });

  const closers = [
    { why: "Escape anywhere", act: async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}") },
    {
      why: "a press outside its parent",
      act: async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByText("Elsewhere on the page")),
    },
  ];
  it.each(closers)("closes on $why", async ({ act }) => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "Status" }));
    await act(user);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a press inside it stays open", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "Status" }));
    await user.click(screen.getByRole("button", { name: "Away" }));
    expect(screen.getByRole("dialog", { name: "Set status" })).toBeTruthy();
  });

  it("a press on the opening control is left to the control, which toggles it", async () => {
    const user = userEvent.setup();
    render(<Page />);
    const control = screen.getByRole("button", { name: "Status" });
    await user.click(control);
    await user.click(control);
    // Had the outside-press rule fired too, the control's toggle would have
    // opened it again.
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(control);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("placement follows side and align", () => {
    render(
      <div className="relative">
        <Popover open onClose={() => {}} label="Above" side="above" align="start">
          x
        </Popover>
      </div>,
    );
    expect(screen.getByRole("dialog", { name: "Above" }).className).toBe("ui-popover ui-popover-above ui-popover-start");
  });

  it("inside a modal dialog, Escape closes the popover first and the dialog next", async () => {
    const user = userEvent.setup();
    function Both() {
      const [dialog, setDialog] = useState(true);
      return dialog ? (
        <ModalDialog labelledBy="h" onClose={() => setDialog(false)}>
          <h2 id="h">Settings</h2>
          <Menu />
        </ModalDialog>
      ) : null;
    }
    render(<Both />);
    await user.click(screen.getByRole("button", { name: "Status" }));
    expect(screen.getByRole("dialog", { name: "Set status" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Set status" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("under the command palette, Escape closes the palette first and the popover next", async () => {
    const user = userEvent.setup();
    function Both() {
      const [palette, setPalette] = useState(false);
      return (
        <>
          <Menu />
          <button type="button" onClick={() => setPalette(true)}>
            Palette
          </button>
          {palette && (
            <PaletteDialog query="" groups={[]} onQuery={() => {}} onRun={() => {}} onClose={() => setPalette(false)} splitHint="" />
          )}
        </>
      );
    }
    render(<Both />);
    await user.click(screen.getByRole("button", { name: "Status" }));
    // A click without a press, as a shortcut would open it: the popover stays.
    fireEvent.click(screen.getByRole("button", { name: "Palette" }));
    expect(screen.getByRole("dialog", { name: "Set status" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Set status" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("layers", () => {
  it("an Escape taken by the innermost layer is not taken again by the one under it, even once the first is gone", () => {
    const outer = openLayer();
    const inner = openLayer();
    const escape = new KeyboardEvent("keydown", { key: "Escape" });
    expect(outer.takeEscape(escape)).toBe(false);
    expect(inner.takeEscape(escape)).toBe(true);
    inner.close();
    expect(outer.takeEscape(escape)).toBe(false);
    expect(outer.takeEscape(new KeyboardEvent("keydown", { key: "Enter" }))).toBe(false);
    expect(outer.takeEscape(new KeyboardEvent("keydown", { key: "Escape" }))).toBe(true);
    outer.close();
  });
});
