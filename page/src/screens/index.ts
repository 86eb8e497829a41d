// The screens over the page's own stores: the onboarding store joins the
// registry after the page's stores, and the page root renders them.
import { commands } from "../client/commands";
import { registry } from "../client/runtime";
import { page } from "../stores";
import { createEntry } from "../stores/entry";
import type { Screens } from "./context";

export const entry = createEntry({ commands, registry, prefs: page.prefs, session: page.session.store });

export const screens: Screens = {
  page,
  entry,
  conversations: page.lists.conversations,
  startUpdates: () => page.updater.startScheduler(),
};
