import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The relay the build carries comes from the build settings, as the
// environment variables ORVANE_BUILTIN_RELAY_URL (its https origin) and
// ORVANE_BUILTIN_RELAY_ID (its public key, 64 hex characters). Both are
// trust anchors, so a build with only one of them, or with either
// malformed, stops here rather than shipping a page that trusts nothing or
// the wrong relay. A build with neither carries no built-in relay.
function builtinRelay(env: Record<string, string | undefined>): { url: string; id: string } {
  const url = (env.ORVANE_BUILTIN_RELAY_URL ?? "").trim();
  const id = (env.ORVANE_BUILTIN_RELAY_ID ?? "").trim();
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
  if (origin.protocol !== "https:" || origin.origin !== url.replace(/\/$/, "")) {
    throw new Error("ORVANE_BUILTIN_RELAY_URL must be an https origin");
  }
  return { url, id: id.toLowerCase() };
}

const relay = builtinRelay(process.env);

// The host serves dist/ from its own scheme under a policy that allows no
// inline script, so the build must not add one: the module-preload polyfill
// is an inline script and stays off.
export default defineConfig({
  plugins: [react()],
  define: {
    "import.meta.env.ORVANE_BUILTIN_RELAY_URL": JSON.stringify(relay.url),
    "import.meta.env.ORVANE_BUILTIN_RELAY_ID": JSON.stringify(relay.id),
  },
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
