import { hasTextColourClass, classes } from "./tokens";

// How a conversation's traffic travels, as the connection chip and panel
// name it. A peer link carries no messages: with one open the peer sees
// this device's address while messages still go through the relay, and the
// label says both.
export type RouteState = "relayed" | "direct" | "fellBack" | "private";
export type RouteKind = RouteState | "room" | "burner";

export const routeLabels: Readonly<Record<RouteState, string>> = {
  relayed: "Relayed",
  direct: "Direct link, messages relayed",
  fellBack: "Fell back to relay",
  private: "Private",
};

export const offlineLabel = "Offline";

// routeColourClass answers the text-colour class of a route kind: green for
// a direct link, amber once it fell back to the relay, else secondary text.
export function routeColourClass(kind: RouteKind): string {
  switch (kind) {
    case "direct":
      return "text-direct";
    case "fellBack":
      return "text-fallback";
    default:
      return "text-text-secondary";
  }
}

// A padlock: a circle of radius r at (cx, cy) under a shackle arc.
function Padlock({ cx, cy, r }: { cx: number; cy: number; r: number }) {
  const half = r * 0.55;
  const join = cy - Math.sqrt(r * r - half * half);
  const rise = r * 0.45;
  return (
    <>
      <circle cx={cx} cy={cy} r={r} />
      <path d={`M${cx - half} ${join}V${join - rise}a${half} ${half} 0 0 1 ${2 * half} 0V${join}`} />
    </>
  );
}

function glyphShapes(kind: RouteKind) {
  switch (kind) {
    case "direct":
      return (
        <>
          <rect x={2.5} y={9} width={5} height={6} rx={1} />
          <rect x={16.5} y={9} width={5} height={6} rx={1} />
          <path d="M7.5 12H16.5" />
        </>
      );
    case "relayed":
      return (
        <>
          <path d="M2 12H7.5M16.5 12H22" />
          <Padlock cx={12} cy={13} r={4.5} />
        </>
      );
    case "fellBack":
      return (
        <>
          <path d="M2 8H5.5L8.5 16M15.5 16L18.5 8H22" />
          <Padlock cx={12} cy={16} r={3.5} />
        </>
      );
    case "private":
      return (
        <>
          <path d="M6 6H4V18H6M18 6H20V18H18" />
          <Padlock cx={12} cy={13} r={3.5} />
        </>
      );
    case "room":
      return (
        <>
          <circle cx={12} cy={12} r={5} />
          <path d="M2 12H7M17 12H22" />
        </>
      );
    case "burner":
      return (
        <>
          <rect x={4} y={4} width={16} height={16} rx={3} strokeDasharray="3.2" />
          <path d="M9 15H15" />
        </>
      );
  }
}

export interface RouteGlyphProps {
  kind: RouteKind;
  size?: number;
  className?: string;
}

// RouteGlyph draws a route kind as a decorative square of `size` pixels in
// the kind's colour; a text-colour class in `className` replaces it.
export function RouteGlyph({ kind, size = 16, className = "" }: RouteGlyphProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
      className={classes("ui-glyph", !hasTextColourClass(className) && routeColourClass(kind), className)}
    >
      {glyphShapes(kind)}
    </svg>
  );
}

function stripShapes(state: RouteState) {
  const ends = (
    <>
      <rect x={1} y={6} width={6} height={6} className="ui-glyph-solid" />
      <rect x={85} y={6} width={6} height={6} className="ui-glyph-solid" />
    </>
  );
  switch (state) {
    case "direct":
      return (
        <>
          {ends}
          <path d="M7 9H85" />
        </>
      );
    case "relayed":
      return (
        <>
          {ends}
          <path d="M7 9H41.5M50.5 9H85" />
          <Padlock cx={46} cy={9} r={4.5} />
        </>
      );
    case "private":
      return (
        <>
          {ends}
          <path d="M7 9H37M55 9H85M39 2H37V15H39M53 2H55V15H53" />
          <Padlock cx={46} cy={9} r={4.5} />
        </>
      );
    case "fellBack":
      return (
        <>
          {ends}
          <path d="M7 6.75H30L38 12H42.5M49.5 12H54L62 6.75H85" />
          <Padlock cx={46} cy={12} r={3.5} />
        </>
      );
  }
}

// RouteStrip draws a route state as a decorative 92 by 16 strip in the
// current text colour.
export function RouteStrip({ state }: { state: RouteState }) {
  return (
    <svg
      viewBox="0 0 92 16"
      aria-hidden="true"
      focusable="false"
      className="ui-glyph w-route-strip-w h-route-strip-h"
    >
      {stripShapes(state)}
    </svg>
  );
}

export interface RouteChipProps {
  state: RouteState;
  offline?: boolean;
  expanded?: boolean;
  onOpen: () => void;
}

// RouteChip is the pill button that shows a conversation's connection and
// opens its details.
export function RouteChip({ state, offline = false, expanded = false, onOpen }: RouteChipProps) {
  const text = offline ? offlineLabel : routeLabels[state];
  const strip: RouteState = offline ? (state === "private" ? "private" : "relayed") : state;
  return (
    <button
      type="button"
      className={classes("ui-route-chip", offline ? "text-text-secondary" : routeColourClass(state))}
      aria-label={`Connection: ${text}. Open details`}
      aria-expanded={expanded}
      onClick={onOpen}
    >
      <RouteStrip state={strip} />
      <span>{text}</span>
    </button>
  );
}

export type ChannelRouteKind = "voice" | "private" | "text";

export interface ChannelRouteLineProps {
  kind: ChannelRouteKind;
  current?: boolean;
  last?: boolean;
}

// ChannelRouteLine draws the 16 by 28 column beside a channel in a server's
// channel list: the route line running down the list, ending at the middle
// on the last channel, and the channel's own mark on it.
export function ChannelRouteLine({ kind, current = false, last = false }: ChannelRouteLineProps) {
  const mark = current ? "stroke-orvane-400" : "stroke-text-muted";
  return (
    <svg
      width={16}
      height={28}
      viewBox="0 0 16 28"
      aria-hidden="true"
      focusable="false"
      className="ui-glyph shrink-0"
    >
      <path d={last ? "M8 0V14" : "M8 0V28"} className="stroke-route" />
      {kind === "voice" && <circle cx={8} cy={14} r={3.25} className={classes("fill-surface-rail", mark)} />}
      {kind === "private" && <path d="M8 14H10.5M12 10.5H11V17.5H12M14 10.5H15V17.5H14" className="stroke-text-muted" />}
      {kind === "text" && <path d="M8 14H14" className={mark} />}
    </svg>
  );
}
