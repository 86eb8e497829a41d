// Process control, loaded on first use: the only step is a restart.
import { invoke } from "../shell";

// relaunch asks the shell to restart the application and resolves when the
// call answers.
export async function relaunch(): Promise<void> {
  await invoke<null>("plugin:process|restart");
}
