import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Avatar } from "./avatar";
import { CountBadge } from "./count-badge";
import { KeyCap } from "./key-cap";
import { Separator } from "./separator";

afterEach(cleanup);

describe("CountBadge", () => {
  const cases = [
    { count: 100, shows: "99+", why: "over 99 is shortened on screen, never in its name" },
    { count: 99, shows: "99", why: "99 still fits" },
    { count: 1, shows: "1", why: "a single item" },
    { count: 12345, shows: "99+", why: "far over" },
  ];
  it.each(cases)("$count shows $shows ($why)", ({ count, shows }) => {
    render(<CountBadge count={count} label="unread messages" />);
    const badge = screen.getByRole("img", { name: `${count} unread messages` });
    expect(badge.textContent).toBe(shows);
  });
});

describe("Avatar", () => {
  const cases = [
    { size: 19, corner: "rounded-sm", letter: "10px", why: "round(19 × 0.46) = 9 is raised to the 10px minimum" },
    { size: 20, corner: "rounded-md", letter: "10px", why: "20 is the first size with the larger corner" },
    { size: 40, corner: "rounded-md", letter: "18px", why: "round(40 × 0.46) = 18" },
    { size: 80, corner: "rounded-md", letter: "37px", why: "round(36.8) = 37" },
  ];
  it.each(cases)("$size px: $corner and a $letter letter ($why)", ({ size, corner, letter }) => {
    const { container } = render(<Avatar name="mira" size={size} />);
    const avatar = container.firstElementChild as HTMLElement;
    expect(avatar.classList.contains(corner)).toBe(true);
    expect(avatar.classList.contains(corner === "rounded-sm" ? "rounded-md" : "rounded-sm")).toBe(false);
    expect(avatar.style.fontSize).toBe(letter);
    expect(avatar.style.width).toBe(`${size}px`);
    expect(avatar.style.height).toBe(`${size}px`);
  });

  const letters = [
    { name: "mira", letter: "M", why: "lower case is raised" },
    { name: "élan", letter: "É", why: "a letter outside ASCII is raised too" },
    { name: "7th", letter: "7", why: "a digit stays" },
    { name: "😀 smile", letter: "\ud83d", why: "one UTF-16 unit, not one code point" },
  ];
  it.each(letters)("the letter of $name is $letter ($why)", ({ name, letter }) => {
    const { container } = render(<Avatar name={name} size={32} />);
    expect(container.firstElementChild?.textContent).toBe(letter);
  });

  it("is an image named by the name when labelled, hidden otherwise", () => {
    const { container, rerender } = render(<Avatar name="Mira" size={32} labelled />);
    expect(screen.getByRole("img", { name: "Mira" })).toBe(container.firstElementChild);
    rerender(<Avatar name="Mira" size={32} />);
    expect(screen.queryByRole("img")).toBeNull();
    expect(container.firstElementChild?.getAttribute("aria-hidden")).toBe("true");
  });

  it("shows the picture instead of the letter, and the own colour only without one", () => {
    const { container, rerender } = render(<Avatar name="Mira" size={32} own />);
    const avatar = () => container.firstElementChild as HTMLElement;
    expect(avatar().classList.contains("bg-orvane-700")).toBe(true);
    rerender(<Avatar name="Mira" size={32} />);
    expect(avatar().classList.contains("bg-surface-hover")).toBe(true);
    rerender(<Avatar name="Mira" size={32} src="blob:orvane://localhost/pic" own />);
    expect(avatar().textContent).toBe("");
    expect(avatar().querySelector("img")?.getAttribute("src")).toBe("blob:orvane://localhost/pic");
    expect(avatar().querySelector("img")?.getAttribute("alt")).toBe("");
  });
});

describe("KeyCap and Separator", () => {
  it("a key cap is a keyboard key in the tone asked for", () => {
    render(
      <>
        <KeyCap>K</KeyCap>
        <KeyCap tone="secondary">Enter</KeyCap>
      </>,
    );
    const [muted, secondary] = document.querySelectorAll("kbd");
    expect(muted.classList.contains("text-text-muted")).toBe(true);
    expect(secondary.classList.contains("text-text-secondary")).toBe(true);
    expect(secondary.textContent).toBe("Enter");
  });

  it("a separator states only the vertical orientation", () => {
    render(
      <>
        <Separator />
        <Separator orientation="vertical" />
      </>,
    );
    const [across, down] = screen.getAllByRole("separator");
    expect(across.hasAttribute("aria-orientation")).toBe(false);
    expect(down.getAttribute("aria-orientation")).toBe("vertical");
  });
});
