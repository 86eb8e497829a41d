import { describe, expect, it } from "vitest";
import type { EmojiDto } from "../../client/types";
import { customEmoji, filterGroups, STANDARD_EMOJI, STANDARD_GROUP } from "./emoji";

const emoji = (name: string, sticker = false): EmojiDto => ({ id: name, name, animated: false, sticker, blob: "00" });

describe("the standard set", () => {
  it("holds twenty emoji in order, the heart with its variation selector", () => {
    expect(STANDARD_EMOJI).toHaveLength(20);
    expect(STANDARD_EMOJI[0]).toEqual({ key: "👍", label: "thumbs up" });
    expect(STANDARD_EMOJI[2]!.key).toBe("\u2764\uFE0F");
    expect(STANDARD_EMOJI[10]!.label).toBe("folded hands");
    expect(STANDARD_EMOJI[19]!.label).toBe("hot beverage");
  });
});

describe("the emoji filter", () => {
  const party = { id: "s1", label: "Party server", emoji: [{ key: ":party:", label: "party" }] };
  it.each([
    { why: "part of a name in any case", query: "HeArT", keys: ["\u2764\uFE0F"] },
    { why: "spaces around the query are ignored", query: "  heart ", keys: ["\u2764\uFE0F"] },
    { why: "an emoji finds itself by its key", query: "👍", keys: ["👍"] },
    { why: "a custom key finds its entry", query: ":party:", keys: [":party:"] },
    { why: "a label match across groups", query: "part", keys: ["🎉", ":party:"] },
    { why: "nothing matches", query: "zebra", keys: [] },
  ])("$why", ({ query, keys }) => {
    const shown = filterGroups([STANDARD_GROUP, party], query);
    expect(shown.flatMap((g) => g.emoji.map((e) => e.key))).toEqual(keys);
    expect(shown.every((g) => g.emoji.length > 0)).toBe(true);
  });

  it("shows every group whole for an empty query", () => {
    expect(filterGroups([STANDARD_GROUP, party], " ")).toEqual([STANDARD_GROUP, party]);
  });
});

describe("custom emoji of the offered servers", () => {
  const servers = [
    { id: "s1", name: "First" },
    { id: "s2", name: "Second" },
    { id: "s3", name: "Quiet" },
  ];

  it("gives :party: and party one key, picked from the first server", () => {
    const answers = new Map([
      ["s1", [emoji(":party:"), emoji("wave")]],
      ["s2", [emoji("party"), emoji("big", true)]],
      ["s3", [emoji("sticky", true)]],
    ]);
    const { groups, picks } = customEmoji(servers, answers);
    expect(groups).toEqual([
      { id: "s1", label: "First", emoji: [{ key: ":party:", label: "party" }, { key: ":wave:", label: "wave" }] },
      // Stickers are not offered; a server left with none gets no group.
      { id: "s2", label: "Second", emoji: [{ key: ":party:", label: "party" }] },
    ]);
    expect(picks).toEqual({ ":party:": { server: "s1", shortcode: "party" }, ":wave:": { server: "s1", shortcode: "wave" } });
  });

  it("leaves out a server that did not answer", () => {
    const { groups, picks } = customEmoji(servers, new Map([["s2", [emoji("party")]]]));
    expect(groups.map((g) => g.id)).toEqual(["s2"]);
    expect(picks[":party:"]).toEqual({ server: "s2", shortcode: "party" });
  });
});
