import { cleanup, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { Popover } from "../../ui/popover";
import { reactionPlace, useReactionPlace, type Box } from "./reaction-place";

afterEach(cleanup);

const box = (top: number, bottom: number, left: number, right: number): Box => ({ top, bottom, left, right });
const VIEW = { width: 1600, height: 1000 };
const PICKER = { width: 320, height: 170 };

describe("where the reaction picker opens", () => {
  it.each<{ why: string; row: Box; anchor: Box; want: { top: number; left: number } }>([
    { why: "above a row with room over it", row: box(600, 640, 300, 1500), anchor: box(590, 618, 1450, 1480), want: { top: 426, left: 1160 } },
    { why: "below a row near the top", row: box(60, 100, 300, 1500), anchor: box(50, 78, 1450, 1480), want: { top: 104, left: 1160 } },
    {
      why: "beside the action bar of a row taller than the room left on either side",
      row: box(100, 950, 300, 1500),
      anchor: box(90, 118, 1450, 1480),
      want: { top: 122, left: 1160 },
    },
    { why: "kept inside the window's left edge", row: box(600, 640, 0, 200), anchor: box(590, 618, 150, 180), want: { top: 426, left: 8 } },
    { why: "kept inside the window's bottom edge", row: box(100, 900, 300, 1500), anchor: box(880, 908, 1450, 1480), want: { top: 822, left: 1160 } },
  ])("$why", ({ row, anchor, want }) => {
    expect(reactionPlace(row, anchor, PICKER, VIEW)).toEqual(want);
  });

  it("never covers a row that has room above or below it", () => {
    for (let top = 0; top + 40 <= VIEW.height; top += 10) {
      const row = box(top, top + 40, 300, 1500);
      const place = reactionPlace(row, box(top - 10, top + 18, 1450, 1480), PICKER, VIEW);
      expect(place.top + PICKER.height <= row.top || place.top >= row.bottom).toBe(true);
    }
  });
});

// A timeline row and the picker, with the boxes a window would lay out.
function Harness({ messageId }: { messageId: string | null }) {
  const content = useRef<HTMLDivElement | null>(null);
  const place = useReactionPlace(messageId, content);
  return (
    <div>
      <div data-message-id="m1" ref={(el) => rect(el, box(600, 640, 300, 1500))}>
        <button aria-label="Add a reaction" ref={(el) => rect(el, box(590, 618, 1450, 1480))} />
      </div>
      <div className="relative">
        <Popover open onClose={() => {}} label="Choose a reaction" side="above" align="start" place={place}>
          <div
            ref={(el) => {
              content.current = el;
              rect(el?.parentElement ?? null, box(0, 170, 0, 320));
            }}
          />
        </Popover>
      </div>
    </div>
  );
}

function rect(el: Element | null, b: Box): void {
  if (el === null) {
    return;
  }
  el.getBoundingClientRect = () => ({ ...b, x: b.left, y: b.top, width: b.right - b.left, height: b.bottom - b.top, toJSON: () => b }) as DOMRect;
}

describe("the reaction picker's place in the page", () => {
  it("opens over the row it is for, lined up with its Add a reaction button, and back over the composer otherwise", () => {
    window.innerWidth = VIEW.width;
    window.innerHeight = VIEW.height;
    const view = render(<Harness messageId="m1" />);
    const dialog = () => view.getByRole("dialog", { name: "Choose a reaction" });
    expect(dialog().style).toMatchObject({ position: "fixed", top: "426px", left: "1160px", visibility: "" });
    view.rerender(<Harness messageId={null} />);
    expect(dialog().style.position).toBe("");
    view.rerender(<Harness messageId="gone" />);
    expect(dialog().style.position).toBe("");
  });
});
