// The processes a real-window test looks at: the program a driver started,
// the processes below it, and whether one still runs.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";

// processes answers the process table, as pid → parent and command.
export function processes() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      table.set(Number(name), { ppid, cmd });
    } catch {
      // Ended while the table was read.
    }
  }
  return table;
}

// descendants answers every process below `pid`.
export function descendants(pid, table = processes()) {
  const out = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [child, p] of table) {
      if (p.ppid === parent) {
        out.push({ pid: child, cmd: p.cmd });
        queue.push(child);
      }
    }
  }
  return out;
}

// programOf is the program `binary` that the driver started.
export function programOf(driver, binary) {
  const found = descendants(driver.proc.pid).find((p) => p.cmd[0] === binary);
  assert.ok(found, "the driver started the program");
  return found.pid;
}

// stateIn answers the state letter of a process or thread from its stat
// file (the field after the command, which may itself hold spaces).
function stateIn(statPath) {
  const stat = readFileSync(statPath, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
}

// running answers whether the process still runs: one that has exited but
// was not yet reaped holds nothing any more.
export function running(pid) {
  try {
    return stateIn(`/proc/${pid}/stat`) !== "Z";
  } catch {
    return false;
  }
}

// stopped answers whether every thread of the process is stopped. A stop
// signal is taken by one thread first; until that thread runs, the others
// go on working, so a process is stopped only once each thread says so.
export function stopped(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).every((tid) => {
      return stateIn(`/proc/${pid}/task/${tid}/stat`) === "T";
    });
  } catch {
    return false;
  }
}
