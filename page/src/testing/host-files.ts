// The host's files the page's tests compare against: its command catalogue
// and the limits the page applies before it calls. The host's test run
// passes their paths in ORVANE_COMMAND_CATALOGUE and ORVANE_HOST_LIMITS. A
// plain `npm test` finds them instead in a build folder of this source tree
// (build*/ beside page/): files already written there, or else written now
// by that folder's catalogue program. With neither, the tests that need them
// fail and say how to make them, rather than compare nothing.

type Fs = {
  existsSync(path: string): boolean;
  readdirSync(path: string): string[];
  statSync(path: string): { mtimeMs: number };
  mkdtempSync(prefix: string): string;
};
type ChildProcess = { execFileSync(file: string, args: string[]): unknown };

const load = async <T>(name: string): Promise<T> => (await import(/* @vite-ignore */ name)) as T;

export type HostFiles = { catalogue: string; limits: string };

let found: Promise<HostFiles> | null = null;

// hostFiles answers the two files' paths, or fails with what to do.
export function hostFiles(): Promise<HostFiles> {
  found ??= locate();
  return found;
}

async function locate(): Promise<HostFiles> {
  const env = (globalThis as { process?: { env: Record<string, string | undefined>; cwd(): string } }).process!;
  const catalogue = env.env.ORVANE_COMMAND_CATALOGUE;
  const limits = env.env.ORVANE_HOST_LIMITS;
  if (catalogue && limits) {
    return { catalogue, limits };
  }
  const fs = await load<Fs>("node:fs");
  const os = await load<{ tmpdir(): string }>("node:os");
  const root = `${env.cwd()}/..`;
  const builds = fs
    .readdirSync(root)
    .filter((name) => name.startsWith("build"))
    .map((name) => `${root}/${name}`);
  const newest = (paths: string[]) => paths.sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0];
  const written = builds.filter((b) => fs.existsSync(`${b}/commands.json`) && fs.existsSync(`${b}/limits.json`));
  const programs = builds.map((b) => `${b}/desktop/bindgen/orvane-command-catalogue`).filter((p) => fs.existsSync(p));
  const program = newest(programs);
  if (program !== undefined) {
    // The program is built from the sources as they are now; files left in
    // a build folder may be older.
    const child = await load<ChildProcess>("node:child_process");
    const dir = fs.mkdtempSync(`${os.tmpdir()}/orvane-host-files-`);
    child.execFileSync(program, [`${dir}/commands.json`, `${dir}/limits.json`]);
    return { catalogue: `${dir}/commands.json`, limits: `${dir}/limits.json` };
  }
  const folder = newest(written);
  if (folder !== undefined) {
    return { catalogue: `${folder}/commands.json`, limits: `${folder}/limits.json` };
  }
  throw new Error(
    "The host's command catalogue and limits are missing, so the page cannot be compared with the host. " +
      "Build the catalogue program in a build folder beside page/ (cmake -S . -B build && cmake --build build --target orvane-command-catalogue), " +
      "or set ORVANE_COMMAND_CATALOGUE and ORVANE_HOST_LIMITS to the files it writes.",
  );
}
