// Drives start-up launches for startup_bench: the build's test relay, then
// ORVANE_RUNS launches of the program (after ORVANE_WARMUP launches that
// are not counted, which bring its files into the page cache), each on a
// fresh, empty profile. A launch is timed from just before the process is
// spawned to its first screen: the "Create account" form a fresh profile
// opens on, drawn. The program reports that itself through its start-up
// trace (desktop/webview/startup_trace.h): it watches the page from a
// script world of its own, which needs no WebDriver session, so the window
// starts exactly as a user's does.
//
// Prints "name value" lines: first_screen_ms, the median over the runs
// (with _min and _max), first_screen_cpu_ms, the median processor time
// the window's processes used up to then, and the median time of each
// traced step, in ms after the spawn, so the lines read as the start-up's
// breakdown. The page's own steps are on the web process's clock.
//
// Needs ORVANE_BINARY, ORVANE_RELAY_BINARY, ORVANE_DEV_RELAY_KEY and
// ORVANE_DEV_RELAY_PORT, like the real-window tests, and a display.
import { spawn } from "node:child_process";
import { Profile, Relay } from "../../desktop/e2e/webdriver.mjs";
import { groupProcesses } from "./proc.mjs";

const RUNS = Number(process.env.ORVANE_RUNS ?? 5);
const WARMUP = Number(process.env.ORVANE_WARMUP ?? 1);
const FIRST_SCREEN = "Create account";
// A launch that shows nothing for this long has failed.
const LAUNCH_MS = 120_000;

const now = () => performance.timeOrigin + performance.now();

// launch starts the program once on a fresh profile and answers the time
// of each traced step after the spawn, by step name (the first time each
// step was written; assets by their path).
async function launch(binary) {
  const profile = new Profile();
  const started = now();
  // The program leads a process group of its own, which its web processes
  // join: stopping the group ends them all.
  const proc = spawn(binary, [], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: profile.config,
      XDG_DATA_HOME: profile.data,
      ORVANE_STARTUP_TRACE: FIRST_SCREEN,
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  const steps = {};
  let text = "";
  let timings = "";
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no first screen after ${LAUNCH_MS} ms:\n${text}`)), LAUNCH_MS);
      proc.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`the program exited (${code}) before its first screen:\n${text}`));
      });
      proc.stderr.on("data", (chunk) => {
        text += chunk;
        let end;
        while ((end = text.indexOf("\n")) >= 0) {
          const line = text.slice(0, end);
          text = text.slice(end + 1);
          const m = /^orvane-startup (\S+) (\S+)(?: (.*))?$/.exec(line);
          if (!m) {
            process.stderr.write(line + "\n");
            continue;
          }
          const [, at, step, detail] = m;
          const name = step === "asset" || step === "call" || step === "answer" ? `${step} ${detail}` : step;
          if (step === "page-timings") timings = detail;
          else if (!(name in steps)) steps[name] = Number(at) - started;
          if (step === "first-screen-failed") {
            clearTimeout(timer);
            reject(new Error(`the first-screen watch failed: ${detail}`));
          }
          if (step === "page-timings") {
            const cpu = groupCpuMs(proc.pid);
            steps.cpu = Object.values(cpu).reduce((a, b) => a + b, 0);
            for (const [comm, ms] of Object.entries(cpu)) steps[`cpu ${comm}`] = ms;
            clearTimeout(timer);
            resolve();
          }
        }
      });
    });
    const page = JSON.parse(timings);
    for (const [at, heading] of page.headings) steps[`page: heading ${heading}`] = at - started;
    for (const [name, at] of Object.entries(page.steps)) steps[`page: ${name}`] = at - started;
    for (const [name, start, end] of page.files) {
      steps[`page: fetch ${name}`] = start - started;
      steps[`page: fetched ${name}`] = end - started;
    }
    return steps;
  } finally {
    const exited = proc.exitCode === null ? new Promise((r) => proc.once("exit", r)) : null;
    try {
      process.kill(-proc.pid, "SIGTERM");
    } catch {}
    if (exited) await exited;
    // Its web processes end with the group; the next launch must not
    // share the core with them.
    for (let i = 0; i < 100 && groupAlive(proc.pid); i += 1) await new Promise((r) => setTimeout(r, 50));
    profile.close();
  }
}

// groupCpuMs: the processor time the living processes of the group `pgid`
// have used, with that of the children they have waited for, in ms. On a
// busy machine this is the steadier figure: it does not count the time
// the window waited for a core.
const TICKS_PER_SECOND = 100;
function groupCpuMs(pgid) {
  const byName = {};
  for (const { comm, fields } of groupProcesses(pgid)) {
    const ticks = Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]);
    byName[comm] = (byName[comm] ?? 0) + (ticks / TICKS_PER_SECOND) * 1000;
  }
  return byName;
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// report prints one program's lines, each name led by `prefix`.
function report(prefix, runs) {
  const firsts = runs.map((r) => r["first-screen"]);
  console.log(`${prefix}first_screen_ms ${median(firsts).toFixed(1)}`);
  console.log(`${prefix}first_screen_ms_min ${Math.min(...firsts).toFixed(1)}`);
  console.log(`${prefix}first_screen_ms_max ${Math.max(...firsts).toFixed(1)}`);
  console.log(`${prefix}runs ${firsts.map((x) => x.toFixed(0)).join(",")}`);
  console.log(`${prefix}first_screen_cpu_ms ${median(runs.map((r) => r.cpu)).toFixed(1)}`);
  // The breakdown: every step seen in every run, in the order of its median.
  const names = Object.keys(runs[0]).filter((n) => n !== "cpu" && runs.every((r) => n in r));
  const rows = names.map((n) => [n, median(runs.map((r) => r[n]))]).sort((a, b) => a[1] - b[1]);
  for (const [n, at] of rows) {
    if (n.startsWith("cpu ")) console.log(`${prefix}cpu_by_process ${at.toFixed(0)} ${n.slice(4)}`);
  }
  for (const [n, at] of rows) {
    if (!n.startsWith("cpu ")) console.log(`${prefix}step ${at.toFixed(1)} ${n}`);
  }
}

const relay = await Relay.start(process.env.ORVANE_RELAY_BINARY, process.env.ORVANE_DEV_RELAY_KEY, process.env.ORVANE_DEV_RELAY_PORT);
try {
  const binaries = [process.env.ORVANE_BINARY, ...(process.env.ORVANE_COMPARE ?? "").split(":").filter((b) => b !== "")];
  for (let i = 0; i < WARMUP; i += 1) for (const b of binaries) await launch(b);
  // With programs to compare, each run launches every one in turn, so a
  // change in the machine's load falls on all of them alike.
  const runs = binaries.map(() => []);
  for (let i = 0; i < RUNS; i += 1) {
    for (const [k, b] of binaries.entries()) runs[k].push(await launch(b));
  }
  for (const [k, b] of binaries.entries()) {
    const prefix = k === 0 ? "" : `compare${k}_`;
    if (k > 0) console.log(`${prefix}binary ${b}`);
    report(prefix, runs[k]);
  }
} finally {
  await relay.stop();
}
