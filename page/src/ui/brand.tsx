import { useElementId } from "./ids";

// The mark's two legs on its 100-unit box, each a 16-unit stroke with round
// caps. Leg A is drawn a second time in the overlap colour, clipped to leg
// B's outline, so the crossing shows where the legs weave.
const legA = { x1: 28, y1: 84, x2: 58, y2: 16 };
const legB = { x1: 72, y1: 84, x2: 42, y2: 16 };
// Leg B's outline: the stroke's sides (8 units either side of its centre
// line) and its round caps.
const legBOutline = "M79.32 80.77L49.32 12.77L34.68 19.23L64.68 87.23Z";

function MarkShapes({ clipId }: { clipId: string }) {
  return (
    <>
      <defs>
        <clipPath id={clipId}>
          <path d={legBOutline} />
          <circle cx={legB.x1} cy={legB.y1} r={8} />
          <circle cx={legB.x2} cy={legB.y2} r={8} />
        </clipPath>
      </defs>
      <g className="ui-brand-lines">
        <line {...legB} className="stroke-brand-leg-b" />
        <line {...legA} className="stroke-brand-leg-a" />
        <g clipPath={`url(#${clipId})`}>
          <line {...legA} className="stroke-brand-overlap" />
        </g>
      </g>
    </>
  );
}

// BrandMark draws the product's mark as a decorative square of `size`
// pixels.
export function BrandMark({ size = 24 }: { size?: number }) {
  const clipId = useElementId("weave-");
  return (
    <svg width={size} height={size} viewBox="0 0 100 100" aria-hidden="true" focusable="false">
      <MarkShapes clipId={clipId} />
    </svg>
  );
}

const lockupWidth = 377.4;
const lockupHeight = 88.2;

// The product's name as monoline strokes, from x 80.37 on the baseline
// 84.19 of the lockup's box.
const wordmark =
  "M85.37 61.39a17.8 17.8 0 1 0 35.6 0a17.8 17.8 0 1 0 -35.6 0" +
  "M139.92 79.19V43.59M139.92 61.39A17.8 17.8 0 0 1 157.72 43.59" +
  "M176.67 43.59L192.69 79.19L208.71 43.59" +
  "M227.66 61.39a17.8 17.8 0 1 0 35.6 0a17.8 17.8 0 1 0 -35.6 0M263.26 43.59V79.19" +
  "M282.21 79.19V43.59M282.21 61.39A17.8 17.8 0 0 1 317.81 61.39V79.19" +
  "M336.76 61.39H372.36A17.8 17.8 0 1 0 367.15 73.98";

// LogoLockup draws the mark and the wordmark side by side, `height` pixels
// high; it is an image named "Orvane".
export function LogoLockup({ height = 26 }: { height?: number }) {
  const clipId = useElementId("lockup-");
  const width = Math.round((height * lockupWidth) / lockupHeight);
  return (
    <svg
      width={width}
      height={height}
      viewBox={`0 0 ${lockupWidth} ${lockupHeight}`}
      role="img"
      aria-label="Orvane"
      focusable="false"
    >
      <g transform="translate(-15.09 -3.64) scale(0.9546)">
        <MarkShapes clipId={clipId} />
      </g>
      <path d={wordmark} className="ui-wordmark stroke-text-primary" />
    </svg>
  );
}
