import type { ButtonHTMLAttributes, ComponentType, Ref } from "react";
import { classes } from "./tokens";

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  label: string;
  icon: ComponentType<{ className?: string; "aria-hidden"?: boolean }>;
  pressed?: boolean;
  size?: number;
  ref?: Ref<HTMLButtonElement>;
}

// IconButton is a square button that shows only an icon and is named by
// `label`; given `pressed` it is a toggle that states it. It is 28 pixels
// square at `size` 28, else 32. Further attributes pass through.
export function IconButton({
  label,
  icon: Icon,
  pressed,
  size = 28,
  className,
  type = "button",
  ...rest
}: IconButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      aria-label={label}
      aria-pressed={pressed}
      className={classes("ui-icon-button", size === 28 ? "size-row" : "size-control", className)}
    >
      <Icon className="size-icon-toolbar" aria-hidden />
    </button>
  );
}
