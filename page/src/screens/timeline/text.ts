import type { MessageDto } from "../../client/types";

// messageText is what a message says: its content's text, else its text.
export function messageText(message: Pick<MessageDto, "text" | "content">): string {
  return message.content?.text ?? message.text ?? "";
}

// EXCERPT_CHARS is how much of a message names it in a button or a spoken
// line.
export const EXCERPT_CHARS = 40;

// messageExcerpt names a message by the start of what it says, on one line,
// cut at a word where one is near; a message with no text is named by what
// it holds.
export function messageExcerpt(message: Pick<MessageDto, "text" | "content">): string {
  const text = messageText(message).replace(/\s+/g, " ").trim();
  if (text === "") {
    if (message.content?.gif != null) {
      return "your GIF";
    }
    return (message.content?.attachments.length ?? 0) > 0 ? "your files" : "your message";
  }
  const chars = Array.from(text);
  if (chars.length <= EXCERPT_CHARS) {
    return `“${text}”`;
  }
  const cut = chars.slice(0, EXCERPT_CHARS).join("");
  const space = cut.lastIndexOf(" ");
  return `“${(space >= EXCERPT_CHARS / 2 ? cut.slice(0, space) : cut).trimEnd()}…”`;
}
