import type { MessageDto } from "../../client/types";

// messageText is what a message says: its content's text, else its text.
export function messageText(message: Pick<MessageDto, "text" | "content">): string {
  return message.content?.text ?? message.text ?? "";
}
