// Where the reaction picker opens: beside the message it is for, never over
// it. The picker goes above the message's row when it fits there, else below
// it, else (a message taller than the room left) next to its action bar;
// its right edge lines up with the row's "Add a reaction" button, or the
// row's own right edge while the bar is hidden. It follows the row while the
// timeline scrolls or the window changes size.
import { useLayoutEffect, useState, type CSSProperties, type RefObject } from "react";

// The gap between the picker and the row, and the least room kept to the
// window's edges.
const GAP_PX = 4;
const EDGE_PX = 8;

export type Box = { top: number; bottom: number; left: number; right: number };

// reactionPlace answers the picker's top-left corner in the window for a
// row, the control it lines up with, the picker's size and the window's.
export function reactionPlace(
  row: Box,
  anchor: Box,
  picker: { width: number; height: number },
  view: { width: number; height: number },
): { top: number; left: number } {
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));
  const left = clamp(anchor.right - picker.width, EDGE_PX, view.width - picker.width - EDGE_PX);
  const above = row.top - GAP_PX - picker.height;
  if (above >= EDGE_PX) {
    return { top: above, left };
  }
  const below = row.bottom + GAP_PX;
  if (below + picker.height <= view.height - EDGE_PX) {
    return { top: below, left };
  }
  return { top: clamp(anchor.bottom + GAP_PX, EDGE_PX, view.height - picker.height - EDGE_PX), left };
}

// findRow answers the row of `messageId` nearest to `from`: the timeline of
// the same pane, not another pane's showing the same room.
function findRow(from: HTMLElement, messageId: string): HTMLElement | null {
  for (let node = from.parentElement; node !== null; node = node.parentElement) {
    for (const row of node.querySelectorAll<HTMLElement>("[data-message-id]")) {
      if (row.getAttribute("data-message-id") === messageId) {
        return row;
      }
    }
  }
  return null;
}

const HIDDEN: CSSProperties = { position: "fixed", top: 0, left: 0, right: "auto", bottom: "auto", visibility: "hidden" };

// useReactionPlace answers the style of the picker whose content is in
// `box` while a reaction to `messageId` is chosen, or undefined otherwise
// (the picker then keeps its place above the composer). Without the row in
// the page, the picker keeps its place above the composer too.
export function useReactionPlace(messageId: string | null, box: RefObject<HTMLElement | null>): CSSProperties | undefined {
  const [place, setPlace] = useState<CSSProperties | undefined>(undefined);
  useLayoutEffect(() => {
    const content = box.current;
    const picker = content?.parentElement ?? null;
    if (messageId === null || picker === null) {
      setPlace(undefined);
      return undefined;
    }
    let row: HTMLElement | null = null;
    const measure = () => {
      if (row === null || !row.isConnected) {
        row = findRow(picker, messageId);
      }
      if (row === null) {
        setPlace(undefined);
        return;
      }
      const rowBox = row.getBoundingClientRect();
      const button = row.querySelector<HTMLElement>('button[aria-label="Add a reaction"]')?.getBoundingClientRect();
      const anchor: Box =
        button !== undefined && button.width > 0
          ? { top: button.top, bottom: button.bottom, left: button.left, right: button.right }
          : { top: rowBox.top, bottom: rowBox.top, left: rowBox.left, right: rowBox.right - EDGE_PX };
      const size = picker.getBoundingClientRect();
      const { top, left } = reactionPlace(rowBox, anchor, size, { width: window.innerWidth, height: window.innerHeight });
      setPlace({ position: "fixed", top, left, right: "auto", bottom: "auto" });
    };
    setPlace(HIDDEN);
    measure();
    // The picker grows once the servers' emoji arrive.
    const grows = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    grows?.observe(picker);
    window.addEventListener("resize", measure);
    document.addEventListener("scroll", measure, true);
    return () => {
      grows?.disconnect();
      window.removeEventListener("resize", measure);
      document.removeEventListener("scroll", measure, true);
    };
  }, [messageId, box]);
  return place;
}
