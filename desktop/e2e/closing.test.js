// Closing the window as its user does, through the window manager's close
// request: with relay calls that never get an answer the program still
// ends, so that a launch made at once opens a window; and on the recovery
// phrase step the program asks first, in its own box, with its own words.
//
// The second program runs without a driver: a driver answers the page's
// question itself. It is read and worked as a screen reader user does,
// through the accessibility bus.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe } from "node:test";
import { STEP_MS, Run, call, click, createAccount, heading, profileButton, steps, type } from "./page.mjs";
import { programOf, running, stopped } from "./processes.mjs";
import { Driver } from "./webdriver.mjs";

const binary = process.env.ORVANE_BINARY;
const probeBinary = process.env.ORVANE_WINDOW_PROBE;
assert.ok(binary, "ORVANE_BINARY names the program to test");
assert.ok(probeBinary, "ORVANE_WINDOW_PROBE names the window probe");
const run = promisify(execFile);
const shots = process.env.ORVANE_E2E_SHOTS;

// The words the page gives the question on the recovery phrase step.
const CLOSE_QUESTION = "Your recovery phrase is not saved yet. It will be shown again the next time you unlock.";

const probe = async (...args) => JSON.parse((await run(probeBinary, args)).stdout);

// seen answers what `look` answers once it is not null, looking again as
// soon as the last look has ended (each one asks another process); the
// step's bound ends a wait for something that never comes.
async function seen(look) {
  for (;;) {
    const found = await look();
    if (found !== null && found !== undefined) return found;
    await new Promise((r) => setImmediate(r));
  }
}

// shownWindows answers the program's windows mapped on the display.
const shownWindows = async (pid) => {
  const found = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)]).catch(() => ({ stdout: "" }));
  return found.stdout.trim().split("\n").filter(Boolean);
};

// windowSays answers the program's main window as a screen reader reads
// it once it holds an object of `role` called `name`, else null.
const windowSays = async (pid, role, name) => {
  const objects = await probe("window", String(pid));
  return objects?.some((o) => o.role === role && o.name === name) ? objects : null;
};

// keepScreen keeps a picture of the whole display, when pictures are kept.
async function keepScreen(file) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await run("import", ["-window", "root", join(shots, `${file}.png`)]);
}

const invokeLater = `
  const [calls, done] = arguments;
  window.__answered = [];
  for (const [cmd, payload] of calls) {
    window.__ORVANE_IPC__.invoke(cmd, payload).then(
      (v) => window.__answered.push({ payload, resolved: v }),
      (e) => window.__answered.push({ payload, rejected: e }),
    );
  }
  done(true);`;

describe("closing the window", () => {
  const r = new Run();
  const step = steps();
  const password = "correct horse staple";
  let unsent = null;
  let frozen = false;
  before(async () => {
    await r.startRelay();
  });
  after(async () => {
    if (frozen) process.kill(r.relay.proc.pid, "SIGCONT");
    if (unsent && running(unsent.pid)) {
      process.kill(-unsent.pid, "SIGKILL");
      await once(unsent, "exit");
    }
    await r.end();
  });

  step("with relay calls that get no answer, the program ends and a launch made at once opens a window", { timeout: STEP_MS * 2 }, async () => {
    const profile = r.profile();
    const first = await r.window(profile);
    await createAccount(first, "closing_ada", "ada", password);
    await profileButton(first, "ada");
    const program = programOf(first, binary);
    // The relay takes every connection and answers none, once each of its
    // threads has stopped.
    process.kill(r.relay.proc.pid, "SIGSTOP");
    frozen = true;
    await seen(() => (stopped(r.relay.proc.pid) ? true : null));
    const calls = ["closing_bea", "closing_cy", "closing_dan", "closing_eve"].map((u) => ["find_user", { username: u }]);
    await first.run(invokeLater, [calls]);
    const answered = await first.run("arguments[0](JSON.stringify(window.__answered));");
    assert.equal(answered, "[]", "every call waits for the relay");
    const [win] = await shownWindows(program);
    assert.ok(win, "the window is shown");
    await run(probeBinary, ["close", win]);
    // At once, while the first program winds down.
    const second = r.window(profile, async (b, p) => {
      const d = await Driver.start(b, p, { stderr: true });
      await call(d, "POST", "/timeouts", { script: STEP_MS });
      return d;
    });
    // The second program holds the profile, so the first has ended, with
    // the relay still silent.
    const driver = await second;
    await heading(driver, "h1", "Unlock");
    assert.equal(running(program), false, "the first program has ended");
    assert.doesNotMatch(driver.stderrText, /shown instead/);
    process.kill(r.relay.proc.pid, "SIGCONT");
    frozen = false;
    await r.close(first);
    await r.close(driver);
  });

  step("on the recovery phrase step the program asks in its own box, keeping the window unless told to close", { timeout: STEP_MS * 2 }, async () => {
    const profile = r.profile();
    const d = await r.window(profile);
    await heading(d, "h1", "Create account");
    await type(d, "Account name", "closing_bo");
    await type(d, "Username", "bob");
    await click(d, "Continue", "main");
    await type(d, "Password", password);
    await type(d, "Type the password again", password);
    await click(d, "Create account", "main");
    await heading(d, "h1", "Save your recovery phrase");
    // The phrase is kept on the device until it is marked saved.
    await r.close(d);

    unsent = spawn(binary, [], {
      env: { ...process.env, XDG_CONFIG_HOME: profile.config, XDG_DATA_HOME: profile.data, ASAN_OPTIONS: "detect_leaks=0" },
      stdio: ["ignore", "inherit", "inherit"],
      detached: true,
    });
    const pid = unsent.pid;
    const ended = once(unsent, "exit");
    // The unlock form, its password field focused.
    await seen(async () => {
      const page = await windowSays(pid, "heading", "Unlock");
      return page?.some((o) => o.role === "password text" && o.name === "Password" && o.focused) ? true : null;
    });
    const [main] = await shownWindows(pid);
    await run("xdotool", ["windowfocus", "--sync", main]);
    await run("xdotool", ["type", "--delay", "10", password]);
    await run("xdotool", ["key", "Return"]);
    await seen(() => windowSays(pid, "heading", "Save your recovery phrase"));

    const cases = [
      // Enter answers the focused button: the window stays.
      ["Enter", () => run("xdotool", ["key", "Return"]), true],
      ["Keep open", () => run(probeBinary, ["press", String(pid), "Keep open"]), true],
      ["Close", () => run(probeBinary, ["press", String(pid), "Close"]), false],
    ];
    for (const [why, answer, kept] of cases) {
      await run(probeBinary, ["close", main]);
      // The box is a window of its own, which the window manager would
      // give the keyboard; here no window manager runs, so the test does.
      const box = await seen(async () => (await shownWindows(pid)).find((w) => w !== main) ?? null);
      await run("xdotool", ["windowfocus", "--sync", box]);
      const asked = await seen(async () => {
        const read = await probe("dialog", String(pid));
        return read?.buttons.some((b) => b.focused) ? read : null;
      });
      assert.deepEqual(
        asked,
        {
          texts: ["Close Orvane?", CLOSE_QUESTION],
          buttons: [
            { name: "Close", focused: false },
            { name: "Keep open", focused: true },
          ],
        },
        why,
      );
      if (why === "Enter") await keepScreen("close-question");
      await answer();
      if (kept) {
        await seen(async () => ((await probe("dialog", String(pid))) === null ? true : null));
        assert.ok(await windowSays(pid, "heading", "Save your recovery phrase"), `${why}: the phrase is still shown`);
        assert.ok(running(pid), why);
      }
    }
    const [code] = await ended;
    assert.equal(code, 0, "the program ends once told to close");
    unsent = null;
  });
});
