import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button, type ButtonVariant } from "./button";
import { IconButton } from "./icon-button";
import { Pin } from "./icons";
import { Switch } from "./switch";

afterEach(cleanup);

describe("Button", () => {
  it("is a plain button by default, so a form around it is not sent", async () => {
    const submit = vi.fn((e: { preventDefault: () => void }) => e.preventDefault());
    const click = vi.fn();
    render(
      <form onSubmit={submit}>
        <Button variant="primary" onClick={click}>
          Copy
        </Button>
      </form>,
    );
    const button = screen.getByRole("button", { name: "Copy" }) as HTMLButtonElement;
    expect(button.type).toBe("button");
    await userEvent.setup().click(button);
    expect(click).toHaveBeenCalledTimes(1);
    expect(submit).not.toHaveBeenCalled();
  });

  it("sends its form when asked to be a submit button", async () => {
    const submit = vi.fn((e: { preventDefault: () => void }) => e.preventDefault());
    render(
      <form onSubmit={submit}>
        <Button variant="primary" type="submit">
          Continue
        </Button>
      </form>,
    );
    await userEvent.setup().click(screen.getByRole("button", { name: "Continue" }));
    expect(submit).toHaveBeenCalledTimes(1);
  });

  it("disabled sets the disabled state and takes no click", async () => {
    const click = vi.fn();
    render(
      <Button variant="danger" disabled onClick={click}>
        Wipe
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Wipe" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    await userEvent.setup().click(button);
    expect(click).not.toHaveBeenCalled();
  });

  const variants: Array<[ButtonVariant, string]> = [
    ["primary", "ui-button-primary"],
    ["secondary", "ui-button-secondary"],
    ["quiet", "ui-button-quiet"],
    ["danger", "ui-button-danger"],
    ["dangerOutline", "ui-button-danger-outline"],
  ];
  it.each(variants)("%s draws with %s", (variant, cls) => {
    render(<Button variant={variant}>Go</Button>);
    expect(screen.getByRole("button").classList.contains(cls)).toBe(true);
  });

  it("puts leading, children and trailing in that order and passes attributes on", () => {
    render(
      <Button variant="secondary" size="sm" leading={<i>L</i>} trailing={<b>T</b>} aria-describedby="why" className="w-full">
        Middle
      </Button>,
    );
    const button = screen.getByRole("button");
    expect(button.textContent).toBe("LMiddleT");
    expect(button.getAttribute("aria-describedby")).toBe("why");
    expect(button.classList.contains("w-full")).toBe(true);
    expect(button.classList.contains("ui-button-sm")).toBe(true);
  });
});

describe("IconButton", () => {
  it("is named by its label, states pressed only when given, and sizes 28 or 32", () => {
    render(
      <>
        <IconButton label="Pin" icon={Pin} />
        <IconButton label="Pinned" icon={Pin} pressed size={32} />
        <IconButton label="Not pinned" icon={Pin} pressed={false} size={36} />
      </>,
    );
    const plain = screen.getByRole("button", { name: "Pin" });
    expect(plain.hasAttribute("aria-pressed")).toBe(false);
    expect(plain.classList.contains("size-row")).toBe(true);
    expect((plain as HTMLButtonElement).type).toBe("button");
    const on = screen.getByRole("button", { name: "Pinned", pressed: true });
    expect(on.classList.contains("size-control")).toBe(true);
    const off = screen.getByRole("button", { name: "Not pinned", pressed: false });
    expect(off.classList.contains("size-control")).toBe(true);
    const icon = plain.querySelector("svg");
    expect(icon?.classList.contains("size-icon-toolbar")).toBe(true);
    expect(icon?.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("Switch", () => {
  function Harness({ disabled = false }: { disabled?: boolean }) {
    const [on, setOn] = useState(false);
    return <Switch checked={on} onChange={setOn} label="Show previews" disabled={disabled} />;
  }

  it("asks for the opposite of its state on a click, by mouse and by keyboard", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    const toggle = screen.getByRole("switch", { name: "Show previews" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    await user.click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    await user.keyboard(" ");
    expect(toggle.getAttribute("aria-checked")).toBe("false");
  });

  it("stays as it is while disabled", async () => {
    const change = vi.fn();
    render(<Switch checked onChange={change} label="Sounds" disabled />);
    await userEvent.setup().click(screen.getByRole("switch", { name: "Sounds" }));
    expect(change).not.toHaveBeenCalled();
  });
});
