import { describe, expect, it } from "vitest";
import type { MessageDto, ReactionDto } from "../../client/types";
import { formatClock } from "../../ui/format";
import type { Route } from "../conversation/state";
import { canSaveEdit, NO_ROUTE_SEEN, reactionStep, seeRoute, shownMessages, timelineItems, type RouteWatch } from "./items";
import { messageOf, msgId } from "./testing";

const ME = "a".repeat(64);
const OTHER = "c".repeat(64);

describe("route-change lines", () => {
  it("adds one line per later change of route, none for the first route or a private one", () => {
    const steps: [Route, number, string | null][] = [
      ["relayed", 10, null],
      ["relayed", 20, null],
      ["direct", 30, `Direct link open since ${formatClock(30)}: IP shared, messages still relayed`],
      ["fellBack", 40, `Connection fell back to relay at ${formatClock(40)}`],
      ["private", 50, null],
      ["relayed", 60, `Connection went back to relayed at ${formatClock(60)}`],
    ];
    let watch: RouteWatch = NO_ROUTE_SEEN;
    const lines: string[] = [];
    for (const [route, at, line] of steps) {
      const before = watch.system.length;
      watch = seeRoute(watch, route, at);
      expect(watch.last).toBe(route);
      if (line === null) {
        expect(watch.system.length).toBe(before);
      } else {
        lines.push(line);
        expect(watch.system[before]).toMatchObject({ id: `route:${before}`, sentAtMs: at, kind: "system", text: line });
      }
    }
    expect(watch.system.map((s) => s.text)).toEqual(lines);
  });
});

describe("timeline items", () => {
  it("leaves deleted messages out and sorts by time, a message before a system line at the same time", () => {
    const kept = messageOf(2, "kept");
    const deleted = { ...messageOf(1, "gone"), text: null, content: null };
    const later = messageOf(3, "later");
    const shown = shownMessages([deleted, kept, later]);
    expect(shown.map((m) => m.id)).toEqual([msgId(2), msgId(3)]);
    const line = { kind: "system" as const, id: "route:0", sentAtMs: kept.sent.wallMs, text: "line", glyph: "direct" as const };
    const early = { ...line, id: "route:1", sentAtMs: 5 };
    expect(timelineItems(shown, [line, early]).map((i) => i.id)).toEqual(["route:1", msgId(2), "route:0", msgId(3)]);
  });
});

describe("the edit dialog's save rule", () => {
  it.each([
    ["hello", "hello", false],
    ["   ", "hello", false],
    ["", "hello", false],
    ["hello ", "hello", true],
    ["hello there", "hello", true],
  ])("%j over %j: %s", (text, current, enabled) => {
    expect(canSaveEdit(text, current)).toBe(enabled);
  });
});

describe("toggling a reaction", () => {
  const reaction = (emoji: string, by: string[], custom = false): ReactionDto => ({
    emoji,
    by,
    custom: custom ? { server: "5".repeat(32), id: "6".repeat(32), animated: false, sticker: false } : null,
  });
  const withReactions = (reactions: ReactionDto[]): MessageDto => ({ ...messageOf(1, "hi"), reactions });

  it.each([
    ["one's own reaction is taken back", [reaction("👍", [OTHER, ME])], "👍", { kind: "unreact", emoji: "👍" }],
    ["another's reaction is joined", [reaction("👍", [OTHER])], "👍", { kind: "react", emoji: "👍" }],
    ["a custom one is added by server and bare shortcode", [reaction("party", [OTHER], true)], ":party:", { kind: "reactCustom", pick: { server: "5".repeat(32), shortcode: "party" } }],
    ["one's own custom one is taken back by its emoji", [reaction(":party:", [ME], true)], ":party:", { kind: "unreact", emoji: ":party:" }],
  ])("%s", (_, reactions, key, step) => {
    expect(reactionStep(withReactions(reactions), key, ME)).toEqual(step);
  });
});
