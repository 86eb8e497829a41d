import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeError } from "../../client/errors";
import { ConfirmDialog, DangerConfirmDialog, DirectDrawing, ErrorAlert, LinkDrawing, RelayedDrawing, SelectField, StatusLine } from ".";

afterEach(cleanup);

describe("confirm dialogs", () => {
  it.each([
    ["default", "ui-button-primary"],
    ["danger", "ui-button-danger"],
  ] as const)("with tone %s open on Cancel and call back", (tone, confirmClass) => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<ConfirmDialog title="Delete it?" body="Gone for good." confirmLabel="Delete" tone={tone} onConfirm={onConfirm} onCancel={onCancel} />);
    const dialog = screen.getByRole("dialog", { name: "Delete it?" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    const confirm = screen.getByRole("button", { name: "Delete" });
    expect(confirm.className).toContain(confirmClass);
    fireEvent.click(confirm);
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(2);
    // The dialog never removes itself.
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it.each([
    [true, "ui-button-danger"],
    [false, "ui-button-primary"],
  ])("the danger dialog with danger %s", (danger, confirmClass) => {
    render(<DangerConfirmDialog title="Wipe?" body="b" confirmLabel="Wipe" cancelLabel="Keep" danger={danger} onConfirm={() => {}} onCancel={() => {}} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Keep" }));
    expect(screen.getByRole("button", { name: "Wipe" }).className).toContain(confirmClass);
  });
});

describe("small blocks", () => {
  it.each([
    ["without a retry", false],
    ["with a retry", true],
  ])("the error alert %s", (_why, retry) => {
    const onRetry = vi.fn();
    render(<ErrorAlert error={makeError("relay_unreachable")} {...(retry ? { onRetry } : {})} />);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).not.toBe("");
    expect(screen.queryByRole("button", { name: "Try now" }) !== null).toBe(retry);
    if (retry) {
      fireEvent.click(screen.getByRole("button", { name: "Try now" }));
      expect(onRetry).toHaveBeenCalledTimes(1);
    }
  });

  it("binds the select's label and reports changes", () => {
    const onChange = vi.fn();
    render(<SelectField label="Theme" value="a" onChange={onChange} options={[{ value: "a", label: "A" }, { value: "b", label: "B" }]} />);
    fireEvent.change(screen.getByLabelText("Theme"), { target: { value: "b" } });
    expect(onChange).toHaveBeenCalledWith("b");
    render(<StatusLine>Reading your friends…</StatusLine>);
    expect(screen.getByRole("status").textContent).toBe("Reading your friends…");
  });

  it("draws the routes on a 92 by 16 grid", () => {
    const { container } = render(
      <>
        <RelayedDrawing />
        <DirectDrawing />
        <LinkDrawing />
      </>,
    );
    const svgs = Array.from(container.querySelectorAll("svg"));
    expect(svgs.map((s) => s.getAttribute("viewBox"))).toEqual(["0 0 92 16", "0 0 92 16", "0 0 92 16"]);
    expect(svgs[0].querySelector("circle")?.getAttribute("cx")).toBe("46");
    const open = svgs[2].querySelectorAll("rect")[1];
    expect([open.getAttribute("x"), open.classList.contains("ui-glyph-solid")]).toEqual(["85.75", false]);
  });
});
