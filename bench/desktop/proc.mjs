// The processes of one process group, as /proc shows them: what the
// window benchmarks read of a launched window and its WebKit children.
import { readFileSync, readdirSync } from "node:fs";

// groupProcesses: each process of the group `pgid` as { pid, comm, state,
// fields }, where fields are the words of /proc/<pid>/stat after the
// command name (fields[0] is the state). A process gone while the list is
// read is left out.
export function groupProcesses(pgid) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(fields[2]) !== pgid) continue;
    const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    found.push({ pid: Number(name), comm, state: fields[0], fields });
  }
  return found;
}
