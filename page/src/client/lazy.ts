// The two script chunks that load only on first use: process control and
// the updater. Each import resolves to the chunk's module.
export const loadProcess = () => import("./chunks/process");
export const loadUpdater = () => import("./chunks/updater");
