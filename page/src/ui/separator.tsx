import { classes } from "./tokens";

// Separator is a hairline in the line colour across its container, or, in
// the vertical form, down the height of its row.
export function Separator({ orientation = "horizontal" }: { orientation?: "horizontal" | "vertical" }) {
  const vertical = orientation === "vertical";
  return (
    <div
      role="separator"
      aria-orientation={vertical ? "vertical" : undefined}
      className={classes("ui-separator", vertical && "ui-separator-vertical")}
    />
  );
}
