// The screens over a whole set of page stores and a FakeHost, rendered
// through the real page root.
import { act, render } from "@testing-library/react";
import { makeCommandLayer, makeFacade } from "../client/commands";
import { invoke } from "../client/shell";
import { createEntry } from "../stores/entry";
import { makeTestPage } from "../testing/page";
import type { Conversations, Screens } from "./context";
import { PageRoot, loadAppShell } from "./start/root";

export function makeTestScreens(options: { conversations?: Conversations } = {}) {
  const t = makeTestPage();
  const entry = createEntry({ commands: makeFacade(makeCommandLayer(invoke)), registry: t.registry, prefs: t.page.prefs, session: t.page.session.store });
  const screens: Screens = {
    page: t.page,
    entry,
    conversations: options.conversations ?? t.page.lists.conversations,
    startUpdates: () => () => {},
  };
  return {
    ...t,
    entry,
    screens,
    // show renders the page root and lets its first resync finish.
    show: async () => {
      // The app shell's chunk is loaded before the page root is drawn, so
      // that a test's shell appears as soon as the gate lets the user in.
      await loadAppShell();
      const view = render(<PageRoot screens={screens} />);
      await settleAll();
      return view;
    },
  };
}

// settleAll lets promise chains and zero-delay timers (the phrase holder's
// check) run out, inside act so that React draws what they changed.
export async function settleAll(): Promise<void> {
  await act(async () => {
    for (let round = 0; round < 5; round += 1) {
      for (let i = 0; i < 100; i += 1) {
        await Promise.resolve();
      }
      await new Promise((r) => setTimeout(r, 0));
    }
  });
}
