import { useLayoutEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { openLayer } from "./layers";

const focusableSelector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

// focusables answers the elements inside `box` that take keyboard focus, in
// document order.
export function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(focusableSelector));
}

export interface ModalDialogProps {
  labelledBy: string;
  onClose: () => void;
  children: ReactNode;
}

// inertOutside makes everything in the body outside `box`'s own top-level
// element inert, so that neither a pointer nor a screen reader's cursor
// reaches the page behind a modal dialog, and answers the function that
// puts back what each element had.
export function inertOutside(box: HTMLElement): () => void {
  let top: HTMLElement = box;
  while (top.parentElement !== null && top.parentElement !== document.body) {
    top = top.parentElement;
  }
  const changed = Array.from(document.body.children).filter(
    (el) => el !== top && !el.hasAttribute("inert"),
  );
  for (const el of changed) {
    el.setAttribute("inert", "");
  }
  return () => {
    for (const el of changed) {
      el.removeAttribute("inert");
    }
  };
}

// ModalDialog draws its content in a box over a scrim across the whole
// window, portalled into the document body. While it is open the keyboard
// stays inside it: Tab and Shift+Tab wrap around its controls, and Escape
// asks the latest `onClose`. It never closes on a click outside; only its
// content's buttons and Escape close it. On close focus returns to the
// element that had it before.
export function ModalDialog({ labelledBy, onClose, children }: ModalDialogProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  useLayoutEffect(() => {
    onCloseRef.current = onClose;
  });

  // Focus moves in and the keys are taken before the dialog is first
  // painted: a key pressed the moment it shows belongs to it.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (box === null) {
      return;
    }
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const restoreOutside = inertOutside(box);
    (focusables(box)[0] ?? box).focus();
    const layer = openLayer();

    const onKeyDown = (event: KeyboardEvent) => {
      if (layer.takeEscape(event)) {
        event.preventDefault();
        onCloseRef.current();
        return;
      }
      if (!layer.isInnermost()) {
        return;
      }
      if (event.key !== "Tab") {
        return;
      }
      const items = focusables(box);
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const outside = !(active instanceof Node) || !box.contains(active);
      if (event.shiftKey && (active === first || outside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || outside)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      layer.close();
      restoreOutside();
      opener?.focus();
    };
  }, []);

  return createPortal(
    <div className="ui-scrim">
      <div
        ref={boxRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className="ui-dialog"
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
