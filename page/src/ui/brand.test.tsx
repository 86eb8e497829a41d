import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { BrandMark, LogoLockup } from "./brand";

afterEach(cleanup);

// clipUse answers the clip ids each svg defines and the ones it refers to.
function clipUse(svg: Element) {
  const defined = Array.from(svg.querySelectorAll("clipPath")).map((c) => c.id);
  const used = Array.from(svg.querySelectorAll("[clip-path]")).map((e) =>
    (e.getAttribute("clip-path") ?? "").replace(/^url\(#(.*)\)$/, "$1"),
  );
  return { defined, used };
}

describe("LogoLockup", () => {
  it("two on one screen keep clips of their own, each used only by its own mark", () => {
    render(
      <>
        <LogoLockup />
        <LogoLockup height={40} />
        <BrandMark />
        <BrandMark size={48} />
      </>,
    );
    const svgs = Array.from(document.querySelectorAll("svg"));
    expect(svgs).toHaveLength(4);
    const all = svgs.map(clipUse);
    for (const [i, { defined, used }] of all.entries()) {
      expect(defined).toHaveLength(1);
      expect(used).toEqual(defined);
      expect(defined[0]).toMatch(i < 2 ? /^lockup-[A-Za-z0-9_-]+$/ : /^weave-[A-Za-z0-9_-]+$/);
    }
    const ids = all.map((u) => u.defined[0]);
    expect(new Set(ids).size).toBe(4);
    for (const id of ids) {
      expect(document.querySelectorAll(`#${id}`)).toHaveLength(1);
    }
  });

  const sizes = [
    { height: 26, width: "111", why: "the default size" },
    { height: 40, width: "171", why: "round(171.16)" },
    { height: 13, width: "56", why: "round(55.62)" },
  ];
  it.each(sizes)("$height px high is $width px wide ($why)", ({ height, width }) => {
    render(<LogoLockup height={height} />);
    const logo = screen.getByRole("img", { name: "Orvane" });
    expect(logo.getAttribute("height")).toBe(String(height));
    expect(logo.getAttribute("width")).toBe(width);
    expect(logo.getAttribute("viewBox")).toBe("0 0 377.4 88.2");
    expect(logo.querySelector("g")?.getAttribute("transform")).toBe("translate(-15.09 -3.64) scale(0.9546)");
  });

  it("the mark alone is decorative", () => {
    const { container } = render(<BrandMark />);
    const svg = container.querySelector("svg") as SVGElement;
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("width")).toBe("24");
    expect(screen.queryByRole("img")).toBeNull();
  });
});
