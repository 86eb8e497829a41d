// The settings view's frame: the navigation between sections, the way
// back, the title line, the frame each section is drawn in, the Keyboard
// section and the update bar. What each section holds is the screen's.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Button, KeyCap, Popover, icons } from "../../ui";
import { classes } from "../../ui/tokens";
import { headingId, sectionLabel, visibleGroups } from "./sections";
import { isApplePlatform } from "../../ui/shortcuts";

export type SettingsShellProps = {
  current: string;
  owner: boolean;
  onSelect: (section: string) => void;
  onBack: () => void;
  banner?: ReactNode;
  children?: ReactNode;
};

// SettingsShell draws the navigation column and the main column. While it
// is shown, Escape anywhere leaves settings, unless a handler already
// suppressed the key or a dialog or popover is open to take it.
export function SettingsShell({ current, owner, onSelect, onBack, banner, children }: SettingsShellProps) {
  const onBackRef = useRef(onBack);
  useLayoutEffect(() => {
    onBackRef.current = onBack;
  });
  // Listening from before the first paint: Escape pressed as soon as
  // settings show leaves them.
  useLayoutEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) {
        return;
      }
      if (document.querySelector('[role="dialog"]') !== null) {
        return;
      }
      onBackRef.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  return (
    <div className="settings-window bg-surface-canvas">
      <nav aria-label="Settings" className="settings-nav w-sidebar shrink-0 bg-surface-rail border-r border-line">
        <div className="flex items-center justify-between gap-2 px-3 h-header">
          <Button variant="quiet" size="sm" onClick={onBack} leading={<icons.ArrowLeft className="size-icon-row" aria-hidden />}>
            Back
          </Button>
          <KeyCap>Esc</KeyCap>
        </div>
        {visibleGroups(owner).map((group) => (
          <div key={group.name} className="flex flex-col gap-0.5 px-2 pb-4">
            <h2 className="px-2 py-1 text-2xs text-text-muted">{group.name}</h2>
            {group.sections.map((section) => (
              <button
                key={section.id}
                type="button"
                aria-current={section.id === current ? "page" : undefined}
                className={classes("settings-nav-item text-sm", section.id === current ? "bg-surface-selected text-text-primary" : "text-text-secondary")}
                onClick={() => onSelect(section.id)}
              >
                {section.label}
              </button>
            ))}
          </div>
        ))}
      </nav>
      <main className="settings-main">
        {banner}
        <div className="flex items-center gap-1 px-6 h-header border-b border-line text-sm shrink-0">
          <span className="text-text-secondary">Settings</span>
          <span aria-hidden="true" className="text-text-muted">
            {" / "}
          </span>
          <span className="text-text-primary" data-testid="settings-section-label">
            {sectionLabel(current, owner)}
          </span>
        </div>
        <div className="settings-scroll">
          <div className="settings-content">{children}</div>
        </div>
      </main>
    </div>
  );
}

export type SectionFrameProps = { title: string; description?: ReactNode; action?: ReactNode; children?: ReactNode };

// SectionFrame is one section of a settings page, named by its heading.
export function SectionFrame({ title, description, action, children }: SectionFrameProps) {
  const id = headingId(title);
  return (
    <section aria-labelledby={id} className="flex flex-col gap-4">
      <div className="flex items-start justify-between gap-3 pb-3 border-b border-line">
        <div className="flex flex-col gap-1">
          <h2 id={id} className="text-md text-text-primary">
            {title}
          </h2>
          {description !== undefined && <p className="text-sm text-text-secondary">{description}</p>}
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}

// keyboardShortcuts lists the shortcuts in the platform's own notation: the
// Apple symbols on an Apple platform, Ctrl, Alt and Shift elsewhere.
export function keyboardShortcuts(apple: boolean): readonly { keys: string; label: string }[] {
  const keys = (key: string, mods: { alt?: boolean; shift?: boolean } = {}) =>
    apple
      ? `${mods.alt ? "⌥" : ""}⌘${mods.shift ? "⇧" : ""}${key}`
      : `Ctrl+${mods.alt ? "Alt+" : ""}${mods.shift ? "Shift+" : ""}${key}`;
  return [
    { keys: keys("K"), label: "Find or start a conversation" },
    { keys: `${keys("↑", { alt: true })} / ${keys("↓", { alt: true })}`, label: "Previous or next server" },
    { keys: keys("H", { alt: true }), label: "Home" },
    { keys: keys("D"), label: "Split the room with its text" },
    { keys: keys("."), label: "Show or hide the inspector" },
    { keys: keys("T", { shift: true }), label: "Connection details" },
    { keys: keys("L", { shift: true }), label: "Lock the vault" },
    { keys: keys(","), label: "Settings" },
    { keys: `${keys("1")} – ${keys("3")}`, label: "Switch identity" },
  ];
}

// KeyboardSection lists the shortcuts as this platform writes them.
export function KeyboardSection({ apple = isApplePlatform() }: { apple?: boolean }) {
  return (
    <SectionFrame title="Keyboard" description="Shortcuts in Orvane.">
      <ul className="flex flex-col">
        {keyboardShortcuts(apple).map((s) => (
          <li key={s.label} className="flex items-center justify-between gap-3 py-2 border-b border-line text-sm text-text-primary">
            <span>{s.label}</span>
            <KeyCap tone="secondary">{s.keys}</KeyCap>
          </li>
        ))}
      </ul>
    </SectionFrame>
  );
}

export type UpdateBarState = "ready" | "restarting" | "restartFailed";

export type UpdateBarProps = {
  version: string;
  notes: string;
  state: UpdateBarState;
  onRestart: () => void;
  onLater: () => void;
  onNotes: () => void;
};

export function updateStatus(version: string, state: UpdateBarState): string {
  switch (state) {
    case "ready":
      return `Orvane ${version} is ready. Restart to update.`;
    case "restarting":
      return `Restarting into Orvane ${version}`;
    case "restartFailed":
      return `Orvane ${version} is ready, but Orvane did not restart. Choose Restart now to try again.`;
  }
}

// UpdateBar tells that a downloaded update is ready and offers the restart.
export function UpdateBar({ version, notes, state, onRestart, onLater, onNotes }: UpdateBarProps) {
  const [open, setOpen] = useState(false);
  const toggle = () => {
    if (!open) {
      onNotes();
    }
    setOpen(!open);
  };
  return (
    <div role="region" aria-label="Update" className="flex items-center justify-between gap-3 px-6 settings-bar bg-surface-raised border-b border-line shrink-0">
      <p className="text-sm text-text-primary">{updateStatus(version, state)}</p>
      <div className="flex items-center gap-2">
        <div className="relative">
          <Button variant="quiet" size="sm" aria-expanded={open} onClick={toggle}>
            What's new
          </Button>
          <Popover open={open} onClose={() => setOpen(false)} label="Release notes">
            <p className="p-3 text-sm text-text-secondary settings-notes">{notes}</p>
          </Popover>
        </div>
        {state !== "restarting" && (
          <>
            <Button variant="secondary" size="sm" onClick={onLater}>
              Later
            </Button>
            <Button variant="primary" size="sm" onClick={onRestart}>
              Restart now
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
