// What the screens read: the page's stores, the onboarding store, and what
// the app shell needs of the conversation lists.
import { createContext, useContext } from "react";
import type { Entry } from "../stores/entry";
import type { Page } from "../stores/page";

// Conversations is what the app shell needs of the conversation lists: have
// they loaded, the conversations newest first, and a way to hear changes.
export type Conversations = {
  loaded(): boolean;
  list(): { roomId: string }[];
  subscribe(listener: () => void): () => void;
};

export type Screens = {
  page: Page;
  entry: Entry;
  conversations: Conversations;
  // startUpdates starts the automatic update checks and answers their stop.
  startUpdates(): () => void;
};

export const ScreensContext = createContext<Screens | null>(null);

export function useScreens(): Screens {
  const screens = useContext(ScreensContext);
  if (screens === null) {
    throw new Error("a screen was drawn outside the page root");
  }
  return screens;
}
