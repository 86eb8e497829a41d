// The page's stores, made once when the script loads, over the page's
// command facade, event stream, registry and dispatcher, with the relay
// the build carries.
import { commands, events } from "../client/commands";
import { dispatcher, registry } from "../client/runtime";
import { createPage } from "./page";
import { builtinRelayFromBuild } from "./relay";

export const BUILTIN_RELAY = builtinRelayFromBuild(
  import.meta.env.ORVANE_BUILTIN_RELAY_URL ?? "",
  import.meta.env.ORVANE_BUILTIN_RELAY_ID ?? "",
);

export const page = createPage({ commands, events, registry, dispatcher, builtin: BUILTIN_RELAY });

export const useSession = page.session.store;
export const useLists = page.lists.store;
export const useNav = page.nav;
export const useSaved = page.saved;
export const useTrust = page.trust;
export const useMessages = page.messages;
export const useCalls = page.calls;
export const media = page.media;
export const usePeople = page.people;
export const useTransfers = page.transfers;
export const usePrefs = page.prefs;
export const useUpdates = page.updates;
export const useAnnouncement = page.relay.announcement;

// startPage runs page start and answers its stop.
export const startPage = page.start;
