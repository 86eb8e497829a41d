import type { ReactNode } from "react";

// KeyCap shows a key of the keyboard, for shortcuts and hints.
export function KeyCap({ children, tone = "muted" }: { children: ReactNode; tone?: "muted" | "secondary" }) {
  return <kbd className={`ui-keycap ${tone === "secondary" ? "text-text-secondary" : "text-text-muted"}`}>{children}</kbd>;
}
