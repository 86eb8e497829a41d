// The identity switcher and the profile menu, the two popovers the user
// panel opens upward.
import { useRef, useState, type KeyboardEvent } from "react";
import { recordText } from "../../client/errors";
import type { AppError } from "../../client/types";
import type { Page } from "../../stores/page";
import { Avatar, Button, KeyCap, RouteGlyph, icons } from "../../ui";
import { IDENTITY_LIMIT, canAddIdentity, identityLabel, switchIdentity } from "../../ui/helpers";
import { useElementId } from "../../ui/ids";
import { usePopoverLayer } from "../../ui/popover";
import { identityLabelKey, lockLabel } from "../../ui/shortcuts";
import { classes } from "../../ui/tokens";
import { LIMIT_NOTE, ORIGINAL_ONLY, notGettingMessages, switchDeps } from "../settings/identities";

export type IdentitySwitcherProps = {
  page: Page;
  apple: boolean;
  // picture is the current identity's picture address once it is ready.
  picture: string | null;
  onClose: () => void;
  onNewIdentity: () => void;
};

export function IdentitySwitcher({ page, apple, picture, onClose, onNewIdentity }: IdentitySwitcherProps) {
  const box = useRef<HTMLDivElement>(null);
  usePopoverLayer(box, true, onClose, true);
  const headingId = useElementId("switcher");
  const noteBase = useElementId("switch-note");
  const me = page.session.store((s) => s.me);
  const identities = page.session.store((s) => s.identities);
  const linked = page.session.store((s) => s.linkedDevice);
  const joining = page.calls((s) => s.joining !== null);
  const inCall = page.calls((s) => s.active !== null);
  const [error, setError] = useState<AppError | null>(null);

  const choose = async (index: number) => {
    setError(null);
    const answer = await switchIdentity(switchDeps(page), index);
    if (answer !== null && answer.status === "error") {
      setError(answer.error);
      return;
    }
    onClose();
  };

  const count = identities.length;
  return (
    <div ref={box} role="dialog" aria-labelledby={headingId} className="ui-popover ui-popover-above ui-popover-start account-popover">
      <div className="flex flex-col gap-3 p-3">
        <div className="flex items-center justify-between gap-2">
          <h2 id={headingId} className="text-sm text-text-primary">
            Switch identity
          </h2>
          <span className="text-xs text-text-muted tabular-nums">
            {count} of {Math.max(IDENTITY_LIMIT, count)}
            <span className="sr-only"> identities</span>
          </span>
        </div>
        <p className="text-xs text-text-secondary">Other people cannot tell that your identities belong to the same person.</p>
        {joining ? (
          <p className="text-xs text-text-secondary">Switching waits for your call to connect.</p>
        ) : (
          inCall && <p className="text-xs text-text-secondary">Switching ends your call.</p>
        )}
        <ul className="flex flex-col gap-1">
          {identities.map((entry) => {
            const current = me !== null && entry.index === me.index;
            const noteId = `${noteBase}-${entry.index}`;
            const face =
              entry.index === 0 || (current && picture !== null) ? (
                <Avatar name={entry.username} src={current ? picture : null} size={28} own={entry.index === 0} />
              ) : (
                <RouteGlyph kind="burner" size={24} />
              );
            const body = (
              <>
                {face}
                <span className="flex flex-col flex-1 min-w-0 text-left">
                  <span className="flex items-center gap-2">
                    <span className="text-sm text-text-primary truncate">{entry.username}</span>
                    <KeyCap>{identityLabelKey(entry.index + 1, apple)}</KeyCap>
                  </span>
                  <span className="text-xs text-text-secondary">{identityLabel(entry.index)}</span>
                  {current ? (
                    <span className="text-xs text-text-muted">In use</span>
                  ) : (
                    <span id={noteId} className="text-xs text-text-muted">
                      {notGettingMessages(entry.username)}
                    </span>
                  )}
                </span>
              </>
            );
            return (
              <li key={entry.index}>
                {current ? (
                  <div aria-current="true" className="account-entry">
                    {body}
                  </div>
                ) : (
                  <button
                    type="button"
                    className="account-entry"
                    aria-label={`Switch to ${entry.username}`}
                    aria-describedby={noteId}
                    disabled={joining}
                    onClick={() => void choose(entry.index)}
                  >
                    {body}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
        {error !== null && (
          <p role="alert" className="flex items-center gap-1 text-xs text-danger-text">
            <icons.CircleExclamationPoint className="size-icon-row" aria-hidden />
            {recordText(error)}
          </p>
        )}
        {linked ? (
          <p className="flex flex-col text-xs">
            <span className="text-text-disabled">New identity</span>
            <span className="text-text-muted">{ORIGINAL_ONLY}</span>
          </p>
        ) : (
          canAddIdentity(identities, me, linked) ? (
            <Button variant="secondary" size="sm" leading={<icons.Plus className="size-icon-row" aria-hidden />} onClick={onNewIdentity}>
              New identity
            </Button>
          ) : (
            identities.length >= IDENTITY_LIMIT && <p className="text-xs text-text-muted">{LIMIT_NOTE}</p>
          )
        )}
      </div>
    </div>
  );
}

export type ProfileMenuProps = { page: Page; apple: boolean; onClose: () => void };

// ProfileMenu: edit the profile, link a device, lock. The arrow keys move
// through all three items, the disabled one too, wrapping at the ends.
export function ProfileMenu({ page, apple, onClose }: ProfileMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  usePopoverLayer(box, true, onClose, true);
  const noteId = useElementId("link-note");
  const linked = page.session.store((s) => s.linkedDevice);

  const run = (action: () => void) => {
    onClose();
    action();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    if (items.length === 0) {
      return;
    }
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    switch (event.key) {
      case "ArrowDown":
        next = at < 0 ? 0 : (at + 1) % items.length;
        break;
      case "ArrowUp":
        next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
        break;
      case "Home":
        next = 0;
        break;
      case "End":
        next = items.length - 1;
        break;
    }
    if (next !== null) {
      event.preventDefault();
      items[next].focus();
    }
  };

  return (
    <div ref={box} role="menu" aria-label="Your profile" className="ui-popover ui-popover-above ui-popover-start account-popover p-1" onKeyDown={onKeyDown}>
      <button type="button" role="menuitem" className="account-item text-sm" onClick={() => run(() => page.nav.getState().go({ kind: "settings", section: "account" }))}>
        Edit your profile
      </button>
      <button
        type="button"
        role="menuitem"
        aria-disabled={linked ? true : undefined}
        aria-describedby={linked ? noteId : undefined}
        className={classes("account-item text-sm", linked && "text-text-disabled")}
        onClick={() => {
          if (!linked) {
            run(() => page.nav.getState().go({ kind: "settings", section: "devices" }));
          }
        }}
      >
        Link a device
      </button>
      {linked && (
        <p id={noteId} className="px-2 pb-1 text-xs text-text-muted">
          {ORIGINAL_ONLY}
        </p>
      )}
      <button type="button" role="menuitem" className="account-item text-sm" onClick={() => run(() => void page.session.store.getState().lock())}>
        <span className="flex-1 text-left">Lock the vault</span>
        <KeyCap>{lockLabel(apple)}</KeyCap>
      </button>
    </div>
  );
}
