import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChannelRouteLine, RouteChip, RouteGlyph, RouteStrip, type RouteKind, type RouteState } from "./route";

afterEach(cleanup);

// The strip's drawing told apart by what it holds: a padlock is a circle,
// the private form adds brackets, the fell-back line steps down.
function stripShape(svg: SVGElement | null): string {
  if (svg === null) {
    return "none";
  }
  const html = svg.innerHTML;
  if (svg.querySelector("circle") === null) {
    return "direct";
  }
  if (html.includes("H37V15")) {
    return "private";
  }
  if (html.includes("L38 12")) {
    return "fellBack";
  }
  return "relayed";
}

describe("RouteChip", () => {
  const cases: Array<{ state: RouteState; offline: boolean; text: string; colour: string; strip: string; why: string }> = [
    { state: "relayed", offline: false, text: "Relayed", colour: "text-text-secondary", strip: "relayed", why: "through the relay" },
    { state: "direct", offline: false, text: "Direct link, messages relayed", colour: "text-direct", strip: "direct", why: "a direct link is green and says both what it exposes and that messages are relayed" },
    { state: "fellBack", offline: false, text: "Fell back to relay", colour: "text-fallback", strip: "fellBack", why: "amber after a fall-back" },
    { state: "private", offline: false, text: "Private", colour: "text-text-secondary", strip: "private", why: "a private route" },
    { state: "private", offline: true, text: "Offline", colour: "text-text-secondary", strip: "private", why: "a private route keeps its strip offline" },
    { state: "direct", offline: true, text: "Offline", colour: "text-text-secondary", strip: "relayed", why: "any other route shows the relayed strip offline" },
    { state: "fellBack", offline: true, text: "Offline", colour: "text-text-secondary", strip: "relayed", why: "offline drops the amber too" },
  ];
  it.each(cases)("$state, offline $offline: $text ($why)", ({ state, offline, text, colour, strip }) => {
    render(<RouteChip state={state} offline={offline} onOpen={() => {}} />);
    const chip = screen.getByRole("button", { name: `Connection: ${text}. Open details` });
    expect(chip.textContent).toBe(text);
    expect(chip.classList.contains(colour)).toBe(true);
    for (const other of ["text-direct", "text-fallback", "text-text-secondary"].filter((c) => c !== colour)) {
      expect(chip.classList.contains(other)).toBe(false);
    }
    expect(stripShape(chip.querySelector("svg"))).toBe(strip);
  });

  it("states whether its details are open and opens them on a click", async () => {
    const open = vi.fn();
    const { rerender } = render(<RouteChip state="direct" onOpen={open} />);
    const chip = screen.getByRole("button", { name: "Connection: Direct link, messages relayed. Open details", expanded: false });
    await userEvent.setup().click(chip);
    expect(open).toHaveBeenCalledTimes(1);
    rerender(<RouteChip state="direct" expanded onOpen={open} />);
    expect(screen.getByRole("button", { expanded: true })).toBe(chip);
  });
});

describe("RouteGlyph", () => {
  const cases: Array<{ kind: RouteKind; className?: string; want: string; why: string }> = [
    { kind: "direct", want: "text-direct", why: "its route colour" },
    { kind: "fellBack", want: "text-fallback", why: "its route colour" },
    { kind: "relayed", want: "text-text-secondary", why: "every other kind" },
    { kind: "room", want: "text-text-secondary", why: "rooms too" },
    { kind: "burner", want: "text-text-secondary", why: "and burners" },
    { kind: "direct", className: "text-text-muted", want: "text-text-muted", why: "a text-colour class replaces it" },
    { kind: "direct", className: "text-sm ml-2", want: "text-direct", why: "a type-scale class is no colour" },
  ];
  it.each(cases)("$kind with '$className' is $want ($why)", ({ kind, className, want }) => {
    const { container } = render(<RouteGlyph kind={kind} className={className} />);
    const svg = container.querySelector("svg") as SVGElement;
    const colours = Array.from(svg.classList).filter((c) => /^text-(text-|direct|fallback)/.test(c));
    expect(colours).toEqual([want]);
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("width")).toBe("16");
  });

  it("every kind and state draws something", () => {
    const kinds: RouteKind[] = ["direct", "relayed", "fellBack", "private", "room", "burner"];
    for (const kind of kinds) {
      const { container, unmount } = render(<RouteGlyph kind={kind} size={24} />);
      expect(container.querySelector("svg")?.childElementCount).toBeGreaterThan(0);
      unmount();
    }
    const states: RouteState[] = ["direct", "relayed", "fellBack", "private"];
    for (const state of states) {
      const { container, unmount } = render(<RouteStrip state={state} />);
      expect(stripShape(container.querySelector("svg"))).toBe(state);
      unmount();
    }
  });
});

describe("ChannelRouteLine", () => {
  it("runs the full height, or to the middle on the last channel", () => {
    const { container, rerender } = render(<ChannelRouteLine kind="text" />);
    const line = () => container.querySelector("path")?.getAttribute("d");
    expect(line()).toBe("M8 0V28");
    rerender(<ChannelRouteLine kind="text" last />);
    expect(line()).toBe("M8 0V14");
  });

  const marks = [
    { kind: "voice", current: true, selector: "circle", colour: "stroke-orvane-400" },
    { kind: "voice", current: false, selector: "circle", colour: "stroke-text-muted" },
    { kind: "text", current: true, selector: "path + path", colour: "stroke-orvane-400" },
    { kind: "text", current: false, selector: "path + path", colour: "stroke-text-muted" },
    { kind: "private", current: true, selector: "path + path", colour: "stroke-text-muted" },
  ] as const;
  it.each(marks)("$kind, current $current: its mark in $colour", ({ kind, current, selector, colour }) => {
    const { container } = render(<ChannelRouteLine kind={kind} current={current} />);
    expect(container.querySelector(`svg > ${selector}`)?.classList.contains(colour)).toBe(true);
  });
});
