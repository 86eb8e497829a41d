// The updater, loaded on first use: `check` asks the shell's updater for a
// newer release and answers an update object that downloads and installs
// it. Failures are passed on as the shell sent them; the updater flow words
// them.
import { Channel, Resource, invoke } from "../shell";

// Headers the way the caller may give them: a Headers object, name and
// value pairs, or a plain record.
export type HeadersInput = Headers | [string, string][] | Record<string, string>;

export type CheckOptions = {
  headers?: HeadersInput;
  timeout?: number;
  proxy?: string;
  target?: string;
  allowDowngrades?: boolean;
};

export type DownloadOptions = {
  headers?: HeadersInput;
  timeout?: number;
};

export type InstallOptions = Record<string, unknown>;

// DownloadEvent is a progress message of a download; what each means is the
// updater flow's.
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// UpdateMetadata is what the shell's check answers for an available update.
export type UpdateMetadata = {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: Record<string, unknown>;
};

// convertHeaders lists the headers as name and value pairs, names lower-cased
// and sorted by name, as a standard headers object yields them; none when
// none are given.
export function convertHeaders(headers: HeadersInput | undefined): [string, string][] | undefined {
  if (headers === undefined) {
    return undefined;
  }
  return Array.from(new Headers(headers).entries());
}

// Update is a found release, held on the shell's side under `rid`. A
// download is kept as a second handle until it is installed or closed.
export class Update extends Resource {
  readonly available = true;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | undefined;
  readonly body: string | undefined;
  readonly rawJson: Record<string, unknown>;
  #download: Resource | null = null;

  constructor(metadata: UpdateMetadata) {
    super(metadata.rid);
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
  }

  // download fetches the package, sending progress to `onEvent`. The handle
  // of an earlier download is closed once the new one is in; a failure to
  // close it changes nothing for the new one.
  async download(onEvent?: (event: DownloadEvent) => void, options?: DownloadOptions): Promise<void> {
    const channel = new Channel<DownloadEvent>(onEvent);
    const rid = await invoke<number>("plugin:updater|download", {
      onEvent: channel,
      rid: this.rid,
      ...options,
      headers: convertHeaders(options?.headers),
    });
    const earlier = this.#download;
    this.#download = new Resource(rid);
    if (earlier !== null) {
      await earlier.close().catch(() => undefined);
    }
  }

  // install installs the downloaded package; without a download it fails
  // and asks the shell nothing.
  async install(options?: InstallOptions): Promise<void> {
    if (this.#download === null) {
      throw new Error("Update.install called before Update.download");
    }
    await invoke<null>("plugin:updater|install", {
      updateRid: this.rid,
      bytesRid: this.#download.rid,
      ...options,
    });
    this.#download = null;
  }

  // downloadAndInstall does both in one call of the shell.
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void, options?: DownloadOptions): Promise<void> {
    const channel = new Channel<DownloadEvent>(onEvent);
    await invoke<null>("plugin:updater|download_and_install", {
      onEvent: channel,
      rid: this.rid,
      ...options,
      headers: convertHeaders(options?.headers),
    });
  }

  // close drops the kept download's handle, then the update's own.
  override async close(): Promise<void> {
    const download = this.#download;
    this.#download = null;
    if (download !== null) {
      await download.close();
    }
    await super.close();
  }
}

// check asks the shell's updater whether a newer release exists: an update
// object when one does, null otherwise.
export async function check(options?: CheckOptions): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>("plugin:updater|check", {
    ...options,
    headers: convertHeaders(options?.headers),
  });
  return metadata == null ? null : new Update(metadata);
}
