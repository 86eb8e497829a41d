// The global shortcut handler. Only its lock step exists so far:
// Control+Shift+L (Command+Shift+L on Apple platforms) locks the app.

// isApplePlatform reads the user agent text.
export function isApplePlatform(userAgent: string): boolean {
  return /Mac|iPhone|iPad/.test(userAgent);
}

// primaryHeld: Command down and Control up on an Apple platform; elsewhere
// Control down and the meta (Windows) key up.
export function primaryHeld(event: KeyboardEvent, apple: boolean): boolean {
  return apple ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

// matchesKey: the physical code, or the character in lower case.
function matchesKey(event: KeyboardEvent, code: string, character: string): boolean {
  return event.code === code || event.key.toLowerCase() === character;
}

// modalOpen: the document holds a dialog marked modal.
export function modalOpen(doc: Document): boolean {
  return doc.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}

export type ShortcutDeps = {
  lock(): unknown;
  userAgent: string;
  doc: Document;
};

// handleShortcut acts on one key press and suppresses the default of a key
// it handled.
export function handleShortcut(event: KeyboardEvent, deps: ShortcutDeps): void {
  if (event.repeat || event.defaultPrevented) {
    return;
  }
  if (!primaryHeld(event, isApplePlatform(deps.userAgent))) {
    return;
  }
  if (modalOpen(deps.doc)) {
    return;
  }
  if (event.shiftKey && !event.altKey) {
    if (matchesKey(event, "KeyL", "l")) {
      event.preventDefault();
      void deps.lock();
    }
  }
}
