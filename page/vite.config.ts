import { readFileSync } from "node:fs";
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

// The host serves dist/ from its own scheme under a policy that allows no
// inline script, so the build must not add one: the module-preload polyfill
// is an inline script and stays off. The same policy takes fonts only from
// the page's own origin, so no asset is inlined as a data: address.
export default defineConfig({
  plugins: [react(), shipFontLicences()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    // The style sheet's tests read it as written.
    css: { include: [/styles\.css/] },
  },
});
