import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";

const require = createRequire(import.meta.url);

// The fonts' licence asks for its text to travel with the font files, so
// the build copies each font package's own licence next to the page files.
const fontLicences: ReadonlyArray<readonly [string, string]> = [
  ["@fontsource-variable/mona-sans", "licences/mona-sans-OFL.txt"],
  ["@fontsource-variable/noto-sans-mono", "licences/noto-sans-mono-OFL.txt"],
];

function shipFontLicences(): Plugin {
  return {
    name: "orvane-font-licences",
    apply: "build",
    generateBundle() {
      for (const [pkg, fileName] of fontLicences) {
        const source = readFileSync(require.resolve(`${pkg}/LICENSE`));
        this.emitFile({ type: "asset", fileName, source });
      }
    },
  };
}

// The faces every first screen draws with: its text waits for them (the
// style sheet's faces block), and unnamed they would be fetched only once
// the script has drawn the screen and its style has been worked out. Named
// in the document, they load while the script is still being read.
const firstScreenFonts = ["mona-sans-latin-standard-normal", "noto-sans-mono-latin-wght-normal"];

function preloadFirstScreenFonts(): Plugin {
  return {
    name: "orvane-first-screen-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((f) => f.endsWith(".woff2"));
        return firstScreenFonts.map((face) => {
          const file = files.find((f) => f.startsWith(`assets/${face}-`));
          if (file === undefined) {
            throw new Error(`the build has no font file for ${face}`);
          }
          // Fonts are fetched in CORS mode; a preload in another mode would
          // not be the one the face uses.
          return {
            tag: "link",
            attrs: { rel: "preload", as: "font", type: "font/woff2", href: `/${file}`, crossorigin: "" },
            injectTo: "head" as const,
          };
        });
      },
    },
  };
}

// The relay the build carries comes from the build settings, as the
// environment variables ORVANE_BUILTIN_RELAY_URL (its https origin, or an
// http origin on this computer for a development build) and
// ORVANE_BUILTIN_RELAY_ID (its public key, 64 hex characters); the host's
// build passes them with Vite's VITE_ prefix, which wins when both are set.
// Both are trust anchors, so a build with only one of them, or with either
// malformed, stops here rather than shipping a page that trusts nothing or
// the wrong relay. A build with neither carries no built-in relay.
const LOOPBACK = /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/;

function setting(env: Record<string, string | undefined>, name: string): string {
  return (env[`VITE_${name}`] ?? env[name] ?? "").trim();
}

function builtinRelay(env: Record<string, string | undefined>): { url: string; id: string } {
  const url = setting(env, "ORVANE_BUILTIN_RELAY_URL");
  const id = setting(env, "ORVANE_BUILTIN_RELAY_ID");
  if (url === "" && id === "") {
    return { url, id };
  }
  if (url === "" || id === "") {
    throw new Error("ORVANE_BUILTIN_RELAY_URL and ORVANE_BUILTIN_RELAY_ID are set together or not at all");
  }
  if (!/^[0-9a-fA-F]{64}$/.test(id)) {
    throw new Error("ORVANE_BUILTIN_RELAY_ID must be 64 hex characters");
  }
  let origin: URL;
  try {
    origin = new URL(url);
  } catch {
    throw new Error("ORVANE_BUILTIN_RELAY_URL is not a URL");
  }
  const allowed = origin.protocol === "https:" || (origin.protocol === "http:" && LOOPBACK.test(origin.hostname));
  if (!allowed || origin.origin !== url.replace(/\/$/, "")) {
    throw new Error("ORVANE_BUILTIN_RELAY_URL must be an https origin, or an http origin on this computer");
  }
  return { url, id: id.toLowerCase() };
}

const relay = builtinRelay(process.env);

// The host serves dist/ from its own scheme under a policy that allows no
// inline script, so the build must not add one: the module-preload polyfill
// is an inline script and stays off. The same policy takes fonts only from
// the page's own origin, so no asset is inlined as a data: address.
export default defineConfig({
  plugins: [react(), shipFontLicences(), preloadFirstScreenFonts()],
  define: {
    "import.meta.env.ORVANE_BUILTIN_RELAY_URL": JSON.stringify(relay.url),
    "import.meta.env.ORVANE_BUILTIN_RELAY_ID": JSON.stringify(relay.id),
    // Only its host name is shown, in the note about what a check contacts.
    "import.meta.env.ORVANE_UPDATER_ENDPOINT": JSON.stringify(setting(process.env, "ORVANE_UPDATER_ENDPOINT")),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One style sheet for the whole page, linked from the document, even
    // where a chunk that loads later brings styles of its own.
    cssCodeSplit: false,
    // That sheet keeps the entry's name, as the split one had.
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names.includes("style.css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    // One test file per core, and at least two. Vitest keeps a core back
    // for itself by default, which on a two-core machine leaves a single
    // worker; its own work between files is small next to a screen file's
    // set-up. And the page's pool (below) is never isolated: to a single
    // worker vitest hands all of its files in one run, where they share one
    // global scope, one document and one set of modules.
    maxWorkers: Math.max(2, availableParallelism()),
    // A test's time limit only catches a hang: a few tests render 100,000
    // rows, which on a loaded two-core machine takes far past vitest's 5 s.
    testTimeout: 120_000,
    // The style sheet's tests read it as written.
    css: { include: [/styles\.css/] },
    projects: [
      {
        // The page's own tests. Each file still gets a fresh global scope, a
        // fresh document and fresh modules, but in a context inside a worker
        // that stays up, rather than in a new process that loads jsdom and
        // the test runner again: on a screen file that set-up cost more than
        // its tests. Vitest makes such a context for each run it hands a
        // worker, and a run is one file as long as there are two workers
        // (maxWorkers above); a run with one (--maxWorkers=1,
        // --no-file-parallelism) puts all the files in one context. The
        // setup file fails a test that leaves anything in the document and
        // empties it, so no test sees another's leftovers either way.
        extends: true,
        test: { name: "page", include: ["src/**/*.test.{ts,tsx}"], pool: "vmForks", setupFiles: ["src/testing/setup.ts"] },
      },
      {
        // The build check runs Vite itself, whose native bundler does not
        // accept options made in another context, so it keeps a process of
        // its own. It has no benchmarks: those of bench/ draw the page and
        // run in the page's project.
        extends: true,
        test: { name: "build", include: ["tests/**/*.test.mjs"], environment: "node", pool: "forks", benchmark: { include: [] } },
      },
    ],
  },
});
