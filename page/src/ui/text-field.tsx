import { useId, type InputHTMLAttributes, type Ref } from "react";
import { CircleExclamationPoint } from "lucide-react";
import { classes } from "./tokens";

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
  helper?: string;
  error?: string;
  mono?: boolean;
  ref?: Ref<HTMLInputElement>;
}

// describedBy joins the ids that describe a field, in the order the caller's
// own, the hint line's, the error line's; none at all when none is present,
// so a screen reader never looks for an empty description.
export function describedBy(...ids: Array<string | undefined>): string | undefined {
  const present = ids.filter((id): id is string => id !== undefined && id !== "");
  return present.length > 0 ? present.join(" ") : undefined;
}

// TextField is a labelled input with an optional hint line and error line
// under it, the error in the danger colour so that it never reads as a hint.
// Further attributes pass through to the input.
export function TextField({
  label,
  helper,
  error,
  mono = false,
  id,
  className,
  "aria-describedby": callerDescription,
  ...rest
}: TextFieldProps) {
  const generated = useId();
  const fieldId = id ?? generated;
  const helperId = helper ? `${fieldId}-helper` : undefined;
  const errorId = error ? `${fieldId}-error` : undefined;
  return (
    <div className="ui-field">
      <label htmlFor={fieldId} className="text-xs text-text-secondary">
        {label}
      </label>
      <input
        {...rest}
        id={fieldId}
        aria-describedby={describedBy(callerDescription, helperId, errorId)}
        aria-invalid={error ? true : undefined}
        className={classes("ui-input", mono ? "text-mono-sm" : "text-base", className)}
      />
      {helper && (
        <p id={helperId} className="text-xs text-text-muted">
          {helper}
        </p>
      )}
      {error && (
        <p id={errorId} className="flex items-center gap-1 text-xs text-danger-text">
          <CircleExclamationPoint className="size-icon-row" aria-hidden />
          {error}
        </p>
      )}
    </div>
  );
}
