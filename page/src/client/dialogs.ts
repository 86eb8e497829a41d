// The system's own file dialogs, shown by the shell's dialog plugin. The
// page never touches the file system: it hands the chosen path to a host
// command, which the shell has granted for that path.
import { inShell, invoke } from "./shell";

export type DialogFilter = { name: string; extensions: string[] };

export type OpenDialogOptions = { multiple: boolean; directory: boolean; filters?: DialogFilter[] };

// openDialog shows the open-file dialog and answers the chosen path, or
// null when the user cancels, the page is not inside the shell, or the
// dialog could not be shown: a failed dialog counts as a cancelled one.
export async function openDialog(options: OpenDialogOptions): Promise<string | null> {
  if (!inShell()) {
    return null;
  }
  try {
    const answer = await invoke<unknown>("plugin:dialog|open", { options: Object.freeze({ ...options }) });
    if (typeof answer === "string") {
      return answer;
    }
    if (Array.isArray(answer) && typeof answer[0] === "string") {
      return answer[0];
    }
    return null;
  } catch {
    return null;
  }
}
