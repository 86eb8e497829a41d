import { useId, type ChangeEvent, type InputHTMLAttributes, type KeyboardEvent, type ReactNode, type Ref, type TextareaHTMLAttributes } from "react";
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

// FieldFrame draws a field's label above it and its hint and error lines
// under it, the error in the danger colour so that it never reads as a
// hint. `control` draws the control itself with the ids it must carry.
function FieldFrame({
  label,
  helper,
  error,
  id,
  callerDescription,
  control,
}: {
  label: string;
  helper?: string;
  error?: string;
  id?: string;
  callerDescription?: string;
  control: (fieldId: string, describedBy: string | undefined) => ReactNode;
}) {
  const generated = useId();
  const fieldId = id ?? generated;
  const helperId = helper ? `${fieldId}-helper` : undefined;
  const errorId = error ? `${fieldId}-error` : undefined;
  return (
    <div className="ui-field">
      <label htmlFor={fieldId} className="text-xs text-text-secondary">
        {label}
      </label>
      {control(fieldId, describedBy(callerDescription, helperId, errorId))}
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

// TextField is a labelled input with an optional hint line and error line
// under it. Further attributes pass through to the input.
export function TextField({ label, helper, error, mono = false, id, className, "aria-describedby": callerDescription, ...rest }: TextFieldProps) {
  return (
    <FieldFrame
      label={label}
      helper={helper}
      error={error}
      id={id}
      callerDescription={callerDescription}
      control={(fieldId, description) => (
        <input
          {...rest}
          id={fieldId}
          aria-describedby={description}
          aria-invalid={error ? true : undefined}
          className={classes("ui-input", mono ? "text-mono-sm" : "text-base", className)}
        />
      )}
    />
  );
}

export interface WrappingFieldProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  label: string;
  helper?: string;
  error?: string;
  mono?: boolean;
  // format rewrites what was typed into the form the field shows. It must
  // keep prefixes: the caret goes where the formatted text before it ends.
  format?: (typed: string) => string;
}

// WrappingField is a one-value field too long for one line: it wraps onto
// as many lines as the value needs, so that all of it shows, and Enter
// submits its form as an input's would, instead of starting a line.
export function WrappingField({
  label,
  helper,
  error,
  mono = false,
  format,
  id,
  className,
  onChange,
  onKeyDown,
  "aria-describedby": callerDescription,
  ...rest
}: WrappingFieldProps) {
  const change = (event: ChangeEvent<HTMLTextAreaElement>) => {
    const el = event.currentTarget;
    if (format !== undefined) {
      const caret = format(el.value.slice(0, el.selectionStart)).length;
      el.value = format(el.value);
      el.setSelectionRange(caret, caret);
    }
    onChange?.(event);
  };
  const keyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    onKeyDown?.(event);
    if (!event.defaultPrevented && event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      event.currentTarget.form?.requestSubmit();
    }
  };
  return (
    <FieldFrame
      label={label}
      helper={helper}
      error={error}
      id={id}
      callerDescription={callerDescription}
      control={(fieldId, description) => (
        <textarea
          rows={2}
          {...rest}
          id={fieldId}
          aria-describedby={description}
          aria-invalid={error ? true : undefined}
          className={classes("ui-input ui-input-wrapping", mono ? "text-mono-sm" : "text-base", className)}
          onChange={change}
          onKeyDown={keyDown}
        />
      )}
    />
  );
}
