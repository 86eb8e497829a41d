import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { classes } from "./tokens";

export type ButtonVariant = "primary" | "secondary" | "quiet" | "danger" | "dangerOutline";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant: ButtonVariant;
  size?: ButtonSize;
  leading?: ReactNode;
  trailing?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

const variantClass: Readonly<Record<ButtonVariant, string>> = {
  primary: "ui-button-primary",
  secondary: "ui-button-secondary",
  quiet: "ui-button-quiet",
  danger: "ui-button-danger",
  dangerOutline: "ui-button-danger-outline",
};

// Button is the kit's text button. Its type is "button" unless the caller
// asks for "submit", so a kit button inside a form never sends it by
// accident. Further attributes pass through to the button element.
export function Button({
  variant,
  size = "md",
  leading,
  trailing,
  className,
  type = "button",
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={classes("ui-button", variantClass[variant], `ui-button-${size}`, className)}
    >
      {leading}
      {children}
      {trailing}
    </button>
  );
}
