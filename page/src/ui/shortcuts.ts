// The app's keyboard layer: platform rules, shortcut labels and the one
// global handler every key press in the app goes through.
import type { View } from "../stores/nav";

// isApplePlatform reads the user agent text.
export function isApplePlatform(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return /Mac|iPhone|iPad/.test(userAgent);
}

type Keys = Pick<KeyboardEvent, "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "code" | "key">;

// primaryHeld: Command down and Control up on an Apple platform; elsewhere
// Control down and the meta (Windows) key up.
export function primaryHeld(event: Keys, apple: boolean): boolean {
  return apple ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

export function plainPrimary(event: Keys, apple: boolean): boolean {
  return primaryHeld(event, apple) && !event.altKey && !event.shiftKey;
}

// matchesKey: the physical code, or the character in lower case, so that a
// shortcut works on every keyboard layout.
export function matchesKey(event: Keys, code: string, character: string): boolean {
  return event.code === code || event.key.toLowerCase() === character;
}

// isConnectionDetailsKey: Primary+Shift+T, without Alt.
export function isConnectionDetailsKey(event: Keys, apple: boolean): boolean {
  return primaryHeld(event, apple) && event.shiftKey && !event.altKey && matchesKey(event, "KeyT", "t");
}

// modalOpen: the document holds a dialog marked modal.
export function modalOpen(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}

// identityDigit: Primary+1..3 gives the identity index 0..2.
export function identityDigit(event: Keys, apple: boolean): number | null {
  if (!plainPrimary(event, apple)) {
    return null;
  }
  for (const n of [1, 2, 3]) {
    if (event.code === `Digit${n}` || event.key === `${n}`) {
      return n - 1;
    }
  }
  return null;
}

export function shortcutLabel(key: string, shift: boolean, apple: boolean): string {
  return apple ? `${shift ? "⌘⇧" : "⌘"}${key}` : `Ctrl+${shift ? "Shift+" : ""}${key}`;
}

export function modifierName(apple: boolean): string {
  return apple ? "⌘" : "Ctrl";
}

export const paletteLabel = (apple: boolean) => shortcutLabel("K", false, apple);
export const settingsLabel = (apple: boolean) => shortcutLabel(",", false, apple);
export const lockLabel = (apple: boolean) => shortcutLabel("L", true, apple);
export const identityLabelKey = (n: number, apple: boolean) => shortcutLabel(`${n}`, false, apple);

// ShortcutActions are what the handler can do; the app shell wires them to
// the stores.
export type ShortcutActions = {
  paletteOpen(): boolean;
  openPalette(): void;
  closePalette(): void;
  stepServer(step: -1 | 1): void;
  goHome(): void;
  lock(): unknown;
  switchIdentity(index: number): unknown;
  openSettings(): void;
  toggleSplit(): void;
  toggleInspector(): void;
};

export type ShortcutDeps = { userAgent: string; doc: Document; actions: ShortcutActions };

// handleShortcut acts on one key press and suppresses the default of a key
// it handled.
export function handleShortcut(event: KeyboardEvent, deps: ShortcutDeps): void {
  if (event.repeat || event.defaultPrevented) {
    return;
  }
  const apple = isApplePlatform(deps.userAgent);
  if (!primaryHeld(event, apple)) {
    return;
  }
  const { actions } = deps;
  const handled = () => event.preventDefault();
  if (!event.altKey && !event.shiftKey && matchesKey(event, "KeyK", "k")) {
    handled();
    if (actions.paletteOpen()) {
      actions.closePalette();
    } else if (!modalOpen(deps.doc)) {
      actions.openPalette();
    }
    return;
  }
  // The palette is a modal dialog too: nothing else runs under it.
  if (modalOpen(deps.doc) || actions.paletteOpen()) {
    return;
  }
  if (event.altKey && !event.shiftKey) {
    if (event.key === "ArrowUp") {
      handled();
      actions.stepServer(-1);
    } else if (event.key === "ArrowDown") {
      handled();
      actions.stepServer(1);
    } else if (matchesKey(event, "KeyH", "h")) {
      handled();
      actions.goHome();
    }
    return;
  }
  if (event.shiftKey && !event.altKey) {
    if (matchesKey(event, "KeyL", "l")) {
      handled();
      void actions.lock();
    }
    return;
  }
  if (event.altKey || event.shiftKey) {
    return;
  }
  const digit = identityDigit(event, apple);
  if (digit !== null) {
    handled();
    void actions.switchIdentity(digit);
  } else if (matchesKey(event, "Comma", ",")) {
    handled();
    actions.openSettings();
  } else if (matchesKey(event, "KeyD", "d")) {
    handled();
    actions.toggleSplit();
  } else if (matchesKey(event, "Period", ".")) {
    handled();
    actions.toggleInspector();
  }
}

// serverStep: the view Previous/Next server leads to, "home" for home, or
// null when it stays.
export function serverStep(serverIds: readonly string[], view: View, step: -1 | 1): string | "home" | null {
  let position = -1;
  if (view.kind === "server" || view.kind === "serverAdmin") {
    position = serverIds.indexOf(view.serverId);
  } else if (view.kind === "joinRequest") {
    position = serverIds.length;
  }
  const next = Math.min(Math.max(position + step, -1), serverIds.length - 1);
  if (next === position) {
    return null;
  }
  return next === -1 ? "home" : serverIds[next];
}
