// The media cache: pictures the host hands over as base64 text (GIFs,
// attachment previews, profile pictures) made into object URLs, each loaded
// once however many components show it and freed when the last one stops.
//
// The type of a picture is decided by its leading bytes, never by what the
// sender declared, so only the four picture types below are ever shown.
// The newest load of a key wins; a clear raises the generation, which drops
// answers and releases of the cleared cache.
import { useEffect, useRef } from "react";
import type { Facade } from "../client/commands";
import { makeStore, type PageStore, type StoreRegistry } from "../client/runtime";
import type { GifDto } from "../client/types";
import { onIdentityChange, type Session } from "./session";

export type MediaItem = { state: "loading" } | { state: "ready"; url: string } | { state: "none" };

export type MediaStoreState = { items: Record<string, MediaItem>; generation: number };

// Loader gives a picture's base64 text, or null.
export type Loader = () => Promise<string | null>;

// ObjectUrls makes and frees object URLs (the web engine's, in the page).
export type ObjectUrls = { create(blob: Blob): string; revoke(url: string): void };

const browserUrls: ObjectUrls = {
  create: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url),
};

// sniffPicture is the picture type `bytes` begin with, or null.
export function sniffPicture(bytes: Uint8Array): string | null {
  const starts = (sig: number[], at = 0) => bytes.length >= at + sig.length && sig.every((b, i) => bytes[at + i] === b);
  if (starts([137, 80, 78, 71, 13, 10, 26, 10])) {
    return "image/png";
  }
  if (starts([255, 216, 255])) {
    return "image/jpeg";
  }
  if (starts([71, 73, 70, 56])) {
    return "image/gif";
  }
  if (starts([82, 73, 70, 70]) && starts([87, 69, 66, 80], 8)) {
    return "image/webp";
  }
  return null;
}

const PICTURE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];

// offersPreview answers whether an attachment may be previewed.
export function offersPreview(attachment: { previewable: boolean; mediaType: string }): boolean {
  return attachment.previewable && PICTURE_TYPES.includes(attachment.mediaType);
}

function decodeBase64(text: string | null): Uint8Array | null {
  if (text === null) {
    return null;
  }
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

export const gifKey = (gif: GifDto, preview: boolean) => `gif:${preview ? gif.preview : gif.media}`;
export const attachmentKey = (room: string, message: string, index: number) => `attachment:${room}:${message}:${index}`;
export const avatarKey = (identity: string) => `avatar:${identity}`;

export type MediaDeps = {
  commands: Pick<Facade, "gifMedia" | "attachmentPreview" | "avatarOf">;
  registry: Pick<StoreRegistry, "register">;
  session: Pick<Session, "activeIdentity" | "store">;
  urls?: ObjectUrls;
};

export function createMedia({ commands, registry, session, urls = browserUrls }: MediaDeps) {
  const store: PageStore<MediaStoreState> = makeStore<MediaStoreState>(() => ({ items: {}, generation: 0 }));
  const holders = new Map<string, number>();
  const sequences = new Map<string, number>();
  const objectUrls = new Map<string, string>();
  let loadCounter = 0;
  let seen: string | null = null;

  const setItem = (key: string, item: MediaItem | null): void => {
    const items = { ...store.getState().items };
    if (item === null) {
      delete items[key];
    } else {
      items[key] = item;
    }
    store.setState({ items });
  };

  const load = async (key: string, loader: Loader): Promise<void> => {
    const generation = store.getState().generation;
    loadCounter += 1;
    const mine = loadCounter;
    sequences.set(key, mine);
    let text: string | null = null;
    try {
      text = await loader();
    } catch {
      text = null;
    }
    if (store.getState().generation !== generation || sequences.get(key) !== mine || !holders.has(key)) {
      return;
    }
    const bytes = decodeBase64(text);
    const type = bytes === null ? null : sniffPicture(bytes);
    const previous = objectUrls.get(key);
    if (bytes === null || type === null) {
      objectUrls.delete(key);
      setItem(key, { state: "none" });
    } else {
      const url = urls.create(new Blob([bytes as BlobPart], { type }));
      objectUrls.set(key, url);
      setItem(key, { state: "ready", url });
    }
    if (previous !== undefined) {
      urls.revoke(previous);
    }
  };

  // acquire holds `key` until the answered release is called.
  const acquire = (key: string, loader: Loader): (() => void) => {
    const generation = store.getState().generation;
    const count = (holders.get(key) ?? 0) + 1;
    holders.set(key, count);
    if (count === 1) {
      setItem(key, { state: "loading" });
      void load(key, loader);
    }
    let released = false;
    return () => {
      if (released || store.getState().generation !== generation) {
        return;
      }
      released = true;
      const left = (holders.get(key) ?? 1) - 1;
      if (left > 0) {
        holders.set(key, left);
        return;
      }
      holders.delete(key);
      sequences.delete(key);
      const url = objectUrls.get(key);
      objectUrls.delete(key);
      if (url !== undefined) {
        urls.revoke(url);
      }
      setItem(key, null);
    };
  };

  // reloadIfHeld loads a held key again; it keeps showing the old picture
  // until the new one is ready.
  const reloadIfHeld = (key: string, loader: Loader): void => {
    if (holders.has(key)) {
      void load(key, loader);
    }
  };

  const clear = (): void => {
    for (const url of objectUrls.values()) {
      urls.revoke(url);
    }
    objectUrls.clear();
    holders.clear();
    sequences.clear();
    store.setState({ items: {}, generation: store.getState().generation + 1 });
  };

  const value = <T>(answer: Promise<{ status: "ok"; data: T } | { status: "error" }>): Promise<T | null> =>
    answer.then((a) => (a.status === "ok" ? a.data : null));
  const loaders = {
    gif: (gif: GifDto, preview: boolean): Loader => () => value(commands.gifMedia(gif, preview)),
    attachment: (room: string, message: string, index: number): Loader => () =>
      value(commands.attachmentPreview(room, message, index)),
    avatar: (identity: string): Loader => () => value(commands.avatarOf(identity)),
  };

  // useMedia holds `key` while the component shows it and gives its item.
  const useMedia = (key: string | null, loader: Loader): MediaItem | null => {
    const latest = useRef(loader);
    latest.current = loader;
    const generation = store((s) => s.generation);
    useEffect(() => {
      if (key === null) {
        return undefined;
      }
      return acquire(key, () => latest.current());
    }, [key, generation]);
    return store((s) => (key === null ? null : (s.items[key] ?? null)));
  };

  // follow empties the store when `identity` is not the one it belongs to.
  const follow = (identity: string | null): void => {
    if (identity === null || identity !== seen) {
      seen = identity;
      clear();
    }
  };
  onIdentityChange(session, follow);

  registry.register({
    name: "media",
    refetch: async () => {
      follow(session.activeIdentity());
    },
    reset: () => {
      seen = null;
      clear();
    },
  });

  return {
    store,
    acquire,
    reloadIfHeld,
    clear,
    loaders,
    useMedia,
    useGif: (gif: GifDto | null, preview: boolean) =>
      useMedia(gif === null ? null : gifKey(gif, preview), gif === null ? () => Promise.resolve(null) : loaders.gif(gif, preview)),
    useAttachmentPreview: (room: string, message: string, index: number) =>
      useMedia(attachmentKey(room, message, index), loaders.attachment(room, message, index)),
    useAvatar: (identity: string | null) =>
      useMedia(identity === null ? null : avatarKey(identity), identity === null ? () => Promise.resolve(null) : loaders.avatar(identity)),
    // reloadAvatar reads a picture again after the user changed it.
    reloadAvatar: (identity: string) => reloadIfHeld(avatarKey(identity), loaders.avatar(identity)),
  };
}

export type Media = ReturnType<typeof createMedia>;
