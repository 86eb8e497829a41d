import { useId } from "react";

// useElementId answers an id unique within the page for this component
// instance, made of letters, digits, "_" and "-" only, so that it can stand
// in a CSS selector or an SVG url(#...) reference without escaping.
export function useElementId(prefix: string): string {
  return prefix + useId().replace(/[^A-Za-z0-9_-]/g, "");
}
