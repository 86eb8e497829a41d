// The timeline over 100,000 messages beside a plain list of the newest 100
// drawn by the same row component, in the same run, with the layout double
// standing in for layout on both sides: mounting until the first position
// is taken and then drawing the mounted list again, and a jump from the top
// to the newest message. The goal for each is at most the plain list.
//
// The timeline is drawn by a screen that makes its callbacks anew at every
// draw (the rows, the two announcements, the request for earlier
// messages), as a screen that draws for other reasons often does: typing in
// the composer or a notice draws the whole room view again. Nothing such a
// draw costs may grow with the room, so each mount is drawn again
// REDRAWS times, and so is the plain list.
//
// Both mounts are drawn in turns before either is timed. Each side is
// otherwise warmed only by its own runs, one after the other: the side
// timed first also pays for compiling the renderer and the document code
// that both use, which the second then finds compiled, and the timeline,
// drawing under twenty rows a mount against the plain list's hundred, takes
// many more mounts than the plain list to get there. The figures would
// then say which side ran first more than what a mount costs.
import { act, cleanup, render } from "@testing-library/react";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { TimelineItem } from "../src/screens/timeline/rows";
import { messageItems, msgId } from "../src/screens/timeline/testing";
import { Timeline, type JumpRequest } from "../src/screens/timeline/timeline";
import { formatClock } from "../src/ui/format";
import { installLayout, type Layout } from "../src/testing/layout";
import { once, runs } from "./runs";

const COUNT = 100_000;
const items = messageItems(COUNT);
const newest = items.slice(-100);
const REDRAWS = 3;
const ME = "a".repeat(64);

function Row({ item }: { item: TimelineItem }) {
  if (item.kind !== "message") {
    return <p>{item.text}</p>;
  }
  return (
    <article aria-label={`fay, ${formatClock(item.sentAtMs)}`}>
      <span>fay</span>
      <p>{item.message.text}</p>
      <time>{formatClock(item.sentAtMs)}</time>
    </article>
  );
}

const loadEarlier = () => undefined;

// Room draws the timeline with callbacks made at each draw; `draw` only
// tells one draw from the next.
function Room({ jumpTo = null }: { draw: number; jumpTo?: JumpRequest | null }) {
  const renderRow = (item: TimelineItem) => <Row item={item} />;
  const announce = (item: TimelineItem) => (item.kind === "message" && item.message.author !== ME ? `New message: ${item.message.text}` : null);
  const announceChange = (before: TimelineItem, after: TimelineItem) =>
    before.kind === "message" && after.kind === "message" && before.message.delivery?.failed !== after.message.delivery?.failed ? "Not sent." : null;
  return (
    <Timeline
      items={items}
      newSinceId={null}
      renderRow={renderRow}
      label="Messages in fay"
      jumpTo={jumpTo}
      announce={announce}
      announceChange={announceChange}
      onLoadEarlier={loadEarlier}
    />
  );
}

function PlainList(_: { draw: number }) {
  return (
    <div className="timeline-scroll">
      <div role="list" aria-label="Messages">
        {newest.map((item, i) => (
          <div key={item.id} role="listitem" data-index={i}>
            <Row item={item} />
          </div>
        ))}
      </div>
    </div>
  );
}

let layout: Layout;

function mountTimeline() {
  const view = render(<Room draw={0} />);
  layout.settle();
  for (let draw = 1; draw <= REDRAWS; draw += 1) {
    view.rerender(<Room draw={draw} />);
  }
  layout.settle();
  view.unmount();
}

function mountPlainList() {
  const view = render(<PlainList draw={0} />);
  layout.frame();
  for (let draw = 1; draw <= REDRAWS; draw += 1) {
    view.rerender(<PlainList draw={draw} />);
  }
  layout.frame();
  view.unmount();
}

const WARM_ROUNDS = 30;
// The warm-up's limit only catches a hang: on a loaded core it takes far
// longer than vitest's own 10 s.
const WARM_LIMIT_MS = 600_000;

beforeAll(() => {
  layout = installLayout({ isArea: (el) => el.classList.contains("timeline-scroll"), area: { width: 800, height: 600 } });
  for (let i = 0; i < (once ? 0 : WARM_ROUNDS); i += 1) {
    mountTimeline();
    mountPlainList();
  }
}, WARM_LIMIT_MS);
afterAll(() => layout.uninstall());

describe("mounting", () => {
  bench("the timeline of 100,000 messages, until the first position is taken, then drawn again", mountTimeline, runs);
  bench("a plain list of the newest 100, then drawn again", mountPlainList, runs);
});

// jumpSetup mounts one timeline, once, for the jump to go back and forth in.
let mounted: { area: HTMLElement; jump(id: string): void } | null = null;
let draws = 0;
function jumpSetup() {
  if (mounted === null) {
    const view = render(<Room draw={draws} />);
    layout.settle();
    mounted = {
      area: view.container.querySelector<HTMLElement>(".timeline-scroll")!,
      jump: (id) => {
        draws += 1;
        view.rerender(<Room draw={draws} jumpTo={{ id }} />);
      },
    };
  }
  return mounted;
}

describe("a jump from the top to the newest", () => {
  afterAll(() => act(() => cleanup()));

  bench("the timeline of 100,000 messages", () => {
    const { area, jump } = jumpSetup();
    layout.scroll(area, 0);
    layout.settle();
    jump(msgId(COUNT - 1));
    layout.settle();
  }, runs);
  bench("a plain list of the newest 100", mountPlainList, runs);
});
