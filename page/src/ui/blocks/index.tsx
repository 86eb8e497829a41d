// Shared blocks for settings-like pages and confirmations. They hold no data
// of their own; the caller decides when they show and what they say.
import type { ChangeEvent, ReactNode } from "react";
import { recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import { Button } from "../button";
import { useElementId } from "../ids";
import { ModalDialog } from "../modal-dialog";

// WIPE_BODY is what a wipe of this device does, in the words of every
// dialog that confirms one (settings and a damaged account's way in).
export const WIPE_BODY = "This destroys everything Orvane stores on this computer. It starts immediately and cannot be undone.";

export type ConfirmDialogProps = {
  title: string;
  body: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  tone?: "default" | "danger";
  onConfirm: () => void;
  onCancel: () => void;
};

// ConfirmDialog asks before an action. Cancel comes first so that focus
// starts on it: a stray Enter never confirms. The caller removes the dialog.
export function ConfirmDialog({ title, body, confirmLabel, cancelLabel = "Cancel", tone = "default", onConfirm, onCancel }: ConfirmDialogProps) {
  const headingId = useElementId("confirm");
  return (
    <ModalDialog labelledBy={headingId} onClose={onCancel}>
      <div className="flex flex-col gap-3 p-6" style={{ width: 440 }}>
        <h2 id={headingId} className="text-lg font-medium text-text-primary">
          {title}
        </h2>
        <p className="text-sm text-text-secondary">{body}</p>
        <div className="flex justify-end gap-2 mt-2">
          <Button variant="secondary" size="lg" onClick={onCancel} data-first-focus="">
            {cancelLabel}
          </Button>
          <Button variant={tone === "danger" ? "danger" : "primary"} size="lg" onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </div>
      </div>
    </ModalDialog>
  );
}

export type DangerConfirmDialogProps = Omit<ConfirmDialogProps, "tone"> & { danger?: boolean };

// DangerConfirmDialog is the confirm dialog for destructive steps, with a
// semibold heading and a narrower body.
export function DangerConfirmDialog({ title, body, confirmLabel, cancelLabel = "Cancel", danger = true, onConfirm, onCancel }: DangerConfirmDialogProps) {
  const headingId = useElementId("danger");
  return (
    <ModalDialog labelledBy={headingId} onClose={onCancel}>
      <div className="flex flex-col gap-3 p-6" style={{ width: 400 }}>
        <h2 id={headingId} className="text-lg font-semibold text-text-primary">
          {title}
        </h2>
        <p className="text-sm text-text-secondary ui-page-description">{body}</p>
        <div className="flex justify-end gap-2 mt-2">
          <Button variant="secondary" size="lg" onClick={onCancel}>
            {cancelLabel}
          </Button>
          <Button variant={danger ? "danger" : "primary"} size="lg" onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </div>
      </div>
    </ModalDialog>
  );
}

export type SelectFieldProps = {
  label: string;
  value: string;
  onChange: (value: string) => void;
  options: readonly { value: string; label: string }[];
  disabled?: boolean;
};

export function SelectField({ label, value, onChange, options, disabled }: SelectFieldProps) {
  const id = useElementId("select");
  return (
    <div className="ui-field">
      <label htmlFor={id} className="text-xs text-text-secondary">
        {label}
      </label>
      <select
        id={id}
        className="ui-control"
        value={value}
        disabled={disabled}
        onChange={(e: ChangeEvent<HTMLSelectElement>) => onChange(e.target.value)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function PageHeading({ title, description, action }: { title: string; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-3">
      <div className="flex flex-col gap-1">
        <h1 className="text-xl font-semibold text-text-primary">{title}</h1>
        {description !== undefined && <p className="text-sm text-text-secondary ui-page-description">{description}</p>}
      </div>
      {action}
    </div>
  );
}

export function SmallHeading({ id, children }: { id: string; children: ReactNode }) {
  return (
    <h3 id={id} className="text-xs text-text-muted tabular-nums">
      {children}
    </h3>
  );
}

// ErrorAlert shows the user's text for an error, with "Try now" only when
// there is something to retry.
export function ErrorAlert({ error, onRetry }: { error: AppError; onRetry?: () => void }) {
  return (
    <div role="alert" className="flex items-center justify-between gap-3 p-3 rounded-md border border-line-strong text-sm text-text-primary">
      <span>{recordText(error)}</span>
      {onRetry !== undefined && (
        <Button variant="secondary" size="sm" onClick={onRetry}>
          Try now
        </Button>
      )}
    </div>
  );
}

export function StatusLine({ children }: { children: ReactNode }) {
  return (
    <p role="status" className="text-sm text-text-secondary">
      {children}
    </p>
  );
}

const drawing = { width: 92, height: 16, viewBox: "0 0 92 16", "aria-hidden": true, focusable: false } as const;
const drawClass = "ui-glyph w-route-strip-w h-route-strip-h";

// RelayedDrawing: two devices with a padlocked line between them.
export function RelayedDrawing() {
  return (
    <svg {...drawing} className={drawClass} data-drawing="relayed">
      <rect x={1} y={6} width={6} height={6} rx={1.5} className="ui-glyph-solid" />
      <rect x={85} y={6} width={6} height={6} rx={1.5} className="ui-glyph-solid" />
      <path d="M7 9H41.5M50.5 9H85" />
      <circle cx={46} cy={9.5} r={4.5} />
      <path d="M43.6 5.8A2.4 2.4 0 0 1 48.4 5.8" />
    </svg>
  );
}

// DirectDrawing: two devices joined by one straight line.
export function DirectDrawing() {
  return (
    <svg {...drawing} className={drawClass} data-drawing="direct">
      <rect x={1} y={5} width={6} height={6} rx={1.5} className="ui-glyph-solid" />
      <rect x={85} y={5} width={6} height={6} rx={1.5} className="ui-glyph-solid" />
      <path d="M7 8H85" />
    </svg>
  );
}

// LinkDrawing: a device and, past a dashed line, one that has not joined yet.
export function LinkDrawing() {
  return (
    <svg {...drawing} className={drawClass} data-drawing="link">
      <rect x={1} y={5} width={6} height={6} rx={1.5} className="ui-glyph-solid" />
      <path d="M7 8H85" strokeDasharray="3 5" />
      <rect x={85.75} y={5.75} width={4.5} height={4.5} rx={1} />
    </svg>
  );
}
