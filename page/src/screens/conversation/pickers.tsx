// The emoji picker and the GIF picker: presentational lists over what the
// conversation view hands in.
import { useState, type Ref } from "react";
import { useElementId } from "../../ui/ids";
import { filterGroups, type EmojiGroup } from "./emoji";

export type EmojiPickerProps = {
  query: string;
  groups: readonly EmojiGroup[];
  onQuery: (query: string) => void;
  onPick: (key: string) => void;
  searchRef?: Ref<HTMLInputElement>;
};

export function EmojiPicker({ query, groups, onQuery, onPick, searchRef }: EmojiPickerProps) {
  const id = useElementId("emoji");
  const shown = filterGroups(groups, query);
  return (
    <div className="conversation-picker">
      <input
        ref={searchRef}
        type="search"
        className="ui-control"
        aria-label="Search emoji"
        placeholder="Search emoji"
        value={query}
        onChange={(e) => onQuery(e.target.value)}
      />
      <div className="conversation-picker-list">
        {shown.length === 0 && <p className="text-sm text-text-secondary">{`No emoji found for “${query.trim()}”.`}</p>}
        {shown.map((group, g) => (
          <section key={group.id} aria-labelledby={`${id}-${g}`} className="flex flex-col gap-1">
            <h3 id={`${id}-${g}`} className="text-xs text-text-muted">
              {group.label}
            </h3>
            <div className="conversation-emoji-grid">
              {group.emoji.map((entry) => (
                <button
                  key={entry.key}
                  type="button"
                  className={entry.key.startsWith(":") ? "conversation-emoji conversation-emoji-text" : "conversation-emoji"}
                  aria-label={entry.label}
                  title={entry.label}
                  onClick={() => onPick(entry.key)}
                >
                  {entry.src !== undefined ? <img src={entry.src} alt="" /> : entry.key}
                </button>
              ))}
            </div>
          </section>
        ))}
      </div>
    </div>
  );
}

// GifEntry is one search result as the picker shows it; `preview` is the
// picture's address once it is ready.
export type GifEntry = { id: string; title: string; preview: string | null };

export type GifPickerProps = {
  query: string;
  results: readonly GifEntry[];
  searching: boolean;
  onQuery: (query: string) => void;
  onPick: (id: string) => void;
  searchRef?: Ref<HTMLInputElement>;
};

export const GIF_HINT_TEXT = "Type a word to search for GIFs.";
export const GIF_UNREADABLE_TEXT = "Could not be shown";

// gifTitle names the result at `index` (from 0) of `count`.
export function gifTitle(index: number, count: number): string {
  return `GIF ${index + 1} of ${count}`;
}

export function GifPicker({ query, results, searching, onQuery, onPick, searchRef }: GifPickerProps) {
  const trimmed = query.trim();
  // The previews the web view could not draw, by address: such a tile shows
  // its title and says so rather than a broken picture.
  const [unreadable, setUnreadable] = useState<ReadonlySet<string>>(() => new Set());
  const markUnreadable = (preview: string) => setUnreadable((held) => (held.has(preview) ? held : new Set(held).add(preview)));
  return (
    <div className="conversation-picker">
      <input
        ref={searchRef}
        type="search"
        className="ui-control"
        aria-label="Search GIFs"
        placeholder="Search GIFs"
        value={query}
        onChange={(e) => onQuery(e.target.value)}
      />
      {searching ? (
        <p role="status" className="text-sm text-text-secondary">
          Waiting for your relay
        </p>
      ) : trimmed === "" ? (
        <p className="text-sm text-text-secondary">{GIF_HINT_TEXT}</p>
      ) : results.length === 0 ? (
        <p className="text-sm text-text-secondary">{`No GIFs found for “${trimmed}”.`}</p>
      ) : (
        <div className="conversation-gif-grid">
          {results.map((r) => {
            const broken = r.preview !== null && unreadable.has(r.preview);
            return (
              <button key={r.id} type="button" className="conversation-gif" aria-label={r.title} onClick={() => onPick(r.id)}>
                {r.preview !== null && !broken ? (
                  <img src={r.preview} alt="" onError={() => markUnreadable(r.preview as string)} />
                ) : (
                  <span className="conversation-gif-title">
                    {r.title}
                    {broken && <span className="conversation-gif-note">{GIF_UNREADABLE_TEXT}</span>}
                  </span>
                )}
              </button>
            );
          })}
        </div>
      )}
      <p className="text-xs text-text-muted">Loaded through your relay</p>
    </div>
  );
}
