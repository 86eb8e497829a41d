// The drafts store: what the user has written in each conversation, per
// identity and room, so that leaving a conversation and coming back finds it
// as it was. It lives in memory only and is never saved.
//
// It follows the session store: upload ids are good only for the identity
// and session that made them, so each change of the active identity while
// unlocked strips the files of every draft (texts, replies and picks stay),
// and whenever nothing is unlocked every draft is dropped.
import { makeStore, type PageStore } from "../../client/runtime";
import type { EmojiPickDto, UploadDto } from "../../client/types";
import type { Session } from "../../stores/session";

// DraftFile is one attached file: `transfer` while its upload runs,
// `upload` once it finished.
export type DraftFile = { key: string; name: string; transfer: string | null; upload: UploadDto | null };

export type Draft = { text: string; replyTo: string | null; files: DraftFile[]; picks: EmojiPickDto[] };

export const EMPTY_DRAFT: Draft = Object.freeze({ text: "", replyTo: null, files: [], picks: [] }) as Draft;

export type DraftsStoreState = {
  drafts: Record<string, Draft>;
  read(key: string): Draft;
  update(key: string, change: (draft: Draft) => Draft): void;
};

export type Drafts = PageStore<DraftsStoreState>;

// draftKey names the draft of `room` written as `identity`.
export function draftKey(identity: string, room: string): string {
  return `${identity}:${room}`;
}

// isEmptyDraft answers whether a draft holds nothing worth keeping.
export function isEmptyDraft(draft: Draft): boolean {
  return draft.text === "" && draft.replyTo === null && draft.files.length === 0 && draft.picks.length === 0;
}

// The page-wide counter behind the draft file keys.
let fileCounter = 0;

// nextFileKey is the key of a new draft file entry.
export function nextFileKey(): string {
  const key = `file-${fileCounter}`;
  fileCounter += 1;
  return key;
}

export function createDrafts(session: Pick<Session, "store">): Drafts {
  const store = makeStore<DraftsStoreState>((set, get) => ({
    drafts: {},
    read: (key) => get().drafts[key] ?? EMPTY_DRAFT,
    update: (key, change) => {
      const next = change(get().read(key));
      const drafts = { ...get().drafts };
      if (isEmptyDraft(next)) {
        delete drafts[key];
      } else {
        drafts[key] = next;
      }
      set({ drafts });
    },
  }));

  let seen: string | null = null;
  const follow = (): void => {
    const { state, me } = session.store.getState();
    const identity = state === "unlocked" && me !== null ? me.identity : null;
    if (identity === null) {
      seen = null;
      if (Object.keys(store.getState().drafts).length > 0) {
        store.setState({ drafts: {} });
      }
      return;
    }
    if (identity === seen) {
      return;
    }
    seen = identity;
    const drafts: Record<string, Draft> = {};
    for (const [key, draft] of Object.entries(store.getState().drafts)) {
      const kept = { ...draft, files: [] };
      if (!isEmptyDraft(kept)) {
        drafts[key] = kept;
      }
    }
    store.setState({ drafts });
  };
  follow();
  session.store.subscribe(follow);
  return store;
}

// One drafts store per session store, made when a conversation first asks.
const bySession = new WeakMap<object, Drafts>();

// draftsOf answers the drafts store that follows `session`.
export function draftsOf(session: Pick<Session, "store">): Drafts {
  let drafts = bySession.get(session.store);
  if (drafts === undefined) {
    drafts = createDrafts(session);
    bySession.set(session.store, drafts);
  }
  return drafts;
}
