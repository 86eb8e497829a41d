// The system's own open and save dialogs, through the shell's dialog
// plugin. The page never reads the file system: it asks for a path here and
// hands the path to a host command.
import { inShell, invoke } from "./shell";

export type DialogFilter = { name: string; extensions: string[] };

// `title` is the dialog window's title: what the page calls the action
// the dialog is for, as its button says it.
export type OpenDialogOptions = { multiple: boolean; directory: boolean; filters?: DialogFilter[]; title?: string };

export type SaveDialogOptions = { defaultPath: string; title?: string };

// The attachment dialogs' titles, in the words of the buttons that open them.
export const ATTACH_TITLE = "Attach a file";
export const saveTitle = (name: string) => `Save ${name}`;

// openDialog shows the open-file dialog and answers the chosen path (a
// list of paths with `multiple`), or null when the user cancelled. It fails
// as the shell's call fails.
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const frozen = Object.freeze({ ...options });
  const answer = await invoke<unknown>("plugin:dialog|open", { options: frozen });
  if (typeof answer === "string") {
    return answer;
  }
  if (Array.isArray(answer) && answer.every((p) => typeof p === "string")) {
    return answer as string[];
  }
  return null;
}

// saveDialog shows the save-file dialog proposing `defaultPath` and answers
// the chosen path, or null when the user cancelled. It fails as the shell's
// call fails.
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const frozen = Object.freeze({ ...options });
  const answer = await invoke<unknown>("plugin:dialog|save", { options: frozen });
  return typeof answer === "string" ? answer : null;
}

// AttachmentDialogs is how a conversation asks for a file to attach and
// for a place to save an attachment.
export type AttachmentDialogs = {
  open(): Promise<string | null>;
  save(proposedName: string): Promise<string | null>;
};

// attachmentDialogs answer null at once outside the shell, and null when
// the dialog could not be shown: a dialog that fails is a cancelled one,
// so the caller changes nothing.
export const attachmentDialogs: AttachmentDialogs = {
  open: async () => {
    if (!inShell()) {
      return null;
    }
    try {
      const path = await openDialog({ multiple: false, directory: false, title: ATTACH_TITLE });
      // One file was asked for; a list would be a shell fault, taken as
      // nothing chosen rather than guessed at.
      return typeof path === "string" && path !== "" ? path : null;
    } catch {
      return null;
    }
  },
  save: async (proposedName) => {
    if (!inShell()) {
      return null;
    }
    try {
      const path = await saveDialog({ defaultPath: proposedName, title: saveTitle(proposedName) });
      return path === "" ? null : path;
    } catch {
      return null;
    }
  },
};
