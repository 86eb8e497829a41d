// Drives the real window for window_memory_bench: the build's test relay,
// two profiles that become friends, a backlog sent from the second into
// their direct conversation, and the first window left on that
// conversation alone. Once it has been idle for ORVANE_IDLE_MS it prints,
// one "name value" line each, the resident and proportional sizes of the
// program and of each WebKit process under it, their sums, and the CPU
// time they spent over the last ORVANE_CPU_MS of the idle time.
//
// With ORVANE_SMAPS_DIR set, each process's /proc smaps is also copied
// there (host.smaps, web.smaps, network.smaps) to see where the pages go.
//
// Needs ORVANE_BINARY, ORVANE_RELAY_BINARY, ORVANE_DEV_RELAY_KEY and
// ORVANE_DEV_RELAY_PORT, like the real-window tests, and a display.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as wait } from "node:timers/promises";
import { ELEMENT, Run, STEP_MS, call, createAccount, until } from "../../desktop/e2e/page.mjs";
import { groupProcesses } from "./proc.mjs";

const PASSWORD = "correct horse staple";
const MESSAGES = Number(process.env.ORVANE_MESSAGES ?? 200);
const IDLE_MS = Number(process.env.ORVANE_IDLE_MS ?? 45_000);
const CPU_MS = Number(process.env.ORVANE_CPU_MS ?? 10_000);
const SMAPS_DIR = process.env.ORVANE_SMAPS_DIR;
const TICKS_PER_SECOND = 100;

async function host(driver, command, args = {}) {
  const got = await driver.run(
    `const done = arguments[arguments.length - 1];
     window.__ORVANE_IPC__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value: value ?? null }),
       (error) => done({ ok: false, error }));`,
    [command, args],
  );
  if (!got.ok) throw new Error(`${command}: ${JSON.stringify(got.error)}`);
  return got.value;
}

// processes: the living processes of the process group `pgid`, by kind.
function processes(pgid) {
  const found = [];
  for (const { pid, comm, state, fields } of groupProcesses(pgid)) {
    if (state === "Z") continue;
    let kind = null;
    if (comm === "orvane") kind = "host";
    else if (comm.startsWith("WebKitWebProces")) kind = "web";
    else if (comm.startsWith("WebKitNetworkPr")) kind = "network";
    if (kind) found.push({ pid, kind, cpu: Number(fields[11]) + Number(fields[12]) });
  }
  return found;
}

// mappings: resident KiB of the process `pid`, from its smaps: the file
// pages it maps, by file, and what is its own (its heaps, anonymous and
// shared memory, the pages of a file it has written to) together. Files
// are named as outside the web process's sandbox, which shows /usr/lib as
// /lib.
function mappings(pid) {
  const files = new Map();
  let own = 0;
  let name = null;
  let rss = 0;
  const end = () => {
    name = null;
    rss = 0;
  };
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      end();
      const n = head[1];
      name = n.startsWith("/") && !n.endsWith("(deleted)") ? n.replace(/^\/usr\//, "/") : null;
      continue;
    }
    const field = /^(Rss|Anonymous):\s+(\d+) kB/.exec(line);
    if (!field) continue;
    const kb = Number(field[2]);
    if (field[1] === "Rss") {
      rss = kb;
      if (!name) own += kb;
    } else if (name) {
      own += kb;
      files.set(name, (files.get(name) ?? 0) + rss - kb);
    }
  }
  return { files, own };
}

// kib reads a "Name:  N kB" line of a /proc file.
function kib(path, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(readFileSync(path, "utf8"));
  return m ? Number(m[1]) : 0;
}

const run = new Run();
try {
  await run.startRelay();
  const a = await run.window();
  const b = await run.window();
  await createAccount(a, "ann_bench", "ann_bench", PASSWORD);
  await createAccount(b, "ben_bench", "ben_bench", PASSWORD);
  await host(a, "send_friend_request", { username: "ben_bench" });
  // The request reaches the other side on its sync pass.
  let ann = null;
  while (!ann) {
    ann = (await host(b, "list_friends")).find((f) => f.username === "ann_bench") ?? null;
    if (!ann) await wait(500);
  }
  await host(b, "accept_friend_request", { identity: ann.identity });
  const room = await host(b, "dm_room", { friend: ann.identity });
  for (let from = 1; from <= MESSAGES; from += 10) {
    const sent = await b.run(
      `const done = arguments[arguments.length - 1];
       (async () => {
         for (let i = arguments[1]; i < Math.min(arguments[1] + 10, arguments[2] + 1); i += 1) {
           await window.__ORVANE_IPC__.invoke("send_message", { room: arguments[0], text: "message " + i + " " + "words to fill a line ".repeat(i % 7 + 1), replyTo: null });
         }
       })().then(() => done({ ok: true }), (error) => done({ ok: false, error }));`,
      [room, from, MESSAGES],
    );
    if (!sent.ok) throw new Error(`send_message: ${JSON.stringify(sent.error)}`);
  }
  await run.close(b);
  const row = await until(
    a,
    `const l = document.querySelector('ul[aria-label="Direct messages"]');
     return l ? [...l.querySelectorAll("button")].find((x) => name(x).startsWith("ben_bench")) ?? null : null;`,
  );
  await call(a, "POST", `/element/${row[ELEMENT]}/click`, {});
  await until(
    a,
    `const l = document.querySelector('[role="list"][aria-label="Messages in ben_bench"]');
     return l && [...l.querySelectorAll("[data-message-id]")].some((r) => text(r).includes("message " + args[0] + " ")) ? true : null;`,
    [MESSAGES],
    // The backlog arrives over sync passes, a page of messages at a time.
    STEP_MS * Math.ceil(1 + MESSAGES / 100),
  );
  // Idle: nothing is asked of the window from here on.
  await wait(Math.max(0, IDLE_MS - CPU_MS));
  const before = processes(a.proc.pid);
  await wait(CPU_MS);
  const after = processes(a.proc.pid);
  const totals = {};
  // What the window holds, each file's pages counted once however many of
  // its processes map them (a library's code is shared, its heaps are not):
  // unlike Pss, this does not depend on what else the machine runs.
  const fileMax = new Map();
  let window = 0;
  for (const p of after) {
    const m = mappings(p.pid);
    window += m.own;
    for (const [file, size] of m.files) fileMax.set(file, Math.max(fileMax.get(file) ?? 0, size));
  }
  for (const size of fileMax.values()) window += size;
  totals.window_mb = window / 1024;
  totals.page_elements = await a.run(`arguments[0](document.getElementsByTagName("*").length);`);
  if (SMAPS_DIR) mkdirSync(SMAPS_DIR, { recursive: true });
  const add = (key, value) => (totals[key] = (totals[key] ?? 0) + value);
  for (const p of after) {
    const rss = kib(`/proc/${p.pid}/status`, "VmRSS");
    const pss = kib(`/proc/${p.pid}/smaps_rollup`, "Pss");
    const start = before.find((q) => q.pid === p.pid);
    const cpu = start ? ((p.cpu - start.cpu) / TICKS_PER_SECOND / (CPU_MS / 1000)) * 100 : 0;
    for (const kind of [p.kind, "sum"]) {
      add(`${kind}_rss_mb`, rss / 1024);
      add(`${kind}_pss_mb`, pss / 1024);
      add(`${kind}_cpu_pct`, cpu);
    }
    add(`${p.kind}_processes`, 1);
    if (SMAPS_DIR) writeFileSync(join(SMAPS_DIR, `${p.kind}.smaps`), readFileSync(`/proc/${p.pid}/smaps`));
  }
  for (const [key, value] of Object.entries(totals)) {
    console.log(`${key} ${value.toFixed(1)}`);
  }
} finally {
  await run.end();
}
