// A small WebDriver client over fetch, and the processes a real-shell test
// needs: one WebKitWebDriver per profile on a loopback port, each launching
// the program with --automation under its own XDG folders. Everything
// started here is stopped by its process id.
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Profile: a fresh pair of XDG folders, removed by close().
export class Profile {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "orvane-e2e-"));
    this.config = join(this.root, "config");
    this.data = join(this.root, "data");
    mkdirSync(this.config);
    mkdirSync(this.data);
  }
  close() {
    rmSync(this.root, { recursive: true, force: true });
  }
}

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) {
    throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  }
  return json.value;
}

// livingInGroup: whether a process of the group `pgid` still runs (one
// that has exited but was not yet reaped holds nothing any more).
function livingInGroup(pgid) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(pgrp) === pgid && state !== "Z") return true;
  }
  return false;
}

// How long closing a session may take before its processes are ended
// regardless.
const CLOSE_MS = 30_000;

// Driver: a WebKitWebDriver process and one session on the program.
export class Driver {
  // options.env is laid over the program's environment; with
  // options.stderr the program's error output is also kept, for
  // waitStderr.
  static async start(binary, profile, options = {}) {
    const port = await freePort();
    const env = {
      ...process.env,
      XDG_CONFIG_HOME: profile.config,
      XDG_DATA_HOME: profile.data,
      ASAN_OPTIONS: "detect_leaks=0",
      ...(options.env ?? {}),
    };
    // The driver leads a process group of its own, which the program it
    // launches and the program's web processes join: stopping the group
    // ends them all, even when the session could not be closed.
    const proc = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env,
      stdio: ["ignore", "inherit", options.stderr ? "pipe" : "inherit"],
      detached: true,
    });
    const d = new Driver(proc, `http://127.0.0.1:${port}`);
    if (options.stderr) {
      proc.stderr.on("data", (chunk) => {
        process.stderr.write(chunk);
        d.stderrText += chunk;
        for (const wake of d.stderrWaiters.splice(0)) wake();
      });
    }
    try {
      await d.waitReady();
      const session = await request(d.base, "POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary, args: ["--automation"] },
          },
        },
      });
      d.session = session.sessionId;
    } catch (e) {
      await d.stop();
      throw e;
    }
    return d;
  }

  // attach starts a driver of its own with a new session on the window of
  // `program`, a program another driver launched: WebKitWebDriver ends a
  // session whose page's web process died, while the program, its window
  // and the inspector server it was launched with go on. The program stays
  // the launching driver's to stop.
  static async attach(program) {
    const server = readFileSync(`/proc/${program}/environ`, "utf8")
      .split("\0")
      .find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="));
    if (!server) throw new Error("the program was launched without an inspector server");
    const port = await freePort();
    const proc = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", `--target=${server.split("=")[1]}`], {
      stdio: ["ignore", "inherit", "inherit"],
      detached: true,
    });
    const d = new Driver(proc, `http://127.0.0.1:${port}`);
    d.attached = true;
    try {
      await d.waitReady();
      const session = await request(d.base, "POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } });
      d.session = session.sessionId;
    } catch (e) {
      await d.stop();
      throw e;
    }
    return d;
  }

  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
    this.stderrText = "";
    this.stderrWaiters = [];
    this.exited = new Promise((resolve) => {
      proc.once("exit", resolve);
      proc.once("error", resolve);
    });
  }

  // waitReady retries until the driver accepts a connection: it answers
  // once it listens, whatever the machine's speed.
  async waitReady() {
    for (;;) {
      try {
        await request(this.base, "GET", "/status");
        return;
      } catch (e) {
        if (this.proc.exitCode !== null) throw new Error("WebKitWebDriver exited");
        await new Promise((r) => setImmediate(r));
      }
    }
  }

  // waitStderr waits until the program's kept error output matches
  // `pattern` at least `count` times, and answers how often it does; the
  // step's own bound ends a wait for a line that never comes.
  async waitStderr(pattern, count = 1) {
    const global = new RegExp(pattern.source, "g");
    for (;;) {
      const seen = (this.stderrText.match(global) ?? []).length;
      if (seen >= count) return seen;
      await new Promise((wake) => this.stderrWaiters.push(wake));
    }
  }

  title() {
    return request(this.base, "GET", `/session/${this.session}/title`);
  }
  url() {
    return request(this.base, "GET", `/session/${this.session}/url`);
  }
  // run evaluates an async function body in the page; its last argument is
  // the callback that ends it with a value.
  run(script, args = []) {
    return request(this.base, "POST", `/session/${this.session}/execute/async`, { script, args });
  }

  // stop closes the session, then ends the driver's process group: a
  // program whose session did not close (a step that failed in the middle
  // of a command, say) is not left running on its own. Stopping twice is
  // harmless.
  async stop() {
    // An attached driver's session is left open: ending it would close the
    // window, which its launching driver stops.
    if (this.session && !this.attached) {
      const session = this.session;
      this.session = null;
      await fetch(`${this.base}/session/${session}`, { method: "DELETE", signal: AbortSignal.timeout(CLOSE_MS) }).catch(() => {});
    }
    try {
      process.kill(-this.proc.pid, "SIGTERM");
    } catch {
      // The group has ended already.
    }
    await this.exited;
    // The program holds its profile until it has exited, and a window
    // started next on the same profile must find it gone.
    const deadline = Date.now() + CLOSE_MS;
    while (livingInGroup(this.proc.pid)) {
      if (Date.now() > deadline) {
        try {
          process.kill(-this.proc.pid, "SIGKILL");
        } catch {
          // Ended meanwhile.
        }
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  }
}

// Relay: the project's test relay on the port the build is pinned to, over
// a fresh data folder that holds a copy of the build's relay key, so that
// the program under test sees its built-in relay. Stopped by process id.
export class Relay {
  // env is laid over this process's environment for the relay (its owner
  // setting, say).
  static async start(binary, keyFile, port, env = {}) {
    const dir = mkdtempSync(join(tmpdir(), "orvane-e2e-relay-"));
    copyFileSync(keyFile, join(dir, "relay.key"));
    const relay = new Relay(binary, port, dir, env);
    await relay.launch();
    return relay;
  }

  constructor(binary, port, dir, env) {
    this.binary = binary;
    this.port = port;
    this.dir = dir;
    this.env = env;
    this.url = `http://127.0.0.1:${port}`;
  }

  // launch starts the relay's process over the data folder and waits until
  // it listens.
  async launch() {
    const proc = spawn(this.binary, ["--port", String(this.port), "--data-dir", this.dir], {
      env: { ...process.env, ...this.env },
      stdio: ["ignore", "pipe", "inherit"],
    });
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.once("exit", resolve));
    // It prints "url …" and "relay id …" once it listens.
    await new Promise((resolve, reject) => {
      let out = "";
      proc.stdout.on("data", (chunk) => {
        out += chunk;
        const m = /relay id ([0-9a-f]{64})/.exec(out);
        if (m) {
          this.id = m[1];
          resolve();
        }
      });
      proc.once("exit", (code) => reject(new Error(`the test relay exited (${code})`)));
    });
  }

  // kill ends the relay at once, as a crash or a power cut would, and
  // keeps its data folder for restart.
  async kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGKILL");
    }
    await this.exited;
  }

  // restart starts the relay again on the same port over what it had
  // written, after kill.
  async restart() {
    await this.kill();
    await this.launch();
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      // A stopped relay takes no signal but the one that ends it.
      this.proc.kill("SIGCONT");
      this.proc.kill("SIGTERM");
      await this.exited;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
