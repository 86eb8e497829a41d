// The colour tokens of the style sheet, by name. The kit needs the list to
// tell a text-colour class (`text-text-secondary`) from a type-scale class
// (`text-sm`), which share the `text-` prefix.
export const colourTokens = [
  "surface-rail",
  "surface-canvas",
  "surface-raised",
  "surface-hover",
  "surface-selected",
  "line",
  "line-strong",
  "line-control",
  "route",
  "text-primary",
  "text-secondary",
  "text-muted",
  "text-disabled",
  "orvane-300",
  "orvane-400",
  "orvane-500",
  "orvane-700",
  "on-orvane",
  "direct",
  "fallback",
  "danger",
  "danger-text",
  "on-danger",
  "focus-ring",
  "scrim",
  "brand-leg-a",
  "brand-leg-b",
  "brand-overlap",
  "brand-ground",
  "brand-surface",
] as const;

export type ColourToken = (typeof colourTokens)[number];

const textColourClasses = new Set<string>(colourTokens.map((t) => `text-${t}`));

// hasTextColourClass answers whether a class list sets a text colour.
export function hasTextColourClass(className: string): boolean {
  return className.split(/\s+/).some((c) => textColourClasses.has(c));
}

// classes joins the class names that are set, skipping the rest.
export function classes(...names: Array<string | false | null | undefined>): string {
  return names.filter((n): n is string => typeof n === "string" && n !== "").join(" ");
}
