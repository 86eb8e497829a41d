import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import monaSansRanges from "@fontsource-variable/mona-sans/unicode.json?raw";
import notoSansMonoRanges from "@fontsource-variable/noto-sans-mono/unicode.json?raw";
import sheet from "./styles.css?raw";
import {
  Avatar,
  BrandMark,
  Button,
  ChannelRouteLine,
  CountBadge,
  IconButton,
  KeyCap,
  LogoLockup,
  ModalDialog,
  Popover,
  RouteChip,
  RouteGlyph,
  Separator,
  Switch,
  TextField,
  colourTokens,
  icons,
} from "./ui";
import { ErrorLine } from "./screens/onboarding/frame";

afterEach(cleanup);

const css = sheet.replace(/\/\*[\s\S]*?\*\//g, "");

// The custom properties the sheet declares, with their values.
function declaredProperties(): Map<string, string> {
  const found = new Map<string, string>();
  for (const m of css.matchAll(/(--[A-Za-z0-9\\.-]+)\s*:\s*([^;]+);/g)) {
    found.set(m[1], m[2].trim());
  }
  return found;
}

// Every style sheet and every source file of the page but the tests. The
// sheets are read from disk: the test runner hands a sheet that a source
// imports to the test as an empty text.
const sheetFiles = Object.keys(import.meta.glob("./**/*.css"));
const readSheets = async (): Promise<Record<string, string>> => {
  const name: string = "node:fs";
  const fs = (await import(/* @vite-ignore */ name)) as { readFileSync(path: URL, encoding: "utf8"): string };
  return Object.fromEntries(sheetFiles.map((file) => [file, fs.readFileSync(new URL(file, import.meta.url), "utf8")]));
};
const sources = import.meta.glob<string>(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./testing/**"], { query: "?raw", import: "default", eager: true });

// The class names a sheet's selectors define, unescaped.
function definedClasses(text = css): Set<string> {
  const found = new Set<string>();
  for (const prelude of text.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{/g)) {
    if (prelude[1].trim().startsWith("@")) {
      continue;
    }
    for (const m of prelude[1].matchAll(/\.((?:\\.|[A-Za-z0-9_-])+)/g)) {
      found.add(m[1].replace(/\\(.)/g, "$1"));
    }
  }
  return found;
}

interface FontFace {
  family: string;
  style: string;
  display: string;
  weight: string;
  stretch: string | undefined;
  src: string;
  range: string;
}

function fontFaces(): FontFace[] {
  return Array.from(css.matchAll(/@font-face\s*\{([^}]*)\}/g), (m) => {
    const get = (name: string) => m[1].match(new RegExp(`(?:^|;)\\s*${name}:\\s*([^;]+);`))?.[1].trim();
    return {
      family: get("font-family") ?? "",
      style: get("font-style") ?? "",
      display: get("font-display") ?? "",
      weight: get("font-weight") ?? "",
      stretch: get("font-stretch"),
      src: get("src") ?? "",
      range: (get("unicode-range") ?? "").replace(/\s+/g, ""),
    };
  });
}

describe("the style sheet", () => {
  it("refers only to custom properties it declares", () => {
    const declared = declaredProperties();
    const missing = Array.from(css.matchAll(/var\((--[A-Za-z0-9\\.-]+)/g), (m) => m[1]).filter((p) => !declared.has(p));
    expect(missing).toEqual([]);
  });

  it("its colour tokens are the kit's list", () => {
    const declared = declaredProperties();
    const colours = Array.from(declared)
      .filter(([, value]) => /^#[0-9a-f]{6}([0-9a-f]{2})?$/.test(value) || /^var\(--(surface|orvane)-/.test(value))
      .map(([name]) => name.slice(2));
    expect(colours.sort()).toEqual([...colourTokens].sort());
  });

  it("has its fourteen size tokens and its spacing steps", () => {
    const declared = Array.from(declaredProperties().keys());
    const sizes = declared.filter((p) => p.startsWith("--size-")).map((p) => p.slice("--size-".length));
    const steps = declared.filter((p) => p.startsWith("--space-")).map((p) => p.slice("--space-".length).replace("\\", ""));
    expect(sizes).toHaveLength(14);
    expect(steps).toEqual(["0.5", "1", "2", "3", "4", "6", "8", "12", "16"]);
  });

  it("defines every class a screen writes out, and none that no source names", async () => {
    const sheets = await readSheets();
    expect(Object.keys(sheets).length).toBeGreaterThan(5);
    const defined = new Set([...Object.values(sheets).flatMap((text) => [...definedClasses(text)])]);
    // Classes written out with no rule of their own: margins start at zero
    // in the base rules, and the message row's class is a hook for lookups.
    const ruleless = new Set(["m-0", "message-row"]);
    const written = new Map<string, string>();
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(/className="([^"]*)"/g)) {
        for (const c of m[1]!.split(/\s+/).filter((x) => x !== "")) {
          written.set(c, file);
        }
      }
    }
    expect(written.size).toBeGreaterThan(100);
    expect([...written].filter(([c]) => !defined.has(c) && !ruleless.has(c))).toEqual([]);

    // The kit builds these from its props (a button's size, a popover's
    // side and alignment).
    const built = ["ui-button-", "ui-popover-"];
    const escaped = (c: string) => c.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
    const unnamed = Object.entries(sheets).flatMap(([file, text]) => {
      const named = [...Object.values(sources), ...Object.entries(sheets).filter(([other]) => other !== file).map(([, t]) => t)].join("\n");
      return [...definedClasses(text)]
        .filter((c) => !built.some((prefix) => c.startsWith(prefix)) && !new RegExp(`(?<![A-Za-z0-9_-])${escaped(c)}(?![A-Za-z0-9_-])`).test(named))
        .map((c) => `${file}: ${c}`);
    });
    expect(unnamed).toEqual([]);
  });

  it("keeps hover looks under a hover-capable pointer and switches motion off when asked", () => {
    const outsideHoverQuery = css.replace(/@media \(hover: hover\)\s*\{(?:[^{}]*\{[^{}]*\})*\s*\}/g, "");
    expect(outsideHoverQuery).not.toMatch(/:hover/);
    expect(css).toMatch(
      /@media \(prefers-reduced-motion: reduce\)\s*\{[^{}]*\{\s*transition: none !important;\s*animation: none !important;\s*\}/,
    );
  });

  it("declares every script of both fonts, each waiting for its font", () => {
    const faces = fontFaces();
    const wanted = [
      ...(["normal", "italic"] as const).flatMap((style) =>
        Object.entries(JSON.parse(monaSansRanges) as Record<string, string>).map(([subset, range]) => ({
          family: '"Mona Sans"',
          style,
          display: "block",
          weight: "200 900",
          stretch: "75% 125%",
          src: `url("@fontsource-variable/mona-sans/files/mona-sans-${subset}-standard-${style}.woff2") format("woff2-variations")`,
          range,
        })),
      ),
      ...Object.entries(JSON.parse(notoSansMonoRanges) as Record<string, string>).map(([subset, range]) => ({
        family: '"Noto Sans Mono"',
        style: "normal",
        display: "block",
        weight: "200 900",
        stretch: undefined,
        src: `url("@fontsource-variable/noto-sans-mono/files/noto-sans-mono-${subset}-wght-normal.woff2") format("woff2-variations")`,
        range,
      })),
    ];
    const key = (f: FontFace) => f.src;
    expect([...faces].sort((a, b) => key(a).localeCompare(key(b)))).toEqual(
      [...wanted].sort((a, b) => key(a).localeCompare(key(b))),
    );
    const families = declaredProperties();
    expect(families.get("--font-sans")?.startsWith('"Mona Sans", ')).toBe(true);
    expect(families.get("--font-mono")?.startsWith('"Noto Sans Mono", ')).toBe(true);
    // Emoji draw from the colour emoji font the setup installs, whatever
    // face the text is in.
    expect([families.get("--font-sans"), families.get("--font-mono")].map((f) => f?.endsWith('"Noto Color Emoji"'))).toEqual([true, true]);
  });

  it("defines every class the kit draws with", () => {
    const { container } = render(
      <div>
        <LogoLockup />
        <BrandMark />
        {(["direct", "relayed", "fellBack", "private", "room", "burner"] as const).map((k) => (
          <RouteGlyph key={k} kind={k} />
        ))}
        {(["voice", "private", "text"] as const).map((k) => (
          <ChannelRouteLine key={k} kind={k} current last />
        ))}
        <ChannelRouteLine kind="voice" />
        <Avatar name="a" size={19} />
        <Avatar name="a" size={40} own labelled />
        <Avatar name="a" size={40} src="blob:x" />
        <CountBadge count={3} label="unread" />
        {(["primary", "secondary", "quiet", "danger", "dangerOutline"] as const).map((v) =>
          (["sm", "md", "lg"] as const).map((s) => <Button key={v + s} variant={v} size={s} />),
        )}
        <Separator />
        <Separator orientation="vertical" />
        <IconButton label="a" icon={icons.Pin} pressed />
        <IconButton label="b" icon={icons.Pin} size={32} />
        <TextField label="a" helper="h" error="e" />
        <TextField label="b" mono />
        <KeyCap>K</KeyCap>
        <KeyCap tone="secondary">K</KeyCap>
        <div>
          <Popover open onClose={() => {}} label="p">
            x
          </Popover>
          <Popover open onClose={() => {}} label="q" side="above" align="start">
            x
          </Popover>
        </div>
        {(["relayed", "direct", "fellBack", "private"] as const).map((s) => (
          <RouteChip key={s} state={s} expanded onOpen={() => {}} />
        ))}
        <RouteChip state="private" offline onOpen={() => {}} />
        <Switch checked onChange={() => {}} label="s" />
        <ModalDialog labelledBy="t" onClose={() => {}}>
          <h2 id="t">t</h2>
        </ModalDialog>
      </div>,
    );
    const used = new Set<string>();
    for (const el of [container, ...document.body.querySelectorAll("*")]) {
      for (const c of el.classList) {
        // The icon set names each icon in a class of its own, for callers.
        if (!/^lucide-/.test(c)) {
          used.add(c);
        }
      }
    }
    const defined = definedClasses();
    expect(Array.from(used).filter((c) => !defined.has(c))).toEqual([]);
    expect(used.size).toBeGreaterThan(50);
  });
});

describe("the colour tokens' contrast", () => {
  // colour resolves a colour token to its "#rrggbb" value.
  const colour = (name: string) => {
    const tokens = declaredProperties();
    let value = tokens.get(`--${name}`)!;
    while (value.startsWith("var(--")) {
      value = tokens.get(value.slice(4, -1))!;
    }
    return value;
  };
  // WCAG's relative luminance and contrast ratio of two "#rrggbb" colours.
  const luminance = (hex: string) => {
    const [r, g, b] = [1, 3, 5].map((at) => {
      const c = parseInt(hex.slice(at, at + 2), 16) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const ratio = (a: string, b: string) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi! + 0.05) / (lo! + 0.05);
  };
  const surfaces = ["surface-rail", "surface-canvas", "surface-raised", "surface-hover", "surface-selected"];
  const cases: { why: string; fg: string; on: string[]; least: number }[] = [
    { why: "text is read on every surface", fg: "text-primary", on: surfaces, least: 4.5 },
    { why: "text is read on every surface", fg: "text-secondary", on: surfaces, least: 4.5 },
    { why: "notes are read on every surface, a selected row's too", fg: "text-muted", on: surfaces, least: 4.5 },
    { why: "a danger mark may be text, on hover and selection too", fg: "danger", on: surfaces, least: 4.5 },
    { why: "danger text", fg: "danger-text", on: surfaces, least: 4.5 },
    { why: "links, focus and the accent", fg: "orvane-400", on: surfaces, least: 4.5 },
    { why: "a field's edge is what shows where it is", fg: "line-control", on: ["surface-canvas", "surface-raised", "surface-hover"], least: 3 },
    { why: "a danger button's label", fg: "on-danger", on: ["danger"], least: 4.5 },
  ];
  const lowOn = (fg: string, on: string[], least: number) =>
    on.map((bg) => ({ bg, ratio: Math.round(ratio(colour(fg), colour(bg)) * 100) / 100 })).filter((r) => r.ratio < least);
  it.each(cases)("$fg: $why", ({ fg, on, least }) => {
    expect(lowOn(fg, on, least)).toEqual([]);
  });

  // tokenOf names the colour token a drawn element's text takes from the
  // sheet, through the one class of its own that sets a text colour.
  const tokenOf = (element: Element) => {
    const set = Array.from(element.classList).flatMap((c) => {
      const rule = new RegExp(`\\.${c}\\s*\\{\\s*color:\\s*var\\(--([a-z0-9-]+)\\);\\s*\\}`).exec(css);
      return rule === null ? [] : [rule[1]!];
    });
    expect(set).toHaveLength(1);
    return set[0]!;
  };

  // Each error line beside the grey text it must not be taken for.
  const errorLines = [
    {
      why: "a field's error line, apart from its hint",
      draw: () => render(<TextField id="name" label="Username" helper="3 to 32 letters" error="That name is taken" />),
      error: () => document.getElementById("name-error")!,
      grey: () => document.getElementById("name-helper")!,
    },
    {
      why: "a form's error line, apart from the form's hint and notes",
      draw: () =>
        render(
          <form>
            <p data-hint="" className="text-sm text-text-secondary">Enter your password to open your account.</p>
            <ErrorLine text="The relay could not be reached." />
          </form>,
        ),
      error: () => document.querySelector("[data-error-line]")!,
      grey: () => document.querySelector("[data-hint]")!,
    },
  ];
  it.each(errorLines)("$why reads as an error, in a colour that reaches text contrast", ({ draw, error, grey }) => {
    draw();
    const drawn = tokenOf(error());
    const hint = tokenOf(grey());
    const greys = ["text-primary", "text-secondary", "text-muted", "text-disabled"];
    expect({ drawn, grey: greys.includes(drawn) || colour(drawn) === colour(hint) }).toEqual({ drawn: "danger-text", grey: false });
    expect(lowOn(drawn, surfaces, 4.5)).toEqual([]);
  });
});

