// The command palette dialog: a search field over grouped results, driven
// entirely from the keyboard. Focus never leaves the field while it is open;
// the selection moves over the enabled entries only.
import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Avatar } from "../avatar";
import { useElementId } from "../ids";
import * as icons from "../icons";
import { isComposingKey } from "../composing";
import { KeyCap } from "../key-cap";
import { openLayer, type Layer } from "../layers";
import { inertOutside } from "../modal-dialog";
import { RouteGlyph } from "../route";
import { initials } from "../helpers";
import { selectable, type PaletteEntry, type PaletteGroup, type PaletteIcon } from "./model";

export type PaletteDialogProps = {
  query: string;
  groups: readonly PaletteGroup[];
  onQuery: (query: string) => void;
  onRun: (entry: PaletteEntry, split: boolean) => void;
  onClose: () => void;
  splitHint: string;
  pictures?: Readonly<Record<string, string>>;
};

const LUCIDE = {
  users: icons.Users,
  "arrow-left-right": icons.ArrowLeftRight,
  "user-plus": icons.UserPlus,
  link: icons.Link,
  lock: icons.Lock,
  "sliders-horizontal": icons.SlidersHorizontal,
} as const;

function EntryIcon({ icon, pictures }: { icon: PaletteIcon; pictures: Readonly<Record<string, string>> }): ReactNode {
  switch (icon.type) {
    case "avatar":
      return <Avatar name={icon.name} size={16} src={pictures[icon.identity] ?? null} />;
    case "lucide": {
      const Icon = LUCIDE[icon.name];
      return <Icon className="size-icon-row" aria-hidden />;
    }
    case "glyph":
      return <RouteGlyph kind={icon.kind} />;
    case "tile":
      return (
        <span className="ui-palette-tile" aria-hidden="true">
          {initials(icon.name).charAt(0)}
        </span>
      );
  }
}

export function PaletteDialog({ query, groups, onQuery, onRun, onClose, splitHint, pictures = {} }: PaletteDialogProps) {
  const fieldRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const baseId = useElementId("palette");
  const [index, setIndex] = useState(0);
  const entries = selectable(groups);
  // An index left past the end by a shorter list falls back to the top.
  const at = index < entries.length ? index : 0;
  const selected = entries.length === 0 ? null : entries[at];
  const optionId = (entry: PaletteEntry) => `${baseId}-${entry.id}`;

  // Focus goes back to where it was when the palette closes. The palette is
  // a layer: an Escape it closes on closes nothing under it. Focus moves in
  // before the palette is first painted, so that a key pressed the moment it
  // shows reaches it.
  const layer = useRef<Layer | null>(null);
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    fieldRef.current?.focus();
    layer.current = openLayer();
    const restoreOutside = boxRef.current === null ? () => {} : inertOutside(boxRef.current);
    return () => {
      restoreOutside();
      layer.current?.close();
      layer.current = null;
      opener?.focus();
    };
  }, []);

  useLayoutEffect(() => {
    if (selected === null) {
      return;
    }
    const element = document.getElementById(optionId(selected));
    element?.scrollIntoView?.({ block: "nearest" });
  });

  const onKeyDown = (event: KeyboardEvent) => {
    if (isComposingKey(event)) {
      return;
    }
    if (event.key === "Escape") {
      event.preventDefault();
      if (layer.current?.takeEscape(event) ?? true) {
        onClose();
      }
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (entries.length > 0) {
        setIndex(Math.max(0, Math.min(entries.length - 1, at + (event.key === "ArrowDown" ? 1 : -1))));
      }
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (selected !== null) {
        onRun(selected, event.ctrlKey || event.metaKey);
      }
    } else if (event.key === "Tab") {
      event.preventDefault();
    }
  };

  return createPortal(
    <div
      className="ui-palette-scrim"
      onMouseDown={(event) => {
        if (boxRef.current !== null && !boxRef.current.contains(event.target as Node)) {
          onClose();
        }
      }}
    >
      <div ref={boxRef} role="dialog" aria-modal="true" aria-label="Command palette" className="ui-palette" onKeyDown={onKeyDown}>
        <div className="flex items-center gap-2 px-3 h-header border-b border-line">
          <icons.Search className="size-icon-row text-text-muted" aria-hidden />
          <input
            ref={fieldRef}
            role="combobox"
            aria-expanded="true"
            aria-controls={`${baseId}-list`}
            aria-activedescendant={selected === null ? undefined : optionId(selected)}
            aria-label="Jump to a conversation, person or action"
            placeholder="Jump to a conversation, person or action…"
            className="ui-palette-field flex-1 text-base text-text-primary"
            value={query}
            autoComplete="off"
            spellCheck={false}
            onChange={(event) => {
              onQuery(event.target.value);
              setIndex(0);
            }}
          />
          <KeyCap>Esc</KeyCap>
        </div>
        <div ref={listRef} id={`${baseId}-list`} role="listbox" aria-label="Results" className="ui-palette-list">
          {groups.length === 0 && (
            <p role="status" className="p-3 text-sm text-text-secondary">
              {`Nothing matches ${query}.`}
            </p>
          )}
          {groups.map((group) => (
            <div key={group.name} role="group" aria-label={group.name}>
              <div className="px-3 pt-2 text-xs text-text-muted" aria-hidden="true">
                {group.name}
              </div>
              {group.entries.map((entry) => {
                const isSelected = selected !== null && entry.id === selected.id;
                return (
                  <div
                    key={entry.id}
                    id={optionId(entry)}
                    role="option"
                    aria-selected={isSelected}
                    aria-disabled={entry.disabled || undefined}
                    className="ui-palette-option text-sm"
                    onMouseDown={(event) => event.preventDefault()}
                    onClick={() => {
                      if (!entry.disabled) {
                        onRun(entry, false);
                      }
                    }}
                  >
                    {entry.icon !== null && <EntryIcon icon={entry.icon} pictures={pictures} />}
                    <span className={isSelected ? "font-medium" : ""}>{entry.label}</span>
                    {entry.note !== "" && <span className="text-xs text-text-muted">{entry.note}</span>}
                    <span className="flex-1" />
                    {entry.count > 0 && (
                      <span className="text-xs text-orvane-400 tabular-nums" aria-label={`${entry.count} unread`}>
                        {entry.count}
                      </span>
                    )}
                    {entry.shortcut !== "" && <KeyCap>{entry.shortcut}</KeyCap>}
                  </div>
                );
              })}
            </div>
          ))}
        </div>
        <div className="flex items-center gap-3 px-3 py-2 border-t border-line text-xs text-text-muted">
          <KeyCap>↑ ↓</KeyCap> Move <KeyCap>Enter</KeyCap> Open <KeyCap>{splitHint}</KeyCap> Open in split
          <span className="flex-1" />
          <KeyCap>&gt;</KeyCap> Actions <KeyCap>@</KeyCap> People <KeyCap>#</KeyCap> Rooms
        </div>
      </div>
    </div>,
    document.body,
  );
}
