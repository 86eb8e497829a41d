import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { openLayer } from "./layers";
import { classes } from "./tokens";

export interface PopoverProps {
  open: boolean;
  onClose: () => void;
  label: string;
  align?: "end" | "start";
  side?: "below" | "above";
  children: ReactNode;
}

// Popover is a non-modal box shown while `open`, placed under (or over) its
// parent element, which holds both the popover and the control that opens
// it and must be positioned (the `relative` class). Escape and a press
// outside that parent ask `onClose`; a press inside it, on the opening
// control too, never does, so the control can toggle the popover itself.
export function Popover({ open, onClose, label, align = "end", side = "below", children }: PopoverProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  useLayoutEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    if (!open) {
      return;
    }
    const layer = openLayer();
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" && layer.isInnermost()) {
        onCloseRef.current();
      }
    };
    const onPointerDown = (event: PointerEvent) => {
      const parent = boxRef.current?.parentElement;
      if (parent && event.target instanceof Node && !parent.contains(event.target)) {
        onCloseRef.current();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("pointerdown", onPointerDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("pointerdown", onPointerDown);
      layer.close();
    };
  }, [open]);

  if (!open) {
    return null;
  }
  return (
    <div
      ref={boxRef}
      role="dialog"
      aria-label={label}
      className={classes("ui-popover", `ui-popover-${side}`, `ui-popover-${align}`)}
    >
      {children}
    </div>
  );
}
