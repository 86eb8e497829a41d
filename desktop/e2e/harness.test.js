// The real-window tests' own harness: once a step fails the later steps
// are skipped, and the run's after hook ends every window it started, so
// a failing run ends by itself instead of waiting out the test's bound.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { it } from "node:test";
import { fileURLToPath } from "node:url";

const fixture = (name) => fileURLToPath(new URL(`./fixtures/${name}`, import.meta.url));

// A run still going after this long would never end on its own; it is
// ended then, with all it started.
const BOUND_MS = 120_000;

// runFixture runs one fixture's steps and answers its exit code, the
// signal that ended it, if any, and what it printed.
async function runFixture(name) {
  // The run reports as a run of its own, not to this test runner, and
  // leads a process group so that all it started can be ended.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const run = spawn(process.execPath, ["--test", "--test-reporter=tap", fixture(name)], {
    env,
    detached: true,
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  run.stdout.on("data", (chunk) => {
    out += chunk;
  });
  const bound = setTimeout(() => process.kill(-run.pid, "SIGKILL"), BOUND_MS);
  // Closed once nothing the run started holds its output any more.
  const [code, signal] = await once(run, "close");
  clearTimeout(bound);
  return { code, signal, out };
}

it("a failing step skips the later ones and ends what the run started", async () => {
  const { code, signal, out } = await runFixture("failing-steps.mjs");
  assert.equal(signal, null, `the run ended by itself:\n${out}`);
  assert.match(out, /not ok 1 - starts a window, then fails/);
  assert.match(out, /ok 2 - waits for a screen that never comes # SKIP an earlier step did not finish/);
  assert.equal(code, 1);
});

it("a step that runs out of time names the wait in the page it was in", async () => {
  const { code, signal, out } = await runFixture("stuck-wait.mjs");
  assert.equal(signal, null, `the run ended by itself:\n${out}`);
  assert.match(out, /not ok 1 - waits for a screen that never comes/);
  assert.match(out, /the step ran out of time waiting in the page for: return document\.querySelector\("#never-shown"\);/);
  assert.equal(code, 1);
});
