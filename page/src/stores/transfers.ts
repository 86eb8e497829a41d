// The transfers store: file uploads and downloads from the moment they start
// to done or failed, fed by the host's progress events. The page makes each
// transfer's id and hands it to the host, whose progress events name it.
import type { Facade } from "../client/commands";
import { makeStore, type EventDispatcher, type PageStore, type StoreRegistry } from "../client/runtime";
import type { AppError, Result, UploadDto } from "../client/types";
import { onIdentityChange, type Session } from "./session";

export type Transfer = {
  direction: "upload" | "download";
  name: string;
  doneBytes: number;
  totalBytes: number;
  state: "running" | "done" | "failed";
  error: AppError | null;
};

export type TransfersStoreState = {
  transfers: Record<string, Transfer>;
  upload(path: string, onId: (id: string) => void): Promise<Result<UploadDto>>;
  download(room: string, message: string, attachmentIndex: number, path: string, onId: (id: string) => void): Promise<Result<null>>;
  dismiss(id: string): void;
};

export type TransfersDeps = {
  commands: Pick<Facade, "uploadFile" | "downloadFile">;
  registry: Pick<StoreRegistry, "register">;
  dispatcher: Pick<EventDispatcher, "on">;
  session: Pick<Session, "activeIdentity" | "store">;
};

// newTransferId is 16 random bytes as 32 lower-case hex characters.
export function newTransferId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// fileName is the last non-empty segment of a path split at either slash,
// or the whole path when it has none.
export function fileName(path: string): string {
  const segments = path.split(/[/\\]/).filter((s) => s !== "");
  return segments.at(-1) ?? path;
}

export function createTransfers({ commands, registry, dispatcher, session }: TransfersDeps): PageStore<TransfersStoreState> {
  let seen: string | null = null;
  const noteError = (error: AppError) => session.store.getState().noteError(error);

  const store: PageStore<TransfersStoreState> = makeStore<TransfersStoreState>((set, get) => {
    const update = (id: string, change: (t: Transfer) => Transfer): void => {
      const transfer = get().transfers[id];
      if (transfer !== undefined) {
        set({ transfers: { ...get().transfers, [id]: change(transfer) } });
      }
    };

    const run = async <T>(
      direction: Transfer["direction"],
      name: string,
      command: (id: string) => Promise<Result<T>>,
      done: (data: T) => Partial<Transfer>,
      onId: (id: string) => void,
    ): Promise<Result<T>> => {
      const id = newTransferId();
      set({ transfers: { ...get().transfers, [id]: { direction, name, doneBytes: 0, totalBytes: 0, state: "running", error: null } } });
      onId(id);
      const answer = await command(id);
      if (answer.status === "error") {
        noteError(answer.error);
        update(id, (t) => ({ ...t, state: "failed", error: answer.error }));
        return answer;
      }
      update(id, (t) => ({ ...t, state: "done", doneBytes: t.totalBytes, totalBytes: t.totalBytes, ...done(answer.data) }));
      return answer;
    };

    return {
      transfers: {},
      upload: (path, onId) =>
        run(
          "upload",
          fileName(path),
          (id) => commands.uploadFile(path, id),
          (upload) => ({ name: upload.name, doneBytes: upload.size, totalBytes: upload.size }),
          onId,
        ),
      download: (room, message, attachmentIndex, path, onId) =>
        run("download", fileName(path), (id) => commands.downloadFile(room, message, attachmentIndex, path, id), () => ({}), onId),
      dismiss: (id) => {
        if (get().transfers[id] !== undefined) {
          const transfers = { ...get().transfers };
          delete transfers[id];
          set({ transfers });
        }
      },
    };
  });

  dispatcher.on("transferProgress", ({ transfer, doneBytes, totalBytes }) => {
    const held = store.getState().transfers[transfer];
    if (held?.state === "running") {
      store.setState({ transfers: { ...store.getState().transfers, [transfer]: { ...held, doneBytes, totalBytes } } });
    }
  });

  // follow empties the store when `identity` is not the one it belongs to.
  const follow = (identity: string | null): void => {
    if (identity === null || identity !== seen) {
      seen = identity;
      store.setState({ transfers: {} });
    }
  };
  onIdentityChange(session, follow);

  registry.register({
    name: "transfers",
    refetch: async () => {
      follow(session.activeIdentity());
    },
    reset: () => {
      seen = null;
      store.setState({ transfers: {} });
    },
  });
  return store;
}
