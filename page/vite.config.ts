import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The host serves dist/ from its own scheme under a policy that allows no
// inline script, so the build must not add one: the module-preload polyfill
// is an inline script and stays off.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
  },
});
