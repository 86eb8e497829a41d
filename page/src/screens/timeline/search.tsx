// The search bar of a conversation: a combobox over the messages kept on
// this device that match, newest first, with the keys to walk them.
import { useDeferredValue, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { MessageDto } from "../../client/types";
import { SEARCH_MATCHES_MAX } from "../../stores/limits";
import { formatClock, formatDayLabel } from "../../ui/format";
import { IconButton } from "../../ui/icon-button";
import { X } from "../../ui/icons";
import { useElementId } from "../../ui/ids";
import { classes } from "../../ui/tokens";
import { useScreens } from "../context";
import { messageText } from "./text";
import "./lists.css";
import { isComposingKey } from "../../ui/composing";

export type SearchBarProps = {
  roomId: string;
  nameOf: (id: string) => string;
  onJump: (id: string) => void;
  onClose: () => void;
};

const thousands = new Intl.NumberFormat("en-GB");

// searchStatus is the line under the field for a query and its total.
export function searchStatus(query: string, total: number): string {
  const trimmed = query.trim();
  if (trimmed === "") {
    return "Searches the messages on this device.";
  }
  if (total === 0) {
    return `No messages found for \u201c${trimmed}\u201d.`;
  }
  if (total === 1) {
    return "1 match";
  }
  if (total <= SEARCH_MATCHES_MAX) {
    return `${total} matches`;
  }
  return `${thousands.format(total)} matches. The newest ${SEARCH_MATCHES_MAX} are listed.`;
}

// matchText is what a match shows of its message: its text, else the names
// of its attachments as the timeline shows them, without the controls and
// direction overrides a sender may have put in.
export function matchText(message: MessageDto): string {
  const text = messageText(message);
  return text !== "" ? text : (message.content?.attachments.map((a) => a.safeName).join(", ") ?? "");
}

export function SearchBar({ roomId, nameOf, onJump, onClose }: SearchBarProps) {
  const { page } = useScreens();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const listId = useElementId("search-results-");
  const room = page.messages((s) => s.rooms[roomId]);
  // The search runs over the deferred query: while the user types on, a
  // search of a large room is left behind rather than holding up each key.
  const searched = useDeferredValue(query);
  const result = useMemo(() => page.messages.getState().search(roomId, searched), [page, roomId, searched, room]);
  const matches = result.matches;
  // The selection is held by message id; a search that no longer holds it
  // selects nothing.
  const index = selected === null ? -1 : matches.findIndex((m) => m.id === selected);
  const active = index >= 0 ? matches[index]! : null;
  const optionId = (id: string) => `${listId}-${id}`;

  useEffect(() => {
    fieldRef.current?.focus();
  }, []);

  const activeId = active?.id ?? null;
  useEffect(() => {
    if (activeId !== null) {
      document.getElementById(`${listId}-${activeId}`)?.scrollIntoView?.({ block: "nearest" });
    }
  }, [activeId, listId]);

  const choose = (message: MessageDto) => {
    setSelected(message.id);
    onJump(message.id);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    if (matches.length === 0) {
      return;
    }
    const last = matches.length - 1;
    if (isComposingKey(event)) {
      return;
    }
    const forward = event.key === "ArrowDown" || (event.key === "Enter" && !event.shiftKey);
    const back = event.key === "ArrowUp" || (event.key === "Enter" && event.shiftKey);
    if (forward) {
      event.preventDefault();
      choose(matches[index < 0 || index === last ? 0 : index + 1]!);
    } else if (back) {
      event.preventDefault();
      choose(matches[index <= 0 ? last : index - 1]!);
    }
  };

  const shown = matches.length > 0;
  return (
    <section role="search" aria-label="In this conversation" className="search-bar">
      <div className="search-field">
        <input
          ref={fieldRef}
          type="text"
          role="combobox"
          aria-label="Search this conversation"
          aria-autocomplete="list"
          aria-expanded={shown}
          aria-controls={listId}
          aria-activedescendant={active === null ? undefined : optionId(active.id)}
          autoComplete="off"
          className="ui-input"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <IconButton label="Close search" icon={X} size={32} onClick={onClose} />
      </div>
      <p className="text-xs text-text-secondary search-status">{searchStatus(query, result.total)}</p>
      {shown && (
        <ul id={listId} role="listbox" aria-label="Messages that match" className="search-results">
          {matches.map((m) => (
            <li
              key={m.id}
              id={optionId(m.id)}
              role="option"
              aria-selected={m.id === active?.id}
              className={classes("search-option", m.id === active?.id && "search-option-selected")}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => choose(m)}
            >
              <span className="search-option-head text-xs">
                <span className="font-semibold text-text-primary">{nameOf(m.author)}</span>
                <span className="text-text-muted">{`${formatDayLabel(m.sent.wallMs)}, ${formatClock(m.sent.wallMs)}`}</span>
              </span>
              <span className="search-option-text text-sm">{matchText(m)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
