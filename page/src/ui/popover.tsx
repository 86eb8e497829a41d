import { useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { openLayer } from "./layers";
import { classes } from "./tokens";

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

// usePopoverLayer runs while the popover in `box` is `open`: it joins the
// layer stack, so that Escape asks `onClose` only while the popover is the
// innermost layer, and a press outside `box`'s parent asks it too. With
// `moveFocus`, focus moves to the popover's first control on opening and
// goes back to where it was on closing, unless the user has since put it
// somewhere else.
export function usePopoverLayer(box: RefObject<HTMLElement | null>, open: boolean, onClose: () => void, moveFocus = false): void {
  const onCloseRef = useRef(onClose);
  useLayoutEffect(() => {
    onCloseRef.current = onClose;
  });
  useLayoutEffect(() => {
    const element = box.current;
    if (!open || !moveFocus || element === null) {
      return undefined;
    }
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    element.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      const active = document.activeElement;
      const lost = active === null || active === document.body || element.contains(active);
      if (opener !== null && opener.isConnected && lost) {
        opener.focus();
      }
    };
  }, [box, open, moveFocus]);
  // The layer is joined before the popover is first painted: an Escape
  // pressed the moment it shows is its own.
  useLayoutEffect(() => {
    if (!open) {
      return undefined;
    }
    const layer = openLayer();
    const onKeyDown = (event: KeyboardEvent) => {
      if (layer.takeEscape(event)) {
        event.preventDefault();
        onCloseRef.current();
      }
    };
    const onPointerDown = (event: PointerEvent) => {
      const parent = box.current?.parentElement;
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
  }, [box, open]);
}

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
  usePopoverLayer(boxRef, open, onClose);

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
