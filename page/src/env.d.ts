// The build settings the page is compiled with (vite.config.ts).
interface ImportMetaEnv {
  // The built-in relay's https origin, or empty for a build without one.
  readonly ORVANE_BUILTIN_RELAY_URL: string;
  // The built-in relay's public key as 64 hex characters, or empty.
  readonly ORVANE_BUILTIN_RELAY_ID: string;
  // The release manifest's address the host's updater reads, or empty.
  readonly ORVANE_UPDATER_ENDPOINT: string;
}
