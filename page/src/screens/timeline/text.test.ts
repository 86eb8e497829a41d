import { describe, expect, it } from "vitest";
import type { AttachmentDto, MessageDto } from "../../client/types";
import { messageExcerpt } from "./text";

const file: AttachmentDto = { index: 0, name: "a.pdf", safeName: "attachment.pdf", size: 1, mediaType: "application/pdf", previewable: false };
const gif = { id: "g", preview: "/p", media: "/m", width: 1, height: 1 };
const of = (text: string, extra: Partial<Pick<MessageDto, "content">> = {}): Pick<MessageDto, "text" | "content"> => ({
  text,
  content: { text, gif: null, attachments: [] },
  ...extra,
});

describe("messageExcerpt", () => {
  const rows: [string, Pick<MessageDto, "text" | "content">, string][] = [
    ["a short text is named whole", of("see you at six"), "“see you at six”"],
    ["line breaks and runs of spaces read as one space", of("  one\n\ntwo   three "), "“one two three”"],
    ["exactly 40 characters stay whole", of("a".repeat(40)), `“${"a".repeat(40)}”`],
    ["a long text is cut at the last word in reach", of("the relay went away a minute ago and came back later"), "“the relay went away a minute ago and…”"],
    ["a long word with no space near is cut where it must", of("b".repeat(60)), `“${"b".repeat(40)}…”`],
    ["characters outside the basic plane count once", of("😀".repeat(41)), `“${"😀".repeat(40)}…”`],
    ["a GIF alone", of("", { content: { text: "", gif, attachments: [] } }), "your GIF"],
    ["files alone", of("", { content: { text: "", gif: null, attachments: [file] } }), "your files"],
    ["nothing at all", { text: null, content: null }, "your message"],
  ];
  for (const [why, message, want] of rows) {
    it(why, () => {
      expect(messageExcerpt(message)).toBe(want);
    });
  }
});
