// What the real-window tests do in the page: WebDriver calls on a session,
// the page-side helpers their scripts start with, waiting for what the user
// would see, and typing, clicking and pressing keys as the user would.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";
import { promisify } from "node:util";
import { Driver, Profile, Relay } from "./webdriver.mjs";

const command = promisify(execFile);

// Each step waits for what the user would see, up to this bound.
export const STEP_MS = 90_000;
// The key an element reference is sent under.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// ORVANE_E2E_SHOTS names a folder to keep a picture of each screen in.
const shots = process.env.ORVANE_E2E_SHOTS;

// call sends one WebDriver command on the driver's session.
export async function call(driver, method, path, body) {
  const res = await fetch(`${driver.base}/session/${driver.session}${path}`, {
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

// startWindow starts the program on the profile, its scripts allowed a
// whole step to finish.
export async function startWindow(binary, profile) {
  const driver = await Driver.start(binary, profile);
  await call(driver, "POST", "/timeouts", { script: STEP_MS });
  return driver;
}

// Run is what one real-window test file starts: the build's test relay,
// the profiles and every window, each kept as it starts, so that end() in
// the file's `after` hook stops all of them whichever step failed.
export class Run {
  constructor() {
    this.relay = null;
    this.profiles = [];
    this.windows = new Set();
  }

  // startRelay starts the test relay on the build's port (or on `port`,
  // for a test that puts something between the programs and the relay),
  // `env` laid over its environment.
  async startRelay(env = {}, port = process.env.ORVANE_DEV_RELAY_PORT) {
    this.relay = await Relay.start(process.env.ORVANE_RELAY_BINARY, process.env.ORVANE_DEV_RELAY_KEY, port, env);
    return this.relay;
  }

  // profile makes a fresh profile, removed by end().
  profile() {
    const profile = new Profile();
    this.profiles.push(profile);
    return profile;
  }

  // window starts the program on `profile` (a fresh one when not given)
  // through `start`.
  async window(profile = this.profile(), start = startWindow) {
    const driver = await start(process.env.ORVANE_BINARY, profile);
    this.windows.add(driver);
    return driver;
  }

  // close stops one window before the run ends.
  async close(driver) {
    if (driver) {
      this.windows.delete(driver);
      await driver.stop();
    }
  }

  // end stops every window and the relay and removes the profiles, all of
  // them even when one fails to stop, and then fails with the first error.
  async end() {
    const windows = [...this.windows];
    this.windows.clear();
    const results = await Promise.allSettled(windows.map((w) => w.stop()));
    if (this.relay) {
      results.push(...(await Promise.allSettled([this.relay.stop()])));
      this.relay = null;
    }
    for (const profile of this.profiles.splice(0)) {
      try {
        profile.close();
      } catch (e) {
        results.push({ status: "rejected", reason: e });
      }
    }
    const failed = results.find((r) => r.status === "rejected");
    if (failed) {
      throw failed.reason;
    }
  }
}

// twoWindows starts the test relay for `run` and two windows on it, each
// on a fresh profile.
export async function twoWindows(run) {
  await run.startRelay();
  const first = await run.window();
  return [first, await run.window()];
}

// steps answers an `it` for steps that build on one another: once a step
// fails or runs out of time, each later one is skipped rather than left to
// wait out its bound on a screen that will never come, so a failing run
// reaches its `after` hook at once.
export function steps() {
  let started = 0;
  let broken = null;
  return (title, options, fn) =>
    it(title, options, async (t) => {
      const n = ++started;
      if (broken !== null) {
        t.skip(`an earlier step did not finish: ${broken}`);
        return;
      }
      broken = title;
      await boundedStep(fn, t, options?.timeout);
      // A step that ends after its bound, once later ones started, stays
      // counted as broken.
      if (n === started) {
        broken = null;
      }
    });
}

// The wait in the page a step is in, if any, named in the failure of a
// step that runs out of time.
let waitingFor = null;

// A step that runs out of time fails this long before its bound, with the
// wait it was in, rather than with the bare bound.
const NAMING_MS = 2_000;

// boundedStep runs `fn`, failing first if it has not ended NAMING_MS before
// `bound`.
async function boundedStep(fn, t, bound) {
  if (!bound || bound <= NAMING_MS) {
    await fn(t);
    return;
  }
  let timer;
  const outOfTime = new Promise((_, reject) => {
    timer = setTimeout(() => {
      reject(new Error(`the step ran out of time ${waitingFor ? `waiting in the page for: ${waitingFor}` : "outside any wait in the page"}`));
    }, bound - NAMING_MS);
  });
  try {
    await Promise.race([fn(t), outOfTime]);
  } finally {
    clearTimeout(timer);
  }
}

// The page-side helpers every script starts with: the visible text of an
// element, a field by its label, a button by its text or accessible name
// (each within the elements \`scope\` selects, when given, or anywhere on
// the page), the error line under a field, and the user panel.
export const helpers = `
  const text = (el) => (el.textContent || "").replace(/\\s+/g, " ").trim();
  const shown = (el) => el.getClientRects().length > 0;
  const field = (label, scope) => {
    const l = [...(scope ? document.querySelectorAll(scope) : [document])]
      .flatMap((s) => [...s.querySelectorAll("label")])
      .find((x) => text(x) === label && shown(x));
    return l ? document.getElementById(l.htmlFor) : null;
  };
  const name = (el) => el.getAttribute("aria-label") ?? text(el);
  const button = (wanted, scope) =>
    [...(scope ? document.querySelectorAll(scope) : [document])]
      .flatMap((s) => [...s.querySelectorAll("button")])
      .find((b) => name(b) === wanted && shown(b)) || null;
  const under = (label, scope) => {
    const input = field(label, scope);
    const ids = (input?.getAttribute("aria-describedby") || "").split(" ").filter((id) => id.endsWith("-error"));
    return ids.length > 0 ? text(document.getElementById(ids[0])) : null;
  };
  const panel = 'section[aria-label="You"]';
`;

// A wait in the page answers "not yet" after this long and node asks
// again, so that no script outlasts the driver's script limit however slow
// the machine is.
const SLICE_MS = 10_000;

// until waits for a condition written as a script body that returns a
// value (not null) once it holds, re-checked in the page on every change of
// the document, and answers that value; past `limit` milliseconds it fails
// the step.
export async function until(driver, body, args = [], limit = STEP_MS) {
  const deadline = Date.now() + limit;
  const what = `${body.replace(/\s+/g, " ").trim()} ${JSON.stringify(args)}`;
  waitingFor = what;
  for (;;) {
    const got = await driver.run(
      `${helpers}
      const done = arguments[arguments.length - 1];
      const slice = arguments[0];
      const args = [...arguments].slice(1, -1);
      const check = () => { try { return (function () { ${body} })(...args); } catch (e) { return null; } };
      const first = check();
      if (first !== null && first !== undefined) { done({ value: first }); return; }
      let ended = false;
      const end = (answer) => {
        if (ended) return;
        ended = true;
        observer.disconnect();
        clearTimeout(timer);
        done(answer);
      };
      const observer = new MutationObserver(() => {
        const v = check();
        if (v !== null && v !== undefined) end({ value: v });
      });
      const timer = setTimeout(() => end({ waiting: true }), slice);
      observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });`,
      [Math.max(0, Math.min(SLICE_MS, deadline - Date.now())), ...args],
    );
    if (!got.waiting) {
      if (waitingFor === what) {
        waitingFor = null;
      }
      return got.value;
    }
    if (Date.now() >= deadline) {
      throw new Error(`waited ${limit} ms in the page for: ${what}`);
    }
  }
}

// heading waits until an element `tag` selects reads `title`.
export const heading = (driver, tag, title) =>
  until(driver, `return [...document.querySelectorAll(args[0])].some((h) => text(h) === args[1]) ? true : null;`, [tag, title]);

// type replaces what the field labelled `label` (within `scope`, when
// given) holds with `value`.
export async function type(driver, label, value, scope) {
  const el = await until(driver, "return field(args[0], args[1]);", [label, scope ?? null]);
  await call(driver, "POST", `/element/${el[ELEMENT]}/clear`, {});
  if (value !== "") {
    await call(driver, "POST", `/element/${el[ELEMENT]}/value`, { text: value });
  }
  // Keys reach the page on its own loop: wait until the field holds them.
  await until(driver, "const f = field(args[0], args[2]); return f && f.value === args[1] ? true : null;", [label, value, scope ?? null]);
}

// click presses a button once the page has enabled it.
export async function click(driver, wanted, scope) {
  const el = await until(driver, "const b = button(args[0], args[1]); return b && !b.disabled ? b : null;", [wanted, scope ?? null]);
  await call(driver, "POST", `/element/${el[ELEMENT]}/click`, {});
}

// keys presses the given keys together, then lets them go in reverse.
export async function keys(driver, pressed) {
  const actions = [
    ...pressed.map((value) => ({ type: "keyDown", value })),
    ...[...pressed].reverse().map((value) => ({ type: "keyUp", value })),
  ];
  await call(driver, "POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await call(driver, "DELETE", "/actions");
}

// A change to the page that needs a paint and shows nothing: a picture is
// taken after the view's next paint, and a view without compositing layers
// paints only what changed, so a page at rest would keep it waiting.
const REPAINT = `const done = arguments[0];
  const m = document.createElement("div");
  m.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0.01)";
  document.body.appendChild(m);
  requestAnimationFrame(() => requestAnimationFrame(() => { m.remove(); done(true); }));`;

// keep writes the picture `take` returns under `file`, once the page has
// painted what the document now holds: a picture is of the last painted
// frame. Until the picture comes the page is made to paint again, a frame
// apart.
async function keep(driver, file, take) {
  if (!shots) {
    return;
  }
  mkdirSync(shots, { recursive: true });
  await driver.run("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  let taken = false;
  const picture = take().finally(() => {
    taken = true;
  });
  let repaint = null;
  while (!taken) {
    repaint = driver.run(REPAINT);
    await Promise.race([picture, repaint]);
  }
  // The mark is gone again before the step goes on.
  await repaint;
  const png = await picture;
  writeFileSync(join(shots, `${file}.png`), Buffer.from(png, "base64"));
}

// shot keeps a picture of the element `selector` picks.
export function shot(driver, file, selector = "#root") {
  return keep(driver, file, async () => {
    const el = await call(driver, "POST", "/element", { using: "css selector", value: selector });
    return call(driver, "GET", `/element/${el[ELEMENT]}/screenshot`);
  });
}

// windowShot keeps a picture of the whole window.
export function windowShot(driver, file) {
  return keep(driver, file, () => call(driver, "GET", "/screenshot"));
}

// windowShots keeps pictures of the whole window at 1600×1000 and at
// 1024×700, named `file` and the size, then gives the window its size back.
export async function windowShots(driver, file) {
  if (!shots) {
    return;
  }
  const before = await call(driver, "GET", "/window/rect");
  for (const [width, height] of [
    [1600, 1000],
    [1024, 700],
  ]) {
    await call(driver, "POST", "/window/rect", { x: 0, y: 0, width, height });
    // The page lays out again at the new size within a few frames.
    await driver.run(
      `const [want, done] = arguments; let frames = 0;
       (function wait() { if (window.innerWidth === want || ++frames > 120) { done(true); } else { requestAnimationFrame(wait); } })();`,
      [width],
    );
    await windowShot(driver, `${file}-${width}x${height}`);
  }
  await call(driver, "POST", "/window/rect", { x: before.x, y: before.y, width: before.width, height: before.height });
}

// createAccount signs up a new account from the first screen, up to
// leaving the recovery phrase once it is marked saved.
export async function createAccount(driver, account, username, password) {
  await heading(driver, "h1", "Create account");
  await type(driver, "Account name", account);
  await type(driver, "Username", username);
  await click(driver, "Continue", "main");
  await type(driver, "Password", password);
  await type(driver, "Type the password again", password);
  await click(driver, "Create account", "main");
  await heading(driver, "h1", "Save your recovery phrase");
  const box = await until(
    driver,
    `return [...document.querySelectorAll("label")].find((l) => text(l) === "I've saved my recovery phrase")?.querySelector("input") ?? null;`,
  );
  await call(driver, "POST", `/element/${box[ELEMENT]}/click`, {});
  await click(driver, "Continue", "main");
}

// profileButton is the user panel's profile button: its name and kind.
export const profileButton = (driver, wanted) =>
  until(
    driver,
    `const b = [...document.querySelectorAll(panel + " button")].find((x) => (x.getAttribute("aria-label") || "").endsWith(", your profile"));
     return b && b.getAttribute("aria-label") === args[0] + ", your profile" ? text(b) : null;`,
    [wanted],
  );

// openSettings opens settings from the user panel.
export async function openSettings(driver) {
  await click(driver, "Settings", 'section[aria-label="You"]');
  await until(driver, `return document.querySelector('nav[aria-label="Settings"]') ? true : null;`);
}

// fieldOf answers the field that has the keys in the dialog titled
// `title`, as a screen reader reads it: {text}, with a null text while no
// field has them; null while no such dialog is shown.
const fieldOf = async (title) => JSON.parse((await command(process.env.ORVANE_WINDOW_PROBE, ["entry", title])).stdout);

// chooseFile picks `path` in the system's open dialog titled `title`, as
// a user does: the location field opened, the path typed into it, and
// Enter pressed once the field shows the path. A dialog still busy
// showing itself can lose keys, so each of those waits on what the
// dialog shows, and a path the field does not show whole is typed again.
export async function chooseFile(title, path) {
  const shownDialog = async () => {
    const found = await command("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).catch(() => ({ stdout: "" }));
    return found.stdout.trim().split("\n").filter(Boolean).pop() ?? null;
  };
  // seen answers whether `look` is true within a sixth of a step.
  const seen = async (look) => {
    const deadline = Date.now() + STEP_MS / 6;
    while (Date.now() < deadline) {
      if (await look()) {
        return true;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return false;
  };
  await command("xdotool", ["search", "--sync", "--onlyvisible", "--name", `^${title}$`], { timeout: STEP_MS });
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const dialog = await shownDialog();
    if (dialog === null) {
      break;
    }
    await command("xdotool", ["windowfocus", "--sync", dialog]);
    // Ctrl+L opens the location field, or closes it when it already has
    // the keys: it is pressed only while no field has them.
    if ((await fieldOf(title))?.text == null) {
      await command("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
    }
    if (!(await seen(async () => (await fieldOf(title))?.text != null))) {
      continue;
    }
    await command("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
    await command("xdotool", ["type", "--delay", "20", path]);
    if (!(await seen(async () => (await fieldOf(title))?.text === path))) {
      continue;
    }
    await command("xdotool", ["key", "Return"]);
    // The dialog closes once it has taken the path.
    await seen(async () => (await shownDialog()) === null);
  }
  assert.equal(await shownDialog(), null, `the ${title} dialog took the path`);
}
