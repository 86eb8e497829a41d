// What the window holds to as a desktop program: one program per profile,
// a web process in WebKit's sandbox, no file written without a dialog, and
// a page that comes back locked when its web process dies.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe } from "node:test";
import { STEP_MS, Run, call, click, createAccount, heading, profileButton, shot, steps, type, until } from "./page.mjs";
import { descendants, programOf } from "./processes.mjs";
import { Driver } from "./webdriver.mjs";

const binary = process.env.ORVANE_BINARY;
assert.ok(binary, "ORVANE_BINARY names the program to test");
const run = promisify(execFile);

const invokeScript = `
  const [cmd, payload, done] = arguments;
  window.__ORVANE_IPC__.invoke(cmd, payload).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error }));`;

// webProcessesOf answers the program's web processes (WebKit's renderers).
// The sandbox's own bwrap processes name the web process among their
// arguments; the web process itself is the one that runs it.
const webProcessesOf = (program) => descendants(program).filter((p) => p.cmd[0].endsWith("WebKitWebProcess"));
const pidNamespace = (pid) => readlinkSync(`/proc/${pid}/ns/pid`);

// mounts answers what is mounted in the process's own view of the file
// system: each line of its mount table as its mount point (the fifth field,
// with the table's octal escapes, a space is "\040", read back) and
// whether it is read-only (the sixth).
const mounts = (pid) =>
  readFileSync(`/proc/${pid}/mountinfo`, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const fields = line.split(" ");
      return {
        at: fields[4].replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8))),
        readOnly: fields[5].split(",").includes("ro"),
      };
    });

// seenInside answers whether `path` exists as the process sees it, through
// its root; null when this test may not look there.
function seenInside(pid, path) {
  try {
    statSync(`/proc/${pid}/root${path}`);
    return true;
  } catch (e) {
    if (e.code === "ENOENT" || e.code === "ENOTDIR") return false;
    return null;
  }
}

// webProcess waits (in the page's own time: each check is a page round
// trip) until the program has exactly one web process other than `not`.
async function webProcess(driver, program, not = null) {
  for (;;) {
    const found = webProcessesOf(program).filter((p) => p.pid !== not);
    if (found.length === 1) return found[0].pid;
    await driver.run("const done = arguments[0]; requestAnimationFrame(() => done(true));").catch(() => {});
  }
}

// A picture the page decodes itself, in a fixed place in the window.
const PICTURE =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGM4YWODFTEMLQkAZZlQAVIPr1MAAAAASUVORK5CYII=";
const placePicture = `
  const [src, done] = arguments;
  const img = document.createElement("img");
  img.id = "probe-picture";
  img.src = src;
  img.style.cssText = "position:fixed;left:100px;top:100px;width:64px;height:64px;z-index:2147483647";
  document.body.appendChild(img);
  img.decode().then(() => done(img.naturalWidth), () => done(0));`;

describe("the hardened window", () => {
  const r = new Run();
  const step = steps();
  let driver;
  let profile;
  let home;
  let program;
  let opened;
  before(async () => {
    await r.startRelay();
    profile = r.profile();
    // Its own home, so that anything WebKit would save lands where the
    // test looks.
    home = join(profile.root, "home");
    mkdirSync(home);
    // Another program's cache and a file of the user's own, which the
    // renderer must not see.
    mkdirSync(join(home, ".cache", "thumbnails"), { recursive: true });
    writeFileSync(join(home, ".cache", "thumbnails", "t.png"), "a picture of someone's document");
    writeFileSync(join(home, "canary-secret.txt"), "the user's own");
    // The folders of the user's own fonts and themes.
    for (const d of [".fonts", ".themes", ".icons"]) mkdirSync(join(home, d));
    writeFileSync(join(home, ".fonts", "font.txt"), "a font");
    // The user's browser, as the desktop finds it: it writes down what it
    // was started with.
    opened = join(profile.root, "opened.txt");
    const browser = join(profile.root, "browser.sh");
    writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "cache=$XDG_CACHE_HOME" "url=$1" >> '${opened}'\n`, { mode: 0o755 });
    mkdirSync(join(profile.data, "applications"));
    writeFileSync(
      join(profile.data, "applications", "orvane-e2e-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Browser\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    writeFileSync(join(profile.config, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=orvane-e2e-browser.desktop\n");
    driver = await r.window(profile, async (b, p) => {
      const d = await Driver.start(b, p, { env: { HOME: home }, stderr: true });
      await call(d, "POST", "/timeouts", { script: STEP_MS });
      return d;
    });
    program = programOf(driver, binary);
  });
  after(() => r.end());

  step("runs the page's web process in its own pid namespace, and the page works", { timeout: STEP_MS }, async () => {
    await heading(driver, "h1", "Create account");
    const web = await webProcess(driver, program);
    assert.notEqual(pidNamespace(web), pidNamespace(program), "the web process is inside the sandbox");
    const cases = [
      ["a call through the bridge", () => driver.run(invokeScript, ["app_version", {}]), { ok: true, value: "0.1.0" }],
      ["a picture decoded in the sandboxed renderer", () => driver.run(placePicture, [PICTURE]), 8],
    ];
    for (const [why, act, want] of cases) {
      assert.deepEqual(await act(), want, why);
    }
    await shot(driver, "sandboxed-first-screen");
  });

  step("the web process sees nothing of the home folder but the program's own cache and, read-only, the fonts and themes", { timeout: STEP_MS }, async () => {
    const web = await webProcess(driver, program);
    const own = join(home, ".cache", "app.orvane.desktop");
    const inside = (m, dir) => m.at === dir || m.at.startsWith(`${dir}/`);
    const underHome = mounts(web).filter((m) => inside(m, home));
    // WebKit binds these folders of the home, read-only, where they exist.
    const looks = [".fonts", ".themes", ".icons"].map((d) => join(home, d));
    const writable = underHome.filter((m) => !m.readOnly).map((m) => m.at);
    assert.deepEqual(writable, [own], "of the home folder only the program's own cache can be written");
    const other = underHome.filter((m) => !inside(m, own) && !looks.some((d) => inside(m, d)));
    assert.deepEqual(other, [], "nothing else of the home folder is bound in");
    const cases = [
      ["another program's cache", join(home, ".cache", "thumbnails", "t.png")],
      ["the user's own file", join(home, "canary-secret.txt")],
      ["the data folder with the vault", profile.data],
      ["the configuration folder", join(profile.config, "app.orvane.desktop")],
    ];
    for (const [why, path] of cases) {
      assert.notEqual(seenInside(web, path), true, `${why} is out of the renderer's sight`);
    }
    assert.equal(seenInside(program, join(home, ".cache", "thumbnails", "t.png")), true, "the canary is where the test put it");
    assert.equal(seenInside(web, join(home, ".fonts", "font.txt")), true, "the fonts are there to draw with");
  });

  step("a second launch on the profile shows the first window again, ends at once and leaves the first running", { timeout: STEP_MS }, async () => {
    const cases = [
      ["the same folders", { XDG_CONFIG_HOME: profile.config, XDG_DATA_HOME: profile.data }],
      // The lock is the data folder's: the vault and the stores are there.
      ["the same data folder with another config folder", { XDG_CONFIG_HOME: join(profile.root, "other"), XDG_DATA_HOME: profile.data }],
      // One folder however its path is written.
      ["the data folder with a doubled slash", { XDG_CONFIG_HOME: profile.config, XDG_DATA_HOME: profile.data.replace(/\/data$/, "//data") }],
      ["the data folder through a symbolic link", { XDG_CONFIG_HOME: profile.config, XDG_DATA_HOME: join(profile.root, "data-link") }],
    ];
    symlinkSync(profile.data, join(profile.root, "data-link"));
    // The program's window while it is mapped on the display, else null.
    const shownWindow = async () => {
      const found = await run("xdotool", ["search", "--onlyvisible", "--pid", String(program)]).catch(() => ({ stdout: "" }));
      return found.stdout.trim().split("\n").filter(Boolean).pop() ?? null;
    };
    for (const [why, env] of cases) {
      // Taken off the display, so that the second launch's raise shows.
      const win = await shownWindow();
      assert.ok(win, `${why}: the first window is shown`);
      await run("xdotool", ["windowunmap", "--sync", win]);
      assert.equal(await shownWindow(), null, `${why}: the first window is off the display`);
      const second = spawn(binary, [], { env: { ...process.env, HOME: home, ...env }, stdio: ["ignore", "ignore", "pipe"] });
      let err = "";
      second.stderr.on("data", (chunk) => {
        err += chunk;
      });
      const [code] = await once(second, "exit");
      assert.equal(code, 0, `${why}: ${err}`);
      assert.match(err, /already running for this profile/, why);
      // The second launch asked the first, over the session bus, to show its
      // window; the request is handled on the first program's main loop.
      const deadline = Date.now() + STEP_MS;
      while ((await shownWindow()) === null) {
        assert.ok(Date.now() < deadline, `${why}: the first window is shown again`);
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.deepEqual(await driver.run(invokeScript, ["app_version", {}]), { ok: true, value: "0.1.0" }, why);
    }
    assert.equal(webProcessesOf(program).length, 1, "the first window still has its page");
  });

  step("a link opens in the user's browser as it was sent, and one holding controls or spaces opens nothing", { timeout: STEP_MS }, async () => {
    const cases = [
      ["https://example.com/\nfile:///etc/passwd", false],
      ["https://example.com/a b", false],
      ["https://example.com/\tx", false],
      ["https://example.com/\u0085x", false],
      ["https://example.com/\u202egnp.sh", true],
      ["https://example.com/read?q=1#top", true],
    ];
    for (const [url, admitted] of cases) {
      const got = await driver.run(invokeScript, ["plugin:opener|open_url", { url }]);
      assert.deepEqual(got, admitted ? { ok: true, value: null } : { ok: false, error: `Not allowed to open url ${url}` }, JSON.stringify(url));
    }
    // Each browser started has written its address down once it is there;
    // they run side by side.
    const want = cases.filter(([, admitted]) => admitted).map(([url]) => `url=${url}`);
    const lines = () => (statSync(opened, { throwIfNoEntry: false }) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
    while (!want.every((line) => lines().includes(line))) {
      await driver.run("const done = arguments[0]; requestAnimationFrame(() => done(true));");
    }
    const cache = `cache=${join(home, ".cache")}`;
    assert.deepEqual(
      lines().sort(),
      [...want.map(() => cache), ...want].sort(),
      "only the admitted addresses reached the browser, as they were sent, and it keeps its caches where it always does",
    );
  });

  step("right-clicking a picture saves nothing, and WebKit starts no download of its own", { timeout: STEP_MS }, async () => {
    await until(driver, `return document.getElementById("probe-picture") ? true : null;`);
    // The keys below pick the menu's item; with no menu they reach the
    // page, where nothing is focused that they could act on.
    await driver.run(`document.activeElement?.blur(); arguments[0](true);`);
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(program)]);
    const win = stdout.trim().split("\n").pop();
    // Where the picture's menu had "Save Image As" second.
    await run("xdotool", ["mousemove", "--window", win, "132", "132", "click", "3"]);
    await run("xdotool", ["key", "Down", "Down", "Return"]);
    // A link that asks to be downloaded; WebKit would save it unasked.
    await driver.run(`
      const done = arguments[0];
      const a = document.createElement("a");
      a.href = "orvane://localhost/index.html";
      a.download = "saved.html";
      document.body.appendChild(a);
      a.click();
      a.remove();
      done(true);`);
    // The link's download is refused; had the menu saved the picture,
    // that would have been a refused download too.
    assert.equal(await driver.waitStderr(/refused a download that no save dialog asked for/), 1);
    const written = (dir) => {
      try {
        return readdirSync(dir);
      } catch {
        return [];
      }
    };
    // The libraries keep their caches under ~/.cache; a save lands anywhere
    // else in the home folder, beside the file the test put there.
    const put = [".cache", "canary-secret.txt", ".fonts", ".themes", ".icons"];
    assert.deepEqual(written(home).filter((n) => !put.includes(n)), [], "nothing was saved in the home folder");
    assert.deepEqual(written(join(home, "Downloads")), []);
    assert.equal(await driver.url(), "orvane://localhost/index.html");
  });

  step("a web process that dies takes the session with it: the page comes back locked and unlocks again", { timeout: STEP_MS * 2 }, async () => {
    const password = "correct horse staple";
    await createAccount(driver, "hardened_ada", "ada", password);
    await profileButton(driver, "ada");
    const stateOn = (d) => async () => {
      const got = await d.run(invokeScript, ["engine_state", {}]);
      return got.ok ? got.value.type : JSON.stringify(got);
    };
    assert.equal(await stateOn(driver)(), "unlocked");
    const web = await webProcess(driver, program);
    process.kill(web, "SIGKILL");
    await driver.waitStderr(/the page's web process crashed; locking and loading the page again/);
    // The driver ends its session with the dead page; the window goes on,
    // and a driver of its own reaches it again.
    const again = await Driver.attach(program);
    r.windows.add(again);
    await call(again, "POST", "/timeouts", { script: STEP_MS });
    // The program loads the page again only once the session is locked,
    // which can be after this driver attached: a wait that the new load cuts
    // short (the script's page goes away under it) is asked again on the
    // page loaded in its place. The driver words that cut two ways: the
    // script's answer cannot be read, or the page unloaded before it came.
    for (;;) {
      try {
        await heading(again, "h1", "Unlock");
        break;
      } catch (e) {
        if (!/Could not parse script result|Callback was not called before the unload event/.test(e.message)) throw e;
      }
    }
    const cases = [
      ["the session is locked", stateOn(again), /^locked$/],
      ["another web process runs the page", async () => String((await webProcess(again, program, web)) !== web), /^true$/],
      ["the page started anew: what the old page added is gone", () => again.run(`arguments[0](String(document.getElementById("probe-picture")));`), /^null$/],
      ["the page is the program's own", () => again.url(), /^orvane:\/\/localhost\/index\.html$/],
    ];
    for (const [why, read, want] of cases) {
      assert.match(await read(), want, why);
    }
    await shot(again, "locked-after-web-process-died");
    await type(again, "Password", password);
    await click(again, "Unlock Orvane", "main");
    await profileButton(again, "ada");
    assert.equal(await stateOn(again)(), "unlocked");
    assert.deepEqual(await again.run(invokeScript, ["app_version", {}]), { ok: true, value: "0.1.0" });
  });
});
