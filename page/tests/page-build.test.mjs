// @vitest-environment node
//
// Builds the page as the host packs it and checks what the window's policy
// relies on: the style sheet loads nothing from another origin, and every
// address it names is a file of the build itself. Plain JavaScript beside
// the page's sources, since the page's own type check has no Node types.
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const pageDir = dirname(dirname(fileURLToPath(import.meta.url)));
let outDir = "";
let files = [];
let sheets = [];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "orvane-page-"));
  await build({
    root: pageDir,
    configFile: join(pageDir, "vite.config.ts"),
    logLevel: "silent",
    build: { outDir, emptyOutDir: true },
  });
  files = walk(outDir).map((p) => "/" + relative(outDir, p).split(sep).join("/"));
  sheets = files.filter((f) => f.endsWith(".css")).map((f) => readFileSync(join(outDir, f), "utf8"));
}, 120_000);

afterAll(() => {
  if (outDir !== "") {
    rmSync(outDir, { recursive: true, force: true });
  }
});

describe("the built page", () => {
  it("has one style sheet, linked from the document", () => {
    const css = files.filter((f) => f.endsWith(".css"));
    expect(css).toHaveLength(1);
    const html = readFileSync(join(outDir, "index.html"), "utf8");
    expect(html).toContain(`href="${css[0]}"`);
  });

  it("its style sheet imports nothing and names only files of the build", () => {
    const sheet = sheets[0];
    expect(sheet).not.toMatch(/@import/);
    const urls = Array.from(sheet.matchAll(/url\(\s*(['"]?)([^'")]+)\1\s*\)/g), (m) => m[2]);
    expect(urls.length).toBeGreaterThan(0);
    const foreign = urls.filter((u) => !u.startsWith("/") || u.startsWith("//") || !files.includes(u));
    expect(foreign).toEqual([]);
  });

  it("names the first screen's fonts in the document, to load beside the script", () => {
    const html = readFileSync(join(outDir, "index.html"), "utf8");
    const preloads = Array.from(html.matchAll(/<link rel="preload" as="font" type="font\/woff2" href="([^"]+)" crossorigin="">/g), (m) => m[1]);
    expect(preloads).toHaveLength(2);
    expect(preloads[0]).toMatch(/^\/assets\/mona-sans-latin-standard-normal-/);
    expect(preloads[1]).toMatch(/^\/assets\/noto-sans-mono-latin-wght-normal-/);
    for (const href of preloads) {
      expect(files).toContain(href);
    }
  });

  // The document's script is all the first screen waits for; the screens
  // inside the app come with the app shell's chunk. A gate screen that
  // imports from a settings file pulls that file, and what it imports, in
  // front of the first screen: the wipe banner over the sign-in screens did
  // so with the whole devices section and the settings frame.
  it("keeps the settings screens out of the document's script", () => {
    const html = readFileSync(join(outDir, "index.html"), "utf8");
    const entry = files.filter((f) => f.endsWith(".js") && html.includes(`src="${f}"`));
    expect(entry).toHaveLength(1);
    const script = readFileSync(join(outDir, entry[0]), "utf8");
    const rest = files
      .filter((f) => f.endsWith(".js") && f !== entry[0])
      .map((f) => readFileSync(join(outDir, f), "utf8"))
      .join("\n");
    // Texts only the settings screens draw: the settings frame, its list of
    // sections, the devices section, the link dialog.
    for (const text of ["Release notes", "Devices and security", "Your other devices. They stay signed in.", "Identities for the new device"]) {
      expect(rest, text).toContain(text);
      expect(script, text).not.toContain(text);
    }
  });

  it("ships the fonts as woff2 files with their licences", () => {
    const fonts = files.filter((f) => f.endsWith(".woff2"));
    expect(fonts.filter((f) => f.startsWith("/assets/mona-sans-"))).toHaveLength(6);
    expect(fonts.filter((f) => f.startsWith("/assets/noto-sans-mono-"))).toHaveLength(7);
    for (const licence of ["/licences/mona-sans-OFL.txt", "/licences/noto-sans-mono-OFL.txt"]) {
      expect(files).toContain(licence);
      expect(readFileSync(join(outDir, licence), "utf8")).toContain("SIL Open Font License, Version 1.1");
    }
  });
});
